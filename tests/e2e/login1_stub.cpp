// A stand-in for logind on a private bus, for tests: owns org.freedesktop.login1, hands out
// delay locks and sends the sleep and shutdown signals it is told to on standard input
// ("sleep", "wake", "shutdown"). Reports on standard output: "ready", "locked", "released",
// "scheduled".

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

namespace {

// Object path and interface that the vtable is registered under and that every emitted signal is
// sent from.
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// Read ends of the pipes handed out by Inhibit. The write end goes to the caller, so when the
// caller closes it the read end reports end of file or hang-up, and main closes it and reports
// "released".
std::vector<int> gLockEnds; // our ends of the handed-out locks

// Flushes after each line so a test reading the pipe sees every report at once rather than when
// the buffer fills.
void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The four string arguments are not read. Each call makes a new pipe and replies with its write
// end as the lock descriptor. A pipe failure is returned as a negative errno, which sd-bus sends
// back as an error reply.
int inhibit(sd_bus_message* m, void*, sd_bus_error*) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -errno;
    }
    gLockEnds.push_back(fds[0]); // EOF once the holder closes its end
    const int r = sd_bus_reply_method_return(m, "h", fds[1]);
    // Closing our copy of the write end leaves the caller's copy as the only writer, so end of
    // file on the kept read end means the holder has let go.
    close(fds[1]);
    say("locked");
    return r;
}

// The arguments are not read; the call is only reported, so a test can see that a shutdown was
// asked for.
int scheduleShutdown(sd_bus_message* m, void*, sd_bus_error*) {
    say("scheduled");
    return sd_bus_reply_method_return(m, "");
}

// Accepted and ignored, so a caller that sets a wall message before scheduling gets a success
// reply.
int setWallMessage(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

// Every method is marked unprivileged so any client on the bus may call it. The two signals are
// declared so they can be emitted on this interface.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ScheduleShutdown", "st", "", scheduleShutdown, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetWallMessage", "sb", "", setWallMessage, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_VTABLE_END,
};

} // namespace

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "login1_stub: no bus\n");
        return 1;
    }
    sd_bus_slot* slot = nullptr;
    // The object is registered before the name is requested, so calls that arrive once the name is
    // owned find a handler.
    if (sd_bus_add_object_vtable(bus, &slot, kPath, kInterface, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        std::fprintf(stderr, "login1_stub: cannot own the name\n");
        return 1;
    }
    // Printed only after the name is owned, so a test that waits for it can call the stub at once.
    say("ready");
    std::string line;
    for (;;) {
        // sd_bus_process handles one message per call, and messages already read into its buffer
        // would not wake poll, so all pending work is drained before waiting.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // Rebuilt on every turn because gLockEnds changes. Index 0 is standard input, 1 is the
        // bus, and 2 onward are the lock ends.
        std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), POLLIN, 0}};
        for (const int fd : gLockEnds) {
            fds.push_back({fd, POLLIN, 0});
        }
        // The 100 ms timeout bounds each wait. The return value is not checked; only revents is
        // read below.
        poll(fds.data(), fds.size(), 100);
        // Erasing from gLockEnds while looping is sound because the loop walks the separate fds
        // vector.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                close(fds[i].fd);
                std::erase(gLockEnds, fds[i].fd);
                say("released");
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char c;
            // Standard input is read one byte at a time. End of file or an error ends the main
            // loop and the stub exits.
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n <= 0) {
                break;
            }
            if (c != '\n') {
                line += c;
                continue;
            }
            // "sleep" and "shutdown" send true. Any other line, "wake" among them, sends
            // PrepareForSleep with false: "wake" gives active 0 and member PrepareForSleep.
            const int active = line == "sleep" || line == "shutdown";
            const char* member = line == "shutdown" ? "PrepareForShutdown" : "PrepareForSleep";
            sd_bus_emit_signal(bus, kPath, kInterface, member, "b", active);
            // Flushed so the signal leaves before the next poll can block for up to 100 ms.
            sd_bus_flush(bus);
            line.clear();
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
