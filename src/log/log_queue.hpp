#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/auto_reset_event.hpp"

namespace bc {

struct TLogInfoRec {
    std::string Category; // ten characters
    std::string Message;
};

using TLogList = std::vector<TLogInfoRec>;

// The process-wide queue of log lines between every thread and the writer.
class TLoggerFeeder {
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // Caller holds the lock.
    void AppendLocked(TLogInfoRec rec) {
        list_.push_back(std::move(rec));
        event_.Set();
    }

    TWaitResult WaitForSignal(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        return event_.Wait(timeout, std::move(stop));
    }

    // Moves everything queued, in order, into `batch` (emptied first) and resets the event.
    void TakeAll(TLogList& batch) {
        std::lock_guard guard(*this);
        batch.clear();
        batch.swap(list_);
        event_.Reset();
    }

private:
    std::recursive_mutex mutex_;
    TLogList list_;
    AutoResetEvent event_;
};

TLoggerFeeder& LoggerFeeder();

} // namespace bc
