#include "files/safe_copy.hpp"

#include "files/copy_throttle.hpp"
#include "files/versions.hpp"
#include "platform/file_io.hpp"
#include "settings/settings.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

// Removes the temporary file after a failure, keeping the errno of the failure.
void discardTemp(UniqueFd& temp, const std::string& tempPath) {
    const int saved = errno;
    temp.reset();
    ::unlink(tempPath.c_str());
    errno = saved;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Owner (root only), mode and times of the source, on the still private temporary file.
// A file system that cannot hold them (FAT, some network shares) still gets the content.
void applyAttributes(int fd, const struct stat& st) {
    const int saved = errno;
    if (::geteuid() == 0) {
        // Before the mode: a change of owner clears the set-id bits.
        (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    (void)::fchmod(fd, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(fd, times);
    errno = saved;
}

} // namespace

TCopyResult SafeCopyFile(const std::string& source, const std::string& target, bool keepVersions,
                         int versionCount, TCopyAbortCallback abortCallback, void* abortData,
                         TCopyProgressCallback progressCallback, void* progressData) {
    // Never through a link; without waiting on a FIFO; attributes from what was opened.
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!src.valid()) {
        return errno == ENOENT || errno == ENOTDIR ? crSourceMissing : crSourceOpenFailed;
    }
    struct stat srcStat {};
    if (::fstat(src.get(), &srcStat) != 0) {
        return crSourceOpenFailed;
    }
    if (!S_ISREG(srcStat.st_mode)) {
        errno = S_ISDIR(srcStat.st_mode) ? EISDIR : EINVAL;
        return crSourceOpenFailed;
    }
    const int flags = ::fcntl(src.get(), F_GETFL);
    if (flags < 0 || ::fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return crSourceOpenFailed;
    }
    (void)::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // A leftover of an earlier failed copy goes first; if it cannot, creating fails below.
    const std::string tempPath = target + kCopyTempSuffix;
    int leftoverError = 0;
    {
        struct stat leftover {};
        if (::lstat(tempPath.c_str(), &leftover) == 0 && ::unlink(tempPath.c_str()) != 0) {
            leftoverError = errno;
        }
    }

    // Another program working on the target (a lock, or a busy file) must not see it replaced.
    struct stat targetStat {};
    const bool targetExists = ::lstat(target.c_str(), &targetStat) == 0;
    if (targetExists && S_ISREG(targetStat.st_mode)) {
        UniqueFd probe(
            ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!probe.valid() && (errno == ETXTBSY || errno == EBUSY)) {
            return crTargetLocked;
        }
        if (probe.valid() && IsLockedByOther(probe.get())) {
            errno = EAGAIN;
            return crTargetLocked;
        }
    }

    UniqueFd temp(::open(tempPath.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!temp.valid()) {
        if (errno == EEXIST && leftoverError != 0) {
            errno = leftoverError; // the real reason, e.g. a read-only file system
        }
        return errno == ETXTBSY || errno == EBUSY ? crTargetLocked : crTargetNotWritable;
    }

    const auto size = static_cast<std::uint64_t>(srcStat.st_size);
    std::uint64_t copied = 0;
    const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    while (copied < size) {
        if (Settings().UsePerfCounters) {
            CopyThrottle();
        }
        const ssize_t got = ReadRetry(src.get(), buffer.get(), kCopyBufferSize);
        if (got < 0) {
            discardTemp(temp, tempPath);
            return crReadError;
        }
        if (got == 0) {
            break; // shrunk while copying; rejected below
        }
        copied += static_cast<std::uint64_t>(got);
        if (!WriteAll(temp.get(), buffer.get(), static_cast<std::size_t>(got))) {
            discardTemp(temp, tempPath);
            return crTargetNotWritable;
        }
        if (abortCallback != nullptr && copied != size) {
            const int answer = abortCallback(abortData);
            if (answer == 1 || answer == 2) {
                discardTemp(temp, tempPath);
                errno = ECANCELED;
                return answer == 1 ? crStopped : crSuspended;
            }
        }
        if (progressCallback != nullptr) {
            progressCallback(progressData, static_cast<int>(copied * 100 / size));
        }
    }

    // A copy of a file that was being written is not a copy of any version of it.
    struct stat after {};
    if (::fstat(src.get(), &after) != 0 || copied != size ||
        static_cast<std::uint64_t>(after.st_size) != size ||
        !sameTime(after.st_mtim, srcStat.st_mtim)) {
        errno = EAGAIN;
        discardTemp(temp, tempPath);
        return crSourceOpenFailed;
    }
    src.reset();

    applyAttributes(temp.get(), srcStat);
    if (::fdatasync(temp.get()) != 0 || !temp.close()) {
        discardTemp(temp, tempPath);
        return crTargetNotWritable;
    }

    // The old content stays under the target name until one rename puts the new one there;
    // with versions it is linked to version 1 first. A folder in the way is left alone:
    // the rename fails and the engine moves the folder aside.
    if (keepVersions && ::lstat(target.c_str(), &targetStat) == 0 && !S_ISDIR(targetStat.st_mode)) {
        if (!RotateVersions(versionCount, target, TLiveVersion::Link)) {
            return crRenameFailed;
        }
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0) {
        return crRenameFailed;
    }
    return crCopied;
}

} // namespace bc
