#pragma once

#include <string>

namespace bc {

// One entry for the system log: the text with the event id and category the program gives it.
struct SystemLogEntry {
    std::string message;
    int eventId = 0;
    int category = 0;

    bool operator==(const SystemLogEntry&) const = default;
};

// Where entries for the system log go. The program writes to journald or syslog; tests install
// a recorder.
class SystemLogSink {
public:
    virtual ~SystemLogSink() = default;
    virtual void write(const SystemLogEntry& entry) = 0;
};

// journald (sd_journal_send with MESSAGE, PRIORITY=info, SYSLOG_IDENTIFIER, BC_EVENT_ID and
// BC_CATEGORY) while its socket exists, else syslog(3) with the identifier and the ids after
// the text. Failures are silent: the system log is a courtesy channel.
class SystemJournalSink final : public SystemLogSink {
public:
    explicit SystemJournalSink(std::string journalSocket = "/run/systemd/journal/socket");
    void write(const SystemLogEntry& entry) override;

    static constexpr const char* kIdentifier = "Brindlecove";

private:
    std::string journalSocket_;
};

// The syslog line for an entry, e.g. "Starting [BC_EVENT_ID=2 BC_CATEGORY=0]".
std::string syslogText(const SystemLogEntry& entry);

} // namespace bc
