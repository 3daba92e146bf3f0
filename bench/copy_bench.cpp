// Safe copy against rsync -a --fsync (which also flushes every file) and cp -a + one sync,
// on 1,000 files of 1 MiB and on 4 files of 256 MiB. Data lives in a fresh folder under /tmp
// and is removed at the end. Goal: at most 1.10x the time of rsync --fsync.
#include "bench_support.hpp"
#include "files/safe_copy.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One source tree to copy: its name is both its folder under gRoot and the suffix of its result
// keys.
struct DataSet {
    const char* name;
    int files;
    std::size_t fileSize;
};
// 1u << 20 is 1 MiB and 256u << 20 is 256 MiB, so the sets hold 1,000 MiB and 1,024 MiB in all.
const DataSet kSets[] = {{"1000x1MiB", 1000, 1u << 20}, {"4x256MiB", 4, 256u << 20}};

// Set in main before anything is registered; every source and destination path is built from it.
fs::path gRoot;
std::map<std::string, double> gSeconds; // "<tool>/<set>" -> best wall time

fs::path sourceOf(const DataSet& set) {
    return gRoot / set.name;
}
// All tools and sets share one destination, which is emptied before each timed copy.
fs::path destination() {
    return gRoot / "dst";
}

// Each file is written in 1 MiB blocks; both sizes are whole multiples of the block, so 256 MiB
// takes exactly 256 writes. The final sync flushes the source so no tool pays for it.
void makeSource(const DataSet& set) {
    fs::create_directories(sourceOf(set));
    std::vector<char> block(1u << 20);
    unsigned seed = 12345;
    for (int i = 0; i < set.files; ++i) {
        const fs::path p = sourceOf(set) / ("f" + std::to_string(i) + ".bin");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t done = 0; done < set.fileSize; done += block.size()) {
            bc::bench::fillPseudoRandom(block, seed);
            if (::write(fd, block.data(), block.size()) < 0) {
                std::perror("write");
                std::exit(1);
            }
        }
        ::close(fd);
    }
    ::sync();
}

// Keeps the shortest time per key over all rounds: runs of 2.1 s, 1.9 s and 2.0 s leave 1.9 s.
void record(benchmark::State& state, const std::string& key, double seconds) {
    state.SetIterationTime(seconds);
    auto it = gSeconds.find(key);
    if (it == gSeconds.end() || seconds < it->second) {
        gSeconds[key] = seconds;
    }
}

// Only the copy itself is reported, as manual time; emptying the destination is paused and not
// counted. A failed copy ends the run.
template <typename Copy> void timed(benchmark::State& state, const std::string& key, Copy copy) {
    for (auto _ : state) {
        state.PauseTiming();
        bc::bench::emptyFolder(destination());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!copy()) {
            state.SkipWithError("copy failed");
            break;
        }
        record(state, key,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// Copies the flat source folder file by file; any result other than crCopied fails the run.
void BM_SafeCopy(benchmark::State& state, const DataSet* set) {
    timed(state, std::string("SafeCopyFile/") + set->name, [set] {
        for (const auto& entry : fs::directory_iterator(sourceOf(*set))) {
            const fs::path target = destination() / entry.path().filename();
            if (bc::SafeCopyFile(entry.path().string(), target.string(), false, 1, nullptr, nullptr,
                                 nullptr, nullptr) != bc::crCopied) {
                return false;
            }
        }
        return true;
    });
    // Computed in 64 bits: iterations × files × file size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * set->files *
                            static_cast<std::int64_t>(set->fileSize));
}

void BM_RsyncFsync(benchmark::State& state, const DataSet* set) {
    timed(state, std::string("rsync -a --fsync/") + set->name, [set] {
        // The trailing slashes make rsync copy the folder's contents into dst instead of nesting
        // the folder inside it.
        return bc::bench::runTool({"rsync", "-a", "--fsync", sourceOf(*set).string() + "/",
                                   destination().string() + "/"});
    });
}

void BM_CpSync(benchmark::State& state, const DataSet* set) {
    timed(state, std::string("cp -a + sync/") + set->name, [set] {
        // "/." copies the folder's contents into dst; the sync that follows is timed as part of
        // the copy, whether or not cp succeeded.
        const bool ok = bc::bench::runTool(
            {"cp", "-a", sourceOf(*set).string() + "/.", destination().string()});
        ::sync();
        return ok;
    });
}

} // namespace

int main(int argc, char** argv) {
    // Must come first, since every path and source file depends on gRoot.
    gRoot = bc::bench::makeScratchFolder("bc-copybench");
    bc::Settings().UsePerfCounters = false;
    // The tools take turns, so that a slow spell of a shared disk hits all of them alike; the
    // best run of each counts.
    constexpr int kRounds = 3;
    // All sources are written before any benchmark runs, because registration only queues runs
    // that start after this loop.
    for (const DataSet& set : kSets) {
        makeSource(set);
        for (int round = 1; round <= kRounds; ++round) {
            for (const auto& [tool, fn] :
                 {std::pair{"SafeCopyFile", &BM_SafeCopy}, std::pair{"RsyncFsync", &BM_RsyncFsync},
                  std::pair{"CpSync", &BM_CpSync}}) {
                const std::string name =
                    std::string(tool) + "/" + set.name + "/round:" + std::to_string(round);
                // &set points into the static kSets array, so it stays valid when the run happens
                // later.
                benchmark::RegisterBenchmark(name.c_str(), fn, &set)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nBest of the runs, SafeCopyFile against the others (goal: <= 1.10x rsync):\n");
    for (const DataSet& set : kSets) {
        const auto get = [&](const char* tool) {
            // The keys match the strings given to timed in each BM_ function; 0 marks a tool with
            // no successful run, and that set's row is then left out.
            const auto it = gSeconds.find(std::string(tool) + "/" + set.name);
            return it == gSeconds.end() ? 0.0 : it->second;
        };
        const double ours = get("SafeCopyFile");
        const double rsync = get("rsync -a --fsync");
        const double cp = get("cp -a + sync");
        if (ours > 0 && rsync > 0 && cp > 0) {
            std::printf("  %-10s SafeCopyFile %7.3f s  rsync --fsync %7.3f s  cp+sync %7.3f s  "
                        "ratio/rsync %.2fx  ratio/cp %.2fx\n",
                        set.name, ours, rsync, cp, ours / rsync, ours / cp);
        }
    }
    // The error_code overload keeps a failed removal from throwing at exit.
    std::error_code ec;
    fs::remove_all(gRoot, ec);
    return 0;
}
