/*
 * Checks that the event-log facade passes each info, error and warning call to an installed
 * SystemLogSink as one entry holding the text, a kind number and an event id. RecordingSink keeps
 * the entries in call order for comparison, and the sink is removed before checking.
 */
#include "log/win_event_log.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace bc {
namespace {

// Copies each entry it gets into entries, in call order.
class RecordingSink final : public SystemLogSink {
public:
    void write(const SystemLogEntry& e) override { entries.push_back(e); }
    std::vector<SystemLogEntry> entries;
};

TEST(WinEventLog, EventIdsAndCategoriesCarryTheKind) {
    RecordingSink sink;
    WinEventLog().SetSink(&sink);
    WinEventLog().LogEventInfo("Starting");
    WinEventLog().LogEventError("Error 18 text\nDetail line", 18); // also when suppressed
    WinEventLog().LogEventWarning("Warning 37 text", 37);
    WinEventLog().LogEventInfo("Exiting");
    WinEventLog().SetSink(nullptr);

    // As recorded here, info gives kind 2 with id 0, error gives kind 1 and warning kind 3, each
    // with the id passed in. Multi-line text is kept whole.
    const std::vector<SystemLogEntry> expected = {
        {"Starting", 2, 0},
        {"Error 18 text\nDetail line", 1, 18},
        {"Warning 37 text", 3, 37},
        {"Exiting", 2, 0},
    };
    EXPECT_EQ(sink.entries, expected);
}

} // namespace
} // namespace bc
