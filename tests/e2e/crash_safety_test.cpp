// The program killed outright (SIGKILL) while it copies: every final name on the destination
// must still hold a whole version of its file, and the next synchronise must heal the tree.

#include "e2e_support.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace bc::e2e {
namespace {

constexpr std::int64_t kBaseTime = 1'600'000'000; // 2020; every change moves 100 s on

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = inst_.root() / "src";
        dst_ = inst_.root() / "dst";
        fs::create_directories(src_);
        fs::create_directories(dst_);
        TestSettings wanted;
        wanted.sets.push_back({{src_.string() + "/"}, dst_.string() + "/"});
        wanted.useVersions = true;
        wanted.versions = 2;
        wanted.logType = "Errors";
        inst_.loadSettings(wanted);
    }

    std::string content(std::size_t size) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t v = rng_();
            for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
                s[i + j] = static_cast<char>(v >> (8 * j));
            }
        }
        return s;
    }

    // Gives `rel` new content, remembers it as one of the contents the name may hold.
    void change(const std::string& rel, std::size_t size) {
        const std::string c = content(size);
        writeFile(src_ / rel, c);
        now_ += 100;
        setMTime(src_ / rel, now_);
        history_[rel].insert(contentHash(c));
    }

    // Every final name holds a whole content its source once had; versions likewise.
    void checkDestination(int round) {
        const fs::path root = dst_ / "src";
        int temporaries = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) {
                continue;
            }
            std::string rel = fs::relative(it->path(), root).string();
            if (isTemporaryName(rel)) {
                ++temporaries;
                continue;
            }
            if (isVersionName(rel)) {
                rel = rel.substr(0, rel.rfind(".("));
            }
            const auto known = history_.find(rel);
            ASSERT_NE(known, history_.end()) << "round " << round << ": unknown file " << rel;
            EXPECT_TRUE(known->second.contains(contentHash(readFile(it->path()))))
                << "round " << round << ": " << it->path() << " holds no whole version";
        }
        temporaries_ += temporaries;
    }

    Installation inst_;
    fs::path src_;
    fs::path dst_;
    std::mt19937_64 rng_{20261215};
    std::int64_t now_ = kBaseTime;
    std::map<std::string, std::set<std::uint64_t>> history_;
    int temporaries_ = 0;
};

TEST_F(CrashSafety, KilledWhileCopyingLeavesWholeFilesAndTheNextSyncHeals) {
    const char* longRun = std::getenv("BC_E2E_LONG");
    const int rounds = longRun != nullptr ? 500 : 50;
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < 4; ++i) {
        files.emplace_back("big/large" + std::to_string(i) + ".bin", (3u + i) << 20);
    }
    for (int i = 0; i < 120; ++i) {
        files.emplace_back("d" + std::to_string(i % 7) + "/s" + std::to_string(i / 7) + "/f" +
                               std::to_string(i) + ".txt",
                           100 + static_cast<std::size_t>(rng_() % 20000));
    }
    for (const auto& [rel, size] : files) {
        change(rel, size);
    }

    // How long a whole first copy takes bounds the moments to kill at.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(inst_.syncOnce(), 0) << inst_.output();
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(treeDifference(readTree(src_), readTree(dst_ / "src")), "");

    auto window = whole;
    int killedWhileRunning = 0;
    int interrupted = 0;
    const auto deadline = std::chrono::steady_clock::now() + (longRun != nullptr ? 60min : 4min);
    for (int round = 0; round < rounds; ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << round << " rounds";
        // A third of the files change, always one large one.
        change(files[static_cast<std::size_t>(round % 4)].first,
               files[static_cast<std::size_t>(round % 4)].second);
        for (const auto& [rel, size] : files) {
            if (rng_() % 3 == 0) {
                change(rel, size);
            }
        }
        ASSERT_GT(inst_.start({"--sync"}), 0);
        const auto at = std::chrono::milliseconds(
            5 + static_cast<long>(rng_() % static_cast<std::uint64_t>(window.count() + 1)));
        std::this_thread::sleep_for(at);
        // The window follows how long a round really runs on this machine now, so that most
        // kills land in running copies also when other tests load it.
        if (inst_.alive()) {
            ++killedWhileRunning;
            window = std::min(whole, window * 11 / 10);
        } else {
            window = std::max(std::chrono::milliseconds(20), window * 7 / 10);
        }
        inst_.signal(SIGKILL);
        const auto rc = inst_.wait(10s);
        ASSERT_TRUE(rc.has_value());
        checkDestination(round);
        if (!treeDifference(readTree(src_), readTree(dst_ / "src")).empty()) {
            ++interrupted; // the kill cut work short
        }
        if (HasFatalFailure() || HasFailure()) {
            return;
        }
        // Every fifth round the next synchronise runs to its end and must heal the tree.
        if (round % 5 == 4) {
            const auto healed = inst_.syncOnce();
            ASSERT_EQ(healed, 0) << "round " << round << "\n" << inst_.output();
            ASSERT_EQ(treeDifference(readTree(src_), readTree(dst_ / "src")), "")
                << "round " << round;
        }
    }
    const auto healed = inst_.syncOnce();
    ASSERT_EQ(healed, 0) << inst_.output();
    EXPECT_EQ(treeDifference(readTree(src_), readTree(dst_ / "src")), "");
    // Kills must land in running copies, not after them.
    EXPECT_GE(killedWhileRunning, rounds / 2); // the rest found the copy already done
    EXPECT_GE(interrupted, rounds / 2);
    RecordProperty("Interrupted", interrupted);
    RecordProperty("TemporariesSeen", temporaries_);
    std::printf("%d kills, %d while running, %d cut work short, %d temporary files seen\n", rounds,
                killedWhileRunning, interrupted, temporaries_);
    // Temporary files left by a kill are not kept for ever: a healing synchronise with
    // deletes mirrored removes them.
    EXPECT_EQ(readTree(dst_, false).size(), readTree(dst_).size())
        << "temporary files left behind after healing";
}

} // namespace
} // namespace bc::e2e
