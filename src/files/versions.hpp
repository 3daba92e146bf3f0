#pragma once

#include <string>
#include <string_view>

namespace bc {

// Old versions of a backup file: name + ".(" + n + ")", 1 the newest. A folder in the way of
// a file is moved to name + ".BCMoved." + n.

// True for a name whose extension (from the last dot of the last element, dot included) has
// at least 4 characters, "(" after the dot and ")" last: "a.doc.(1)", "data.(x)".
bool IsVersionFile(std::string_view path);

// path + ".(" + n + ")".
std::string VersionPath(std::string_view path, int n);

// How the live file joins the chain.
enum class TLiveVersion {
    Move, // renamed to ".(1)": the name is free afterwards
    Link, // hard-linked to ".(1)" and left in place, so that the final name never goes
          // missing; where hard links are refused it is moved instead
};

// Shifts the versions of the backup file at the system path `path` up by one, dropping
// version `count`. Every rename fails rather than replace an existing name. False when the
// oldest version cannot be deleted: then nothing has moved. With TLiveVersion::Link, also
// false when the live file could not become version 1 (the caller must then keep the live
// file rather than replace it). A shift in the middle that fails is logged and passed over.
bool RotateVersions(int count, const std::string& path, TLiveVersion live = TLiveVersion::Move);

// Renames the folder at the system path `path` to the first free path + ".BCMoved." + n,
// trying at most kMaxMovedAsideNames names; gives up early when the failure is not a taken
// name. Logs giving up; answers whether the folder was moved.
inline constexpr int kMaxMovedAsideNames = 1000;
bool MoveAsideBlockingFolder(const std::string& path);

} // namespace bc
