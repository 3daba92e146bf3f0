#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

inline constexpr const char* kDiskStatsPath = "/proc/diskstats";
inline constexpr const char* kSysBlockRoot = "/sys/block";

// One whole physical disk's running total of weighted I/O time (the time requests spent
// queued or in service, summed over requests): its growth per elapsed millisecond is the
// average queue length.
struct DiskCounter {
    std::string name;
    std::uint64_t weightedIoMs = 0;
};

enum class DiskStatsStatus { ok, unreadable, malformed };

struct DiskStatsReading {
    DiskStatsStatus status = DiskStatsStatus::unreadable;
    std::vector<DiskCounter> disks; // physical disks only, in file order
};

// A block device is a whole physical disk when the kernel links it to a device
// (<sysBlockRoot>/<name>/device): loop, zram, device-mapper and md devices have no such link,
// and partitions are not listed under the block root at all.
bool isPhysicalDisk(const std::string& sysBlockRoot, std::string_view name);

// Reads a diskstats file and keeps the physical disks. A line without the 11 counters of
// the oldest format, or with a counter that is not a number, makes the whole reading
// malformed.
DiskStatsReading readPhysicalDiskStats(const std::string& statsPath,
                                       const std::string& sysBlockRoot);

} // namespace bc
