#pragma once

#include <atomic>
#include <chrono>

#include "platform/date_time.hpp"

namespace bc {

// Where "now" comes from. The program uses the system clock; tests install a manual one.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = {})
        : ns_(start.time_since_epoch().count()) {}
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(
            std::chrono::system_clock::duration(ns_.load(std::memory_order_acquire)));
    }
    void set(std::chrono::system_clock::time_point tp) {
        ns_.store(tp.time_since_epoch().count(), std::memory_order_release);
    }
    void advance(std::chrono::system_clock::duration d) {
        ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    }

private:
    std::atomic<std::chrono::system_clock::duration::rep> ns_;
};

// The process-wide clock. Passing nullptr restores the system clock.
Clock& currentClock();
void setCurrentClock(Clock* clock);

// Now as a local date-time from the current clock.
inline TDateTime nowDateTime() { return toDateTime(currentClock().now()); }

// Installs a clock for the life of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) { setCurrentClock(&clock); }
    ~ScopedClock() { setCurrentClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace bc
