/*
 * Checks that DebugTrace always sends text to an installed sink, but writes to stderr only while
 * SetDebugTraces(true) is on. DebugTracesOn() reports true while a sink is installed and false
 * again once it is removed.
 */
#include "platform/debug_trace.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace bc {
namespace {

TEST(DebugTrace, SinkReceivesTracesAndStderrOnlyWithDebug) {
    std::vector<std::string> got;
    EXPECT_FALSE(DebugTracesOn());
    SetDebugTraceSink([&](std::string_view t) { got.emplace_back(t); });
    EXPECT_TRUE(DebugTracesOn());

    testing::internal::CaptureStderr();
    // Reaches the sink but not stderr, because debug traces are off.
    DebugTrace("BC:quiet");
    SetDebugTraces(true);
    DebugTrace("BC:loud");
    SetDebugTraces(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BC:loud\n");

    // An empty function removes the sink; after that, traces go nowhere.
    SetDebugTraceSink({});
    DebugTrace("BC:nobody");
    EXPECT_EQ(got, (std::vector<std::string>{"BC:quiet", "BC:loud"}));
    EXPECT_FALSE(DebugTracesOn());
}

} // namespace
} // namespace bc
