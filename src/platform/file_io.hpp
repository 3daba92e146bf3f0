#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>

namespace bc {

// An owned file descriptor, closed on every way out.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor and answers whether the close succeeded (a failed close can mean
    // lost written data on some file systems); errno is kept from the close.
    bool close();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// read(2) that retries after a signal: bytes read, 0 at the end, -1 with errno.
ssize_t ReadRetry(int fd, void* buffer, std::size_t size);
// Writes all bytes, retrying short writes and signals; false with errno.
bool WriteAll(int fd, const void* buffer, std::size_t size);

// True when another open file description holds a lock on the file: an flock(2) lock or a
// POSIX record lock (fcntl) of another process. Never waits. errno is kept.
bool IsLockedByOther(int fd);

} // namespace bc
