/*
 * Tests the background log writer and the text helpers it uses. It covers the session header built
 * from settings and the kernel release, UTF-8 repair, the "date time:category:message" line form,
 * and messages queued before the writer starts. It also covers level filtering by log type, groups
 * held together by LockLog/UnlockLog, error-code lines that follow their message, size-based
 * rotation into the old log, clearing, and per-run emptying. The LogFileTest fixture supplies the
 * folder (dir_), the log and old-log names, logText() and flush(). Each test calls flush() or
 * StopLogWriter() before it reads the file.
 */
#include "log/log_writer.hpp"
#include "log_test_fixture.hpp"
#include "platform/clock.hpp"
#include "version.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace bc {
namespace {

using test::LogFileTest;
using namespace std::chrono_literals;

// Splits on '\n' with std::getline, so a final newline adds no empty element and back() is the
// last written line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The message part of a "date time:category:message" line.
std::string messageOf(const std::string& line) {
    // Matches the whole line: date, time, a category field of exactly ten characters, then the
    // message. For example, "2026-03-07 09:05:02:ThCopy    :after" gives "after" ("ThCopy" plus
    // four spaces is ten characters).
    static const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:(.{10}):(.*))");
    std::smatch m;
    // Header lines and the second line of a message with an embedded newline do not match and give
    // an empty string.
    return std::regex_match(line, m, form) ? m[2].str() : std::string();
}

// The expected header for this machine, from the running kernel's version and bitness, so tests
// can compare whole file texts.
std::string header(TDateTime at) {
    return LogHeaderText(at, kernelVersion(), kernelIs64Bit());
}

// Each entry under /proc/self/task is one thread of this process, and its comm file holds that
// thread's name.
bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name) {
            return true;
        }
    }
    return false;
}

TEST(LogText, HeaderInOrderWithTheKernelForTheWindowsVersion) {
    TSettings& s = Settings();
    // Saves the process-wide settings this test changes; because only EXPECT checks follow, the
    // restore at the end always runs, and later tests see the old values.
    const bool system = s.CopySystem, hidden = s.CopyHidden, deletes = s.CopyDeletes;
    const bool vss = s.UseVSS, slow = s.SlowBigVSS;
    s.CopySystem = true;
    s.CopyHidden = false;
    s.CopyDeletes = true;
    s.UseVSS = true;
    s.SlowBigVSS = true;
    const TDateTime at = encodeDateTime({2026, 3, 7, 9, 5, 2, 0});
    // The release "6.1.76-1-amd64" shows as version 6.1 build 76 with the full string in brackets.
    // Each option line follows the setting chosen above.
    EXPECT_EQ(LogHeaderText(at, parseKernelRelease("6.1.76-1-amd64"), true),
              "\n\nBrindlecove version " + std::string(kProgramVersion) +
                  "- Backup session started 2026-03-07 09:05:02\n"
                  "Options: \n"
                  "- System files WILL be copied.\n"
                  "- Hidden files WILL NOT be copied.\n"
                  "- Deletes WILL be duplicated.\n"
                  "- Using VSS Snapshots for local disks.\n"
                  "- Large VSS files copied at long internals only.\n"
                  "Windows Version: 6.1 Build 76 (6.1.76-1-amd64). Latest installed service "
                  "pack: 0.0.\n"
                  "Windows Product Type: Unknown\n"
                  "Windows Suite Mask:\n"
                  "Running on a 64 bit OS (Using WOW64).\n"
                  "\n");
    // With VSS off, no VSS line appears at all. With the 64-bit flag false, the last line names a
    // 32 bit OS and a blank line ends the header.
    s.UseVSS = false;
    const std::string plain = LogHeaderText(at, parseKernelRelease("5.10.0"), false);
    EXPECT_EQ(plain.find("VSS"), std::string::npos);
    EXPECT_NE(plain.find("Running on a 32 bit OS.\n\n"), std::string::npos);
    s.CopySystem = system, s.CopyHidden = hidden, s.CopyDeletes = deletes;
    s.UseVSS = vss, s.SlowBigVSS = slow;
}

TEST(LogText, InvalidUtf8BecomesReplacementCharacters) {
    // Valid multi-byte sequences pass unchanged. In each bad case, every rejected byte becomes its
    // own replacement sequence, so the four-byte case yields four of them.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                 // cut short at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // > U+10FFFF
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(SanitizeUtf8(in), out);
    }
}

