/*
 * Measures writing and reading the saved operations file for lists of 1,000 and 100,000 copy
 * operations. fill builds the list, and benchFile names a file in /tmp by process id so that
 * separate processes don't share it. Each benchmark removes that file when it is done. Each
 * reports items per second as iterations times list size.
 */
#include "engine/saved_ops_file.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace bc;

void fill(TBackupOpList& list, int n) {
    for (int i = 0; i < n; ++i) {
        // The paths spread over 100 folders (i % 100), with a different file name for each i, so
        // no two entries are the same.
        list.AddNewOp(opCopy, originWatch,
                      "/home/user/projects/folder" + std::to_string(i % 100) + "/file " +
                          std::to_string(i) + ".txt",
                      "", "/mnt/backup/", "/home/user/", 1000 + i, true);
    }
}

std::string benchFile() {
    return "/tmp/saved_ops_bench." + std::to_string(getpid());
}

// A run that ends with a large deferred list: written, flushed and renamed.
void BM_SaveOpsToFile(benchmark::State& state) {
    TBackupOpList list;
    fill(list, static_cast<int>(state.range(0)));
    const std::string path = benchFile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SaveOpsToFile(list, path));
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveOpsToFile)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_LoadOpsFromFile(benchmark::State& state) {
    TBackupOpList list;
    fill(list, static_cast<int>(state.range(0)));
    const std::string path = benchFile();
    // The file is written once, outside the loop. Each iteration loads into a fresh list, so
    // entries never pile up across iterations.
    SaveOpsToFile(list, path);
    for (auto _ : state) {
        TBackupOpList loaded;
        LoadOpsFromFile(loaded, path);
        benchmark::DoNotOptimize(loaded.Count());
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadOpsFromFile)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
