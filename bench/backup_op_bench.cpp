/*
 * Times TBackupOpList lookups, removals under a folder and folder renames on lists of 1,000 and
 * 100,000 records, and the throughput of TBuildOpsFeeder with four producers posting while one
 * consumer drains it. The list benchmarks share one naming scheme in which record i sits in folder
 * i % 100, so any single folder holds 1% of the records. In the feeder benchmark, a shared atomic
 * counter of producers still running tells the consumer when its next take is the last.
 */
#include "engine/backup_op.hpp"
#include "engine/feeders.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bc;

// i % 100 picks the folder, so folder7 holds i = 7, 107, 207 and so on: 10 paths of 1,000 or 1,000
// of 100,000.
std::string pathAt(int i) {
    return "/home/user/projects/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) +
           ".txt";
}

void fill(TBackupOpList& list, int n) {
    for (int i = 0; i < n; ++i) {
        list.AddNewOp(opModify, originWatch, pathAt(i), "", "/dest/", "/home/user/", 0, true);
    }
}

// Worst case: the path is the last one.
void BM_FindPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TBackupOpList list;
    fill(list, n);
    const std::string last = pathAt(n - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.FindPath(last));
    }
}
BENCHMARK(BM_FindPath)->Arg(1000)->Arg(100'000);

// Removes the 1% of records under one folder.
void BM_RemoveAllUnder(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TBackupOpList list;
    for (auto _ : state) {
        state.PauseTiming();
        // The list is refilled before each timed pass because RemoveAllUnder consumes the records
        // it measures.
        list.FreeAll(); // freeing the survivors is not part of the measure
        fill(list, n);
        state.ResumeTiming();
        list.RemoveAllUnder("/home/user/projects/folder7/");
        benchmark::DoNotOptimize(list.Count());
    }
}
BENCHMARK(BM_RemoveAllUnder)->Arg(1000)->Arg(100'000);

// Renames a folder holding 1% of the records, then back.
void BM_RenamePrefix(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    TBackupOpList list;
    fill(list, n);
    for (auto _ : state) {
        list.RenamePrefix("/home/user/projects/folder7/", "/home/user/projects/renamed7/");
        list.RenamePrefix("/home/user/projects/renamed7/", "/home/user/projects/folder7/");
    }
    // Each iteration does two renames, so items count both.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RenamePrefix)->Arg(1000)->Arg(100'000);

// Four producers post while one consumer takes everything; items = records moved end to end.
void BM_PostNewTakeAll4Producers(benchmark::State& state) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 25'000;
    const std::string path = pathAt(42);
    for (auto _ : state) {
        TBuildOpsFeeder feeder;
        const RunId run = NewRunId();
        std::atomic<int> left{kProducers};
        long taken = 0;
        std::jthread consumer([&] {
            TBackupOpList work;
            for (;;) {
                // Read before the take: if it was 0 here, every producer had finished before this
                // TakeAll, so nothing posted can be left behind. Reading it after the take could
                // miss records posted in between.
                const bool last = left.load() == 0;
                // The 1 ms limit keeps the loop going if a signal comes before the wait begins.
                feeder.WaitForSignal(std::chrono::milliseconds(1));
                feeder.TakeAll(work, run);
                taken += work.Count();
                // Emptying after each take keeps Count at what this pass took, not a running
                // total.
                work.FreeAll();
                if (last) {
                    return;
                }
            }
        });
        {
            // The jthreads join when this scope ends, so every producer has finished before
            // consumer.join below.
            std::vector<std::jthread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&] {
                    for (int i = 0; i < kPerProducer; ++i) {
                        feeder.PostNew(opModify, originWatch, path, "", "/d/", "/s/", 0, true, run);
                    }
                    --left;
                });
            }
        }
        consumer.join();
        benchmark::DoNotOptimize(taken);
    }
    // 4 × 25,000 = 100,000 records per iteration.
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
// Real time, because the work runs on other threads and the benchmark thread's CPU time would
// hardly move.
BENCHMARK(BM_PostNewTakeAll4Producers)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
