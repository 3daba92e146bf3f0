/*
 * Tests the system helper layer on Linux. FormatByteSize is checked for truncation to one decimal,
 * and the program-version and Windows-generation questions for fixed answers. Privilege names are
 * checked against Linux capabilities. Opening a document is checked through a recording xdg-open
 * placed in PATH. Capability changes run on a separate thread or in a forked child, so the test
 * runner keeps its own set. OpenDocumentTest::SetUp must set record_ before writeRecorder embeds
 * that path in the script, and recorded() polls until the script has published its output.
 */
#include "files/system_helpers.hpp"
#include "platform/capabilities.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bc {
namespace {

using namespace std::chrono_literals;

TEST(FormatByteSize, OneTruncatedDecimalAndTheUnit) {
    // Each unit is 1024 times the one before, so T - 1 is the largest value still shown in
    // gigabytes.
    constexpr std::uint64_t K = 1024, M = K * K, G = M * K, T = G * K;
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {1945, "1.8K"}, // 1.899: truncated, not rounded
        {1'048'575, "1023.9K"},
        {1'048'576, "1.0M"},
        {G - 1, "1023.9M"},
        {1'073'741'824, "1.0G"},
        {T - 1, "1023.9G"},
        {T, "1.0T"},
        {5 * T + T / 2, "5.5T"},
        {UINT64_MAX, "16777215.9T"}, // a double quotient would round this up to 16777216.0
    };
    for (const auto& [size, text] : cases) {
        EXPECT_EQ(FormatByteSize(size), text) << size;
    }
}

TEST(SystemHelpers, VersionAndWindowsGenerationQuestions) {
    EXPECT_TRUE(std::regex_match(GetProgramVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << GetProgramVersion();
    EXPECT_FALSE(IsWindowsXpOr2003()); // so the setup dialog offers snapshots
    EXPECT_TRUE(IsVistaOrLater());
    // The admin question must agree exactly with whether the effective uid is 0.
    EXPECT_EQ(IsUserAdmin(), geteuid() == 0);
}

TEST(Privileges, UnknownNamesFailAndTheCapabilityFreeOnesSucceed) {
    // An unknown privilege name and an empty one both fail, while the two names that need no
    // capability succeed even without root.
    EXPECT_FALSE(EnablePrivilege("SeTcbPrivilege", true));
    EXPECT_FALSE(EnablePrivilege("", true));
    EXPECT_TRUE(EnablePrivilege("SeChangeNotifyPrivilege", true));
    EXPECT_TRUE(EnablePrivilege("SeCreateGlobalPrivilege", true));
}

TEST(Privileges, RaisedAndLoweredInTheEffectiveSet) {
    if (!hasPermittedCapability(CAP_DAC_READ_SEARCH)) {
        GTEST_SKIP() << "CAP_DAC_READ_SEARCH not permitted (not root)";
    }
    // On a thread of its own: capabilities belong to the thread, the test runner's stay as
    // they were.
    std::thread([] {
        // Lowering comes first, so the later check proves that raising sets the effective bit
        // rather than finding it already set.
        EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege", false));
        EXPECT_FALSE(hasEffectiveCapability(CAP_DAC_READ_SEARCH));
        EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege", true));
        EXPECT_TRUE(hasEffectiveCapability(CAP_DAC_READ_SEARCH));
        // Shutdown is often missing from a container's bounding set; the answer follows.
        EXPECT_EQ(EnableNeededPrivileges(), hasPermittedCapability(CAP_SYS_BOOT) &&
                                                hasPermittedCapability(CAP_DAC_OVERRIDE) &&
                                                hasPermittedCapability(CAP_FOWNER) &&
                                                hasPermittedCapability(CAP_CHOWN));
    }).join();
}

TEST(Privileges, StandardUserGetsFalseAfterTryingAllFive) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a standard user in a child";
    }
    // A child process is used so that dropping every uid cannot affect the test runner.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Changing every uid from 0 to another empties the permitted set.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            // Any nonzero status fails the parent's check, and 10 marks a failure of the setup
            // rather than of the helpers.
            _exit(10);
        }
        const bool all = EnableNeededPrivileges();
        // Those that need nothing still succeed.
        const bool free = EnablePrivilege("SeChangeNotifyPrivilege", true) &&
                          EnablePrivilege("SeCreateGlobalPrivilege", true);
        const bool backup = EnablePrivilege("SeBackupPrivilege", true);
        // The result travels back as the exit status, and _exit keeps the child from running the
        // runner's exit handlers or flushing its copied buffers.
        _exit(!all && free && !backup && !IsUserAdmin() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Puts a recording xdg-open first in PATH for the test's length.
class OpenDocumentTest : public testing::Test {
protected:
    void SetUp() override {
        // An unset PATH is kept as an empty string so that TearDown can still restore something.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        record_ = dir_ / "args";
        writeRecorder("bin/xdg-open");
        // dir_.str() ends in a separator, so this prepends "<dir>/bin" to the old search path.
        setenv("PATH", (dir_.str() + "bin:" + oldPath_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

    // A script that writes its arguments, one a line, then publishes the file in one rename.
    std::string writeRecorder(std::string_view rel) {
        // $0 is written first, so the first recorded line names the program that was run; writing
        // to .tmp and then renaming means recorded() never reads a half-written file.
        const auto p = dir_.write(rel, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" +
                                           record_.string() + ".tmp\" && mv \"" + record_.string() +
                                           ".tmp\" \"" + record_.string() + "\"\n");
        // owner_all makes the script executable for the test user.
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    }

    std::string recorded() {
        // The script may still be running when the call returns, so this waits up to 500 × 10 ms =
        // 5 s for the renamed file.
        for (int i = 0; i < 500 && !std::filesystem::exists(record_); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return dir_.read("args");
    }

    test::TempDir dir_;
    std::filesystem::path record_;
    std::string oldPath_;
};

TEST_F(OpenDocumentTest, DocumentGoesToXdgOpenAsOneArgument) {
    // Spaces, ';' and "$(x)" all reach xdg-open unchanged as one argument, so no shell interprets
    // the path.
    EXPECT_EQ(OpenDocument("/home/u/My Files/a;b $(x).txt"), 0);
    EXPECT_EQ(recorded(), dir_.str() + "bin/xdg-open\n/home/u/My Files/a;b $(x).txt\n");
}

TEST_F(OpenDocumentTest, LeadingDashIsNeverTakenForAnOption) {
    EXPECT_EQ(OpenDocument("-help"), 0);
    // A name starting with '-' is passed as "./-help", so xdg-open cannot read it as an option.
    EXPECT_EQ(recorded(), dir_.str() + "bin/xdg-open\n./-help\n");
}

TEST_F(OpenDocumentTest, ProgramGetsItsParametersVerbatim) {
    const std::string program = writeRecorder("tools/viewer");
    // Each parameter arrives as its own argument, including one containing a space and one
    // containing shell syntax.
    EXPECT_EQ(OpenWithParameters(program, {"two words", "--x=;rm -rf"}), 0);
    EXPECT_EQ(recorded(), program + "\ntwo words\n--x=;rm -rf\n");
}

TEST_F(OpenDocumentTest, DocumentWithParametersIsOpenedWithoutThem) {
    dir_.write("notes.txt", "x");
    // The target is an existing file that is not executable, so it is opened through xdg-open and
    // the parameters are dropped.
    EXPECT_EQ(OpenWithParameters(dir_.str() + "notes.txt", {"ignored"}), 0);
    EXPECT_EQ(recorded(), dir_.str() + "bin/xdg-open\n" + dir_.str() + "notes.txt\n");
}

TEST_F(OpenDocumentTest, NoXdgOpenAnswersEnoent) {
    // PATH now names only a folder that does not exist, so xdg-open cannot be found; an empty
    // document gives EINVAL instead.
    setenv("PATH", (dir_.str() + "empty").c_str(), 1);
    EXPECT_EQ(OpenDocument("/tmp"), ENOENT);
    EXPECT_EQ(OpenDocument(""), EINVAL);
}

} // namespace
} // namespace bc
