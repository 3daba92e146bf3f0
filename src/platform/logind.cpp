#include "platform/logind.hpp"

#include <cerrno>
#include <systemd/sd-bus.h>
#include <time.h>

namespace bc {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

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

} // namespace bc
