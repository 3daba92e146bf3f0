#include "files/paths.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

// Gives a folder its owner write bit back, so that its entries can be removed; a failure
// shows up as a failed removal later.
void clearReadOnly(int fd, mode_t mode) {
    if ((mode & S_IWUSR) == 0) {
        fchmod(fd, (mode & 07777) | S_IWUSR);
    }
}

bool skipped(const struct statx& sx) {
    const mode_t type = sx.stx_mode & S_IFMT;
    if (type == S_IFLNK || type == S_IFCHR || type == S_IFBLK || type == S_IFIFO ||
        type == S_IFSOCK) {
        return true;
    }
    // Another file system mounted below the tree is not part of it.
    return type == S_IFDIR && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes everything inside the folder open at fd (taken over and closed).
bool removeContents(int fd) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    const int dfd = dirfd(dir);
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct statx sx {};
        if (statx(dfd, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_MODE, &sx) != 0) {
            ok = errno == ENOENT; // gone meanwhile
            continue;
        }
        if (skipped(sx)) {
            continue;
        }
        if ((sx.stx_mode & S_IFMT) == S_IFDIR) {
            const int sub =
                openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                break;
            }
            clearReadOnly(sub, sx.stx_mode);
            ok = removeContents(sub) && unlinkat(dfd, entry->d_name, AT_REMOVEDIR) == 0;
        } else {
            ok = unlinkat(dfd, entry->d_name, 0) == 0;
        }
    }
    const int error = errno;
    closedir(dir);
    errno = error;
    return ok;
}

} // namespace

bool DeleteTree(std::string_view path) {
    std::string p(path);
    while (!p.empty() && p.back() == '/') {
        p.pop_back();
    }
    if (p.empty()) {
        return false; // never the whole file system
    }
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(p.c_str()) == 0;
    }
    const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    clearReadOnly(fd, st.st_mode);
    return removeContents(fd) && rmdir(p.c_str()) == 0;
}

} // namespace bc
