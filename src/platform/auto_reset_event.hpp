/*
 * A boolean flag behind a mutex and a condition_variable_any. Set raises it and wakes one waiter,
 * and Reset lowers it without waking anyone. Wait blocks until the flag is up, the time-out passes
 * or the stop token fires, and lowers the flag only when it returns Signalled.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace bc {

enum class TWaitResult { Signalled, TimedOut, Stopped };

// An unnamed event that starts unsignalled and resets itself when it releases a waiter.
class AutoResetEvent {
public:
    void Set() {
        {
            std::lock_guard lock(mutex_);
            // With no waiter the flag stays up, so the next Wait returns at once.
            signalled_ = true;
        }
        cv_.notify_one();
    }

    void Reset() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
    }

    TWaitResult Wait(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the stop, so a Set that races a stop request is still
        // reported as Signalled.
        const bool got = cv_.wait_for(lock, stop, timeout, [this] { return signalled_; });
        if (got) {
            signalled_ = false;
            return TWaitResult::Signalled;
        }
        return stop.stop_requested() ? TWaitResult::Stopped : TWaitResult::TimedOut;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool signalled_ = false;
};

} // namespace bc
