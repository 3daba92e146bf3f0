#pragma once

#include <cstddef>
#include <string>

namespace bc {

// The outcome of SafeCopyFile; the engine logs the number ("Copy result: %d").
using TCopyResult = int;
inline constexpr TCopyResult crCopied = 0;
inline constexpr TCopyResult crSourceMissing = -1;     // the source is gone
inline constexpr TCopyResult crSourceOpenFailed = -2;  // cannot be opened, or changed meanwhile
inline constexpr TCopyResult crTargetNotWritable = -3; // temporary file not made or not written
inline constexpr TCopyResult crReadError = -4;
inline constexpr TCopyResult crTargetLocked = -5; // target busy or locked by another process
inline constexpr TCopyResult crRenameFailed = -6; // complete copy left under the temporary name
inline constexpr TCopyResult crStopped = -7;
inline constexpr TCopyResult crSuspended = -8;

// Answers 0 go on, 1 stop, 2 suspend; anything else counts as go on.
using TCopyAbortCallback = int (*)(void* userData);
using TCopyProgressCallback = void (*)(void* userData, int percent);

inline constexpr std::size_t kCopyBufferSize = 204'800;
inline constexpr const char* kCopyTempSuffix = ".bctmp";

// Copies source to target (both system paths, from ToLongPath; the target's folder exists)
// through target + ".bctmp", so that the target name only ever holds the old or the complete
// new content. The existing target is kept as version 1 when keepVersions is set. The new
// target has the source's mode and times (and owner, when run as root). On failure errno
// tells the cause. The callbacks are asked between blocks, never after the last one.
TCopyResult SafeCopyFile(const std::string& source, const std::string& target, bool keepVersions,
                         int versionCount, TCopyAbortCallback abortCallback, void* abortData,
                         TCopyProgressCallback progressCallback, void* progressData);

// True when both files could be read completely and their MD5 digests are equal. Failures
// are logged under UtilFile.
bool VerifyCopy(const std::string& source, const std::string& target);

} // namespace bc
