#pragma once

#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bc {

// What an entry of a folder is. Links are never followed, so a link to a folder is a Link.
enum class TEntryKind : std::uint8_t {
    File,   // a regular file
    Folder, // a directory
    Link,   // a symbolic link
    Device, // a character or block device, FIFO or socket
};

struct TEntryInfo {
    TEntryKind Kind = TEntryKind::File;
    std::uint32_t Mode = 0; // permission bits, 07777
    std::int64_t Size = 0;
    timespec LastWrite{};
};

// Information about `name` in the open folder `dirFd`, the link itself when it is one.
// 0, or an errno value.
int StatAt(int dirFd, const char* name, TEntryInfo& info);

// Sets the permission bits of `name` in `dirFd`; a link is refused, never followed.
// 0, or an errno value.
int SetModeAt(int dirFd, const char* name, std::uint32_t mode);

// Device and inode of a folder, links followed. Lets a long walk notice that the path it
// started from now leads elsewhere (a disk unmounted under it leaves its mount-point folder).
struct TFolderIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const TFolderIdentity&) const = default;
};
// 0, or an errno value (ENOTDIR when the path is not a folder).
int FolderIdentity(const std::string& sysPath, TFolderIdentity& id);

// An open folder listed entry by entry with readdir; subfolders are opened relative to it, so
// a deep walk never resolves long paths again and never follows a link inside the tree.
class TDirLister {
public:
    TDirLister() = default;
    ~TDirLister() { Close(); }
    TDirLister(const TDirLister&) = delete;
    TDirLister& operator=(const TDirLister&) = delete;

    // Opens a folder by system path; a link as the last element is followed (a root the user
    // chose). 0, or an errno value.
    int Open(const std::string& sysPath);
    // Opens the subfolder `name` of an open folder; a link is not followed (ELOOP), a
    // non-folder gives ENOTDIR. 0, or an errno value.
    int OpenAt(const TDirLister& parent, const char* name);
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();

    // The next entry ("." and ".." left out); `name` stays valid until the next call. False at
    // the end of the listing, or on a read error, which LastError() then tells (0 at the end).
    // The kind comes from the listing where the file system gives it, else from a stat.
    bool Next(std::string_view& name, TEntryKind& kind);
    int LastError() const { return error_; }

private:
    int fd_ = -1;
    DIR* dir_ = nullptr; // made on the first Next(), so a folder only looked into costs no buffer
    int error_ = 0;
};

} // namespace bc
