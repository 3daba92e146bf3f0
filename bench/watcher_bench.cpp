// The change watcher on Linux (inotify, one watch per folder):
//  - set-up time and resident memory for a tree of 100,000 folders: Open on the tree's root,
//    VmRSS of this process before and after (the kernel's own memory for the watches is not
//    in VmRSS; the system-wide Slab of /proc/meminfo is shown beside it, noisy on a shared
//    machine), and the time to release the watches again;
//  - events per second: N files created as fast as one thread can while another reads, with
//    the platform watcher alone and through TWatcherThread (which posts raw operations for
//    the builder); records received against files created, and whether the kernel's queue
//    overflowed (a "lost changes" report).
// The per-user watch limit (fs.inotify.max_user_watches) is raised for the run when it is too
// low and this runs as root, and put back at the end; otherwise the shortfall is reported.
// Data lives in a fresh folder under /tmp and is removed at the end. As root the folder tree
// lies on a tmpfs mounted inside it: removing 100,000 folders from a disk mounted with
// `discard` takes minutes. BC_BENCH_ON_DISK=1 keeps it on the disk.
#include "bench_support.hpp"
#include "engine/feeders.hpp"
#include "engine/watcher_thread.hpp"
#include "platform/dir_watcher.hpp"
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace {

using namespace bc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tree has 100 top folders, each with 999 subfolders. Counting the top folders, that is 100 x
// 1000 = 100,000 folders below the root, the figure main prints and uses for the watch count.
constexpr int kTopFolders = 100;
constexpr int kSubFolders = 999; // 100 + 100 x 999 = 100,000 folders below the root

// The scratch root set by main. Every benchmark makes its folders under it, and main removes it at
// the end.
fs::path gRoot;
std::string gWatchLimitPath = "/proc/sys/fs/inotify/max_user_watches";
// Stays -1 unless raiseWatchLimitIfNeeded wrote a new limit and read it back. restoreWatchLimit
// writes this value back only in that case.
long gOriginalLimit = -1; // set when this program raised the limit

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A "Name:  value kB" field of a /proc file, in KiB; -1 when missing.
long procKib(const char* file, const char* field) {
    std::ifstream in(file);
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) {
            // strtol skips the spaces after the colon and stops at " kB", so "VmRSS:   12345 kB"
            // gives 12345.
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

long readLong(const std::string& path) {
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

// Watches in use by every inotify instance this process can see (all of this user's when
// root, the per-user limit counts them together).
long watchesInUse() {
    long count = 0;
    for (const auto& proc :
         fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string pid = proc.path().filename().string();
        // Only numeric entries of /proc are processes. Entries such as self or meminfo are
        // skipped.
        if (pid.empty() || pid[0] < '0' || pid[0] > '9') {
            continue;
        }
        std::error_code ec;
        // The error_code form skips processes whose fd folder can't be listed, instead of
        // throwing.
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code ec2;
            // The link of an inotify descriptor reads anon_inode:inotify. Its fdinfo holds one
            // "inotify wd:" line per watch, so counting those lines counts the watches.
            if (fs::read_symlink(fd.path(), ec2).string() != "anon_inode:inotify") {
                continue;
            }
            std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
            std::string line;
            while (std::getline(info, line)) {
                count += line.starts_with("inotify wd:") ? 1 : 0;
            }
        }
    }
    return count;
}

void makeTree(const fs::path& root) {
    fs::create_directories(root);
    for (int t = 0; t < kTopFolders; ++t) {
        const std::string top = (root / ("top" + std::to_string(t))).string();
        ::mkdir(top.c_str(), 0755);
        for (int s = 0; s < kSubFolders; ++s) {
            const std::string sub = top + "/sub" + std::to_string(s);
            // Any failed mkdir ends the program, because every printed figure assumes the full
            // tree.
            if (::mkdir(sub.c_str(), 0755) != 0) {
                std::perror("mkdir");
                std::exit(1);
            }
        }
    }
}

// CPU seconds (user + system) used so far by this process's thread called `name`.
double threadCpuSeconds(const std::string& name) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        // Threads are matched by the name in comm, which pthread_setname_np sets. The times of
        // every task with that name are added together.
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // Searching for the last ')' skips the command name even when it contains ')'. The next
        // field is field 3, so utime is field 14 and stime is field 15, both in clock ticks.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::stol(field);
            } else if (i == 15) {
                stime = std::stol(field);
            }
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// ---- set-up of 100,000 watches ----

struct SetUpFigures {
    // The figures from one Open and release of the watcher on the tree, kept for the report main
    // prints after the benchmarks.
    double openSeconds = 0, releaseSeconds = 0;
    long rssBefore = 0, rssAfter = 0, slabBefore = 0, slabAfter = 0;
    long watchesBefore = 0, watchesAfter = 0;
    std::string warning;
};
std::vector<SetUpFigures> gSetUps;

void BM_WatcherSetUp(benchmark::State& state) {
    const fs::path tree = gRoot / "tree";
    for (auto _ : state) {
        SetUpFigures f;
        f.watchesBefore = watchesInUse();
        f.rssBefore = procKib("/proc/self/status", "VmRSS");
        f.slabBefore = procKib("/proc/meminfo", "Slab");
        // The callback keeps the last warning message from the watcher, which main prints under
        // that set-up's figures.
        auto watcher = MakeInotifyWatcher([&f](const std::string& m) { f.warning = m; });
        int error = 0;
        const auto t0 = Clock::now();
        // Only Open is timed. Memory, Slab and watch counts are read right after it, and the
        // release is timed on its own.
        const bool opened = watcher->Open(tree.string(), &error);
        const auto t1 = Clock::now();
        f.rssAfter = procKib("/proc/self/status", "VmRSS");
        f.slabAfter = procKib("/proc/meminfo", "Slab");
        f.watchesAfter = watchesInUse();
        const auto t2 = Clock::now();
        // Destroying the watcher releases its watches. This time goes into release_s and not into
        // the iteration time.
        watcher.reset();
        f.releaseSeconds = seconds(Clock::now() - t2);
        f.openSeconds = seconds(t1 - t0);
        // The figures are taken before this check, so on failure the watcher has already been
        // released when the loop breaks.
        if (!opened) {
            state.SkipWithError("Open failed");
            break;
        }
        state.SetIterationTime(f.openSeconds);
        state.counters["watches_added"] = static_cast<double>(f.watchesAfter - f.watchesBefore);
        state.counters["rss_delta_MiB"] = (f.rssAfter - f.rssBefore) / 1024.0;
        state.counters["release_s"] = f.releaseSeconds;
        gSetUps.push_back(f);
    }
}

// ---- events ----

struct EventFigures {
    std::string how;
    int files = 0;
    double createSeconds = 0; // the writer's time
    double lastSeconds = 0;   // until the last record arrived
    double readerCpu = 0;     // CPU seconds of the reading thread
    // Counts of Added, Modified and other records, and of Lost reads, which signal a kernel queue
    // overflow.
    long added = 0, modified = 0, other = 0, lost = 0;
};
std::vector<EventFigures> gEvents;

// Each call makes a new numbered folder under the root, so an iteration never sees the files or
// events of an earlier one.
std::string freshFolder(const char* name) {
    static int n = 0;
    const fs::path p = gRoot / (std::string(name) + std::to_string(++n));
    fs::create_directories(p);
    return p.string();
}

// O_EXCL makes every open create a new file. Open followed by close gives the create and
// close-after-write that the waits below count as one Added and one Modified record per file.
double createFiles(const std::string& folder, int files) {
    const auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
        const std::string p = folder + "/f" + std::to_string(i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror("open");
            std::exit(1);
        }
        ::close(fd);
    }
    return seconds(Clock::now() - t0);
}

