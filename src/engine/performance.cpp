/*
 * Measures how busy the physical disks are and makes copying pause while they are busy.
 * OpenCounter reads each disk's weighted I/O milliseconds into Counter as a baseline and sets
 * Query. Throttle runs before each copied block; it takes a new reading at most once per
 * throttleSample, turns the growth since the last reading into an average queue length, and sleeps
 * for throttlePause when that length is above kBusyQueueLength. CloseCounter clears Query and
 * Counter, so Throttle does nothing until OpenCounter succeeds again. Performance() builds the one
 * instance and installs its Throttle as the copy throttle.
 */
#include "engine/performance.hpp"

#include "files/copy_throttle.hpp"
#include "platform/clock.hpp"
#include "platform/debug_trace.hpp"
#include "platform/timing.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace bc {
namespace {

// The test is strictly greater than. For example, 3000 ms of weighted I/O growth over 1000 ms
// gives 3.0 and pauses; 2000 ms over 1000 ms gives exactly 2.0 and does not.
constexpr double kBusyQueueLength = 2.0;

} // namespace

TPerformance::TPerformance(std::string statsPath, std::string sysBlockRoot)
    : statsPath_(std::move(statsPath)), sysBlockRoot_(std::move(sysBlockRoot)),
      LastSample(currentClock().now()) {}

int TPerformance::CheckCounterRegistry() const {
    std::error_code ec;
    const std::filesystem::path file(statsPath_);
    // The folder is checked before the file so that a missing folder returns 2, not 1. With the
    // error_code overloads a filesystem error reads as false instead of throwing.
    if (!std::filesystem::is_directory(file.parent_path(), ec)) {
        return 2;
    }
    if (!std::filesystem::exists(file, ec)) {
        return 1;
    }
    return 0;
}

int TPerformance::OpenCounter() {
    // Reset first, so a failed open leaves Throttle inactive and no old baseline behind.
    Query = false;
    Counter.clear();
    const DiskStatsReading reading = readPhysicalDiskStats(statsPath_, sysBlockRoot_);
    if (reading.status == DiskStatsStatus::unreadable) {
        return 20;
    }
    if (reading.status == DiskStatsStatus::malformed) {
        return 21;
    }
    if (reading.disks.empty()) {
        return 22;
    }
    std::string disks;
    for (const DiskCounter& disk : reading.disks) {
        disks += disks.empty() ? "" : ", ";
        disks += disk.name;
        // The baseline that the first sample in sampleQueueLength subtracts from.
        Counter[disk.name] = disk.weightedIoMs;
    }
    DebugTrace("BC:Native language performance counter = " + statsPath_ + " (" + disks + ")");
    Query = true;
    // Restarting the interval here makes the first sample cover the time since this baseline, not
    // the time since construction.
    LastSample = currentClock().now();
    lastQueueLength_ = 0.0;
    return 0;
}

double TPerformance::sampleQueueLength(TimePoint previous, TimePoint now) {
    const DiskStatsReading reading = readPhysicalDiskStats(statsPath_, sysBlockRoot_);
    if (reading.status != DiskStatsStatus::ok) {
        // A failed sample counts as quiet, and the next one has nothing to compare with.
        Counter.clear();
        return 0.0;
    }
    // Disks are looked up again at every sample, so a disk plugged in during a run counts
    // from its second sample on, and one that vanished simply stops counting.
    std::uint64_t busyMs = 0;
    std::map<std::string, std::uint64_t> next;
    for (const DiskCounter& disk : reading.disks) {
        const auto old = Counter.find(disk.name);
        if (old != Counter.end() && disk.weightedIoMs >= old->second) {
            busyMs += disk.weightedIoMs - old->second; // a wrapped counter counts 0
        }
        next[disk.name] = disk.weightedIoMs;
    }
    Counter = std::move(next);
    const double elapsedMs = std::chrono::duration<double, std::milli>(now - previous).count();
    // A zero or negative interval gives 0.0 rather than a division by zero. For example, 150 busy
    // ms over 100 elapsed ms gives 1.5.
    return elapsedMs > 0.0 ? static_cast<double>(busyMs) / elapsedMs : 0.0;
}

void TPerformance::Throttle() {
    if (!Query) {
        return;
    }
    const auto now = currentClock().now();
    // A clock set back must not stop sampling until it has caught up again.
    if (now <= LastSample + timing().throttleSample && now >= LastSample) {
        return;
    }
    // The old time is kept before it is overwritten, because the queue length divides by the
    // interval between the two samples.
    const auto previous = LastSample;
    LastSample = now;
    lastQueueLength_ = sampleQueueLength(previous, now);
    if (lastQueueLength_ > kBusyQueueLength) {
        DebugTrace("BC:Copy Sleeping due to high disk activity");
        std::this_thread::sleep_for(timing().throttlePause);
    }
}

void TPerformance::CloseCounter() {
    Query = false;
    Counter.clear();
}

// The creating flag lets exactly one caller build the instance. Any other caller polls every 100
// ms until the pointer is published.
TPerformance& Performance() {
    static std::atomic<TPerformance*> instance{nullptr};
    static std::atomic<bool> creating{false};
    for (;;) {
        if (TPerformance* existing = instance.load(std::memory_order_acquire)) {
            return *existing;
        }
        if (!creating.exchange(true, std::memory_order_acq_rel)) {
            auto* created = new TPerformance();
            instance.store(created, std::memory_order_release);
            // This is installed only after the store, so the callback's own call to Performance()
            // finds the instance at once.
            SetCopyThrottle([] { Performance().Throttle(); });
            return *created;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace bc
