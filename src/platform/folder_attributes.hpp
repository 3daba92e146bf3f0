#pragma once

#include <string>

namespace bc {

// Gives the folder `target` the mode (always writable by its owner), times and, when run as
// root, owner of the folder `source`. False when either cannot be read or set.
bool CopyFolderAttributes(const std::string& source, const std::string& target);

} // namespace bc
