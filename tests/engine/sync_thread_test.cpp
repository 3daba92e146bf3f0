/*
 * Runs the synchronise thread end to end against real temporary folders and checks what it
 * produces. Each fixture test writes source and destination files with controlled modification
 * times and runs one TSyncThread to completion. It then checks three things: the operations queued
 * on the copy-and-update feeder for its run id, the log lines drained from the logger feeder, and
 * the progress counts the recording display received. SyncTest saves the global settings it
 * overwrites in its constructor and restores them in its destructor. Stop and unmount scenarios
 * hook the display's count callback, which runs on the sync thread, and a latch makes Terminate
 * wait until Start has returned. SyncMountTest adds a root-only tmpfs destination that can be
 * detached mid-run, and two plain tests call the attribute helpers directly.
 */
#include "engine/feeders.hpp"
#include "engine/sync_thread.hpp"
#include "engine_recorder.hpp"
#include "files/paths.hpp"
#include "log/log_queue.hpp"
#include "platform/debug_trace.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

namespace fs = std::filesystem;

// Every source file gets this modification time and every destination copy gets it plus an offset,
// so comparisons depend only on the offsets and not on when the test runs.
constexpr time_t kBase = 1'700'000'000;

// Sets both the access and the modification time; AT_SYMLINK_NOFOLLOW changes a link itself rather
// than its target.
void setMtime(const fs::path& p, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // An ASSERT here only leaves this helper, not the calling test; the path is streamed into the
    // failure message.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Comparable snapshot of a queued file operation, so a run's output can be sorted and compared
// whole with EXPECT_EQ.
struct Queued {
    int op;
    std::string path;
    std::int64_t size;
    bool operator==(const Queued&) const = default;
    // Orders by op code, then path, then size; fileOps sorts with this, and expected lists in the
    // tests are written in this order.
    bool operator<(const Queued& o) const {
        return std::tie(op, path, size) < std::tie(o.op, o.path, o.size);
    }
};

// Lets gtest print a Queued when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Queued& q) {
    return os << "{" << q.op << " " << q.path << " " << q.size << "}";
}

// Drains every record currently held by the logger feeder and formats each as "Category:Message",
// so a later call sees only lines logged since this one.
std::vector<std::string> takeLogLines() {
    TLogList batch;
    LoggerFeeder().TakeAll(batch);
    std::vector<std::string> lines;
    for (const auto& rec : batch) {
        lines.push_back(rec.Category + ":" + rec.Message);
    }
    return lines;
}

