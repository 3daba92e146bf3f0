#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace bc {

// Last modification time of a system path, the link itself when it is one; empty when the
// path cannot be read.
std::optional<timespec> LastWriteTime(const std::string& sysPath);

} // namespace bc
