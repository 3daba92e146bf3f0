#include "platform/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace bc {

bool UniqueFd::close() {
    if (fd_ < 0) {
        return true;
    }
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close fails; never retry it.
    return ::close(fd) == 0 || errno == EINTR;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

ssize_t ReadRetry(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool WriteAll(int fd, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool IsLockedByOther(int fd) {
    const int saved = errno;
    bool locked = false;
    // An open-file-description query sees every conflicting record lock, our own process's
    // included, without taking one.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    if (::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK) {
        locked = true;
    }
    // flock locks cannot be queried; a momentary exclusive try tells whether anyone holds one.
    if (!locked) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            locked = true;
        }
    }
    errno = saved;
    return locked;
}

} // namespace bc
