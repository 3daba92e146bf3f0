/*
 * Sends info, error and warning texts to a system log sink, each kind marked by its event id and
 * the number passed as category. A sink installed with SetSink replaces the journal sink under the
 * same mutex that report holds.
 */
#include "log/win_event_log.hpp"

namespace bc {

void TWinEventLog::LogEventInfo(const std::string& text) {
    report(text, kEventInfo, 0);
}

void TWinEventLog::LogEventError(const std::string& text, int number) {
    report(text, kEventError, number);
}

void TWinEventLog::LogEventWarning(const std::string& text, int number) {
    report(text, kEventWarning, number);
}

void TWinEventLog::SetSink(SystemLogSink* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

// Holding mutex_ across the write stops SetSink from swapping the sink while an entry is written
// and keeps entries apart.
void TWinEventLog::report(const std::string& text, int eventId, int category) {
    std::lock_guard lock(mutex_);
    SystemLogSink& sink = sink_ ? *sink_ : systemSink_;
    sink.write({text, eventId, category});
}

TWinEventLog& WinEventLog() {
    // Never deleted, so calls made during static destruction still find it.
    static TWinEventLog* instance = new TWinEventLog;
    return *instance;
}

} // namespace bc
