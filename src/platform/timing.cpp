#include "platform/timing.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace bc {
namespace {
std::mutex gMutex;
// Profiles are kept for the life of the process so that a reference handed out stays valid.
// Never destroyed: a thread still running at exit (the log writer) may read its profile.
auto& gProfiles = *new std::vector<std::unique_ptr<TimingProfile>>;
const TimingProfile gDefault;
std::atomic<const TimingProfile*> gCurrent{&gDefault};
} // namespace

const TimingProfile& timing() {
    return *gCurrent.load(std::memory_order_acquire);
}

void setTiming(const TimingProfile& profile) {
    std::lock_guard lock(gMutex);
    gProfiles.push_back(std::make_unique<TimingProfile>(profile));
    gCurrent.store(gProfiles.back().get(), std::memory_order_release);
}

TimingProfile shortTimingProfile() {
    TimingProfile p;
    p.quietPeriod = 50ms;
    p.builderWait = 10ms;
    p.builderSweep = 10ms;
    p.engineIdleSleep = 5ms;
    p.engineIdleSleeps = 2;
    p.throttleSample = 10ms;
    p.throttlePause = 10ms;
    p.resumeWait = 20ms;
    p.suspendPoll = 5ms;
    p.snapshotRetryWait = 5ms;
    p.deferredRetryMin = 20ms;
    p.regularTimer = 20ms;
    p.countdownTick = 5ms;
    p.logWriterWait = 10ms;
    p.shutdownPoll = 5ms;
    p.movedOutWait = 20ms;
    p.vanishedWait = 2s; // how late a rename may arrive on a loaded machine: kept generous
    return p;
}

} // namespace bc