TEST_F(LogFileTest, QueuedBeforeStartWrittenAfterTheHeaderInTheLineFormat) {
    // A frozen clock makes the stamp computed after flush() equal the one the writer put on each
    // line.
    ManualClock clock(std::chrono::system_clock::now());
    ScopedClock scoped(clock);
    // Logged before StartLogWriter, so it waits in the queue and must appear after the header.
    // "%Li" takes the 64-bit value 1 << 40 = 1099511627776.
    LogMessage(lcSync, 1, false, "early %s %d %Li", "bird", 7, std::int64_t{1} << 40);
    StartLogWriter();
    // Level 3 is above what the default log type writes, so this line never reaches the file.
    LogMessage(lcWatcher, 3, false, "above the level: not queued");
    // An embedded newline is written as is; the second line gets no date or category prefix.
    LogMessage(lcCopy, 0, false, "line one\nline two");
    flush();
    // The writer runs on its own thread named "Logger".
    EXPECT_TRUE(threadNamed("Logger"));
    const std::string stamp = LogDateTimeText(nowDateTime());
    EXPECT_EQ(logText(), header(nowDateTime()) + stamp +
                             ":ThSync    :early bird 7 1099511627776\n" + stamp +
                             ":ThCopy    :line one\nline two\n");
}

// Queues 100 lines and stops at once; the last line being "closing 99" shows that stopping drains
// the queue first.
TEST_F(LogFileTest, StopWritesWhatIsStillQueued) {
    StartLogWriter();
    for (int i = 0; i < 100; ++i) {
        LogMessage(lcMainProg, 0, false, "closing %d", i);
    }
    StopLogWriter();
    const auto lines = linesOf(logText());
    // At least 100 because the header lines come first.
    ASSERT_GE(lines.size(), 100u);
    EXPECT_EQ(messageOf(lines.back()), "closing 99");
}

TEST_F(LogFileTest, LogTypeNoneStillWritesLevelZeroAndTheHeader) {
    // With ltNone, level 1 is dropped but level 0 and the header are still written.
    Settings().LogType = ltNone;
    StartLogWriter();
    LogMessage(lcMainProg, 1, false, "an error, not wanted");
    LogMessage(lcMainProg, 0, false, "start-up failure");
    flush();
    const std::string text = logText();
    // rfind with position 0 only looks at the start, so this is a starts-with check.
    EXPECT_EQ(text.rfind("\n\nBrindlecove version ", 0), 0u);
    EXPECT_EQ(text.find("not wanted"), std::string::npos);
    EXPECT_EQ(messageOf(linesOf(text).back()), "start-up failure");
}

TEST_F(LogFileTest, Win32LineFollowsItsMessageAmongOtherThreads) {
    // Three threads flood level-1 lines while this thread logs 200 messages that ask for the errno
    // line; each errno line must still sit directly under its own message.
    StartLogWriter();
    std::atomic<bool> stop{false};
    std::vector<std::jthread> noise;
    for (int t = 0; t < 3; ++t) {
        noise.emplace_back([&, t] {
            while (!stop) {
                LogMessage(lcSync, 1, false, "noise %d", t);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // ENOENT is 2, which the writer reports as "code=2" with the system text.
        errno = ENOENT;
        LogMessage(lcCopy, 1, true, "Copy failed %d", i);
        EXPECT_EQ(errno, ENOENT); // the caller's errno survives the call
    }
    stop = true;
    // stop is set first. Clearing the jthreads joins them, so no noise line is logged after the
    // flush.
    noise.clear();
    flush();
    const auto lines = linesOf(logText());
    int found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (messageOf(lines[i]).starts_with("Copy failed ")) {
            ++found;
            ASSERT_LT(i + 1, lines.size());
            // substr(19) drops "YYYY-MM-DD HH:MM:SS" (10 + 1 + 8 characters), leaving the category
            // and message of the errno line.
            EXPECT_EQ(lines[i + 1].substr(19),
                      ":ThCopy    :|->Win32 error code=2 (No such file or directory)");
        }
    }
    EXPECT_EQ(found, 200);
}

TEST_F(LogFileTest, GroupsBetweenLockAndUnlockAreNeverSplit) {
    // ltAll is needed because every line here is level 3.
    Settings().LogType = ltAll;
    StartLogWriter();
    constexpr int kThreads = 4, kGroups = 150, kLines = 5;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int g = 0; g < kGroups; ++g) {
                    LockLog();
                    for (int l = 0; l < kLines; ++l) {
                        if (l == 2) {
                            LogMessage(lcSync, 3, false, "T%d G%d L%d", t, g, l); // re-entrant
                        } else {
                            LogMessageLocked(lcSync, 3, false, "T%d G%d L%d", t, g, l);
                        }
                    }
                    UnlockLog();
                    LogMessage(lcCopy, 3, false, "single T%d", t);
                }
            });
        }
    }
    flush();
    std::map<std::string, int> groupsSeen;
    const auto lines = linesOf(logText());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string msg = messageOf(lines[i]);
        // Each group starts at its " L0" line. The next four lines must be L1 to L4 of the same
        // thread and group, with no other thread's line between.
        if (!msg.ends_with(" L0")) {
            continue;
        }
        const std::string group = msg.substr(0, msg.size() - 3);
        for (int l = 1; l < kLines; ++l) {
            ASSERT_LT(i + l, lines.size());
            EXPECT_EQ(messageOf(lines[i + l]), group + " L" + std::to_string(l));
        }
        ++groupsSeen[group];
    }
    // 4 threads × 150 groups = 600 distinct group prefixes must each be found complete.
    EXPECT_EQ(groupsSeen.size(), std::size_t{kThreads * kGroups});
}

