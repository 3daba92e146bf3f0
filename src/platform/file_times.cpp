/*
 * Reports a path's modification time via lstat, so links give their own time.
 */
#include "platform/file_times.hpp"

#include <sys/stat.h>

namespace bc {

std::optional<timespec> LastWriteTime(const std::string& sysPath) {
    struct stat st {};
    if (lstat(sysPath.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_mtim;
}

} // namespace bc
