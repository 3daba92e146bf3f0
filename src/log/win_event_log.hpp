#pragma once

#include "platform/system_log.hpp"

#include <mutex>
#include <string>

namespace bc {

// The program's short trail in the system log: start, exit, scheduled synchronise, announced
// shutdown and every error or warning of the error dialog. Every entry is of the information
// kind; what it is says the event id (1 error, 2 information, 3 warning) and the category.
class TWinEventLog {
public:
    static constexpr int kEventError = 1;
    static constexpr int kEventInfo = 2;
    static constexpr int kEventWarning = 3;

    void LogEventInfo(const std::string& text);
    void LogEventError(const std::string& text, int number);
    void LogEventWarning(const std::string& text, int number);

    // Tests: entries go to `sink` instead of the system log; nullptr restores the system log.
    // The sink must outlive its installation.
    void SetSink(SystemLogSink* sink);

private:
    void report(const std::string& text, int eventId, int category);

    std::mutex mutex_;
    SystemJournalSink systemSink_;
    SystemLogSink* sink_ = nullptr; // guarded by mutex_
};

// The process's instance, created on first use and never destroyed.
TWinEventLog& WinEventLog();

} // namespace bc
