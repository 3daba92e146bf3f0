#include "engine/single_instance.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <unistd.h>

namespace {

using namespace bc;

InstanceNames benchNames() {
    return instanceNames(geteuid(), "/tmp/brindlecove-bench-" + std::to_string(getpid()));
}

// What the context menu does each time it builds its entry.
void BM_IsDestinationOk(benchmark::State& state) {
    const InstanceNames names = benchNames();
    SingleInstance instance(names);
    if (StartSingleInstance(instance) != StartOutcome::First) {
        state.SkipWithError("could not start the instance");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsDestinationOk(names));
    }
}
BENCHMARK(BM_IsDestinationOk);

// One request sent and handed to the running instance.
void BM_RequestRoundTrip(benchmark::State& state) {
    const InstanceNames names = benchNames();
    SingleInstance instance(names);
    if (StartSingleInstance(instance) != StartOutcome::First) {
        state.SkipWithError("could not start the instance");
        return;
    }
    int handed = 0;
    instance.SetRequestHandler([&](InstanceRequest) { ++handed; });
    for (auto _ : state) {
        PostStopMonitoring(names);
        instance.Poll();
    }
    state.counters["handed"] = handed;
}
BENCHMARK(BM_RequestRoundTrip);

// A whole start and normal end of the first instance.
void BM_StartAndEnd(benchmark::State& state) {
    const InstanceNames names = benchNames();
    for (auto _ : state) {
        SingleInstance instance(names);
        benchmark::DoNotOptimize(StartSingleInstance(instance));
        instance.ClearRunning();
        instance.CloseSharedBlocks();
    }
}
BENCHMARK(BM_StartAndEnd);

} // namespace
BENCHMARK_MAIN();
