#include "platform/debug_trace.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace bc {
namespace {
std::atomic<bool> gToStderr{false};
std::mutex gSinkMutex;
DebugTraceSink gSink;
} // namespace

void DebugTrace(std::string_view text) {
    if (gToStderr.load(std::memory_order_relaxed)) {
        std::string line(text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::lock_guard lock(gSinkMutex);
    if (gSink) {
        gSink(text);
    }
}

void SetDebugTraceToStderr(bool enabled) {
    gToStderr.store(enabled, std::memory_order_relaxed);
}

void SetDebugTraceSink(DebugTraceSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

} // namespace bc
