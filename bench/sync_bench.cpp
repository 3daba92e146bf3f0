// A synchronise pass over 100,000 files that are already up to date, against
// `rsync -a --dry-run` over the same two trees. Both read only metadata; the page cache is
// warm for both (each runs once before it is measured).
#include "engine/feeders.hpp"
#include "engine/sync_thread.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bc;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kSubFolders = 10;
constexpr int kFilesPerSub = 100; // 100 x 10 x 100 = 100,000 files

void writeFile(const std::string& path, time_t mtime) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "content", 7) != 7) {
        throw std::runtime_error("cannot write " + path);
    }
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    futimens(fd, times);
    close(fd);
}

// Two trees with the same files and times, made once for the whole program.
struct Trees {
    fs::path base;
    std::string source;   // ends in "/"
    std::string destRoot; // the set's destination, ends in "/"
    std::string destTree; // where the source's copy lies, ends in "/"

    Trees() {
        char tmpl[] = "/tmp/bcsyncbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        base = tmpl;
        source = (base / "src" / "Docs").string() + "/";
        destRoot = (base / "dst").string() + "/";
        destTree = destRoot + "Docs/";
        const time_t mtime = 1'700'000'000;
        for (int f = 0; f < kFolders; ++f) {
            for (int s = 0; s < kSubFolders; ++s) {
                const std::string rel =
                    "folder" + std::to_string(f) + "/sub" + std::to_string(s) + "/";
                fs::create_directories(source + rel);
                fs::create_directories(destTree + rel);
                for (int i = 0; i < kFilesPerSub; ++i) {
                    const std::string name = "file " + std::to_string(i) + ".txt";
                    writeFile(source + rel + name, mtime);
                    writeFile(destTree + rel + name, mtime);
                }
            }
        }
        TBackupSet set;
        set.FromPaths = {source};
        set.ToLocation = destRoot;
        set.UsePreferredDestPath = false;
        Settings().BackupSets[0] = set;
        Settings().BackupSetCount = 1;
    }
    ~Trees() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

Trees& trees() {
    static Trees t;
    return t;
}

void BM_SyncUpToDate(benchmark::State& state) {
    trees();
    for (auto _ : state) {
        const RunId copyRun = NewRunId();
        TSyncThread thread(copyRun, TEngineUi{});
        thread.Start();
        thread.Join();
        TBackupOpList queued;
        CopyAndUpdateFeeder().TakeAll(queued, copyRun);
        if (queued.Count() != 1) { // only the end marker
            state.SkipWithError("the trees are not up to date");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kSubFolders * kFilesPerSub);
}
BENCHMARK(BM_SyncUpToDate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RsyncDryRun(benchmark::State& state) {
    Trees& t = trees();
    const std::string command =
        "rsync -a --dry-run '" + t.source + "' '" + t.destTree + "' >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("rsync failed (is it installed?)");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kSubFolders * kFilesPerSub);
}
BENCHMARK(BM_RsyncDryRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
