#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bc {

// A datagram socket bound to a name in the abstract Unix namespace. Only one socket can hold
// a name, and the kernel frees it when the last descriptor closes, also when the process dies,
// so holding it is a lock that never goes stale.
class DatagramReceiver {
public:
    // Binds `name` (without the leading NUL of the abstract namespace). nullopt with errno set
    // on failure; EADDRINUSE when another socket holds the name.
    static std::optional<DatagramReceiver> bind(std::string_view name);

    DatagramReceiver(DatagramReceiver&& other) noexcept;
    DatagramReceiver& operator=(DatagramReceiver&& other) noexcept;
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;
    ~DatagramReceiver();

    // Readable (POLLIN) while datagrams wait. Non-blocking.
    int fd() const { return fd_; }

    struct Datagram {
        std::string payload;
        bool truncated = false;      // longer than any datagram we expect
        bool hasCredentials = false; // the kernel attached the sender's credentials
        uid_t uid = static_cast<uid_t>(-1);
        pid_t pid = 0;
    };
    // The next waiting datagram with its sender's credentials; nullopt when none waits.
    std::optional<Datagram> receive();

private:
    explicit DatagramReceiver(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Sends one datagram to the socket bound to `name` without waiting. 0 when it was queued,
// else an errno value: ECONNREFUSED when nobody holds the name, EAGAIN when its queue is full.
int sendDatagram(std::string_view name, std::string_view payload);

// Some socket holds `name` (asked without sending anything).
bool nameIsBound(std::string_view name);

} // namespace bc
