#pragma once

#include "log/log_queue.hpp"
#include "platform/date_time.hpp"
#include "platform/os_info.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace bc {

// The log is rotated into the old log once a batch leaves it larger than this.
inline constexpr std::int64_t kLogTrimSize = 10'485'760;

// "YYYY-MM-DD HH:MM:SS", local time: the time stamp of every line and of the header.
std::string LogDateTimeText(TDateTime value);

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so the file stays
// readable whatever a path or message held.
std::string SanitizeUtf8(std::string_view text);

// One line of the file: time, ":", the ten-character category, ":", the message, LF.
std::string FormatLogLine(std::string_view dateText, const TLogInfoRec& rec);

// The session header written at the top of every log file, with the settings as they are now.
std::string LogHeaderText(TDateTime now, const KernelVersion& kernel, bool kernel64Bit);

// The single writer of the log file. It takes everything queued in one batch, writes it with
// one write and rotates the file when it grows past kLogTrimSize. When the file cannot be
// opened, logging is silently off until the next clear or rotation; records are still taken.
class TLoggerThread {
public:
    // Opens the log with its header on the calling thread, then starts the writer thread.
    TLoggerThread();
    TLoggerThread(std::string logPath, std::string oldLogPath);
    // Writes what is queued, then ends the thread.
    ~TLoggerThread();
    TLoggerThread(const TLoggerThread&) = delete;
    TLoggerThread& operator=(const TLoggerThread&) = delete;

    // "Clear Log": the writer deletes both files and starts a new log with a header.
    void RequestClearLog();

    // Waits until every record queued before the call (and any clear asked before it) is in
    // the file. False on time-out. Must not be called while holding the log lock.
    bool Flush(std::chrono::milliseconds timeout);

    bool LogOpen() const { return fd_.load() >= 0; }

private:
    void Execute(std::stop_token stop);
    void OpenLogWithHeader();
    void CloseLog();
    void ClearLog();
    void TakeAndWrite();
    void WriteBatch();
    void RotateIfDue();
    bool WriteAll(std::string_view text);
    void ReportProgress(std::uint64_t written, std::uint64_t clearsDone);

    const std::string logPath_;
    const std::string oldLogPath_;
    TLogList workList_;
    std::atomic<int> fd_{-1}; // written by one thread at a time; read by LogOpen()
    std::atomic<std::uint64_t> clearRequests_{0};

    std::mutex progressMutex_;
    std::condition_variable progressCv_;
    std::uint64_t written_ = 0;    // records written (or dropped when no file), cumulative
    std::uint64_t clearsDone_ = 0; // clear requests carried out
    bool running_ = true;

    std::jthread thread_; // last: starts after everything above exists
};

// The process's writer, for main() and the main window.
void StartLogWriter();  // once; later calls do nothing while it runs
void StopLogWriter();   // writes everything queued, then ends the writer
void RequestClearLog(); // nothing without a writer
bool FlushLog(std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace bc
