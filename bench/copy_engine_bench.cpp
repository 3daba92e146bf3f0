// Operations per second through the real copy engine: 10,000 files of 4 KiB posted as opCopy
// records, copied into an empty destination by TCopyAndUpdateThread (display calls served on
// this thread through the main-thread dispatcher, as the main window does), against
// `rsync -a --fsync` and `cp -a` + `sync` of the same tree, and against SafeCopyFile called in
// a plain loop (what the engine adds around each copy).
//
// The engine takes at most 5001 records per intake and naps engineIdleSleeps x
// engineIdleSleep whenever its work list is empty, so a run of 10,000 records holds three idle
// waits (before the first intake, between the two batches, and before the empty intake that
// ends a FinishWhenIdle run). The run is timed with the default profile (10 x 500 ms) and with
// the short one (2 x 5 ms), and the idle waits are timed inside each run from the pending-list
// refreshes (a shared disk's noise is larger than the difference of two runs).
//
// A second group measures one intake (5001 records taken and accepted) with no disk work, from
// a feeder holding 10,000 and 100,000 records: the CPU cost of the intake itself.
//
// Data lives in a fresh folder under /tmp and is removed at the end.
#include "bench_support.hpp"
#include "engine/copy_and_update_thread.hpp"
#include "engine/feeders.hpp"
#include "engine/main_thread_dispatcher.hpp"
#include "files/safe_copy.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace bc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100; // 10,000 files
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr std::size_t kFileSize = 4096;

fs::path gRoot;
std::map<std::string, double> gSeconds;          // tool -> best wall time
std::map<std::string, std::vector<double>> gAll; // tool -> every wall time
std::map<std::string, int> gRuns;
std::map<std::string, std::vector<double>> gIdle; // engine profile -> idle seconds of each run

fs::path source() {
    return gRoot / "src";
}
fs::path destination() {
    return gRoot / "dst";
}
std::string relOf(int i) {
    return "d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i) + ".bin";
}

void makeSource() {
    std::vector<char> block(kFileSize);
    unsigned seed = 4711;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = source() / relOf(i);
        if (i % kFilesPerFolder == 0) {
            fs::create_directories(p.parent_path());
        }
        bench::fillPseudoRandom(block, seed);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(kFileSize)) {
            std::perror("write");
            std::exit(1);
        }
        ::close(fd);
    }
    ::sync();
}

bool treeComplete() {
    for (int i = 0; i < kFiles; i += 997) {
        std::error_code ec;
        if (fs::file_size(destination() / "src" / relOf(i), ec) != kFileSize) {
            return false;
        }
    }
    return fs::file_size(destination() / "src" / relOf(kFiles - 1)) == kFileSize;
}

void record(benchmark::State& state, const std::string& key, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["ops_per_s"] = kFiles / seconds;
    auto it = gSeconds.find(key);
    if (it == gSeconds.end() || seconds < it->second) {
        gSeconds[key] = seconds;
    }
    ++gRuns[key];
    gAll[key].push_back(seconds);
}

