#pragma once

#include "platform/auto_reset_event.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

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
        ++appended_;
        event_.Set();
    }

    // Wakes the writer without a record (a clear or flush request).
    void Wake() { event_.Set(); }

    // How many records were ever appended; a flush waits until the writer has written as many.
    std::uint64_t AppendedCount() {
        std::lock_guard guard(*this);
        return appended_;
    }

    TWaitResult WaitForSignal(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        return event_.Wait(timeout, std::move(stop));
    }

    // Moves everything queued, in order, into `batch` (emptied first) and resets the event.
    // Answers the number of records appended up to and including this batch.
    std::uint64_t TakeAll(TLogList& batch) {
        std::lock_guard guard(*this);
        batch.clear();
        batch.swap(list_);
        event_.Reset();
        return appended_;
    }

private:
    std::recursive_mutex mutex_;
    TLogList list_;
    std::uint64_t appended_ = 0;
    AutoResetEvent event_;
};

TLoggerFeeder& LoggerFeeder();

} // namespace bc
