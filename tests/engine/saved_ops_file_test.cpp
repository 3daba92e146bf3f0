/*
 * Tests the saved-ops text format. Each record is one line of nine bar-separated fields in the
 * order of Fields, with "%", "|", CR and LF written as percent escapes. copyLine builds a valid
 * copy record. ReadingRules runs each case through both LoadOpsFromFile and LoadOpsFromText and
 * checks the records kept before the first bad line, the stop reason, its line number, and the
 * log. Other tests cover round trips, chunked feeding of TSavedOpsReader, records left out on
 * save, whole-file replacement, and save failures on a missing folder, a read-only mount and a
 * full mount. The fixture pins the clock, because loaded records take the reading time as Stamp.
 */
#include "engine/saved_ops_file.hpp"
#include "log/log_queue.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields that the file keeps (everything but Stamp and Run).
struct Fields {
    // The members follow the field order of a line. For example, "4|0|0|" reads as OpCode opCopy,
    // Reserved false and Origin originWatch.
    std::int32_t OpCode;
    bool Reserved;
    std::int32_t Origin;
    std::string Path, NewPath, DestRoot, SourceRoot;
    bool PreferredPath;
    std::int64_t Size;
    bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const TBackupOp& op) {
    return {op.OpCode,   op.Reserved,   op.Origin,        op.Path, op.NewPath,
            op.DestRoot, op.SourceRoot, op.PreferredPath, op.Size};
}

// AddNewOp takes no Reserved argument, so Reserved is set afterwards.
void add(TBackupOpList& list, const Fields& f) {
    TBackupOp& op = list.AddNewOp(f.OpCode, f.Origin, f.Path, f.NewPath, f.DestRoot, f.SourceRoot,
                                  f.Size, f.PreferredPath, 7);
    op.Reserved = f.Reserved;
}

std::vector<std::string> pathsOf(const TBackupOpList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) {
        out.push_back(list[i].Path);
    }
    return out;
}

// The path is inserted unescaped, so callers can plant raw bytes or escapes. copyLine("") is 21
// bytes long, including the line feed.
std::string copyLine(const std::string& path) {
    return "4|0|0|" + path + "||/b/|/s/|1|10\n";
}

// Drains every queued log record, so that each check sees only what the step just before it
// logged.
TLogList takeLog() {
    TLogList batch;
    LoggerFeeder().TakeAll(batch);
    return batch;
}

