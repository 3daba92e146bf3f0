#pragma once

#include <chrono>

namespace bc {

using namespace std::chrono_literals;

// Every delay of the engine in one place. The defaults are the product's; tests install a
// short profile so that nothing waits for real quiet periods.
struct TimingProfile {
    std::chrono::milliseconds quietPeriod = 15s;       // a file left alone this long is copied
    std::chrono::milliseconds builderWait = 1000ms;    // builder's wait for raw changes
    std::chrono::milliseconds builderSweep = 1000ms;   // idle sweep at least this often
    std::chrono::milliseconds engineIdleSleep = 500ms; // one of the engine's idle naps
    int engineIdleSleeps = 10;                         // naps per idle wait
    std::chrono::milliseconds throttleSample = 5s;     // disk activity sampled at most this often
    std::chrono::milliseconds throttlePause = 5s;      // pause while the disks are busy
    std::chrono::milliseconds resumeWait = 30s;        // after the computer wakes up
    std::chrono::milliseconds suspendPoll = 2000ms;    // paused engine looks for the resume
    std::chrono::milliseconds snapshotRetryWait = 10s; // between tries to take a snapshot
    std::chrono::milliseconds deferredRetryMin = 30s;  // least time between deferred retries
    std::chrono::milliseconds regularTimer = 30s;      // schedule and update-check timer
    std::chrono::milliseconds countdownTick = 5s;      // auto-start countdown step
    std::chrono::milliseconds logWriterWait = 500ms;   // log writer's wait for lines
    std::chrono::milliseconds shutdownPoll = 100ms;    // main thread's poll while stopping
    std::chrono::milliseconds movedOutWait = 500ms;    // old name with no new name: removed
    std::chrono::milliseconds vanishedWait = 10s;      // a copy whose source went, for its rename
};

const TimingProfile& timing();
// Installs a profile for the whole process (tests); the default one is restored by
// passing a default-constructed profile.
void setTiming(const TimingProfile& profile);

// A profile for tests: every delay a few milliseconds, the 30-second rule kept.
TimingProfile shortTimingProfile();

} // namespace bc