void BM_EventsPlatformWatcher(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string folder = freshFolder("events");
        // The watch is opened before the reader thread or the writer starts, so the kernel queues
        // every create even before reading begins.
        auto watcher = MakeInotifyWatcher();
        int error = 0;
        if (!watcher->Open(folder, &error)) {
            state.SkipWithError("Open failed");
            break;
        }
        EventFigures f{"platform watcher", files};
        std::atomic<long> added{0}, modified{0}, other{0}, lost{0};
        // The time of the last batch, in clock ticks since t0. It is stored as a rep so it can be
        // atomic, and it is read after join.
        std::atomic<Clock::rep> last{0};
        const auto t0 = Clock::now();
        std::atomic<double> readerCpu{0};
        std::jthread reader([&](std::stop_token stop) {
            // The thread is named so threadCpuSeconds can find it. The reader measures its own CPU
            // before it returns, while the thread still exists.
            pthread_setname_np(pthread_self(), "BenchReader");
            std::vector<TChangeRecord> batch;
            int readError = 0;
            for (;;) {
                const TWatchRead r = watcher->Read(batch, stop, &readError);
                // Stopped comes after request_stop. An Error also ends the reader, which leaves
                // the main loop waiting until its deadline.
                if (r == TWatchRead::Stopped || r == TWatchRead::Error) {
                    readerCpu = threadCpuSeconds("BenchReader");
                    return;
                }
                // A Lost read counts as one report, and the main loop stops waiting as soon as it
                // sees one.
                if (r == TWatchRead::Lost) {
                    ++lost;
                }
                for (const TChangeRecord& c : batch) {
                    (c.Action == TChangeAction::Added      ? added
                     : c.Action == TChangeAction::Modified ? modified
                                                           : other)++;
                }
                // Updated after every read, so it ends as the time of the last batch, not the time
                // of the stop.
                last = (Clock::now() - t0).count();
            }
        });
        f.createSeconds = createFiles(folder, files);
        const auto deadline = Clock::now() + 30s;
        // Waits until each file has shown both records, a loss is reported, or 30 s have passed,
        // checking every millisecond.
        while ((added < files || modified < files) && lost == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(50ms); // anything more that was still coming
        reader.request_stop();
        reader.join();
        f.lastSeconds = seconds(Clock::duration(last.load()));
        f.added = added, f.modified = modified, f.other = other, f.lost = lost;
        f.readerCpu = readerCpu;
        // The iteration time runs from before the reader starts until its last record, so it
        // includes the writer's time.
        state.SetIterationTime(f.lastSeconds);
        state.counters["records_per_s"] = (f.added + f.modified) / f.lastSeconds;
        state.counters["lost_reports"] = static_cast<double>(f.lost);
        state.counters["added_missing"] = static_cast<double>(files - f.added);
        gEvents.push_back(f);
        watcher.reset();
        fs::remove_all(folder);
    }
}