TEST_F(LogFileTest, StrayPercentAndBadFormatsAreWrittenSafely) {
    StartLogWriter();
    // With no arguments, the text is written literally: "%s" and "%n" stay as they are and the
    // 0xFF byte becomes a replacement sequence.
    LogMessage(lcUtilFile, 1, false, "no values: 100% %s %n \xFF");
    // The expected text keeps the format literal and appends the argument in brackets. The
    // argument's own invalid bytes are replaced too.
    LogMessage(lcUtilFile, 1, false, "50% of %s", "/data/r\xE9sum\xE9.txt");
    // A "%d" inside an argument's value is never treated as a format.
    LogMessage(lcUtilFile, 1, false, "%s", "value with %d inside");
    // A lone "%" at the end leaves the text literal, "%%" is not collapsed, and the argument is
    // appended as " [7]".
    LogMessage(lcUtilFile, 1, false, std::string_view("done: 50%%%"), 7); // lone "%" at the end
    flush();
    const auto lines = linesOf(logText());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(messageOf(lines[lines.size() - 4]), "no values: 100% %s %n \xEF\xBF\xBD");
    EXPECT_EQ(messageOf(lines[lines.size() - 3]),
              "50% of %s [/data/r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt]");
    EXPECT_EQ(messageOf(lines[lines.size() - 2]), "value with %d inside");
    EXPECT_EQ(messageOf(lines.back()), "done: 50%%% [7]");
}

// logType and trimLog are the settings used; rotates is the expected outcome.
struct RotationCase {
    int logType;
    bool trimLog;
    bool rotates;
};

class LogRotationTest : public LogFileTest, public testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotationTest, PastTenMebibytesTheLogBecomesTheOldLog) {
    const RotationCase c = GetParam();
    Settings().LogType = c.logType;
    Settings().TrimLog = c.trimLog;
    // A marker in the old log shows whether rotation replaced it.
    dir_.write(oldLogName(), "previous old log\n");
    StartLogWriter();
    // Eleven one-million-character lines push the log past kLogTrimSize. The later "after" line
    // checks where writing continues once that batch is done.
    const std::string big(1'000'000, 'x');
    for (int i = 0; i < 11; ++i) {
        LogMessage(lcCopy, 0, false, "%s", big);
    }
    flush();
    LogMessage(lcCopy, 0, false, "after");
    flush();