bool loggedContaining(const TLogList& log, const std::string& text) {
    for (const auto& rec : log) {
        if (rec.Message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> folderEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

class SavedOpsFileTest : public ::testing::Test {
protected:
    // Drains log records left by earlier tests; the destructor drains again so nothing carries
    // over to the next test.
    SavedOpsFileTest() : clock_(std::chrono::system_clock::time_point(1'700'000'000s)) {
        takeLog();
    }
    ~SavedOpsFileTest() override { takeLog(); }

    std::string file() const { return (dir_ / "Brindlecove.saveops").string(); }

    test::TempDir dir_;
    ManualClock clock_;
    ScopedClock scoped_{clock_};
};

TEST_F(SavedOpsFileTest, KnownLineLoadsEveryField) {
    dir_.write("Brindlecove.saveops", "4|0|0|/s/a.txt||/b/|/s/|1|123456789012\n");
    TBackupOpList list;
    LoadOpsFromFile(list, file());
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(fieldsOf(list[0]), (Fields{opCopy, false, originWatch, "/s/a.txt", "", "/b/", "/s/",
                                         true, 123456789012}));
    EXPECT_EQ(list[0].Stamp, nowDateTime());
    EXPECT_EQ(list[0].Run, 0u);
    EXPECT_TRUE(takeLog().empty());
}

struct LoadCase {
    const char* name;
    std::string text;
    std::vector<std::string> paths; // of the records loaded, in order
    TSavedOpsStop stop;
    int stopLine;
};

// Pads the path with 'x' so that the whole line, line feed included, is exactly the given size.
std::string longLine(std::size_t bytesWithLineFeed) {
    const std::string shortest = copyLine("");
    return copyLine(std::string(bytesWithLineFeed - shortest.size(), 'x'));
}

TEST_F(SavedOpsFileTest, ReadingRules) {
    using S = TSavedOpsStop;
    const std::string ok1 = copyLine("/s/1"), ok2 = copyLine("/s/2"), after = copyLine("/s/9");
    // Reading stops at the first bad line and keeps only the records before it, even when good
    // lines follow. StopLine counts from 1 and is 0 when nothing stopped. A CR before the LF stays
    // on the size, so it fails as a number. Numbers take an optional minus sign but no plus. An
    // escape must be one of the four allowed hex codes, in either case. A line of exactly
    // kSavedOpsMaxLine bytes loads, and one byte more is TooLong.
    const std::vector<LoadCase> cases = {
        {"empty file", "", {}, S::None, 0},
        {"third line lacks its last bar",
         ok1 + ok2 + "4|0|0|/s/3||/b/|/s/|110\n" + after,
         {"/s/1", "/s/2"},
         S::MissingField,
         3},
        {"truncated inside a line",
         ok1 + ok2 + "4|0|0|/s/3||/b",
         {"/s/1", "/s/2"},
         S::NoLineFeed,
         3},
        {"last line without line feed",
         ok1 + "4|0|0|/s/2||/b/|/s/|1|10",
         {"/s/1"},
         S::NoLineFeed,
         2},
        {"blank line", ok1 + "\n" + after, {"/s/1"}, S::MissingField, 2},
        {"binary garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\xff\xfe|\n\x01",
                     14),
         {},
         S::NulByte,
         1},
        {"plain text", "hello world\n", {}, S::MissingField, 1},
        {"longest line",
         longLine(kSavedOpsMaxLine) + ok1,
         {std::string(kSavedOpsMaxLine - copyLine("").size(), 'x'), "/s/1"},
         S::None,
         0},
        {"line one byte too long",
         ok1 + longLine(kSavedOpsMaxLine + 1) + after,
         {"/s/1"},
         S::TooLong,
         2},
        {"endless line", ok1 + std::string(100000, 'x'), {"/s/1"}, S::TooLong, 2},
        {"op code not a number",
         ok1 + "copy|0|0|/s/2||/b/|/s/|1|10\n" + after,
         {"/s/1"},
         S::BadNumber,
         2},
        {"empty number", "4||0|/s/1||/b/|/s/|1|10\n", {}, S::BadNumber, 1},
        {"size with trailing text", "4|0|0|/s/1||/b/|/s/|1|12a\n", {}, S::BadNumber, 1},
        {"size with a plus sign", "4|0|0|/s/1||/b/|/s/|1|+12\n", {}, S::BadNumber, 1},
        {"size over 64 bits", "4|0|0|/s/1||/b/|/s/|1|9223372036854775808\n", {}, S::BadNumber, 1},
        {"op code over 32 bits", "4294967300|0|0|/s/1||/b/|/s/|1|10\n", {}, S::BadNumber, 1},
        {"a bar in the size", "4|0|0|/s/1||/b/|/s/|1|12|34\n", {}, S::BadNumber, 1},
        {"CR LF line end", "4|0|0|/s/1||/b/|/s/|1|10\r\n", {}, S::BadNumber, 1},
        {"escapes in either case",
         "4|0|0|/s/a%7Cb%25c%0d%0a%7c||/b/|/s/|1|10\n",
         {"/s/a|b%c\r\n|"},
         S::None,
         0},
        {"unknown escape", ok1 + copyLine("/s/%41") + after, {"/s/1"}, S::BadEscape, 2},
        {"escape not hex", copyLine("/s/%zz"), {}, S::BadEscape, 1},
        {"bare percent at the end", copyLine("/s/100%"), {}, S::BadEscape, 1},
        {"cut escape at the end", copyLine("/s/a%2"), {}, S::BadEscape, 1},
        {"unescaped odd bytes stand for themselves",
         copyLine("/s/\"q\" it's\ta\rb \xc3\xa9\xff\xfe"),
         {"/s/\"q\" it's\ta\rb \xc3\xa9\xff\xfe"},
         S::None,
         0},
        {"NUL byte in a path",
         ok1 + copyLine(std::string("/s/a\0/x", 7)) + after,
         {"/s/1"},
         S::NulByte,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("Brindlecove.saveops", c.text);
        TBackupOpList list;
        LoadOpsFromFile(list, file());
        EXPECT_EQ(pathsOf(list), c.paths);

        TBackupOpList fromText;
        // The text reader must agree with the file reader and also reports how many records it
        // loaded and where it stopped.
        const TSavedOpsReadResult result = LoadOpsFromText(fromText, c.text);
        EXPECT_EQ(pathsOf(fromText), c.paths);
        EXPECT_EQ(result.Loaded, static_cast<int>(c.paths.size()));
        EXPECT_EQ(result.Stop, c.stop) << SavedOpsStopText(result.Stop);
        EXPECT_EQ(result.StopLine, c.stopLine);

        // The file reader logs where and why it stopped; a whole file logs nothing.
        const TLogList log = takeLog();
        // A stop is logged together with its line number, and a file read to its end logs nothing
        // at all.
        EXPECT_EQ(loggedContaining(log, "reading stopped at line " + std::to_string(c.stopLine)),
                  c.stop != S::None);
        EXPECT_EQ(log.empty(), c.stop == S::None);
    }
}

TEST_F(SavedOpsFileTest, FlagsReadAsOneWhenNotZero) {
    // Nonzero flags such as 7 and -2 read as true, and a negative size such as -5 is kept as it
    // is.
    dir_.write("Brindlecove.saveops", "6|7|1|/s/a|/s/b|/b/|/s/|-2|-5\n4|0|0|/s/c||/b/|/s/|0|0\n");
    TBackupOpList list;
    LoadOpsFromFile(list, file());
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(fieldsOf(list[0]),
              (Fields{opRenameFile, true, originSync, "/s/a", "/s/b", "/b/", "/s/", true, -5}));
    EXPECT_FALSE(list[1].Reserved);
    EXPECT_FALSE(list[1].PreferredPath);
}

TEST_F(SavedOpsFileTest, LoadingAppendsAndAMissingFileLoadsNothing) {
    TBackupOpList list;
    list.AddNewOp(opCopy, originWatch, "/s/already", "", "/b/", "/s/", 1, true);
    // A missing file and a folder path both load nothing, log nothing, and leave the existing
    // entry in place.
    LoadOpsFromFile(list, file());               // absent
    LoadOpsFromFile(list, dir_.path().string()); // a folder
    EXPECT_EQ(list.Count(), 1);
    EXPECT_TRUE(takeLog().empty());

    dir_.write("Brindlecove.saveops", copyLine("/s/1"));
    LoadOpsFromFile(list, file());
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/s/already", "/s/1"}));
    EXPECT_TRUE(fs::exists(file())); // loading never deletes the file
}

TEST_F(SavedOpsFileTest, LinkInPlaceOfTheFileIsNotFollowed) {
    dir_.write("elsewhere", copyLine("/s/1"));
    // The symlink points to a valid file, so an empty list shows that the link was not followed.
    fs::create_symlink(dir_ / "elsewhere", file());
    TBackupOpList list;
    LoadOpsFromFile(list, file());
    EXPECT_TRUE(list.Empty());
}

TEST_F(SavedOpsFileTest, OddPathsSurviveTheRoundTrip) {
    // The records cover every escaped character, raw tabs and quotes, bytes that are not valid
    // UTF-8, the int64 limits and all-empty strings.
    const std::vector<Fields> records = {
        {opCopy, false, originWatch, "/home/u/My Documents/a b.txt", "", "/mnt/backup/", "/home/u/",
         true, 123456789012},
        {opRenameFile, true, originSync, "/s/pipe|in|name", "/s/100% done", "/d/|x/", "/s/%7C/",
         false, -1},
        {opRenameFolder, false, originWatch, "/s/line\nfeed\r\ncr", "/s/\r", "/d/\n/", "/s/\r\n/",
         true, std::numeric_limits<std::int64_t>::max()},
        {opErase, false, originWatch,
         "/s/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", "", "/d/\xce\xb1/",
         "/s/", true, 0},
        {opForceErase, false, originSync, "/s/\"quoted\" 'single' `back` \\slash\t*?[]", "", "/d/",
         "/s/", true, std::numeric_limits<std::int64_t>::min()},
        {opCopy, false, originWatch, "/s/bad utf8 \xff\xfe\xc3\x28 \x80", "", "/d/", "/s/", true,
         5},
        {opLogMessage, false, originSync, "%%%|||%25%7C", "%", "|", "%0A", false, 42},
        {opCreateFolder, false, originWatch, "", "", "", "", true, 0},
    };
    TBackupOpList list;
    for (const auto& r : records) {
        add(list, r);
    }
    ASSERT_TRUE(SaveOpsToFile(list, file()));

    const std::string text = dir_.read("Brindlecove.saveops");
    // CR and LF inside fields are always escaped, so the only raw line feeds are the nine record
    // ends.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(records.size()));
    // "|" is written as %7C and "%" as %25, so the existing "%7C" in the source root becomes
    // "%257C". Reserved true is written as 1, and PreferredPath false as 0.
    EXPECT_NE(text.find("6|1|1|/s/pipe%7Cin%7Cname|/s/100%25 done|/d/%7Cx/|/s/%257C/|0|-1\n"),
              std::string::npos);
    EXPECT_EQ(text, SaveOpsToText(list));

    // Advancing the clock shows that Stamp comes from the time of reading.
    clock_.advance(1h);
    TBackupOpList loaded;
    LoadOpsFromFile(loaded, file());
    ASSERT_EQ(loaded.Count(), static_cast<int>(records.size()));
    for (int i = 0; i < loaded.Count(); ++i) {
        EXPECT_EQ(fieldsOf(loaded[i]), records[static_cast<std::size_t>(i)]) << "record " << i;
        EXPECT_EQ(loaded[i].Stamp, nowDateTime()); // the time of reading
        EXPECT_EQ(loaded[i].Run, 0u);
    }
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SavedOpsFileTest, LargeListCrossesEveryBufferBoundary) {
    TBackupOpList list;
    // 20,000 records make a file larger than 256 KiB, so reading crosses the buffer boundaries
    // named in the test.
    for (int i = 0; i < 20000; ++i) {
        add(list,
            {opCopy, false, originWatch, "/s/f%|" + std::to_string(i), "", "/d/", "/s/", true, i});
    }
    ASSERT_TRUE(SaveOpsToFile(list, file()));
    ASSERT_GT(fs::file_size(file()), 4u * 64 * 1024);
    TBackupOpList loaded;
    LoadOpsFromFile(loaded, file());
    ASSERT_EQ(loaded.Count(), list.Count());
    for (int i = 0; i < list.Count(); ++i) {
        ASSERT_EQ(fieldsOf(loaded[i]), fieldsOf(list[i])) << i;
    }

    // Any split of the text into pieces parses alike.
    const std::string text = dir_.read("Brindlecove.saveops").substr(0, 3000);
    for (std::size_t piece : {1u, 2u, 7u, 64u}) {
        TBackupOpList got;
        TSavedOpsReader reader(got, 1.0);
        for (std::size_t at = 0; at < text.size(); at += piece) {
            reader.Feed(std::string_view(text).substr(at, piece));
        }
        reader.Finish();
        TBackupOpList whole;
        const auto expected = LoadOpsFromText(whole, text);
        EXPECT_EQ(reader.Result().Loaded, expected.Loaded) << piece;
        EXPECT_EQ(reader.Result().Stop, expected.Stop) << piece;
        EXPECT_EQ(pathsOf(got), pathsOf(whole)) << piece;
    }
}

TEST_F(SavedOpsFileTest, UnwritableRecordsAreLeftOutNotTheRest) {
    TBackupOpList list;
    add(list, {opCopy, false, originWatch, "/s/1", "", "/d/", "/s/", true, 1});
    // A NUL byte cannot be written into a line, so this record is left out.
    add(list, {opCopy, false, originWatch, std::string("/s/nul\0x", 8), "", "/d/", "/s/", true, 2});
    // Every "%" triples when written: a long path of them would not read back.
    add(list,
        {opCopy, false, originWatch, "/s/" + std::string(9000, '%'), "", "/d/", "/s/", true, 3});
    add(list, {opCopy, false, originWatch, "/s/4", "", "/d/", "/s/", true, 4});
    int leftOut = 0;
    // Only the two writable records appear, in their original order, and leftOut counts the two
    // that were dropped.
    EXPECT_EQ(SaveOpsToText(list, &leftOut), "4|0|0|/s/1||/d/|/s/|1|1\n4|0|0|/s/4||/d/|/s/|1|4\n");
    EXPECT_EQ(leftOut, 2);
    takeLog();

    ASSERT_TRUE(SaveOpsToFile(list, file()));
    const TLogList log = takeLog();
    // The file save logs the records it left out and still succeeds; exactly two log records come
    // from this save.
    EXPECT_TRUE(loggedContaining(log, "cannot be saved")) << log.size();
    EXPECT_EQ(log.size(), 2u);
    TBackupOpList loaded;
    LoadOpsFromFile(loaded, file());
    EXPECT_EQ(pathsOf(loaded), (std::vector<std::string>{"/s/1", "/s/4"}));
}

TEST_F(SavedOpsFileTest, SaveReplacesTheWholeFileAndLeavesNoTemporary) {
    // The old file is 100,000 bytes, so any leftover tail would show up after the new line.
    dir_.write("Brindlecove.saveops", std::string(100000, 'o'));
    TBackupOpList list;
    add(list, {opCopy, false, originWatch, "/s/new", "", "/d/", "/s/", true, 1});
    ASSERT_TRUE(SaveOpsToFile(list, file()));
    EXPECT_EQ(dir_.read("Brindlecove.saveops"), "4|0|0|/s/new||/d/|/s/|1|1\n");
    // The folder holds only the target file afterwards, so no temporary file is left behind. The
    // file is readable and writable by its owner only.
    EXPECT_EQ(folderEntries(dir_.path()), (std::vector<std::string>{"Brindlecove.saveops"}));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // An empty list still writes a (empty) file; deleting it is the caller's choice.
    ASSERT_TRUE(SaveOpsToFile(TBackupOpList{}, file()));
    EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(SavedOpsFileTest, SaveIntoAMissingFolderFailsCleanly) {
    TBackupOpList list;
    add(list, {opCopy, false, originWatch, "/s/1", "", "/d/", "/s/", true, 1});
    errno = 0;
    // Saving into a missing folder returns false and leaves errno set to ENOENT for the caller.
    EXPECT_FALSE(SaveOpsToFile(list, (dir_ / "gone" / "Brindlecove.saveops").string()));
    EXPECT_EQ(errno, ENOENT);
}

// A small tmpfs of its own, unmounted at the end.
class SavedOpsMountTest : public SavedOpsFileTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        mnt_ = dir_ / "mnt";
        fs::create_directory(mnt_);
        // The 256 KiB size lets the full-disk test write more text than the mount can hold.
        ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        // GTEST_SKIP in SetUp still leads to TearDown, so the flag keeps a skipped test from
        // unmounting anything. MNT_DETACH lets the unmount succeed even while the mount is busy.
        if (mounted_) {
            umount2(mnt_.c_str(), MNT_DETACH);
        }
    }
    std::string mntFile() const { return (mnt_ / "Brindlecove.saveops").string(); }

    void writeOld() {
        TBackupOpList old;
        add(old, {opCopy, false, originWatch, "/s/old", "", "/d/", "/s/", true, 1});
        ASSERT_TRUE(SaveOpsToFile(old, mntFile()));
    }
    // The old record still loads, and no temporary file sits beside it.
    void expectOldIntact() {
        TBackupOpList loaded;
        LoadOpsFromFile(loaded, mntFile());
        EXPECT_EQ(pathsOf(loaded), (std::vector<std::string>{"/s/old"}));
        EXPECT_EQ(folderEntries(mnt_), (std::vector<std::string>{"Brindlecove.saveops"}));
    }

    fs::path mnt_;
    bool mounted_ = false;
};

TEST_F(SavedOpsMountTest, ReadOnlyFolderLeavesTheOldFile) {
    writeOld();
    ASSERT_EQ(mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    // The fault really holds, even for root.
    const int probe = open((mnt_ / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_LT(probe, 0);
    ASSERT_EQ(errno, EROFS);

    TBackupOpList list;
    add(list, {opCopy, false, originWatch, "/s/new", "", "/d/", "/s/", true, 2});
    errno = 0;
    EXPECT_FALSE(SaveOpsToFile(list, mntFile()));
    // The failed save leaves errno at EROFS, which the read-only remount causes.
    EXPECT_EQ(errno, EROFS);
    expectOldIntact();
}

TEST_F(SavedOpsMountTest, FullDiskLeavesTheOldFileAndNoTemporary) {
    writeOld();
    TBackupOpList list;
    for (int i = 0; i < 10000; ++i) {
        add(list, {opCopy, false, originWatch, "/s/" + std::string(100, 'n') + std::to_string(i),
                   "", "/d/", "/s/", true, i});
    }
    ASSERT_GT(SaveOpsToText(list).size(), 256u * 1024); // more than the disk holds
    errno = 0;
    EXPECT_FALSE(SaveOpsToFile(list, mntFile()));
    // The save fails with ENOSPC partway through writing, yet the old file is kept and no partial
    // temporary file remains.
    EXPECT_EQ(errno, ENOSPC);
    expectOldIntact();
}

} // namespace
} // namespace bc
