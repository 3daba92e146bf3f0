#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bc {

// The device a path lies on (the link itself when it is one); empty when it cannot be read.
std::optional<std::uint64_t> DeviceOf(const std::string& sysPath);

// The counterpart of a fixed drive: the path lies on a local block device that is not
// removable (no USB stick, card or optical disc) and not on a network or memory file system.
bool IsFixedVolume(const std::string& sysPath);

} // namespace bc
