#pragma once

#include "platform/disk_stats.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace bc {

// The disk-activity monitor: copying pauses while the physical disks are busy, that is while
// their average queue length over the last sample period is above 2.0. On Linux the queue
// length comes from /proc/diskstats: the growth of the disks' weighted I/O time divided by the
// time elapsed.
class TPerformance {
public:
    // The statistics file and the sysfs block root are injectable so that tests can feed
    // recorded samples.
    explicit TPerformance(std::string statsPath = kDiskStatsPath,
                          std::string sysBlockRoot = kSysBlockRoot);

    // 0 available, 1 no disk statistics file, 2 no /proc at all (the folder holding the file).
    int CheckCounterRegistry() const;
    // 0, or the error entry: 20 unreadable, 21 malformed, 22 no physical disk.
    int OpenCounter();
    // Before each block of a copy: samples at most once per throttleSample and pauses for
    // throttlePause while the queue length is above 2.0. May sleep.
    void Throttle();
    void CloseCounter();

    // The queue length of the last sample (0 when none was taken or it failed).
    double lastQueueLength() const { return lastQueueLength_; }

private:
    using TimePoint = std::chrono::system_clock::time_point;
    double sampleQueueLength(TimePoint previous, TimePoint now);

    std::string statsPath_;
    std::string sysBlockRoot_;
    // Counterparts of the performance query: whether the counters are open, and each physical
    // disk's weighted I/O milliseconds at the last sample.
    bool Query = false;
    std::map<std::string, std::uint64_t> Counter;
    // Kept at full clock precision rather than as a day count: the queue length divides by
    // the time between samples, and 2.0 exactly must not read as a little more.
    TimePoint LastSample;
    double lastQueueLength_ = 0.0;
};

// The one instance of the process, created on first use and never freed. Creating it also
// installs its Throttle as the safe copy's throttle.
TPerformance& Performance();

} // namespace bc
