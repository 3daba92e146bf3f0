// Cost of the settings stores with ten full sets: the registry save is one transaction
// (its time is mostly the flushes to disk), the load and the settings file are in memory.
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

namespace {

// Gives each benchmark its own data folder. The constructor makes a temporary folder and points
// the program's data directory at it. The destructor points it back to empty and deletes the
// folder along with everything the stores wrote there.
struct Folder {
    Folder() {
        char name[] = "/tmp/bc_settings_bench.XXXXXX";
        path = mkdtemp(name) ? name : "";
        bc::SetDataDir(path);
    }
    ~Folder() {
        bc::SetDataDir({});
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

bc::TSettings fullSettings() {
    bc::TSettings s;
    // All MaxBackupSets sets are filled, each with MaxSourcePaths source folders, so both stores
    // handle the largest set count and path count.
    s.BackupSetCount = bc::MaxBackupSets;
    for (int i = 0; i < bc::MaxBackupSets; ++i) {
        auto& set = s.BackupSets[static_cast<std::size_t>(i)];
        set.Name = "Backup Set " + std::to_string(i + 1);
        for (int p = 0; p < bc::MaxSourcePaths; ++p) {
            set.FromPaths.push_back("/home/user/folder " + std::to_string(p) + "/");
        }
        set.ToLocation = "/media/backup/";
        set.ToPassword = "password";
    }
    // The default exclusion and extension lists are added as well, so they are stored and loaded
    // with the sets.
    bc::TSettings::SetDefaultExclusions(s.Exclusions);
    bc::TSettings::SetDefaultExtensions(s.Extensions);
    return s;
}

void BM_SaveToRegistry(benchmark::State& state) {
    Folder folder;
    const bc::TSettings s = fullSettings();
    for (auto _ : state) {
        if (!s.SaveToRegistry()) {
            state.SkipWithError("save failed");
        }
    }
}
BENCHMARK(BM_SaveToRegistry)->Unit(benchmark::kMillisecond);

void BM_LoadFromRegistry(benchmark::State& state) {
    Folder folder;
    // The settings are saved before timing starts, so each iteration only loads. s is reused
    // across iterations.
    fullSettings().SaveToRegistry();
    bc::TSettings s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.LoadFromRegistry());
    }
}
BENCHMARK(BM_LoadFromRegistry)->Unit(benchmark::kMillisecond);

void BM_XmlWriteAndRead(benchmark::State& state) {
    Folder folder;
    const bc::TSettings s = fullSettings();
    bc::TSettings loaded;
    std::string document;
    for (auto _ : state) {
        // Each iteration writes into the same document string and then parses it back, so the
        // figure is one write plus one read.
        s.xmlText(document);
        benchmark::DoNotOptimize(loaded.loadFromXmlText(document));
    }
}
BENCHMARK(BM_XmlWriteAndRead)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