void BM_EventsWatcherThread(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string folder = freshFolder("thread");
        // A new run id for each iteration, so TakeAll below takes only this watcher's operations
        // from the shared feeder.
        const RunId run = NewRunId();
        std::atomic<long> lost{0};
        std::atomic<bool> failed{false};
        // The first callback marks a failure and the second counts lost-change reports. Either one
        // ends the wait below.
        TWatcherEvents events{[&](const std::string&) { failed = true; },
                              [&](const std::string&) { ++lost; }};
        TWatcherThread watcher(run, folder + "/", (gRoot / "dest").string() + "/", false,
                               folder + "/Brindlecove.log", events);
        watcher.Start();
        std::this_thread::sleep_for(100ms); // the watch is in place
        EventFigures f{"TWatcherThread -> feeder", files};
        // Copies are counted by distinct path, so repeated copy operations for one file count
        // once. Modifies are counted as they come.
        std::unordered_set<std::string> copies;
        long modifies = 0, other = 0;
        const auto t0 = Clock::now();
        Clock::time_point last = t0;
        // Takes everything the feeder holds for this run. It moves last only when something
        // arrived, so last marks the final operation taken.
        auto drain = [&] {
            TBackupOpList taken;
            BuildOpsFeeder().TakeAll(taken, run);
            for (int i = 0; i < taken.Count(); ++i) {
                if (taken[i].OpCode == opCopy) {
                    copies.insert(taken[i].Path);
                } else if (taken[i].OpCode == opModify) {
                    ++modifies;
                } else {
                    ++other;
                }
            }
            if (!taken.Empty()) {
                last = Clock::now();
            }
        };
        // The builder's part: take what the watcher posted while the files are made.
        std::jthread writer([&] { f.createSeconds = createFiles(folder, files); });
        // The main thread plays the builder. It waits up to 10 ms for the feeder's signal and
        // drains, until every file has a copy and a modify, a loss or failure is reported, or 60 s
        // pass.
        const auto deadline = t0 + 60s;
        while ((static_cast<long>(copies.size()) < files || modifies < files) && lost == 0 &&
               !failed && Clock::now() < deadline) {
            BuildOpsFeeder().WaitForSignal(10ms);
            drain();
        }
        writer.join();
        // Once the writer has finished, a short wait and one more drain pick up operations still
        // in flight.
        std::this_thread::sleep_for(50ms);
        drain();
        // Read before Terminate, while the thread named "Watcher" still exists.
        f.readerCpu = threadCpuSeconds("Watcher");
        watcher.Terminate();
        watcher.Join();
        f.lastSeconds = seconds(last - t0);
        f.added = static_cast<long>(copies.size()), f.modified = modifies, f.other = other;
        f.lost = lost;
        state.SetIterationTime(f.lastSeconds);
        state.counters["records_per_s"] = (f.added + f.modified) / f.lastSeconds;
        state.counters["lost_reports"] = static_cast<double>(f.lost);
        state.counters["added_missing"] = static_cast<double>(files - f.added);
        gEvents.push_back(f);
        fs::remove_all(folder);
    }
}

