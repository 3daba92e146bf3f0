#include "platform/volume_info.hpp"

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace bc {

std::optional<std::uint64_t> DeviceOf(const std::string& sysPath) {
    struct stat st {};
    if (lstat(sysPath.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_dev);
}

bool IsFixedVolume(const std::string& sysPath) {
    struct stat st {};
    if (stat(sysPath.c_str(), &st) != 0) {
        return false;
    }
    // A block device backs the file system only when sysfs knows its number; tmpfs, network
    // and FUSE file systems have anonymous device numbers that it does not list.
    const std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                            std::to_string(minor(st.st_dev));
    if (access(dev.c_str(), F_OK) != 0) {
        return false;
    }
    // A partition keeps the flag on its whole disk, one level up.
    for (const char* rel : {"/removable", "/../removable"}) {
        std::ifstream in(dev + rel);
        int removable = 0;
        if (in >> removable) {
            return removable == 0;
        }
    }
    return true;
}

} // namespace bc
