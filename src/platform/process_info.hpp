#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace bc {

// The login session id the kernel gives this process (/proc/self/sessionid). Processes outside
// any login session read the "unset" value, and so count as one session together.
inline constexpr std::uint32_t kUnsetSessionId = 4294967295u;
std::uint32_t currentSessionId();
// The text of /proc/<pid>/sessionid; anything that is not a plain number is the unset value.
std::uint32_t parseSessionId(std::string_view text);

// The process exists (also when it belongs to another user). Never true for pid <= 0.
bool processIsAlive(pid_t pid);

} // namespace bc
