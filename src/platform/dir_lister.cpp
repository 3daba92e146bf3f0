/*
 * Lists and inspects folders through file descriptors so that a walk resolves each name relative
 * to an open parent. TDirLister holds the descriptor, turns it into a DIR stream only on the first
 * Next, and records the last errno. statx and fchmodat are called with AT_SYMLINK_NOFOLLOW, so
 * links are described or refused rather than followed. FolderIdentity follows links on purpose, to
 * identify the folder a path leads to.
 */
#include "platform/dir_lister.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

TEntryKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) {
        return TEntryKind::File;
    }
    if (S_ISDIR(mode)) {
        return TEntryKind::Folder;
    }
    if (S_ISLNK(mode)) {
        return TEntryKind::Link;
    }
    // Any type that is not a file, folder or link counts as Device.
    return TEntryKind::Device;
}

int openFolder(int dirFd, const char* path, int flags, int& fd) {
    // O_DIRECTORY makes a non-folder fail with ENOTDIR; the caller adds O_NOFOLLOW when links must
    // fail too.
    fd = openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    return fd < 0 ? errno : 0;
}

} // namespace

int StatAt(int dirFd, const char* name, TEntryInfo& info) {
    struct statx stx {};
    // AT_NO_AUTOMOUNT keeps a stat from triggering an automount on the entry.
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME, &stx) != 0) {
        return errno;
    }
    info.Kind = kindOfMode(stx.stx_mode);
    // Only permission bits are kept; the file type is already in Kind.
    info.Mode = stx.stx_mode & 07777;
    info.Size = static_cast<std::int64_t>(stx.stx_size);
    info.LastWrite.tv_sec = stx.stx_mtime.tv_sec;
    info.LastWrite.tv_nsec = stx.stx_mtime.tv_nsec;
    return 0;
}

int SetModeAt(int dirFd, const char* name, std::uint32_t mode) {
    // With AT_SYMLINK_NOFOLLOW a link is refused (EOPNOTSUPP) rather than followed.
    if (fchmodat(dirFd, name, static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return 0;
}

int FolderIdentity(const std::string& sysPath, TFolderIdentity& id) {
    struct stat st {};
    if (stat(sysPath.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    id = {st.st_dev, st.st_ino};
    return 0;
}

int TDirLister::Open(const std::string& sysPath) {
    // Closing first lets one lister be reopened without leaking the previous descriptor.
    Close();
    error_ = openFolder(AT_FDCWD, sysPath.c_str(), 0, fd_);
    return error_;
}

int TDirLister::OpenAt(const TDirLister& parent, const char* name) {
    Close();
    // A closed parent gives EBADF without any system call.
    error_ = parent.IsOpen() ? openFolder(parent.Fd(), name, O_NOFOLLOW, fd_) : EBADF;
    return error_;
}

void TDirLister::Close() {
    if (dir_ != nullptr) {
        closedir(dir_); // closes fd_ too
        dir_ = nullptr;
    } else if (fd_ >= 0) {
        close(fd_);
    }
    // Reset on both paths, so IsOpen is false and a second Close does nothing.
    fd_ = -1;
}

bool TDirLister::Next(std::string_view& name, TEntryKind& kind) {
    if (fd_ < 0) {
        return false;
    }
    if (dir_ == nullptr) {
        // The stream takes over fd_, so from here on only closedir may release it.
        dir_ = fdopendir(fd_);
        if (dir_ == nullptr) {
            error_ = errno;
            return false;
        }
    }
    for (;;) {
        // readdir returns null both at the end and on error; errno is cleared first so the end
        // leaves LastError at 0.
        errno = 0;
        const dirent* entry = readdir(dir_);
        if (entry == nullptr) {
            error_ = errno;
            return false;
        }
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
            continue;
        }
        switch (entry->d_type) {
        case DT_REG:
            kind = TEntryKind::File;
            break;
        case DT_DIR:
            kind = TEntryKind::Folder;
            break;
        case DT_LNK:
            kind = TEntryKind::Link;
            break;
        // Some file systems give no type in the listing; the stat does not follow links, so a link
        // still reads as Link.
        case DT_UNKNOWN: {
            TEntryInfo info;
            if (StatAt(fd_, n, info) != 0) {
                continue; // gone since it was listed
            }
            kind = info.Kind;
            break;
        }
        default:
            kind = TEntryKind::Device;
            break;
        }
        name = n;
        return true;
    }
}

} // namespace bc