// Needs room for `needed` more watches on top of those already in use. When the limit is too low,
// it writes 10,000 more than that. The raise counts only if the file then reads back the new
// value, which fails without the right to write it.
void raiseWatchLimitIfNeeded(long needed) {
    const long limit = readLong(gWatchLimitPath);
    const long inUse = watchesInUse();
    std::printf("inotify: max_user_watches %ld, %ld in use by this user's visible processes, "
                "%ld needed here\n",
                limit, inUse, needed);
    if (limit >= inUse + needed) {
        return;
    }
    // For example, 2,000 in use and 101,001 needed asks for 113,001.
    const long wanted = inUse + needed + 10'000;
    std::ofstream out(gWatchLimitPath);
    out << wanted << "\n";
    out.close();
    if (out && readLong(gWatchLimitPath) == wanted) {
        gOriginalLimit = limit;
        std::printf("inotify: raised max_user_watches to %ld for this run\n", wanted);
    } else {
        std::printf("inotify: could NOT raise max_user_watches (not root?): the set-up figure "
                    "below covers only the folders that could be watched\n");
    }
}

// Does nothing unless the limit was raised. Otherwise it writes back the value read before the
// raise and prints what the file now holds.
void restoreWatchLimit() {
    if (gOriginalLimit >= 0) {
        std::ofstream(gWatchLimitPath) << gOriginalLimit << "\n";
        std::printf("inotify: max_user_watches put back to %ld\n", readLong(gWatchLimitPath));
    }
}

} // namespace

