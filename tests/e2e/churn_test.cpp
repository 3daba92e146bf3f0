// Monitoring under a long seeded workload: when the work settles, the destination must match
// the source, and a final synchronise must find nothing left to copy.

#include "e2e_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace bc::e2e {
namespace {

// One parameter row, whose name becomes the test-name suffix.
struct ChurnCase {
    const char* name;
    bool mirror; // CopyDeletes and RenameOptimisation both on
};

// The fixture holds the running program and the two source roots, and draws the stream of file
// operations from rng_.
class Churn : public ::testing::TestWithParam<ChurnCase> {
protected:
    // The workload acts on the source tree only; the model is the tree itself.
    fs::path pickFolder() {
        // Both roots are candidates alongside every folder readFolders lists under them, so a
        // create or move can land in either source tree.
        std::vector<fs::path> folders;
        for (const fs::path& root : roots_) {
            folders.push_back(root);
            for (const std::string& f : readFolders(root)) {
                folders.push_back(root / f);
            }
        }
        // Uniform over the folders; the list is never empty because both roots are always in it.
        return folders[rng_() % folders.size()];
    }
    // Rescanned before each step, since the previous step may have renamed, moved or deleted any
    // file.
    std::vector<fs::path> filesNow() {
        std::vector<fs::path> files;
        for (const fs::path& root : roots_) {
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) {
                    files.push_back(e.path());
                }
            }
        }
        return files;
    }
    // Between 1 and 3000 random lower-case letters, so both the size and the content vary with
    // each write.
    std::string text() {
        const std::size_t n = 1 + rng_() % 3000;
        std::string s(n, 'a');
        for (char& c : s) {
            c = static_cast<char>('a' + rng_() % 26);
        }
        return s;
    }
    // Each change moves the simulated clock on by 31 to 90 seconds, so modification times only
    // grow and a rewritten file never keeps its old time.
    void touch(const fs::path& file) {
        now_ += 31 + static_cast<std::int64_t>(rng_() % 60);
        setMTime(file, now_);
    }
    // One counter serves every stem, so generated names never repeat and a create or rename never
    // lands on an existing name.
    std::string freshName(const char* stem) { return stem + std::to_string(++names_); }

    // op runs from 0 to 99, giving create 25%, append 15%, overwrite 6%, save-as 6%, rename 12%,
    // move 12%, delete 10%, new folder 6%, folder rename 5% and folder delete 3%.
    void step() {
        std::vector<fs::path> files = filesNow();
        const unsigned op = static_cast<unsigned>(rng_() % 100);
        std::error_code ec;
        // With fewer than 20 files the step always creates, so the other operations always have
        // files to choose from.
        if (files.size() < 20 || op < 25) { // create
            const fs::path f = pickFolder() / (freshName("n") + ".txt");
            writeFile(f, text());
            touch(f);
            return;
        }
        const fs::path f = files[rng_() % files.size()];
        if (op < 40) { // append
            std::string c = readFile(f) + text();
            writeFile(f, c);
            touch(f);
        } else if (op < 46) { // overwrite
            writeFile(f, text());
            touch(f);
        } else if (op < 52) { // save as editors do: a temporary file renamed over the file
            const fs::path temp = f.parent_path() / (freshName("t") + ".tmp");
            writeFile(temp, text());
            touch(temp);
            // Errors go to ec rather than being thrown, so a failing rename does not stop the
            // workload; fs::rename replaces the existing f.
            fs::rename(temp, f, ec);
        } else if (op < 64) { // rename in place
            fs::rename(f, f.parent_path() / (freshName("r") + ".txt"), ec);
        } else if (op < 76) { // move to another folder, maybe another source folder
            fs::rename(f, pickFolder() / (freshName("m") + ".txt"), ec);
        } else if (op < 86) { // delete
            fs::remove(f, ec);
        } else if (op < 92) { // new folder
            fs::create_directories(pickFolder() / freshName("D"), ec);
        } else { // rename or delete a folder (never a source folder itself)
            const fs::path d = pickFolder();
            // A picked root is left alone, because renaming or deleting it would remove a whole
            // source folder of the set.
            if (std::find(roots_.begin(), roots_.end(), d) != roots_.end()) {
                return;
            }
            if (op < 97) {
                // op values 92 to 96 rename the folder, and 97 to 99 delete it with everything
                // inside.
                fs::rename(d, d.parent_path() / freshName("R"), ec);
            } else {
                fs::remove_all(d, ec);
            }
        }
    }

    // The log lines that name the files of a difference, to find out why.
    std::string logLinesAbout(const std::string& difference) {
        std::string out;
        std::istringstream lines(difference);
        std::string line;
        const std::string log = inst_.log();
        // Each difference line is reduced to "/" plus the text after its last '/' up to the next
        // space, and up to 30 log lines containing that name are gathered; lines without '/' are
        // skipped.
        while (std::getline(lines, line)) {
            const std::size_t slash = line.rfind('/');
            const std::size_t space = line.find(' ', slash);
            if (slash == std::string::npos) {
                continue;
            }
            const std::string name = "/" + line.substr(slash + 1, space - slash - 1);
            std::istringstream all(log);
            std::string l;
            int shown = 0;
            while (std::getline(all, l) && shown < 30) {
                if (l.find(name) != std::string::npos) {
                    out += l + "\n";
                    ++shown;
                }
            }
        }
        return out;
    }

    Installation inst_;
    std::vector<fs::path> roots_;
    // BC_E2E_SEED picks another workload.
    std::mt19937_64 rng_{std::getenv("BC_E2E_SEED") ? std::stoull(std::getenv("BC_E2E_SEED")) : 7};
    // Start of the simulated clock that touch() advances and passes to setMTime.
    std::int64_t now_ = 1'600'000'000;
    // The counter behind freshName.
    int names_ = 0;
};

