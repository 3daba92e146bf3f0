/*
 * Gives local processes a named datagram channel in the Linux abstract Unix namespace. A receiver
 * binds a name and reads datagrams without blocking, each with its sender's credentials;
 * sendDatagram posts one datagram to whoever holds a name; and nameIsBound probes a name with a
 * connect. All three build their address with abstractAddress, so an empty name or one that does
 * not fit fails each of them the same way, with ENAMETOOLONG.
 */
#include "platform/local_datagram.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace bc {
namespace {

// The largest datagram we take whole; anything longer is reported as truncated.
constexpr std::size_t kMaxPayload = 256;

// An abstract address: a NUL, then the name, with the length saying where it ends.
bool abstractAddress(std::string_view name, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // One byte of sun_path goes to the leading NUL, so the name may use one byte fewer than its
    // size.
    if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length counts the leading NUL and the name but no terminator, because an abstract name
    // is exactly those bytes.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

} // namespace

std::optional<DatagramReceiver> DatagramReceiver::bind(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!abstractAddress(name, addr, len)) {
        return std::nullopt;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // Credentials must be asked for before the first datagram can arrive.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        // errno is saved so that close cannot overwrite the reason reported to the caller.
        const int saved = errno;
        close(fd);
        errno = saved;
        return std::nullopt;
    }
    return DatagramReceiver(fd);
}

// The moved-from object gets -1, so its destructor closes nothing.
DatagramReceiver::DatagramReceiver(DatagramReceiver&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DatagramReceiver& DatagramReceiver::operator=(DatagramReceiver&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DatagramReceiver::~DatagramReceiver() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<DatagramReceiver::Datagram> DatagramReceiver::receive() {
    char buffer[kMaxPayload];
    // Room for the credentials only: descriptors a sender attaches are never installed here.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        iovec iov{buffer, sizeof(buffer)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // A datagram longer than the 256-byte buffer has its rest discarded by the kernel, and
        // MSG_TRUNC marks it.
        const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        Datagram d;
        d.payload.assign(buffer, static_cast<std::size_t>(n));
        d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            // Credentials whose length is not exactly one ucred are ignored, so hasCredentials
            // stays false.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                d.hasCredentials = true;
                d.uid = cred.uid;
                d.pid = cred.pid;
            }
        }
        return d;
    }
}

int sendDatagram(std::string_view name, std::string_view payload) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!abstractAddress(name, addr, len)) {
        return errno;
    }
    // Each send uses a fresh unbound socket that is closed before returning.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    ssize_t sent = -1;
    do {
        // MSG_DONTWAIT turns a full receiver queue into EAGAIN instead of a wait, and MSG_NOSIGNAL
        // prevents SIGPIPE.
        sent = sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    const int result = sent < 0 ? errno : 0;
    close(fd);
    return result;
}

bool nameIsBound(std::string_view name) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!abstractAddress(name, addr, len)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A datagram connect only records the peer, and fails when nobody holds the name.
    const bool bound = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return bound;
}

} // namespace bc
