/*
 * Wraps an eventfd used to wake a poll, and polls a list of descriptors for reading.
 */
#include "platform/poll_set.hpp"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace bc {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void WakeEvent::Signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

// Reads and zeroes the whole counter; on an empty counter the non-blocking read simply fails.
void WakeEvent::Drain() {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t r = read(fd_, &n, sizeof n);
}

std::vector<bool> PollReadable(const std::vector<int>& fds, int timeoutMs) {
    std::vector<pollfd> set;
    set.reserve(fds.size());
    for (const int fd : fds) {
        set.push_back({fd, POLLIN, 0});
    }
    std::vector<bool> readable(fds.size(), false);
    // Hang-up and error count as readable, so the caller's read sees them; a time-out or a failed
    // poll leaves every answer false.
    if (poll(set.data(), set.size(), timeoutMs) > 0) {
        for (std::size_t i = 0; i < set.size(); ++i) {
            readable[i] = set[i].fd >= 0 && (set[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }
    return readable;
}

} // namespace bc