TEST_P(Churn, MonitoringMissesNothing) {
    const bool mirror = GetParam().mirror;
    const char* longRun = std::getenv("BC_E2E_LONG"); // a longer variant, by hand
    // Ten times as many operations run when BC_E2E_LONG is set.
    const int operations = longRun != nullptr ? 50000 : 5000;
    roots_ = {inst_.root() / "src1", inst_.root() / "src2"};
    const fs::path dst = inst_.root() / "dst";
    for (const fs::path& r : roots_) {
        fs::create_directories(r);
    }
    fs::create_directories(dst);
    TestSettings wanted;
    // One set that takes both roots as sources, written with the trailing '/' the settings expect,
    // into one destination.
    wanted.sets.push_back(
        {{roots_[0].string() + "/", roots_[1].string() + "/"}, dst.string() + "/"});
    wanted.copyDeletes = mirror;
    wanted.renameOptimisation = mirror;
    wanted.useVersions = true;
    // Debug logging gives logLinesAbout enough lines to explain a difference.
    wanted.logType = "Debug";
    inst_.loadSettings(wanted);

    ASSERT_GT(inst_.start({"--monitor"}), 0);
    // Waiting for this text keeps the workload from starting before monitoring is reported as
    // running.
    ASSERT_TRUE(inst_.waitForOutput("Monitoring and copying changes", 10s)) << inst_.output();
    std::this_thread::sleep_for(100ms); // the watchers come up
    for (int i = 0; i < operations; ++i) {
        step();
        if (i % 50 == 0) {
            std::this_thread::sleep_for(2ms); // a user's pace, not an inotify flood
        }
    }

    // The destination keeps each source under its folder name, so every relative path is prefixed
    // with src1/ or src2/ before the comparison.
    auto expected = [&] {
        Tree all;
        for (const fs::path& r : roots_) {
            for (auto& [rel, c] : readTree(r, false, false)) {
                all[r.filename().string() + "/" + rel] = std::move(c);
            }
        }
        return all;
    };
    // Taken once after the workload, since nothing changes the sources from here on.
    const Tree source = expected();
    std::string difference = "not checked";
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Monitoring copies in the background, so the destination is polled every 200 ms for up to 30
    // s before a difference counts as a failure.
    while (std::chrono::steady_clock::now() < until) {
        difference = treeDifference(source, readTree(dst), !mirror);
        if (difference.empty()) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(difference, "") << "monitoring did not bring the destination level\n"
                              << logLinesAbout(difference);
    if (!difference.empty()) {
        // BC_E2E_KEEP_LOG names a file that receives the whole log of a failed run.
        if (const char* keep = std::getenv("BC_E2E_KEEP_LOG")) {
            std::ofstream(keep) << inst_.log();
        }
    }
    ASSERT_EQ(inst_.stop(), 0) << inst_.output();

    // A synchronise afterwards must find nothing to copy.
    const std::size_t before = inst_.log().size();
    ASSERT_EQ(inst_.syncOnce(), 0) << inst_.output();
    const std::string after = inst_.log().substr(before);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        after, m, std::regex(R"(Total files copied during this backup session: (\d+))")))
        << after;
    // Zero files copied shows that monitoring had already done all the work.
    EXPECT_EQ(m[1].str(), "0") << "the synchronise found work monitoring had missed";
    EXPECT_EQ(treeDifference(source, readTree(dst), !mirror), "");
    // Checked over the whole log, so any sign that change notifications were lost fails the test.
    EXPECT_EQ(inst_.countInLog("were lost (too many at once)"), 0) << "the watcher lost changes";
}

// Runs the test once with deletes and renames mirrored and once keeping everything.
INSTANTIATE_TEST_SUITE_P(Options, Churn,
                         ::testing::Values(ChurnCase{"MirroringDeletesAndRenames", true},
                                           ChurnCase{"KeepingEverything", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace bc::e2e
