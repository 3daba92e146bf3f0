#pragma once

#include <cstdint>
#include <string>

namespace bc {

// Renames `from` to `to` and fails with EEXIST when `to` exists: renameat2 with
// RENAME_NOREPLACE, or, where the file system refuses the flag, RenameNoReplaceFallback.
// 0 or an errno value (errno is set as well).
int RenameNoReplace(const std::string& from, const std::string& to);
// link + unlink for files (check-then-rename where hard links are refused too), and
// check-then-rename for folders. Public so that tests reach it on file systems that support
// the flag.
int RenameNoReplaceFallback(const std::string& from, const std::string& to);

// The statfs magic of the file system holding `path` (following links); 0 when it fails.
std::int64_t FileSystemMagic(const std::string& path);
inline constexpr std::int64_t kBtrfsMagic = 0x9123683E;

// Size and space available to the caller, in bytes; false when the query fails.
bool DiskSpace(const std::string& path, std::uint64_t& totalBytes, std::uint64_t& availBytes);

} // namespace bc
