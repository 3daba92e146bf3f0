#include "platform/debug_trace.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace bc {
namespace {

std::atomic<bool> gToStderr{false};
std::atomic<bool> gHasSink{false};

std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex; // outlives static destruction: threads may trace late
    return *m;
}

DebugTraceSink& sinkSlot() {
    static DebugTraceSink* sink = new DebugTraceSink;
    return *sink;
}

} // namespace

bool DebugTracesOn() {
    return gToStderr.load(std::memory_order_relaxed) || gHasSink.load(std::memory_order_relaxed);
}

void SetDebugTraces(bool enabled) {
    gToStderr.store(enabled, std::memory_order_relaxed);
}

void SetDebugTraceSink(DebugTraceSink sink) {
    std::lock_guard lock(sinkMutex());
    gHasSink.store(static_cast<bool>(sink), std::memory_order_relaxed);
    sinkSlot() = std::move(sink);
}

void DebugTrace(std::string_view text) {
    if (gToStderr.load(std::memory_order_relaxed)) {
        // One fwrite per line so traces of several threads do not interleave inside a line.
        std::string line(text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (gHasSink.load(std::memory_order_relaxed)) {
        std::lock_guard lock(sinkMutex());
        if (sinkSlot()) {
            sinkSlot()(text);
        }
    }
}

} // namespace bc
