#include "platform/system_log.hpp"

#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace bc {

SystemJournalSink::SystemJournalSink(std::string journalSocket)
    : journalSocket_(std::move(journalSocket)) {}

std::string syslogText(const SystemLogEntry& entry) {
    return entry.message + " [BC_EVENT_ID=" + std::to_string(entry.eventId) +
           " BC_CATEGORY=" + std::to_string(entry.category) + "]";
}

void SystemJournalSink::write(const SystemLogEntry& entry) {
    // Checked at every entry: journald may come or go while the program runs.
    struct stat st {};
    if (stat(journalSocket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // Every text goes through "%s": the message is never a format.
        sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%i", LOG_INFO,
                        "SYSLOG_IDENTIFIER=%s", kIdentifier, "BC_EVENT_ID=%i", entry.eventId,
                        "BC_CATEGORY=%i", entry.category, nullptr);
        return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(kIdentifier, LOG_PID, LOG_USER); });
    syslog(LOG_INFO, "%s", syslogText(entry).c_str());
}

} // namespace bc
