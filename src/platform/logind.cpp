/*
 * Talks to logind over the system D-Bus: ScheduleShutdown asks for a poweroff at a wall-clock
 * time, and TLogindMonitor follows sleep and shutdown signals and can hold a delay inhibitor lock.
 * A monitor is used through Open, then by polling fd() and calling Process, which runs the matched
 * handlers. Each signal comes through onLogindSignal into Dispatch with its boolean argument.
 */
#include "platform/logind.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace bc {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Both signals carry one boolean; the member name tells Dispatch which one came, and an unreadable
// message is skipped.
int onLogindSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    int active = 0;
    if (sd_bus_message_read(m, "b", &active) >= 0) {
        static_cast<bc::TLogindMonitor*>(self)->Dispatch(sd_bus_message_get_member(m), active != 0);
    }
    return 0;
}

// Microseconds since the epoch, the unit ScheduleShutdown takes.
std::uint64_t realtimeUsec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000);
}

} // namespace

int ScheduleShutdown(std::chrono::seconds delay, const std::string& message) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        return -r;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The wall message is a courtesy; logind refuses it to some callers, which does not matter.
    sd_bus_call_method(bus, kService, kPath, kManager, "SetWallMessage", &error, nullptr, "sb",
                       message.c_str(), 1);
    sd_bus_error_free(&error);
    error = SD_BUS_ERROR_NULL;
    const std::uint64_t when =
        realtimeUsec() + static_cast<std::uint64_t>(delay.count()) * 1'000'000u;
    r = sd_bus_call_method(bus, kService, kPath, kManager, "ScheduleShutdown", &error, nullptr,
                           "st", "poweroff", when);
    const int result =
        r < 0 ? (sd_bus_error_get_errno(&error) ? sd_bus_error_get_errno(&error) : -r) : 0;
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result;
}

TLogindMonitor::~TLogindMonitor() {
    ReleaseDelayLock();
    sd_bus_slot_unref(sleepSlot_);
    sd_bus_slot_unref(shutdownSlot_);
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
    }
}

bool TLogindMonitor::Open(Events events) {
    events_ = std::move(events);
    // bus_ is reset so that fd(), Process and the destructor see no bus.
    if (sd_bus_open_system(&bus_) < 0) {
        bus_ = nullptr;
        return false;
    }
    // Only a bus with logind on it is of use.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
    if (r >= 0) {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // owned stays 0 when the NameHasOwner call fails, so that failure also closes the bus.
    if (!owned) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        return false;
    }
    // The slots are kept so the destructor can drop the matches.
    sd_bus_match_signal(bus_, &sleepSlot_, kService, kPath, kManager, "PrepareForSleep",
                        &onLogindSignal, this);
    sd_bus_match_signal(bus_, &shutdownSlot_, kService, kPath, kManager, "PrepareForShutdown",
                        &onLogindSignal, this);
    return true;
}

int TLogindMonitor::fd() const {
    return bus_ ? sd_bus_get_fd(bus_) : -1;
}

void TLogindMonitor::Process() {
    if (!bus_) {
        return;
    }
    // Runs queued work until none is left, so one readable wake-up can deliver several signals.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
}

void TLogindMonitor::Dispatch(const char* member, bool active) {
    if (member && std::strcmp(member, "PrepareForSleep") == 0) {
        if (events_.prepareForSleep) {
            events_.prepareForSleep(active);
        }
    } else if (active && events_.prepareForShutdown) {
        events_.prepareForShutdown();
    }
}

void TLogindMonitor::TakeDelayLock() {
    // At most one lock is held; calling again while it is held does nothing.
    if (!bus_ || lockFd_ >= 0) {
        return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss",
                           "sleep:shutdown", "Brindlecove", "Finishing the current copy",
                           "delay") >= 0) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
            // The descriptor belongs to the reply and closes with it, so a copy is kept, numbered
            // 3 or above and closed on exec.
            lockFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

void TLogindMonitor::ReleaseDelayLock() {
    if (lockFd_ >= 0) {
        // Closing the descriptor releases the delay, and -1 lets a later TakeDelayLock take a new
        // lock.
        close(lockFd_);
        lockFd_ = -1;
    }
}

} // namespace bc
