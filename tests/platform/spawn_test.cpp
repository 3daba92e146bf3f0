/*
 * Tests process launching and program lookup. spawnDetached starts a shell that records its
 * arguments and open descriptors into a file, which the test then compares. findProgram is checked
 * against an executable script, a plain file, a folder and names looked up by search.
 */
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace bc {
namespace {

using namespace std::chrono_literals;

// Polls for up to 500 × 10 ms = 5 s, because the detached child finishes on its own schedule.
bool waitForFile(const std::filesystem::path& p) {
    for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(p);
}

TEST(Spawn, ChildGetsArgumentsVerbatimAndNoneOfOurDescriptors) {
    test::TempDir dir;
    // A descriptor opened without close-on-exec, so only spawnDetached can keep it from reaching
    // the child.
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // The argument with quotes, blanks and ";" must arrive as one argument, untouched.
    const std::string odd = "a b; 'c' \"d\" $(e)";
    const std::string out = (dir / "out").string();
    // $1 is the output path and $2 the odd argument, with "sh" as $0. Output goes to a .tmp file
    // first and is renamed at the end, so waitForFile never sees a half-written file.
    const std::string script =
        "exec > \"$1.tmp\"; printf '%s\\n' \"$2\"; ls /proc/$$/fd; readlink /proc/$$/fd/0; "
        "mv \"$1.tmp\" \"$1\"";
    EXPECT_EQ(spawnDetached({"sh", "-c", script, "sh", out, odd}), 0);
    ::close(leaked);
    ASSERT_TRUE(waitForFile(out));
    // The shell holds 0-2 only, never our descriptor.
    EXPECT_EQ(dir.read("out"), odd + "\n0\n1\n2\n/dev/null\n");
}

TEST(Spawn, MissingProgramAnswersEnoent) {
    // Results are errno-style codes, 0 on success: ENOENT for an unknown program and EINVAL for an
    // empty argument list.
    EXPECT_EQ(spawnDetached({"bc-no-such-program-here"}), ENOENT);
    EXPECT_EQ(spawnDetached({}), EINVAL);
}

TEST(Spawn, FindProgram) {
    test::TempDir dir;
    const auto script = dir.write("tool", "#!/bin/sh\n");
    const auto text = dir.write("notes.txt", "x");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A path to an executable file comes back as given, while a non-executable file or a folder
    // yields an empty string.
    EXPECT_EQ(findProgram(script.string()), script.string());
    EXPECT_EQ(findProgram(text.string()), "");
    EXPECT_EQ(findProgram(dir.str()), ""); // a folder is not a program
    // A bare name is searched for, so "sh" must be found and an unknown name yields an empty
    // string.
    EXPECT_FALSE(findProgram("sh").empty());
    EXPECT_EQ(findProgram("bc-no-such-program-here"), "");
}

} // namespace
} // namespace bc
