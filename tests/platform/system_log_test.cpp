/*
 * Tests SystemJournalSink against FakeLogDaemon, which binds a datagram socket at the journald
 * socket path or at /dev/log and receives what the sink sends. The journald test checks the native
 * field lines. The syslog test gives the sink a journal path that does not exist, so it must fall
 * back to /dev/log, and checks the priority prefix and that message text is sent literally. Both
 * need root and no real daemon, since they create sockets at system paths.
 */
#include "platform/system_log.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bc {
namespace {

// Binds a datagram socket at `path` (which must not exist) for the length of a test, playing
// the system log daemon; the folders it had to create are removed again.
class FakeLogDaemon {
public:
    explicit FakeLogDaemon(const std::filesystem::path& path) : path_(path) {
        std::error_code ec;
        // Collects each missing ancestor folder, outermost first, by inserting at the front, so
        // the destructor can remove them deepest first.
        for (auto p = path.parent_path(); !std::filesystem::exists(p); p = p.parent_path()) {
            created_.insert(created_.begin(), p);
        }
        std::filesystem::create_directories(path.parent_path(), ec);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most sun_path size minus 1 characters, so the zero from value-initialisation
        // still terminates the path.
        path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        // bound_ stays false if socket() or bind() fails, and the tests assert on it before
        // sending anything.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~FakeLogDaemon() {
        if (fd_ >= 0) {
            close(fd_);
        }
        std::error_code ec;
        // The socket file is removed only if this object created it by binding, then the created
        // folders are removed deepest first. remove with an error_code does not throw.
        if (bound_) {
            std::filesystem::remove(path_, ec);
        }
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            std::filesystem::remove(*it, ec);
        }
    }
    bool bound() const { return bound_; }
    // Waits up to 5 s for one datagram of at most 8192 bytes. Timeout, an error or an empty read
    // all give an empty string.
    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return {};
        }
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::filesystem::path path_;
    std::vector<std::filesystem::path> created_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SystemLog, JournaldGetsTheFields) {
    const std::filesystem::path socket = "/run/systemd/journal/socket";
    if (geteuid() != 0 || std::filesystem::exists(socket)) {
        GTEST_SKIP() << "needs root and no running journald";
    }
    FakeLogDaemon journal(socket);
    ASSERT_TRUE(journal.bound());
    SystemJournalSink sink;
    // The sink is given the message "Starting", event id 2 and category 0. The test expects
    // PRIORITY=6 together with the identifier, event and category fields, each on its own line.
    sink.write({"Starting", 2, 0});
    const std::string got = journal.receive();
    EXPECT_NE(got.find("MESSAGE=Starting\n"), std::string::npos) << got;
    EXPECT_NE(got.find("PRIORITY=6\n"), std::string::npos) << got;
    EXPECT_NE(got.find("SYSLOG_IDENTIFIER=Brindlecove\n"), std::string::npos) << got;
    EXPECT_NE(got.find("BC_EVENT_ID=2\n"), std::string::npos) << got;
    EXPECT_NE(got.find("BC_CATEGORY=0\n"), std::string::npos) << got;
}

TEST(SystemLog, SyslogWithoutJournaldAndTheTextIsNeverAFormat) {
    const std::filesystem::path devLog = "/dev/log";
    if (geteuid() != 0 || std::filesystem::exists(devLog)) {
        GTEST_SKIP() << "needs root and no running syslog daemon";
    }
    FakeLogDaemon daemon(devLog);
    ASSERT_TRUE(daemon.bound());
    // A nonexistent journal socket path makes the sink use the syslog socket at /dev/log.
    SystemJournalSink sink("/nonexistent/journal/socket");
    // The message contains printf conversions and must arrive as literal text.
    sink.write({"Disk full %s %n", 1, 18});
    const std::string got = daemon.receive();
    // The syslog priority is facility × 8 + severity, so user (1) and information (6) give 1 × 8 +
    // 6 = 14. rfind at position 0 checks that the datagram starts with it.
    EXPECT_EQ(got.rfind("<14>", 0), 0u) << got; // user facility, information
    EXPECT_NE(got.find("Brindlecove["), std::string::npos) << got;
    EXPECT_NE(got.find(": Disk full %s %n [BC_EVENT_ID=1 BC_CATEGORY=18]"), std::string::npos)
        << got;
}

} // namespace
} // namespace bc
