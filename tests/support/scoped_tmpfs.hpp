/*
 * Mounts a size-limited tmpfs on a folder when constructed and detaches it when destroyed, giving
 * tests a small filesystem they can fill or make read-only. The constructor records whether the
 * mount worked, and the other methods act on that same folder.
 */
#pragma once

#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace bc::test {

inline bool isRoot() {
    return geteuid() == 0;
}

// A small tmpfs mounted on a folder for the life of the object (root only).
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(const std::filesystem::path& where, const std::string& size = "4m")
        : where_(where) {
        std::filesystem::create_directories(where_);
        // A failed mount does not throw, so callers must check mounted() before relying on it.
        mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~ScopedTmpfs() { unmount(); }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    bool remountReadOnly() {
        return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    bool unmount() {
        // MNT_DETACH lets the unmount succeed even while files under the folder are still open.
        if (mounted_ && umount2(where_.c_str(), MNT_DETACH) == 0) {
            mounted_ = false;
        }
        return !mounted_;
    }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

} // namespace bc::test
