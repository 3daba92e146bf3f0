#pragma once

#include <chrono>
#include <string>

namespace bc {

// Asks logind to power the machine off after `delay`, with `message` as the wall message.
// 0 when scheduled, else an errno value (no system bus or no logind: the caller must say so).
int ScheduleShutdown(std::chrono::seconds delay, const std::string& message);

} // namespace bc
