#pragma once

#include <vector>

namespace bc {

// An eventfd another thread can signal to wake a poll.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    int fd() const { return fd_; }
    void Signal();
    void Drain();

private:
    int fd_;
};

// Waits until one of the descriptors is readable or the time-out (ms, -1 none) passes; the
// answer holds, per descriptor, whether it is readable. A negative descriptor is skipped.
std::vector<bool> PollReadable(const std::vector<int>& fds, int timeoutMs);

} // namespace bc
