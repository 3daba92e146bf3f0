// Cost of queueing a log message and the writer's throughput to a real file.
#include "log/log.hpp"
#include "log/log_queue.hpp"
#include "log/log_writer.hpp"
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace bc;

const std::string kPath = "/home/user/Documents/projects/report-2026/final version.docx";

void drainQueue() {
    TLogList batch;
    LoggerFeeder().TakeAll(batch);
}

// Below LogType: one comparison, nothing formatted.
void BM_LogMessageBelowLevel(benchmark::State& state) {
    Settings().LogType = ltErrors;
    int i = 0;
    for (auto _ : state) {
        LogMessage(lcCopy, 3, false, "Copied %s (%Li bytes) try %d", kPath, std::int64_t{123456789},
                   ++i);
    }
}
BENCHMARK(BM_LogMessageBelowLevel);

// At the level: format, lock, append, signal. The queue is emptied outside the timing.
void BM_LogMessageAtLevel(benchmark::State& state) {
    Settings().LogType = ltErrors;
    drainQueue();
    int i = 0;
    for (auto _ : state) {
        LogMessage(lcCopy, 1, false, "Copy failed %s (%Li bytes) try %d", kPath,
                   std::int64_t{123456789}, ++i);
        if ((i & 4095) == 0) {
            state.PauseTiming();
            drainQueue();
            state.ResumeTiming();
        }
    }
    drainQueue();
}
BENCHMARK(BM_LogMessageAtLevel);

// With the Win32 error line: two records under one holding of the lock.
void BM_LogMessageWithErrorLine(benchmark::State& state) {
    Settings().LogType = ltErrors;
    drainQueue();
    int i = 0;
    for (auto _ : state) {
        errno = ENOENT;
        LogMessage(lcCopy, 1, true, "Copy failed %s", kPath);
        if ((++i & 4095) == 0) {
            state.PauseTiming();
            drainQueue();
            state.ResumeTiming();
        }
    }
    drainQueue();
}
BENCHMARK(BM_LogMessageWithErrorLine);

// The writer's lines per second into a file (rotation included once it passes 10 MiB):
// lines are queued outside the timing, the time is the writer taking and writing them.
void BM_WriterLinesPerSecond(benchmark::State& state) {
    char tmpl[] = "/tmp/bclogbench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    SetDataDir(tmpl);
    Settings().LogType = ltErrors;
    drainQueue();
    StartLogWriter();
    const auto lines = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t i = 0; i < lines; ++i) {
            LogMessage(lcCopy, 1, false, "Copy failed %s line %Li", kPath, i);
        }
        state.ResumeTiming();
        if (!FlushLog()) {
            state.SkipWithError("flush timed out");
            break;
        }
    }
    StopLogWriter();
    state.SetItemsProcessed(state.iterations() * lines);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    SetDataDir("");
}
BENCHMARK(BM_WriterLinesPerSecond)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