// Substring match on any line, so a check need not repeat the category prefix or the full message.
bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class SyncTest : public ::testing::Test {
protected:
    // saved_ copies BackupSets[0] before the body replaces it. The body then configures one
    // enabled set from srcDir_ to dst_, with debug logging, no exclusions and "TMP" in the
    // extension list; the slack test expects its .tmp file to produce no operation under this
    // setting.
    SyncTest() : saved_(Settings().BackupSets[0]) {
        TSettings& s = Settings();
        savedCount_ = s.BackupSetCount;
        savedSet1_ = s.BackupSets[1];
        savedLogType_ = s.LogType;
        savedExclusions_ = s.Exclusions;
        savedExtensions_ = s.Extensions;
        s.BackupSetCount = 1;
        s.LogType = ltDebug;
        // SyncIdentical is not saved; the constructor and the destructor both force it to false.
        s.SyncIdentical = false;
        s.Exclusions = {};
        s.Extensions = {"TMP"};
        TBackupSet set;
        set.Enabled = true;
        set.FromPaths = {src()};
        set.ToLocation = dst_.str();
        set.UsePreferredDestPath = false; // dest + "Docs/" + relative path
        s.BackupSets[0] = set;
        // The source root must exist even for tests that write nothing into it.
        fs::create_directories(srcDir_);
        // Discards log lines left by earlier tests and by setup, so this test's takeLogLines calls
        // see only its own run.
        takeLogLines();
    }
    ~SyncTest() override {
        TSettings& s = Settings();
        s.BackupSets[0] = saved_;
        s.BackupSets[1] = savedSet1_;
        s.BackupSetCount = savedCount_;
        s.LogType = savedLogType_;
        // Forced to false rather than restored, matching the constructor.
        s.SyncIdentical = false;
        s.Exclusions = savedExclusions_;
        s.Extensions = savedExtensions_;
        // Drops anything still queued under this test's run id, for example when a test stopped
        // before calling run, so the shared feeder starts empty for the next test.
        TBackupOpList drop;
        CopyAndUpdateFeeder().TakeAll(drop, copyRun_);
    }

    // Always BackupSets[0]; it is the only set counted while BackupSetCount is 1.
    TBackupSet& set() { return Settings().BackupSets[0]; }
    // src() with no argument yields the source root with a trailing slash, the form SourceRoot is
    // compared against; src("a.txt") is srcDir_ + "/a.txt".
    std::string src(const std::string& rel = {}) const { return srcDir_.string() + "/" + rel; }
    // Mirrors the layout expected with UsePreferredDestPath off: destination root, then "Docs",
    // then the relative path.
    fs::path dst(const std::string& rel) const { return dst_ / "Docs" / rel; }

    // A source file and, when destOffset is given, its destination copy that many seconds
    // away (negative: older than the source).
    void pair(const std::string& rel, std::string_view content, std::optional<int> destOffset,
              std::string_view destContent = "destination copy") {
        // The "Docs/" prefix puts the file under srcDir_, which sits inside srcBase_.
        const fs::path s = srcBase_.write("Docs/" + rel, content);
        setMtime(s, kBase);
        if (destOffset) {
            const fs::path d = dst_.write("Docs/" + rel, destContent);
            setMtime(d, kBase + *destOffset);
        }
    }

    // Runs one synchronise to its end; answers what it queued, markers included, in order.
    std::vector<TBackupOpPtr> run(std::string only = {}, bool resumeAfter = false) {
        // The thread is a stack local owned by run; an empty `only` keeps every source folder in
        // the run.
        TSyncThread thread(copyRun_, TEngineUi{&display_, nullptr}, std::move(only));
        thread.ResumeMonitorAfter = resumeAfter;
        // Published so a display callback running on the sync thread can call Terminate on it.
        stopThread_ = &thread;
        // The latch is counted down only after Start returns, so a callback waiting on it cannot
        // call Terminate while Start is still running.
        std::latch started(1);
        started_ = &started;
        thread.Start();
        started.count_down();
        // Join comes before reading FilesSeen and DestinationFailed and before draining the
        // feeder, so everything the thread queued is present.
        thread.Join();
        // Both pointers point at locals of this call and must not outlive it.
        started_ = nullptr;
        stopThread_ = nullptr;
        filesSeen_ = thread.FilesSeen;
        destinationFailed_ = thread.DestinationFailed;
        TBackupOpList taken;
        // Takes only operations tagged with this test's run id.
        CopyAndUpdateFeeder().TakeAll(taken, copyRun_);
        // Every queued operation must carry the sync origin and this run id.
        for (int i = 0; i < taken.Count(); ++i) {
            EXPECT_EQ(taken[i].Origin, originSync);
            EXPECT_EQ(taken[i].Run, copyRun_);
        }
        // Hands ownership of the operations to the caller, in queue order.
        return taken.ReleaseAll();
    }
    // The file operations of a run, sorted (listing order is the file system's).
    static std::vector<Queued> fileOps(const std::vector<TBackupOpPtr>& ops) {
        std::vector<Queued> out;
        for (const auto& op : ops) {
            if (op->OpCode != opLogMessage && op->OpCode != opResumeMonitor) {
                out.push_back({op->OpCode, op->Path, op->Size});
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Marker texts in queue order; a marker's text is kept in Path.
    static std::vector<std::string> markers(const std::vector<TBackupOpPtr>& ops) {
        std::vector<std::string> out;
        for (const auto& op : ops) {
            if (op->OpCode == opLogMessage) {
                out.push_back(op->Path);
            }
        }
        return out;
    }

    test::TempDir srcBase_;
    test::TempDir dst_;
    // Initialised from srcBase_, which works because srcBase_ is declared first.
    fs::path srcDir_ = srcBase_ / "Docs";
    TBackupSet saved_;
    TBackupSet savedSet1_;
    int savedCount_ = 1;
    int savedLogType_ = ltErrors;
    TStringList savedExclusions_;
    TStringList savedExtensions_;
    // A fresh run id per test keeps this test's operations apart from others in the shared feeder.
    RunId copyRun_ = NewRunId();
    test::RecordingDisplay display_;
    TSyncThread* stopThread_ = nullptr;
    std::latch* started_ = nullptr; // Terminate is for the owner once Start has returned
    // Stays -1 until a run has finished.
    int filesSeen_ = -1;
    bool destinationFailed_ = false;
};

// In the cases below, correction is needed only when both entries are the same kind (both folders
// or both not) and their hidden or system flags differ; read-only is ignored, so faReadOnly
// against faNormal needs none.
TEST(SyncAttributes, CorrectionOnlyWhenHiddenSystemOrDirectoryDifferWithinTheSameKind) {
    struct Case {
        std::uint32_t source, dest;
        bool correct;
    };
    // Each case is copied per iteration; the source and destination attributes are printed in hex
    // on failure.
    for (const Case c : {
             Case{faNormal, faNormal, false}, Case{faHidden, faNormal, true},
             Case{faDirectory, faDirectory | faHidden, true},
             Case{faSystem | faReadOnly, faReadOnly, true},
             Case{faDirectory, faNormal, false},            // a folder against a file
             Case{faDirectory | faHidden, faHidden, false}, // likewise
             Case{faReadOnly, faNormal, false},             // read-only is not compared
         }) {
        EXPECT_EQ(NeedsAttributeCorrection(c.source, c.dest), c.correct)
            << std::hex << c.source << " " << c.dest;
    }
}

// The cases expect a file without write permission (0444) to map to read-only, and a leading dot
// to mean hidden for files and folders alike. They also expect a link to map to a reparse point
// and a device to faDevice, whatever its mode.
TEST(SyncAttributes, EntryAttributesMapKindsModesAndDotNames) {
    struct Case {
        const char* name;
        TEntryKind kind;
        std::uint32_t mode;
        std::uint32_t attrs;
    };
    for (const Case c : {
             Case{"a.txt", TEntryKind::File, 0644, faNormal},
             Case{"a.txt", TEntryKind::File, 0444, faReadOnly},
             Case{".profile", TEntryKind::File, 0600, faHidden},
             Case{"dir", TEntryKind::Folder, 0755, faDirectory},
             Case{".git", TEntryKind::Folder, 0755, faDirectory | faHidden},
             Case{"link", TEntryKind::Link, 0777, faReparsePoint},
             Case{"fifo", TEntryKind::Device, 0644, faDevice},
         }) {
        TEntryInfo info;
        info.Kind = c.kind;
        info.Mode = c.mode;
        EXPECT_EQ(EntryAttributes(c.name, info), c.attrs) << c.name;
    }
}

// Offsets of 0 and ±25 seconds fall within the slack and produce no operation. Offsets of ±40 copy
// the source even when the destination is newer, and missing files copy with their source size.
TEST_F(SyncTest, ComparesLastWriteTimesWithThirtySecondsSlack) {
    pair("same.txt", "12345", 0);
    pair("dest25older.txt", "12345", -25);
    pair("dest40older.txt", "1234567", -40);
    pair("dest25newer.txt", "12345", 25);
    pair("dest40newer.txt", "123", 40);
    pair("missing.txt", "1234", std::nullopt);
    pair("sub/deep/missing.txt", "12", std::nullopt); // folders missing on the way
    pair("excluded.tmp", "x", std::nullopt);
    // Only "deep" needs a create-folder operation, since its parent already exists at the
    // destination.
    fs::create_directories(dst_ / "Docs" / "sub"); // "sub" there, "deep" not

    const auto ops = run();
    // Sizes are the source byte counts: "1234567" gives 7 and "123" gives 3; same.txt, the ±25
    // files and excluded.tmp queue nothing.
    EXPECT_EQ(fileOps(ops), (std::vector<Queued>{
                                {opCreateFolder, src("sub/deep"), 0},
                                {opCopy, src("dest40newer.txt"), 3},
                                {opCopy, src("dest40older.txt"), 7},
                                {opCopy, src("missing.txt"), 4},
                                {opCopy, src("sub/deep/missing.txt"), 2},
                            }));
    for (const auto& op : ops) {
        if (op->OpCode == opCopy) {
            // A copy carries the two roots rather than a full destination path, and no new path;
            // PreferredPath follows the set's setting.
            EXPECT_EQ(op->DestRoot, dst_.str());
            EXPECT_EQ(op->SourceRoot, src());
            EXPECT_FALSE(op->PreferredPath);
            EXPECT_TRUE(op->NewPath.empty());
        }
    }
    EXPECT_FALSE(destinationFailed_);
    // Exactly one marker: kEndMarker followed by the source root, trailing slash included.
    EXPECT_EQ(markers(ops), std::vector<std::string>{std::string(TSyncThread::kEndMarker) + src()});
    EXPECT_EQ(ops.back()->OpCode, opLogMessage); // the marker follows the folder's copies
    // 0 at the start, 0 at the end; fewer than ten files in between.
    EXPECT_EQ(display_.counts, (std::vector<int>{0, 0}));
}

// In two-way mode, what is newer or only at the destination is queued as a reverse copy, keyed by
// its source-side path and sized from the destination file. For example, "destination side,
// longer" gives 24, "abcdef" gives 6 and "abcdefgh" gives 8. Files with a ".(n)" version suffix
// are never copied back. The source file "clash", which is a folder at the destination, is copied
// forward with its 20 bytes and logged as a mismatch. same.txt, 10 seconds apart, queues nothing.
TEST_F(SyncTest, TwoWayCopiesBackWhatIsNewerOrOnlyOnTheDestinationWithItsSize) {
    set().TwoWaySync = true;
    pair("dest40newer.txt", "123", 40, "destination side, longer");
    pair("dest40older.txt", "1234567", -40);
    pair("same.txt", "12345", 10);
    dst_.write("Docs/only-on-dest.txt", "abcdef");
    dst_.write("Docs/newdir/inner.txt", "abcdefgh");
    dst_.write("Docs/report.doc.(2)", "old version");
    dst_.write("Docs/newdir/inner.txt.(1)", "old version");
    pair("clash", "a file on the source", std::nullopt);
    dst_.write("Docs/clash/under.txt", "a folder on the destination");

    const auto ops = run();
    EXPECT_EQ(fileOps(ops), (std::vector<Queued>{
                                {opCopy, src("clash"), 20},
                                {opCopy, src("dest40older.txt"), 7},
                                {opReverseCopy, src("dest40newer.txt"), 24},
                                {opReverseCopy, src("newdir/inner.txt"), 8},
                                {opReverseCopy, src("only-on-dest.txt"), 6},
                            }));
    const auto lines = takeLogLines();
    // The cleanup pass is announced with the source root it walks.
    EXPECT_TRUE(hasLine(lines, "ThSync    :** Starting Sync. cleanup / 2-way pass over " + src()));
    // Seven destination files were seen by the cleanup pass, versions included; nothing is
    // copied back below a file of the source.
    EXPECT_TRUE(hasLine(lines, "** Total files checked during cleanup / 2-way pass: 7"));
    EXPECT_TRUE(hasLine(lines, "Cleanup found file on source, directory expected. This is bad."));
}

// With SyncIdentical, entries only at the destination are force-erased, gonedir as a single entry
// with size 0. Version files survive, even stale.txt.(3) whose base stale.txt is erased.
TEST_F(SyncTest, SyncIdenticalRemovesWhatOnlyTheDestinationHasButKeepsOldVersions) {
    Settings().SyncIdentical = true;
    pair("kept.txt", "1", 0);
    dst_.write("Docs/gone.txt", "x");
    dst_.write("Docs/gonedir/a.txt", "x");
    dst_.write("Docs/report.doc.(2)", "old version");
    dst_.write("Docs/kept.txt.(1)", "old version");
    fs::create_directories(srcDir_ / "sub");
    dst_.write("Docs/sub/stale.txt", "x");
    dst_.write("Docs/sub/stale.txt.(3)", "x");

    const auto ops = run();
    EXPECT_EQ(fileOps(ops), (std::vector<Queued>{
                                {opForceErase, src("gone.txt"), 0},
                                {opForceErase, src("gonedir"), 0},
                                {opForceErase, src("sub/stale.txt"), 0},
                            }));
}

// Checked in one-way and in two-way mode: a missing source root must queue no erase and no reverse
// copy, only the two log lines.
TEST_F(SyncTest, AnUnreadableSourceRootNeverEmptiesTheBackup) {
    Settings().SyncIdentical = true;
    dst_.write("Docs/precious.txt", "x");
    fs::remove_all(srcDir_); // as an unplugged source disk would look

    for (const bool twoWay : {false, true}) {
        set().TwoWaySync = twoWay;
        const auto ops = run();
        EXPECT_TRUE(fileOps(ops).empty()) << twoWay;
        const auto lines = takeLogLines();
        EXPECT_TRUE(hasLine(lines, "** Source location " + src() + " seems not to exist."));
        EXPECT_TRUE(hasLine(lines, "skipped: the source folder cannot be read"));
    }
    // The run may only queue work, so the destination file must still exist afterwards.
    EXPECT_TRUE(fs::exists(dst_ / "Docs" / "precious.txt"));
}

// Each source folder gets its own start and finish log lines, its own file count and its own end
// marker. Queue layout: A's 3 copies at 0..2, A's marker at 3, B's 12 copies at 4..15, B's marker
// at 16, and the resume-monitor entry last at 17.
TEST_F(SyncTest, TwoSourceFoldersHaveTheirOwnPassesCountsAndMarkers) {
    const std::string a = srcBase_.str() + "A/";
    const std::string b = srcBase_.str() + "B/";
    for (int i = 0; i < 3; ++i) {
        srcBase_.write("A/a" + std::to_string(i), "x");
    }
    for (int i = 0; i < 12; ++i) {
        srcBase_.write("B/b" + std::to_string(i), "x");
    }
    set().FromPaths = {a, b};

    const auto ops = run({}, /*resumeAfter=*/true);
    ASSERT_EQ(ops.size(), 3u + 1 + 12 + 1 + 1);
    EXPECT_EQ(ops[3]->OpCode, opLogMessage);
    EXPECT_EQ(ops[3]->Path, TSyncThread::kEndMarker + a);
    EXPECT_EQ(ops[16]->OpCode, opLogMessage);
    EXPECT_EQ(ops[16]->Path, TSyncThread::kEndMarker + b);
    for (int i = 4; i < 16; ++i) {
        EXPECT_TRUE(ops[i]->Path.starts_with(b)) << ops[i]->Path;
        EXPECT_EQ(ops[i]->SourceRoot, b);
    }
    EXPECT_EQ(ops[17]->OpCode, opResumeMonitor);
    // The resume-monitor entry names no path and no roots.
    EXPECT_TRUE(ops[17]->Path.empty() && ops[17]->DestRoot.empty() && ops[17]->SourceRoot.empty());
    EXPECT_FALSE(ops[17]->PreferredPath);
    // The display saw 0 first, 10 once during the run, and 0 at the end.
    EXPECT_EQ(display_.counts, (std::vector<int>{0, 10, 0}));
    EXPECT_EQ(filesSeen_, 0);

    const auto lines = takeLogLines();
    // The exact log, in order. Neither SyncIdentical nor two-way is on, so no cleanup pass lines
    // appear between the folders.
    const std::vector<std::string> expected = {
        "ThSync    :** Starting a Sync. of " + a,
        "ThSync    :** Finished Sync. of " + a,
        "ThSync    :** Total files checked during sync: 3",
        "ThSync    :** Files from sync may continue to appear after this log entry.",
        "ThSync    :------------------------------------------------",
        "ThSync    :** Starting a Sync. of " + b,
        "ThSync    :** Finished Sync. of " + b,
        "ThSync    :** Total files checked during sync: 12",
        "ThSync    :** Files from sync may continue to appear after this log entry.",
        "ThSync    :------------------------------------------------",
    };
    EXPECT_EQ(lines, expected);
}

// Passing one source path to the thread limits the run to the matching FromPaths entry; the marker
// uses that entry with its trailing slash.
TEST_F(SyncTest, ARunLimitedToOneSourceFolderLeavesTheOthersAlone) {
    srcBase_.write("A/a", "x");
    srcBase_.write("B/b", "x");
    set().FromPaths = {srcBase_.str() + "A/", srcBase_.str() + "B/"};
    const auto ops = run(srcBase_.str() + "B"); // the trailing "/" is added
    EXPECT_EQ(fileOps(ops), (std::vector<Queued>{{opCopy, srcBase_.str() + "B/b", 1}}));
    EXPECT_EQ(markers(ops),
              std::vector<std::string>{TSyncThread::kEndMarker + srcBase_.str() + "B/"});
}

// A stop requested from the display callback at the count of 10 ends the run early. The end marker
// and, with ResumeMonitorAfter, the resume-monitor entry are still queued last.
TEST_F(SyncTest, AStopRequestEndsTheRunButStillResumesMonitoring) {
    Settings().SyncIdentical = true;
    for (int i = 0; i < 30; ++i) {
        pair("f" + std::to_string(i), "x", std::nullopt);
    }
    // Runs on the sync thread. It waits on the latch first, because Terminate may only be called
    // once Start has returned in run.
    display_.onCount = [this](int n) {
        if (n == 10) {
            started_->wait();
            stopThread_->Terminate();
        }
    };
    const auto ops = run({}, /*resumeAfter=*/true);
    EXPECT_EQ(fileOps(ops).size(), 10u); // the tenth is checked before the next entry
    ASSERT_GE(ops.size(), 2u);
    // The marker is second to last and resume-monitor is last.
    EXPECT_EQ(ops[ops.size() - 2]->OpCode, opLogMessage);
    EXPECT_EQ(ops.back()->OpCode, opResumeMonitor);
    const auto lines = takeLogLines();
    // The stop is logged with the source root followed by "*".
    EXPECT_TRUE(hasLine(lines, "Sync stopped by user action in " + src() + "*"));
    EXPECT_FALSE(hasLine(lines, "cleanup / 2-way pass over")); // left before the cleanup
}

// A source root that is itself a folder link (Chosen pointing at Docs) is followed. Inside it, a
// folder link, a file link and a fifo all queue nothing, so only real.txt is copied.
TEST_F(SyncTest, TheSourceRootLinkIsFollowedLinksInsideAreNot) {
    pair("real.txt", "abc", std::nullopt);
    fs::create_directories(srcBase_ / "elsewhere");
    srcBase_.write("elsewhere/outside.txt", "x");
    fs::create_directory_symlink(srcBase_ / "elsewhere", srcDir_ / "dirlink");
    fs::create_symlink(srcBase_ / "elsewhere" / "outside.txt", srcDir_ / "filelink");
    mkfifo((srcDir_ / "fifo").c_str(), 0644);
    fs::create_directory_symlink(srcDir_, srcBase_ / "Chosen");
    set().FromPaths = {srcBase_.str() + "Chosen/"};

    const auto ops = run();
    EXPECT_EQ(fileOps(ops), (std::vector<Queued>{{opCopy, srcBase_.str() + "Chosen/real.txt", 3}}));
    // SourceRoot keeps the link's path as configured, not the resolved target.
    EXPECT_EQ(ops.front()->SourceRoot, srcBase_.str() + "Chosen/");
}

// Spaces, quotes, non-ASCII bytes, a newline and a tab must reach the queued paths byte for byte,
// with one create-folder for their shared parent.
TEST_F(SyncTest, OddNamesTravelUnchanged) {
    const std::vector<std::string> names = {"with space.txt", "quote\"d 'both'.txt",
                                            "ünïcödé €.txt", "new\nline.txt", "tab\there"};
    for (const auto& n : names) {
        pair("odd dir \"x\"/" + n, "12", std::nullopt);
    }
    std::vector<Queued> expected = {{opCreateFolder, src("odd dir \"x\""), 0}};
    for (const auto& n : names) {
        expected.push_back({opCopy, src("odd dir \"x\"/" + n), 2});
    }
    // Sorted the same way fileOps sorts, so the comparison ignores listing order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileOps(run()), expected);
}

TEST_F(SyncTest, APathTooLongIsLoggedOnceAndSkippedWithoutFailingTheDestination) {
    // Nested folders whose destination paths pass PATH_MAX while their source paths do not:
    // the destination lies 600 bytes deeper than the source.
    const std::string pad(200, 'd');
    // Three 200-byte levels plus separators put the destination root about 600 bytes deeper than
    // the temporary folder.
    fs::path deepDest = dst_.path();
    for (int i = 0; i < 3; ++i) {
        deepDest /= pad;
    }
    fs::create_directories(deepDest);
    set().ToLocation = deepDest.string() + "/";

    // A folder whose files fit on both sides, holding a folder that fits only on the source.
    const std::string seg(250, 's');
    std::string rel;
    // Appends 250-byte segments while one more still keeps the source path under 3350 bytes.
    while (src(rel).size() + seg.size() + 1 < 3350) {
        rel += seg + "/";
    }
    // The final segment is padded with 'r' so src(rel) is 3350 bytes plus the trailing slash. The
    // three assertions below then check against PATH_MAX that near.txt fits at the destination,
    // the next segment does not, and far.txt still fits at the source.
    rel += std::string(3350 - src(rel).size(), 'r') + "/";
    // Destination length for a relative source path, computed by MakeDestPath with preferred paths
    // off.
    const auto destLength = [&](const std::string& r) {
        return MakeDestPath(src(), src(r), set().ToLocation, false).size();
    };
    ASSERT_LT(destLength(rel + "near.txt"), static_cast<std::size_t>(PATH_MAX));
    ASSERT_GE(destLength(rel + seg), static_cast<std::size_t>(PATH_MAX));
    ASSERT_LT(src(rel + seg + "/far.txt").size(), static_cast<std::size_t>(PATH_MAX));
    srcBase_.write("Docs/" + rel + "near.txt", "x");
    srcBase_.write("Docs/" + rel + seg + "/far.txt", "x");
    srcBase_.write("Docs/short.txt", "x");

    const auto ops = run();
    const auto queued = fileOps(ops);
    EXPECT_FALSE(destinationFailed_);
    // Files that fit on both sides are still queued, next to and above the oversized folder.
    for (const std::string& fits : {src("short.txt"), src(rel + "near.txt")}) {
        EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](const Queued& q) {
            return q.path == fits;
        })) << fits;
    }
    // Nothing from below the oversized folder is queued, and every queued operation's destination
    // path fits.
    for (const auto& q : queued) {
        EXPECT_EQ(q.path.find("far.txt"), std::string::npos);
        EXPECT_LT(MakeDestPath(src(), q.path, set().ToLocation, false).size(),
                  static_cast<std::size_t>(PATH_MAX));
    }
    const auto lines = takeLogLines();
    // The oversized folder is reported once, not once per entry inside it, and it does not mark
    // the destination as failed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Name or path too long") != std::string::npos;
                            }),
              1);
    // The report is followed by the underlying error text.
    EXPECT_TRUE(hasLine(lines, "|->Win32 error code=36 (File name too long)"));
}

