#pragma once

#include <chrono>

namespace bc {

// SIGTERM, SIGINT and SIGHUP are blocked in every thread and read from a descriptor, so the
// main loop closes in order instead of dying. Call before any thread starts.
int OpenTerminationSignals();
// Reads one pending signal from the descriptor; 0 when none.
int ReadTerminationSignal(int fd);

// Time the machine has spent suspended since boot (CLOCK_BOOTTIME less CLOCK_MONOTONIC): a
// jump means it slept and woke up.
std::chrono::milliseconds SuspendedTime();

} // namespace bc
