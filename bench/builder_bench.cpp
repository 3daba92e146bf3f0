// The operation builder with 100,000 waiting chains, driven step by step (TakeIncoming and
// HandleIncoming) under a manual clock, as the builder thread does for each signal:
//  - raw operations per second for a mix of opModify on existing chains, new opCopy and file
//    renames, with and without RenameOptimisation;
//  - raw operations per second for new chains only (filling the list from empty);
//  - the idle sweep over 100,000 chains when none is due (the once-a-second cost) and when
//    all are due (each is checked against the destination and posted to the copy engine).
// The default exclusion and extension lists are loaded, as in a real installation. No file is
// touched except by the due sweep, which looks up paths that do not exist (a stat that fails).
#include "engine/build_operations_thread.hpp"
#include "engine/feeders.hpp"
#include "platform/clock.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bc;
using namespace std::chrono_literals;

constexpr int kChains = 100'000;
constexpr int kBatch = 10'000; // raw records per signal in the mixed benchmark

const std::string kSource = "/tmp/bc-builderbench-nonexistent/Documents/";
const std::string kDest = "/tmp/bc-builderbench-nonexistent-dest/";

std::string pathOf(int i) {
    return kSource + "project " + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt";
}

void postRaw(RunId run, std::int32_t code, const std::string& path, const std::string& newPath) {
    BuildOpsFeeder().PostNew(code, originWatch, path, newPath, kDest, kSource, 0, false, run);
}

// A builder holding kChains chains, one per path, and the clock they were stamped with.
struct Builder {
    ManualClock clock{std::chrono::system_clock::time_point(1'700'000'000s)};
    ScopedClock scoped{clock};
    RunId run = NewRunId();
    RunId copyRun = NewRunId();
    TBuildOperationsThread builder{run, copyRun};
    std::vector<std::string> paths;

    Builder() {
        Settings().LogType = ltErrors;
        TSettings::SetDefaultExclusions(Settings().Exclusions);
        TSettings::SetDefaultExtensions(Settings().Extensions);
        paths.reserve(kChains);
        for (int i = 0; i < kChains; ++i) {
            paths.push_back(pathOf(i));
            postRaw(run, opCopy, paths.back(), {});
        }
        builder.TakeIncoming();
        builder.HandleIncoming();
    }
    ~Builder() {
        BuildOpsFeeder().DiscardRun(run);
        CopyAndUpdateFeeder().DiscardRun(copyRun);
    }
};

void BM_MixedRawOps(benchmark::State& state) {
    Settings().RenameOptimisation = state.range(0) != 0;
    Builder b;
    if (b.builder.Chains.Count() != kChains) {
        state.SkipWithError("chains were not built");
        return;
    }
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, kChains - 1);
    std::uniform_int_distribution<int> kind(0, 99);
    int fresh = kChains;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < kBatch; ++n) {
            const int k = kind(random);
            if (k < 70) { // a file being saved again
                postRaw(b.run, opModify, b.paths[static_cast<std::size_t>(pick(random))], {});
            } else if (k < 90) { // a new file
                postRaw(b.run, opCopy, pathOf(fresh++), {});
            } else { // a file renamed (the chain follows it)
                std::string& from = b.paths[static_cast<std::size_t>(pick(random))];
                std::string to = from + ".renamed";
                postRaw(b.run, opRenameFile, from, to);
                from = std::move(to);
            }
        }
        state.ResumeTiming();
        b.builder.TakeIncoming();
        b.builder.HandleIncoming();
        state.PauseTiming();
        CopyAndUpdateFeeder().DiscardRun(b.copyRun); // optimised renames post at once
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["chains_at_end"] = b.builder.Chains.Count();
    Settings().RenameOptimisation = false;
}
BENCHMARK(BM_MixedRawOps)
    ->ArgName("RenameOptimisation")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_NewChains(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Built outside the timing, then emptied and refilled inside it.
        auto b = std::make_unique<Builder>();
        b->builder.Chains.FreeAll();
        for (const std::string& p : b->paths) {
            postRaw(b->run, opCopy, p, {});
        }
        state.ResumeTiming();
        b->builder.TakeIncoming();
        b->builder.HandleIncoming();
        state.PauseTiming();
        if (b->builder.Chains.Count() != kChains) {
            state.SkipWithError("chains were not built");
        }
        b.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kChains);
}
BENCHMARK(BM_NewChains)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleSweepNothingDue(benchmark::State& state) {
    Builder b;
    for (auto _ : state) {
        b.builder.IdleSweep();
    }
    if (b.builder.Chains.Count() != kChains) {
        state.SkipWithError("a chain left too early");
    }
    state.SetItemsProcessed(state.iterations() * kChains);
}
BENCHMARK(BM_IdleSweepNothingDue)->Unit(benchmark::kMillisecond);

void BM_IdleSweepAllDue(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto b = std::make_unique<Builder>();
        b->clock.advance(timing().quietPeriod + 1s);
        state.ResumeTiming();
        b->builder.IdleSweep();
        state.PauseTiming();
        if (!b->builder.Chains.Empty()) {
            state.SkipWithError("chains left behind");
        }
        TBackupOpList posted;
        CopyAndUpdateFeeder().TakeAll(posted, b->copyRun);
        if (posted.Count() != kChains) {
            state.SkipWithError("not every chain was posted");
        }
        b.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kChains);
}
BENCHMARK(BM_IdleSweepAllDue)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