TEST_F(SyncTest, ASourcePathTooLongForOneCallIsSkippedToo) {
    // Built relative to folder descriptors, beyond what one path can name.
    const std::string seg(250, 'x');
    // Each level is created and opened relative to the previous folder's descriptor, and the
    // parent is closed once the child is open. Twenty levels of 251 bytes put deep.txt over 5000
    // bytes below srcDir_.
    int fd = open(srcDir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(mkdirat(fd, seg.c_str(), 0755), 0);
        const int next = openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = openat(fd, "deep.txt", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);

    const auto ops = run();
    // No queued path may reach PATH_MAX.
    for (const auto& q : fileOps(ops)) {
        EXPECT_LT(q.path.size(), static_cast<std::size_t>(PATH_MAX)) << q.path.size();
    }
    EXPECT_FALSE(destinationFailed_);
    const auto lines = takeLogLines();
    // The unreachable depth is reported exactly once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Name or path too long") != std::string::npos;
                            }),
              1);
    // Remove it the same way; the temporary folder's own removal cannot reach that deep.
    std::function<void(int)> removeBelow = [&](int dir) {
        // Descends first, so each folder is empty by the time unlinkat removes it on the way back
        // up.
        const int sub = openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY);
        if (sub >= 0) {
            removeBelow(sub);
            close(sub);
            unlinkat(dir, seg.c_str(), AT_REMOVEDIR);
        }
        // Tried at every level but present only at the deepest; the result is not checked.
        unlinkat(dir, "deep.txt", 0);
    };
    const int top = open(srcDir_.c_str(), O_RDONLY | O_DIRECTORY);
    removeBelow(top);
    close(top);
}

