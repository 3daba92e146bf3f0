#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace bc {

// Who writes a log line; the text written is always ten characters.
enum TLogCategory : int {
    lcWatcher = 0,  // "ThWatcher "
    lcBuildOps = 1, // "ThBuildOps"
    lcSync = 2,     // "ThSync    "
    lcCopy = 3,     // "ThCopy    "
    lcUtilFile = 4, // "UtilFile  "
    lcMainProg = 5, // "UIMainProg"
};

const char* LogCategoryText(int category);

namespace detail {
bool LogLevelEnabled(int level);
// Queues the formatted text; with withError, the error line for `error` follows it under the
// same holding of the lock. `locked`: the caller already holds the log lock.
void QueueLogMessage(int category, std::string text, bool withError, int error, bool locked);

template <typename... Args> std::string FormatLogText(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(format);
    } else {
        try {
            return fmt::sprintf(format, args...);
        } catch (const fmt::format_error&) {
            // A format that does not fit its values is a programming error; keep the text.
            return std::string(format);
        }
    }
}
} // namespace detail

// Queues one message when the current LogType is at least `level`. Below the level nothing is
// formatted. The format is printf-style ("%s", "%d", "%i", "%Li"), checked against the values
// at run time. With withWin32Error, the line "|->Win32 error code=%d (%s)" with errno as it was
// on entry follows the message, always adjacent to it.
template <typename... Args>
void LogMessage(int category, int level, bool withWin32Error, std::string_view format,
                const Args&... args) {
    const int error = errno;
    if (!detail::LogLevelEnabled(level)) {
        return;
    }
    detail::QueueLogMessage(category, detail::FormatLogText(format, args...), withWin32Error,
                            error, false);
    errno = error;
}

// The same for a caller that holds the log lock (between LockLog and UnlockLog).
template <typename... Args>
void LogMessageLocked(int category, int level, bool withWin32Error, std::string_view format,
                      const Args&... args) {
    const int error = errno;
    if (!detail::LogLevelEnabled(level)) {
        return;
    }
    detail::QueueLogMessage(category, detail::FormatLogText(format, args...), withWin32Error,
                            error, true);
    errno = error;
}

// Lines queued between these two stand together in the file. Re-entrant for the holder.
void LockLog();
void UnlockLog();

} // namespace bc