    const auto logSize = std::filesystem::file_size(dir_ / logName());
    const std::string oldText = dir_.read(oldLogName());
    if (c.rotates) {
        // The rotated file holds the full log, which passed the limit by less than about one big
        // line; the old marker is gone.
        EXPECT_GT(oldText.size(), static_cast<std::size_t>(kLogTrimSize));
        EXPECT_LT(oldText.size(), static_cast<std::size_t>(kLogTrimSize) + 1'200'000);
        EXPECT_EQ(oldText.find("previous old log"), std::string::npos);
        const std::string text = logText();
        EXPECT_EQ(text.rfind("\n\nBrindlecove version ", 0), 0u);
        EXPECT_EQ(messageOf(linesOf(text).back()), "after");
        // The new log holds only a fresh header and "after".
        EXPECT_LT(logSize, 10'000u);
    } else {
        // Without rotation, the old log is untouched and the log keeps growing past the limit.
        EXPECT_EQ(oldText, "previous old log\n");
        EXPECT_GT(logSize, static_cast<std::uintmax_t>(kLogTrimSize));
    }
}

// Rotation happens only with a log type other than ltNone and TrimLog on; turning off either
// setting leaves the log in place.
INSTANTIATE_TEST_SUITE_P(Cases, LogRotationTest,
                         testing::Values(RotationCase{ltErrors, true, true},
                                         RotationCase{ltNone, true, false},
                                         RotationCase{ltErrors, false, false}),
                         [](const testing::TestParamInfo<RotationCase>& info) {
                             // Names each case from its log type text plus "Trim" or "NoTrim".
                             return std::string(logTypeText(info.param.logType)) +
                                    (info.param.trimLog ? "Trim" : "NoTrim");
                         });

TEST_F(LogFileTest, FailedRotationKeepsTheLogAndTriesAgainAfterLaterBatches) {
    // A non-empty folder at the old-log name makes the rename fail.
    std::filesystem::create_directories(dir_ / oldLogName() / "in the way"); // rename fails
    StartLogWriter();
    const std::string big(1'000'000, 'x');
    for (int i = 0; i < 11; ++i) {
        LogMessage(lcCopy, 0, false, "%s", big);
    }
    flush();
    LogMessage(lcCopy, 0, false, "still here");
    flush();
    // The log is kept whole. The next batch retries rotation, and the retry reopens the log and
    // appends a header, so a message's newline is followed by the header's own two leading
    // newlines.
    EXPECT_GT(std::filesystem::file_size(dir_ / logName()),
              static_cast<std::uintmax_t>(kLogTrimSize)); // nothing lost, header appended
    // Each later batch tries again, and each retry opens the log anew with a header.
    EXPECT_NE(logText().find(":still here\n\n\nBrindlecove version "), std::string::npos);

    // Once the obstacle is gone, the next batch rotates: the old log takes the big file and the
    // new log is small.
    std::filesystem::remove_all(dir_ / oldLogName());
    LogMessage(lcCopy, 0, false, "rotates now");
    flush();
    EXPECT_GT(std::filesystem::file_size(dir_ / oldLogName()),
              static_cast<std::uintmax_t>(kLogTrimSize));
    EXPECT_LT(std::filesystem::file_size(dir_ / logName()), 10'000u);
}

TEST_F(LogFileTest, ClearLeavesOnlyAFreshHeaderAndNoOldLog) {
    ManualClock clock(std::chrono::system_clock::now());
    ScopedClock scoped(clock);
    dir_.write(oldLogName(), "old\n");
    StartLogWriter();
    LogMessage(lcCopy, 1, false, "before the clear");
    flush();
    // Advancing the clock shows that the header written by the clear carries the time of the
    // clear.
    clock.advance(std::chrono::hours(1));
    // Clearing leaves only a new header in the log and removes the old log; later lines append
    // after that header.
    RequestClearLog();
    flush();
    EXPECT_EQ(logText(), header(nowDateTime()));
    EXPECT_FALSE(oldLogExists());
    LogMessage(lcCopy, 1, false, "after the clear");
    flush();
    EXPECT_EQ(messageOf(linesOf(logText()).back()), "after the clear");
}

TEST_F(LogFileTest, NewLogEachRunEmptiesTheLogOtherwiseAppends) {
    ManualClock clock(std::chrono::system_clock::now());
    ScopedClock scoped(clock);
    dir_.write(logName(), "previous run\n");
    dir_.write(oldLogName(), "old\n");
    StartLogWriter();
    StopLogWriter();
    // Without NewLogEachRun, a start appends a header to the previous run's text.
    EXPECT_EQ(logText(), "previous run\n" + header(nowDateTime()));

    // With NewLogEachRun, the log is emptied before the header, and the old log is left unchanged.
    Settings().NewLogEachRun = true;
    StartLogWriter();
    StopLogWriter();
    EXPECT_EQ(logText(), header(nowDateTime()));
    EXPECT_EQ(dir_.read(oldLogName()), "old\n");
}

} // namespace
} // namespace bc
