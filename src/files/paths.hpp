#pragma once

#include "platform/mounts.hpp"
#include "settings/settings.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// Paths on Linux. A plain full path is an absolute path ("/home/u/a.txt") or a network
// location "//server/share/rest" (the UNC path of the original product). Source roots and
// destinations end with "/". Every system call receives ToLongPath of a plain path, never a
// "//" path.

// PathKind answers.
inline constexpr int pkFolder = 0;
inline constexpr int pkFile = 1; // a file, or anything else that is not a folder
inline constexpr int pkNone = 2; // nothing readable there

// errno after a failed PathKind: the file-not-found and path-not-found of the original.
inline constexpr int kErrorFileNotFound = ENOENT;  // last element missing, its folder exists
inline constexpr int kErrorPathNotFound = ENOTDIR; // a folder on the way missing or a file
// What ConnectShare answers for a path that names no share.
inline constexpr int kErrorBadNetName = EINVAL;

// File attributes, with the values of the original product. Linux meaning: read-only = no
// owner write bit; hidden = name begins with "."; device = character or block device, FIFO
// or socket; reparse point = symbolic link. System, temporary and offline never occur.
inline constexpr std::uint32_t faReadOnly = 0x1;
inline constexpr std::uint32_t faHidden = 0x2;
inline constexpr std::uint32_t faSystem = 0x4;
inline constexpr std::uint32_t faDirectory = 0x10;
inline constexpr std::uint32_t faArchive = 0x20;
inline constexpr std::uint32_t faDevice = 0x40;
inline constexpr std::uint32_t faNormal = 0x80;
inline constexpr std::uint32_t faTemporary = 0x100;
inline constexpr std::uint32_t faReparsePoint = 0x400;
inline constexpr std::uint32_t faOffline = 0x1000;

// Attributes of a system path (a link is not followed; a path ending in "/" follows it, as
// the kernel does); false when nothing is there.
bool GetPathAttributes(const std::string& sysPath, std::uint32_t& attrs);

// Plain path -> the path for system calls. A local path is returned as it is. A network
// location maps to the folder where //server/share is mounted (our own mount under
// NetworkMountRoot first, else any CIFS/SMB mount of it). When the share is not mounted, or
// the location is malformed, the answer is a path below kOfflinePath, on which every system
// call fails (ENOTDIR), so the location reads as offline and nothing is written elsewhere.
std::string ToLongPath(std::string_view path);
inline constexpr std::string_view kOfflinePath = "/dev/null/";
// A path below our own mount root -> "//server/share/rest"; anything else unchanged.
std::string FromLongPath(std::string_view path);

// Where a source file goes on the destination. useFullPath: dest + the source path without
// its leading "/" (a network location as "server/share/..."). Otherwise the last element of
// the root is kept: root "/home/u/Docs/" maps "/home/u/Docs/Tax/a" to dest + "Docs/Tax/a", and
// root "/" maps "/x/y" to dest + "x/y". Empty when file does not lie under root (or is not a
// full path with useFullPath), so that nothing is written at the destination's top.
std::string MakeDestPath(std::string_view root, std::string_view file, std::string_view dest,
                         bool useFullPath);

// 8.3 short names do not exist on Linux; kept so that callers stay as they are.
void ExpandShortPath(std::string& path);

// Unicode upper-casing with a fixed C.UTF-8 locale object, never the process locale. Bytes
// that are not valid UTF-8 are kept as they are.
std::string UpperCasePath(std::string_view text);

// The exclusion test of every candidate file, against Settings().Exclusions and Extensions.
bool IsExcludedPath(std::string_view path);
// The same against given lists (upper case; extensions without their dot).
bool IsExcludedPath(std::string_view path, const TStringList& exclusions,
                    const TStringList& extensions);

// The mount a path lies on: the longest mount point that is a prefix of it (by whole
// elements; the later of two equal ones, which sits on top). Links in the existing part of
// the path are resolved first. Empty when the mount table cannot be read.
std::optional<TMountEntry> DestinationMount(std::string_view path);

// True when folder (plain or system path) is a folder in which a new file can be created: a
// probe "BCTEST<hex>.tmp" is created with O_EXCL and removed. With expectedMount (a mount
// point recorded while the destination was online), false as long as the folder does not lie
// on that mount point any more: an unplugged disk leaves its empty mount-point folder behind.
bool IsFolderWritable(std::string_view folder, std::string_view expectedMount = {});

// True when a CIFS/SMB mount of the share of a network location exists.
bool IsShareConnected(std::string_view path);
// Mounts the share of a network location at NetworkMountRoot()/<server>/<share> with a
// credentials file (mode 0600, removed afterwards): 0, or an errno value (EPERM unless root,
// kErrorBadNetName for a path that names no share). 0 when our mount is already there.
int ConnectShare(std::string_view path, std::string_view user, std::string_view password);
// Unmounts our own mount of the share (a share mounted by someone else is left alone).
void DisconnectShare(std::string_view path);
// A path on a mounted CIFS/SMB share -> "//server/share/rest"; else the input unchanged.
std::string ToUniversalPath(std::string_view path);

// Where ConnectShare mounts, ending in "/": "/run/brindlecove/mnt/" unless a test changed it.
std::string NetworkMountRoot();
void SetNetworkMountRoot(const std::string& root);
// Tests install a recorder; nullptr restores the system runner.
void SetMountRunner(IMountRunner* runner);

// True when the volume of path can be snapshotted (btrfs). Kept under the original name.
bool IsNtfsVolume(std::string_view path);

// 100 - available * 100 / total, truncated; 0 when the query fails or the total is 0.
int UsedSpacePercent(std::string_view folder);

// File times in 100 ns units since 1601-01-01 (the original's FILETIME).
std::int64_t FileTimeFromTimespec(const struct timespec& ts);
// -1 when a is newer by more than 30 s, 1 when b is, else 0.
int CompareFileTimes(std::int64_t a, std::int64_t b);

// True when `path` is `folder` itself or lies below it, by whole names: "dir" holds "dir/x"
// but not "dirX".
bool IsPathWithin(std::string_view path, std::string_view folder);

// pkFolder, pkFile or pkNone for a plain path. A link is not followed, except where the path
// ends in "/" (a source root is stored so, and the folder the user chose is followed). After
// pkNone, errno tells kErrorFileNotFound from kErrorPathNotFound (or another error).
int PathKind(std::string_view path);

// Size of a regular file at a plain path; 0 for anything else or when the query fails.
std::int64_t GetFileSize64(std::string_view path);

// Removes a system path and everything below it, walking with openat/unlinkat. Symbolic
// links, devices and mount points below it are skipped and never followed, so a folder that
// keeps such an entry stays and the answer is false. False at the first entry that cannot be
// removed.
bool DeleteTree(std::string_view path);

} // namespace bc
