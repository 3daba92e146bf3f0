#pragma once

#include <chrono>
#include <functional>
#include <string>

// sd-bus types, kept out of the header's users.
typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;
typedef struct sd_bus_message sd_bus_message;

namespace bc {

// Asks logind to power the machine off after `delay`, with `message` as the wall message.
// 0 when scheduled, else an errno value (no system bus or no logind: the caller must say so).
int ScheduleShutdown(std::chrono::seconds delay, const std::string& message);

// Tells the program when the machine is about to sleep or shut down, and holds a delay
// inhibitor lock meanwhile so that the engine can pause first. Without a system bus or logind
// Open answers false and nothing else happens.
class TLogindMonitor {
public:
    struct Events {
        std::function<void(bool goingToSleep)> prepareForSleep;
        std::function<void()> prepareForShutdown;
    };

    TLogindMonitor() = default;
    ~TLogindMonitor();
    TLogindMonitor(const TLogindMonitor&) = delete;
    TLogindMonitor& operator=(const TLogindMonitor&) = delete;

    bool Open(Events events);
    // Descriptor to poll; -1 when not open. Call Process when it is readable.
    int fd() const;
    void Process();
    // The delay lock: taken while the engine may be copying, released once it has paused.
    void TakeDelayLock();
    void ReleaseDelayLock();
    bool HoldsDelayLock() const { return lockFd_ >= 0; }

    // From the bus's signal callback.
    void Dispatch(const char* member, bool active);

private:
    sd_bus* bus_ = nullptr;
    sd_bus_slot* sleepSlot_ = nullptr;
    sd_bus_slot* shutdownSlot_ = nullptr;
    Events events_;
    int lockFd_ = -1;
};

} // namespace bc