template <typename Copy> void timed(benchmark::State& state, const std::string& key, Copy copy) {
    for (auto _ : state) {
        bench::emptyFolder(destination());
        const auto start = std::chrono::steady_clock::now();
        if (!copy() || !treeComplete()) {
            state.SkipWithError("copy failed or incomplete");
            break;
        }
        record(state, key,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// Answers every display call at once; served on the benchmark's thread. The pending-list
// refreshes mark the idle waits: one with an empty work list ends a batch (the wait begins),
// the next one follows an intake (the wait is over).
class QuietDisplay final : public IEngineDisplay {
public:
    explicit QuietDisplay(Clock::time_point start) : idleSince_(start) {}

    void ShowStatus(TMainStatus, const std::string&) override {}
    void ShowRunningStatus() override {}
    void ShowDestinationState(TDestinationState) override {}
    void RefreshPending(const std::deque<std::string>&, int, int workCount, int) override {
        const auto now = Clock::now();
        if (workCount == 0) {
            if (!idleSince_) {
                idleSince_ = now;
            }
        } else if (idleSince_) {
            idle_ += now - *idleSince_;
            ++waits_;
            idleSince_.reset();
        }
    }
    void ShowProgress(int) override {}
    void ShowSyncCount(int) override {}
    void ShowFileSize(std::int64_t) override {}
    void ClearFileSize() override {}
    void ShowVerifyFailure() override {}
    void ShowLowSpace() override {}
    void ShowSnapshotInUse() override {}
    void ShowErrorDialog(int, const std::vector<std::string>&) override {}
    void MonitorExecute() override {}
    void SaveSettingsToRegistry() override {}

    // The idle time up to `end`, the end of the run (its last wait ends with no intake).
    double idleSeconds(Clock::time_point end) {
        if (idleSince_) {
            idle_ += end - *idleSince_;
            ++waits_;
            idleSince_.reset();
        }
        return std::chrono::duration<double>(idle_).count();
    }
    int waits() const { return waits_; }

private:
    std::optional<Clock::time_point> idleSince_;
    Clock::duration idle_{};
    int waits_ = 0;
};

void postAll(RunId run) {
    const std::string srcRoot = source().string() + "/";
    const std::string destRoot = destination().string() + "/";
    for (int i = 0; i < kFiles; ++i) {
        CopyAndUpdateFeeder().PostNew(opCopy, originSync, srcRoot + relOf(i), "", destRoot, srcRoot,
                                      kFileSize, false, run);
    }
}

// One engine run: records posted first, then Start, FinishWhenIdle, wait for Finished.
bool engineRun(benchmark::State& state, const std::string& key) {
    TMainThreadDispatcher dispatcher;
    const RunId run = NewRunId();
    postAll(run);
    const auto start = Clock::now();
    QuietDisplay display(start);
    TCopyAndUpdateThread engine(run, TEngineUi{&display, &dispatcher});
    engine.FinishWhenIdle = true;
    engine.Start();
    const bool ended = dispatcher.ServeUntil([&] { return engine.Finished(); }, 600s, 5ms);
    const double idle = display.idleSeconds(Clock::now());
    dispatcher.Close();
    engine.Join();
    state.counters["idle_s"] = idle;
    state.counters["idle_waits"] = display.waits();
    gIdle[key].push_back(idle);
    return ended && engine.FilesCopied == kFiles && engine.DeferredLeftAtEnd == 0;
}

void BM_Engine(benchmark::State& state, bool shortProfile) {
    setTiming(shortProfile ? shortTimingProfile() : TimingProfile{});
    const std::string key = std::string("engine/") + (shortProfile ? "short" : "default");
    timed(state, key, [&] { return engineRun(state, key); });
    setTiming(TimingProfile{});
}

void BM_SafeCopyLoop(benchmark::State& state) {
    timed(state, "SafeCopyFile loop", [] {
        for (int i = 0; i < kFiles; ++i) {
            const fs::path target = destination() / "src" / relOf(i);
            if (i % kFilesPerFolder == 0) {
                fs::create_directories(target.parent_path());
            }
            if (SafeCopyFile((source() / relOf(i)).string(), target.string(), false, 1, nullptr,
                             nullptr, nullptr, nullptr) != crCopied) {
                return false;
            }
        }
        return true;
    });
}

void BM_RsyncFsync(benchmark::State& state) {
    timed(state, "rsync -a --fsync", [] {
        return bench::runTool(
            {"rsync", "-a", "--fsync", source().string(), destination().string() + "/"});
    });
}

void BM_CpSync(benchmark::State& state) {
    timed(state, "cp -a + sync", [] {
        const bool ok =
            bench::runTool({"cp", "-a", source().string(), destination().string() + "/"});
        ::sync();
        return ok;
    });
}

// One intake from a feeder of `range(0)` records: no file is touched.
void BM_Intake(benchmark::State& state) {
    const int queued = static_cast<int>(state.range(0));
    const std::string root = "/home/user/Documents/projects/";
    for (auto _ : state) {
        state.PauseTiming();
        const RunId run = NewRunId();
        TCopyAndUpdateThread engine(run, TEngineUi{});
        for (int i = 0; i < queued; ++i) {
            CopyAndUpdateFeeder().PostNew(opCopy, originSync, root + relOf(i), "", "/backup/", root,
                                          kFileSize, false, run);
        }
        state.ResumeTiming();
        engine.Intake();
        state.PauseTiming();
        if (engine.WorkList.Count() != std::min(queued, kWorkListIntakeLimit)) {
            state.SkipWithError("intake took the wrong number");
        }
        CopyAndUpdateFeeder().DiscardRun(run);
        engine.WorkList.FreeAll();
        engine.PendingPaths.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::min(queued, kWorkListIntakeLimit));
}

} // namespace

int main(int argc, char** argv) {
    gRoot = bench::makeScratchFolder("bc-enginebench");
    fs::create_directories(gRoot / "data");
    SetDataDir((gRoot / "data").string()); // nothing of the engine's lands in the real one
    Settings().UsePerfCounters = false;
    Settings().LogType = ltErrors;
    makeSource();

    // The tools take turns, so that a slow spell of the shared disk hits all of them alike;
    // the best run of each counts. Every run syncs 10,000 files one by one, which takes about a
    // minute on a slow disk, so one round is the default (BC_BENCH_ROUNDS raises it).
    const char* roundsText = std::getenv("BC_BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 1;
    for (int round = 1; round <= rounds; ++round) {
        const std::string r = "/round:" + std::to_string(round);
        auto add = [&](const std::string& name, auto fn) {
            benchmark::RegisterBenchmark((name + r).c_str(), fn)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        };
        add("Engine/shortProfile", [](benchmark::State& s) { BM_Engine(s, true); });
        add("RsyncFsync", BM_RsyncFsync);
        add("CpSync", BM_CpSync);
        add("SafeCopyFileLoop", BM_SafeCopyLoop);
        add("Engine/defaultProfile", [](benchmark::State& s) { BM_Engine(s, false); });
    }
    benchmark::RegisterBenchmark("Intake", BM_Intake)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto get = [](const char* key) {
        const auto it = gSeconds.find(key);
        return it == gSeconds.end() ? 0.0 : it->second;
    };
    const double engineShort = get("engine/short");
    const double engineDefault = get("engine/default");
    const double loop = get("SafeCopyFile loop");
    const double rsync = get("rsync -a --fsync");
    const double cp = get("cp -a + sync");
    std::printf("\n%d files of %zu bytes into an empty destination, best wall time of each:\n",
                kFiles, kFileSize);
    for (const auto& [key, best] : gSeconds) {
        std::printf("  %-20s %8.3f s  %8.0f ops/s  (runs:", key.c_str(), best, kFiles / best);
        for (double t : gAll[key]) {
            std::printf(" %.3f", t);
        }
        std::printf(")\n");
    }
    if (rsync > 0 && cp > 0) {
        for (const auto& [name, t] : {std::pair{"short profile", engineShort},
                                      std::pair{"default profile", engineDefault}}) {
            if (t > 0) {
                std::printf("Engine (%s) / rsync -a --fsync: %.2fx   / cp -a + sync: %.2fx   / "
                            "SafeCopyFile loop: %.2fx\n",
                            name, t / rsync, t / cp, loop > 0 ? t / loop : 0.0);
            }
        }
    }
    const TimingProfile def;
    const TimingProfile shrt = shortTimingProfile();
    for (const auto& [key, profile] :
         {std::pair{"engine/default", &def}, std::pair{"engine/short", &shrt}}) {
        const auto& idles = gIdle[key];
        const auto& times = gAll[key];
        for (std::size_t i = 0; i < idles.size() && i < times.size(); ++i) {
            std::printf("Idle wait, %s run %zu: %.3f s of %.3f s (%.1f%%); specified 3 waits x "
                        "%d x %lld ms = %.3f s\n",
                        key, i + 1, idles[i], times[i], 100.0 * idles[i] / times[i],
                        profile->engineIdleSleeps,
                        static_cast<long long>(profile->engineIdleSleep.count()),
                        3 * profile->engineIdleSleeps * (profile->engineIdleSleep.count() / 1e3));
        }
    }
    SetDataDir("");
    std::error_code ec;
    fs::remove_all(gRoot, ec);
    return 0;
}