// SetUp runs after the SyncTest constructor, so it can point the already configured set at a tmpfs
// mounted inside the destination folder. Tests are skipped without root.
class SyncMountTest : public SyncTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        mnt_ = dst_ / "mnt";
        fs::create_directories(mnt_);
        ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m"), 0);
        mounted_ = true;
        set().ToLocation = mnt_.string() + "/";
    }
    void TearDown() override {
        if (mounted_) {
            // MNT_DETACH unmounts lazily, so a busy mount point does not make teardown fail;
            // detach() clears mounted_ so this runs at most once.
            umount2(mnt_.c_str(), MNT_DETACH);
        }
    }
    void detach() {
        ASSERT_EQ(umount2(mnt_.c_str(), MNT_DETACH), 0);
        mounted_ = false;
    }

    fs::path mnt_;
    bool mounted_ = false;
};

// Detaching the destination during folder A marks the destination failed. Only 9 copies from A are
// queued, then A's marker; B and the cleanup pass never start, but resume-monitor is still queued
// last.
TEST_F(SyncMountTest, TheDestinationUnmountedMidRunEndsTheRunAfterTheCurrentFolder) {
    Settings().SyncIdentical = true;
    const std::string a = srcBase_.str() + "A/";
    const std::string b = srcBase_.str() + "B/";
    for (int i = 0; i < 30; ++i) {
        srcBase_.write("A/a" + std::to_string(i), "x");
    }
    srcBase_.write("B/b", "x");
    set().FromPaths = {a, b};
    // Runs on the sync thread when the count reaches 10; no latch is needed because Terminate is
    // not called.
    display_.onCount = [this](int n) {
        if (n == 10) {
            detach(); // the disk is pulled while the tenth file is being looked at
        }
    };

    const auto ops = run({}, /*resumeAfter=*/true);
    EXPECT_TRUE(destinationFailed_);
    const auto queued = fileOps(ops);
    EXPECT_EQ(queued.size(), 9u);
    for (const auto& q : queued) {
        EXPECT_EQ(q.op, opCopy);
        EXPECT_TRUE(q.path.starts_with(a));
    }
    EXPECT_EQ(markers(ops), std::vector<std::string>{TSyncThread::kEndMarker + a});
    EXPECT_EQ(ops.back()->OpCode, opResumeMonitor);

    const auto lines = takeLogLines();
    // The destination failure line must be followed directly by its error-code line.
    const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("ThSync    :File/Path check of destination failed (dest offline or "
                             "access error?) for path ");
    });
    ASSERT_NE(failure, lines.end());
    ASSERT_NE(failure + 1, lines.end());
    EXPECT_TRUE((failure + 1)->starts_with("ThSync    :|->Win32 error code="));
    EXPECT_FALSE(hasLine(lines, "Starting a Sync. of " + b));
    EXPECT_FALSE(hasLine(lines, "cleanup / 2-way pass over"));
}

} // namespace
} // namespace bc
