#include "platform/file_system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace bc {
namespace {

int fail(int error) {
    errno = error;
    return error;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int checkThenRename(const std::string& from, const std::string& to) {
    // Not atomic: another writer may take the name between the check and the rename. Only
    // used where the file system offers nothing better.
    if (exists(to)) {
        return fail(EEXIST);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(errno);
    }
    return 0;
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
        return fail(error);
    }
    return RenameNoReplaceFallback(from, to);
}

int RenameNoReplaceFallback(const std::string& from, const std::string& to) {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
        return fail(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return checkThenRename(from, to);
    }
    if (link(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
            // A file system without hard links (FAT and the like), or a file with too many.
            return checkThenRename(from, to);
        }
        return fail(error);
    }
    if (unlink(from.c_str()) != 0) {
        const int error = errno;
        unlink(to.c_str()); // the old name still holds the file
        return fail(error);
    }
    return 0;
}

std::int64_t FileSystemMagic(const std::string& path) {
    struct statfs sf {};
    if (statfs(path.c_str(), &sf) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(sf.f_type);
}

bool DiskSpace(const std::string& path, std::uint64_t& totalBytes, std::uint64_t& availBytes) {
    struct statvfs sv {};
    if (statvfs(path.c_str(), &sv) != 0) {
        return false;
    }
    const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
    totalBytes = static_cast<std::uint64_t>(sv.f_blocks) * unit;
    availBytes = static_cast<std::uint64_t>(sv.f_bavail) * unit;
    return true;
}

} // namespace bc
