/*
 * Reads a block-device statistics table, keeping the weighted I/O time of each device whose sysfs
 * entry has a device link. The file is read whole, up to a 4 MiB cap, then split into lines and
 * whitespace-separated fields. One bad line makes the whole reading malformed and leaves no disks,
 * so callers never see a partial table.
 */
#include "platform/disk_stats.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

// Far more than any real system's table; a bigger file is not the kernel's.
constexpr std::size_t kMaxStatsBytes = 4 * 1024 * 1024;

bool readWholeFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    char buffer[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The cap is checked before appending, so exactly 4 MiB still passes; one byte more fails.
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxStatsBytes) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// The whole field must be digits: a sign, a space or a trailing character makes it fail, as does a
// value beyond 64 bits.
bool parseCounter(std::string_view text, std::uint64_t& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Runs of spaces and tabs count as one separator, and leading or trailing ones make no empty
// field.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
            ++pos;
        }
        if (pos > start) {
            fields.push_back(line.substr(start, pos - start));
        }
    }
    return fields;
}

} // namespace

// Only names whose sysfs folder holds a "device" entry count as disks; names without one are left
// out.
bool isPhysicalDisk(const std::string& sysBlockRoot, std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The kernel writes a "/" inside a device name as "!" in sysfs (cciss/c0d0).
    std::string sysName(name);
    for (char& c : sysName) {
        if (c == '/') {
            c = '!';
        }
    }
    struct stat st {};
    return ::stat((sysBlockRoot + "/" + sysName + "/device").c_str(), &st) == 0;
}

DiskStatsReading readPhysicalDiskStats(const std::string& statsPath,
                                       const std::string& sysBlockRoot) {
    DiskStatsReading reading;
    std::string text;
    if (!readWholeFile(statsPath, text)) {
        reading.status = DiskStatsStatus::unreadable;
        return reading;
    }
    // major minor name, then at least 11 counters; the weighted I/O time is the 11th.
    constexpr std::size_t kMinFields = 14;
    // Index 13 is 3 leading fields plus 10 counters before it, so it is the 11th counter.
    constexpr std::size_t kWeightedField = 13;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        // A last line with no newline is still read, and the loop then ends.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const auto fields = splitFields(line);
        // Blank lines, including the one after a final newline, are skipped rather than called
        // malformed.
        if (fields.empty()) {
            continue;
        }
        std::uint64_t major = 0;
        std::uint64_t minor = 0;
        std::uint64_t weighted = 0;
        // Any short or unparsable line drops the disks already collected, so a reading is never
        // partial.
        if (fields.size() < kMinFields || !parseCounter(fields[0], major) ||
            !parseCounter(fields[1], minor) || !parseCounter(fields[kWeightedField], weighted)) {
            reading.status = DiskStatsStatus::malformed;
            reading.disks.clear();
            return reading;
        }
        if (isPhysicalDisk(sysBlockRoot, fields[2])) {
            reading.disks.push_back(DiskCounter{std::string(fields[2]), weighted});
        }
    }
    // Ok even when the table holds no physical disk at all.
    reading.status = DiskStatsStatus::ok;
    return reading;
}

} // namespace bc
