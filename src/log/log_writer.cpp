/*
 * A single writer thread drains the shared log queue in batches, stamps every record of a batch
 * with one date and sanitises it to UTF-8. It writes through a raw descriptor and renames the file
 * to the old-log path once it passes kLogTrimSize. Clear requests are counted in an atomic that
 * the thread compares with its own count on each loop. Progress counters under progressMutex_ let
 * Flush wait on a condition variable until the written and cleared counts reach their targets, or
 * until the thread ends. The process's writer lives in a shared_ptr, so StopLogWriter can drop it
 * while a FlushLog still holds a copy.
 */
#include "log/log_writer.hpp"

#include "platform/clock.hpp"
#include "platform/debug_trace.hpp"
#include "platform/program_folder.hpp"
#include "platform/thread_name.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "version.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t validSequenceLength(std::string_view s) {
    // Lead bytes pick the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. For
    // "\xC3\xA9", cp = (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the result is 2. The
    // overlong "\xC0\x80" decodes to 0, below 0x80, so it yields 0.
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte or a lead of 0xF8 and above is rejected at once.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so only its first byte is replaced
    // here. Each leftover continuation byte is replaced on a later step, so "\xE2\x82" at the end
    // becomes two U+FFFD.
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!isContinuation(b)) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Empty when set, so the header reads "WILL be copied"; otherwise "WILL NOT be copied".
std::string yesNo(bool set) {
    return set ? "" : " NOT";
}

} // namespace

std::string LogDateTimeText(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                       p.minute, p.second);
}

