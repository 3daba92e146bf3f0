/*
 * Times four path helpers with Google Benchmark: the exclusion test against the default exclusion
 * and extension lists, long-path conversion of a local and a network-style path, and the
 * writability check on a temporary folder. Each benchmark builds its input once, outside the timed
 * loop. Each wraps the result in DoNotOptimize so the call is not optimised away.
 */
#include "files/paths.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The exclusion test runs for every change and every file a synchronise visits.
void BM_IsExcludedPath(benchmark::State& state) {
    bc::TStringList exclusions;
    bc::TSettings::SetDefaultExclusions(exclusions);
    bc::TStringList extensions;
    bc::TSettings::SetDefaultExtensions(extensions);
    // A long, deep path with spaces and non-ASCII letters gives the exclusion test a heavy input
    // on every call.
    const std::string path = "/home/someone/Documents/Projects/Brindlecove/Quarterly Report "
                             "Übersicht/2026/drafts/final-version-approved.docx";
    for (auto _ : state) {
        benchmark::DoNotOptimize(bc::IsExcludedPath(path, exclusions, extensions));
    }
}
BENCHMARK(BM_IsExcludedPath);

void BM_ToLongPathLocal(benchmark::State& state) {
    const std::string path = "/home/someone/Documents/Projects/report.docx";
    for (auto _ : state) {
        benchmark::DoNotOptimize(bc::ToLongPath(path));
    }
}
BENCHMARK(BM_ToLongPathLocal);

// A network location is looked up in the mount table on every call.
void BM_ToLongPathNetwork(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bc::ToLongPath("//nas/docs/Projects/report.docx"));
    }
}
BENCHMARK(BM_ToLongPathNetwork);

void BM_IsFolderWritable(benchmark::State& state) {
    char tmpl[] = "/tmp/bcbench.XXXXXX";
    // The folder is made once before timing. The trailing slash is added on each call, so the
    // string concatenation is part of what is measured.
    const std::string dir = mkdtemp(tmpl);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bc::IsFolderWritable(dir + "/"));
    }
    rmdir(dir.c_str());
}
BENCHMARK(BM_IsFolderWritable);

} // namespace

BENCHMARK_MAIN();