int main(int argc, char** argv) {
    // The scratch root holds the data folder, the tree and every events folder, and the program's
    // data directory is pointed inside it.
    gRoot = bench::makeScratchFolder("bc-watcherbench");
    fs::create_directories(gRoot / "data");
    SetDataDir((gRoot / "data").string());
    Settings().LogType = ltErrors;

    const fs::path tree = gRoot / "tree";
    fs::create_directories(tree);
    // tmpfs is mounted on the tree unless BC_BENCH_ON_DISK is set. If the mount fails, for example
    // without root, the tree goes on the disk under /tmp. The 200,000 inodes leave room for the
    // 100,000 folders.
    const bool onTmpfs =
        std::getenv("BC_BENCH_ON_DISK") == nullptr &&
        ::mount("tmpfs", tree.c_str(), "tmpfs", 0, "size=64m,nr_inodes=200000,mode=0755") == 0;
    const auto t0 = Clock::now();
    makeTree(tree);
    std::printf("made %d folders under %s (%s) in %.2f s\n", kTopFolders * (kSubFolders + 1),
                tree.c_str(), onTmpfs ? "tmpfs" : "the disk of /tmp", seconds(Clock::now() - t0));
    // The tree's 100,000 folders plus its root, with 1,000 watches to spare.
    raiseWatchLimitIfNeeded(kTopFolders * (kSubFolders + 1) + 1 + 1000);
    std::printf("inotify: max_queued_events %ld (events the kernel holds before it overflows)\n",
                readLong("/proc/sys/fs/inotify/max_queued_events"));

    // One Open per repetition and three repetitions give three separate set-ups, each listed on
    // its own because aggregates-only is off.
    benchmark::RegisterBenchmark("WatcherSetUp/100000folders", BM_WatcherSetUp)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(false)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Two runs each at 10,000 and 100,000 files, timed up to the last record.
    benchmark::RegisterBenchmark("EventsPlatformWatcher", BM_EventsPlatformWatcher)
        ->ArgName("files")
        ->Arg(10'000)
        ->Arg(100'000)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EventsWatcherThread", BM_EventsWatcherThread)
        ->ArgName("files")
        ->Arg(10'000)
        ->Arg(100'000)
        ->Iterations(2)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Initialize comes after registration, so command-line filters also apply to these benchmarks.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nSet-up of the watcher on 100,000 folders (first run is a fresh process):\n");
    for (const SetUpFigures& f : gSetUps) {
        // Bytes per folder is the VmRSS growth in bytes over 100,000 folders. For example, +10,240
        // KiB gives 10,240 x 1024 / 100,000, about 105 B.
        std::printf("  Open %.3f s, release %.3f s, watches +%ld, VmRSS %ld -> %ld KiB (+%.1f "
                    "MiB, %.0f B/folder), system Slab %+.1f MiB%s%s\n",
                    f.openSeconds, f.releaseSeconds, f.watchesAfter - f.watchesBefore, f.rssBefore,
                    f.rssAfter, (f.rssAfter - f.rssBefore) / 1024.0,
                    (f.rssAfter - f.rssBefore) * 1024.0 / (kTopFolders * (kSubFolders + 1)),
                    (f.slabAfter - f.slabBefore) / 1024.0,
                    f.warning.empty() ? "" : "\n  warning: ", f.warning.c_str());
    }
    std::printf("\nEvents (each file: one create and one close-after-write):\n");
    for (const EventFigures& f : gEvents) {
        // A run counts as "no loss" only when no loss was reported and both counts equal the file
        // count exactly.
        std::printf("  %-24s %6d files: made in %.3f s (%.0f files/s); last record after %.3f s "
                    "(%.0f records/s); reader CPU %.2f s (%.0f records per CPU second); "
                    "added %ld/%d, modified %ld/%d, other %ld; lost-changes reports %ld -> %s\n",
                    f.how.c_str(), f.files, f.createSeconds, f.files / f.createSeconds,
                    f.lastSeconds, (f.added + f.modified) / f.lastSeconds, f.readerCpu,
                    f.readerCpu > 0 ? (f.added + f.modified) / f.readerCpu : 0.0, f.added, f.files,
                    f.modified, f.files, f.other, f.lost,
                    f.lost == 0 && f.added == f.files && f.modified == f.files ? "no loss"
                                                                               : "LOSS");
    }
    restoreWatchLimit();
    // Detaching the tmpfs drops the whole tree at once, so remove_all only deletes what is on the
    // disk. MNT_DETACH lets the unmount go ahead even while the mount is still busy.
    if (onTmpfs) {
        ::umount2(tree.c_str(), MNT_DETACH);
    }
    SetDataDir("");
    std::error_code ec;
    fs::remove_all(gRoot, ec);
    return 0;
}