std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Stepping one byte past an invalid byte lets the scan pick up valid text again at the next
    // byte.
    while (!text.empty()) {
        const std::size_t len = validSequenceLength(text);
        if (len == 0) {
            out += kReplacement;
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

std::string FormatLogLine(std::string_view dateText, const TLogInfoRec& rec) {
    std::string line;
    // The extra 3 bytes are the two colons and the newline; replacements can still grow the line
    // beyond this.
    line.reserve(dateText.size() + rec.Category.size() + rec.Message.size() + 3);
    line.append(dateText);
    line += ':';
    line += SanitizeUtf8(rec.Category);
    line += ':';
    line += SanitizeUtf8(rec.Message);
    line += '\n';
    return line;
}

std::string LogHeaderText(TDateTime now, const KernelVersion& kernel, bool kernel64Bit) {
    const TSettings& s = Settings();
    // The two leading newlines separate sessions when the header is appended to an existing log.
    std::string h = "\n\nBrindlecove version ";
    h += kProgramVersion;
    h += fmt::format("- Backup session started {}\n", LogDateTimeText(now));
    h += "Options: \n";
    h += fmt::format("- System files WILL{} be copied.\n", yesNo(s.CopySystem));
    h += fmt::format("- Hidden files WILL{} be copied.\n", yesNo(s.CopyHidden));
    h += fmt::format("- Deletes WILL{} be duplicated.\n", yesNo(s.CopyDeletes));
    if (s.UseVSS) {
        h += "- Using VSS Snapshots for local disks.\n";
        if (s.SlowBigVSS) {
            h += "- Large VSS files copied at long internals only.\n";
        }
    }
    // The kernel plays the Windows version; there are no service packs.
    h +=
        fmt::format("Windows Version: {}.{} Build {} ({}). Latest installed service pack: {}.{}.\n",
                    kernel.major, kernel.minor, kernel.patch, SanitizeUtf8(kernel.release), 0, 0);
    // Linux has neither a workstation/server product type nor suite bits.
    h += "Windows Product Type: Unknown\n";
    h += "Windows Suite Mask:\n";
    h += kernel64Bit ? "Running on a 64 bit OS (Using WOW64).\n" : "Running on a 32 bit OS.\n";
    h += "\n";
    return h;
}

TLoggerThread::TLoggerThread() : TLoggerThread(LogFilePath(), OldLogFilePath()) {}

TLoggerThread::TLoggerThread(std::string logPath, std::string oldLogPath)
    : logPath_(std::move(logPath)), oldLogPath_(std::move(oldLogPath)) {
    OpenLogWithHeader();
    thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

// Stopping wakes the writer's wait through its stop token, Execute does a final TakeAndWrite, and
// the descriptor is closed only after the join.
TLoggerThread::~TLoggerThread() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    CloseLog();
}

void TLoggerThread::RequestClearLog() {
    clearRequests_.fetch_add(1);
    LoggerFeeder().Wake(); // carried out at once rather than after the next wait
}

// The target is taken before waking the writer, so records queued later do not extend the wait. If
// the thread has ended, the wait stops at once and the result says whether the targets were met.
bool TLoggerThread::Flush(std::chrono::milliseconds timeout) {
    const std::uint64_t target = LoggerFeeder().AppendedCount();
    const std::uint64_t clears = clearRequests_.load();
    LoggerFeeder().Wake();
    std::unique_lock lock(progressMutex_);
    progressCv_.wait_for(
        lock, timeout, [&] { return !running_ || (written_ >= target && clearsDone_ >= clears); });
    return written_ >= target && clearsDone_ >= clears;
}

// Taking the maximum keeps both counters from going back, so a call passing 0 for one of them
// leaves it unchanged.
void TLoggerThread::ReportProgress(std::uint64_t written, std::uint64_t clearsDone) {
    {
        std::lock_guard lock(progressMutex_);
        written_ = std::max(written_, written);
        clearsDone_ = std::max(clearsDone_, clearsDone);
    }
    progressCv_.notify_all();
}

void TLoggerThread::Execute(std::stop_token stop) {
    setCurrentThreadName("Logger");
    try {
        std::uint64_t clearsDone = 0;
        while (!stop.stop_requested()) {
            // Several requests between loops merge into one clear: with 3 asked and 1 done, the
            // log is cleared once and clearsDone becomes 3.
            if (const std::uint64_t asked = clearRequests_.load(); asked != clearsDone) {
                ClearLog();
                clearsDone = asked;
                ReportProgress(0, clearsDone);
            }
            // A time-out or stop skips writing; the time-out bounds how long a clear request can
            // wait when no Wake comes.
            const TWaitResult r = LoggerFeeder().WaitForSignal(timing().logWriterWait, stop);
            if (r == TWaitResult::Signalled) {
                TakeAndWrite();
            }
        }
        TakeAndWrite(); // what was queued before the stop is not lost
    } catch (const std::exception& e) {
        DebugTrace(std::string("BC:Log writer ended: ") + e.what());
    }
    {
        std::lock_guard lock(progressMutex_);
        running_ = false;
    }
    progressCv_.notify_all();
}

void TLoggerThread::TakeAndWrite() {
    // workList_ is emptied after each batch, even when nothing was written, so taken records never
    // pile up.
    const std::uint64_t taken = LoggerFeeder().TakeAll(workList_);
    WriteBatch();
    workList_.clear();
    ReportProgress(taken, 0);
}

void TLoggerThread::WriteBatch() {
    // With no open file the batch is dropped, yet TakeAndWrite still counts it as written, so
    // Flush does not hang.
    if (fd_ < 0 || workList_.empty()) {
        return; // records are still freed by the caller
    }
    // One timestamp per batch.
    const std::string date = LogDateTimeText(nowDateTime());
    std::string text;
    for (const TLogInfoRec& rec : workList_) {
        text += FormatLogLine(date, rec);
    }
    WriteAll(text);
    RotateIfDue();
}

// Loops over partial writes and retries EINTR; a zero-byte write counts as failure so the loop
// cannot spin.
bool TLoggerThread::WriteAll(std::string_view text) {
    const int fd = fd_;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A full disk: these lines are lost, later batches try again.
            DebugTrace(std::string("BC:Log write failed: ") + std::strerror(errno));
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void TLoggerThread::RotateIfDue() {
    if (Settings().LogType == ltNone || !Settings().TrimLog) {
        return;
    }
    struct stat st {};
    // The size is checked after the batch is written, so a batch is never split between the two
    // files.
    if (fstat(fd_, &st) != 0 || st.st_size <= kLogTrimSize) {
        return;
    }
    // The file is closed before the rename, so OpenLogWithHeader creates a fresh file under the
    // log name.
    CloseLog();
    // rename(2) replaces the old log in one step; when it fails the log stays and the new
    // file is opened on the same name, so the rotation is tried again after the next batch.
    if (std::rename(logPath_.c_str(), oldLogPath_.c_str()) != 0) {
        DebugTrace(std::string("BC:Log rotation failed: ") + std::strerror(errno));
    }
    OpenLogWithHeader();
}

// Unlink failures such as a missing old log are ignored; a new log with its header is opened in
// any case.
void TLoggerThread::ClearLog() {
    CloseLog();
    ::unlink(oldLogPath_.c_str());
    ::unlink(logPath_.c_str());
    OpenLogWithHeader();
}

void TLoggerThread::OpenLogWithHeader() {
    // NewLogEachRun truncates on every open, including after a rotation or a clear; otherwise the
    // file is appended to. O_NOFOLLOW refuses a symbolic link at the log path.
    const int mode = Settings().NewLogEachRun ? O_TRUNC : O_APPEND;
    const int fd =
        ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | mode, 0644);
    // fd_ stays -1 here, so WriteBatch returns early and records are dropped.
    if (fd < 0) {
        DebugTrace("BC:Cannot open the log file " + logPath_ + ": " + std::strerror(errno));
        return;
    }
    fd_ = fd;
    WriteAll(LogHeaderText(nowDateTime(), kernelVersion(), kernelIs64Bit()));
}

void TLoggerThread::CloseLog() {
    // The exchange means the descriptor is closed only once, even when CloseLog runs both in
    // RotateIfDue and in the destructor.
    if (const int fd = fd_.exchange(-1); fd >= 0) {
        ::close(fd);
    }
}

namespace {

std::mutex gWriterMutex;
std::shared_ptr<TLoggerThread> gWriter; // guarded by gWriterMutex

// Returns a copy, so the caller keeps the writer alive even if StopLogWriter runs meanwhile.
std::shared_ptr<TLoggerThread> currentWriter() {
    std::lock_guard lock(gWriterMutex);
    return gWriter;
}

} // namespace

void StartLogWriter() {
    std::lock_guard lock(gWriterMutex);
    if (!gWriter) {
        gWriter = std::make_shared<TLoggerThread>();
    }
}

// The writer is released outside the lock, because its destructor joins the thread, and holding
// gWriterMutex that long would block every currentWriter call.
void StopLogWriter() {
    std::shared_ptr<TLoggerThread> writer;
    {
        std::lock_guard lock(gWriterMutex);
        writer.swap(gWriter);
    }
    // The writer ends here, or when a FlushLog still holding it returns.
}

void RequestClearLog() {
    if (auto writer = currentWriter()) {
        writer->RequestClearLog();
    }
}

bool FlushLog(std::chrono::milliseconds timeout) {
    auto writer = currentWriter();
    // False when no writer has been started.
    return writer && writer->Flush(timeout);
}

} // namespace bc
