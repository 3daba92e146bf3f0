/*
 * Routes each log call into the process-wide queue. Each record gets its category's ten-character
 * text, and calls above the LogType setting are dropped. Records are appended to the feeder under
 * its recursive lock, which LockLog and UnlockLog expose so that a caller can hold it across
 * several messages.
 */
#include "log/log.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include "log/log_queue.hpp"
#include "settings/settings.hpp"

namespace bc {
namespace {

constexpr std::array<const char*, 6> kCategoryTexts = {
    "ThWatcher ", "ThBuildOps", "ThSync    ", "ThCopy    ", "UtilFile  ", "UIMainProg",
};

// GNU strerror_r may return a static string instead of filling buf, so the text is copied into a
// std::string before buf goes out of scope.
std::string errorText(int error) {
    char buf[256];
    // GNU strerror_r: the text may or may not be written into buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return text ? text : "";
}

} // namespace

const char* LogCategoryText(int category) {
    // Any out-of-range category, such as -1 or 9, is logged as "UIMainProg" rather than indexing
    // past the table.
    return category >= 0 && category < static_cast<int>(kCategoryTexts.size())
               ? kCategoryTexts[static_cast<std::size_t>(category)]
               : kCategoryTexts[lcMainProg];
}

TLoggerFeeder& LoggerFeeder() {
    static TLoggerFeeder instance;
    return instance;
}

namespace detail {

bool LogLevelEnabled(int level) { return level <= Settings().LogType.load(); }

void QueueLogMessage(int category, std::string text, bool withError, int error, bool locked) {
    TLoggerFeeder& feeder = LoggerFeeder();
    // With locked set, the caller's own holding of the recursive lock covers both appends.
    std::unique_lock<TLoggerFeeder> guard(feeder, std::defer_lock);
    if (!locked) {
        guard.lock();
    }
    const char* cat = LogCategoryText(category);
    feeder.AppendLocked({cat, std::move(text)});
    // The error line is appended under the same holding, so no other thread's line can fall
    // between the message and its error.
    if (withError) {
        feeder.AppendLocked(
            {cat, fmt::format("|->Win32 error code={} ({})", error, errorText(error))});
    }
}

} // namespace detail

void LockLog() { LoggerFeeder().Lock(); }
void UnlockLog() { LoggerFeeder().Unlock(); }

} // namespace bc
