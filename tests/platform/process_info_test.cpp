/*
 * Tests process helpers: parseSessionId turns the kernel's session id text into a number, and
 * processIsAlive answers for the current process, init, invalid ids and a reaped child.
 */
#include "platform/process_info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bc {
namespace {

// Only plain decimal digits, optionally followed by one newline and within 32 bits, give a number.
// The all-ones value 4294967295, empty text, trailing junk, a sign and overflow all give
// kUnsetSessionId.
TEST(SessionId, ParsesTheKernelTextAndTreatsAnythingElseAsUnset) {
    const struct {
        const char* text;
        std::uint32_t expected;
    } cases[] = {
        {"3", 3},
        {"17\n", 17},
        {"4294967295\n", kUnsetSessionId},
        {"", kUnsetSessionId},
        {"\n", kUnsetSessionId},
        {"12x", kUnsetSessionId},
        {"-1", kUnsetSessionId},
        {"99999999999", kUnsetSessionId},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSessionId(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ProcessIsAlive, KnowsLivingDeadAndInvalidProcesses) {
    EXPECT_TRUE(processIsAlive(getpid()));
    EXPECT_TRUE(processIsAlive(1));
    // 0 and -1 are not single processes and must answer false.
    EXPECT_FALSE(processIsAlive(0));
    EXPECT_FALSE(processIsAlive(-1));

    // The child exits at once, and waitpid reaps it, so its pid names no process when
    // processIsAlive is asked.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(processIsAlive(child));
}

} // namespace
} // namespace bc
