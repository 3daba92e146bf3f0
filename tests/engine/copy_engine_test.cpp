/*
 * These tests drive TCopyAndUpdateThread one step at a time on the test thread without starting
 * it, using real files under a temporary root. op() builds a TBackupOp for a path under src, aimed
 * at dest by default and stamped with the fixture's run. run() accepts it and dispatches the front
 * of WorkList. The tests then inspect WorkList, DeferredList, PendingPaths, the vanished copies,
 * the engine's flags, what RecordingDisplay saw and the captured debug log lines. The feeder tests
 * post to the shared CopyAndUpdateFeeder and call Intake, then discard what they left so later
 * tests do not see it. The last test runs the thread for real with a dispatcher.
 */
#include "engine/copy_and_update_thread.hpp"
#include "engine/feeders.hpp"
#include "engine_recorder.hpp"
#include "files/versions.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tmpfs.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine driven step by step on the test's thread, with real files. The destination uses
// the short layout, so src/x lands at dest/src/x.
class CopyEngineTest : public ::testing::Test {
protected:
    // Debug logging makes the engine write the lines the tests look for. Taking the captured lines
    // here means the later checks only see lines from this test.
    void SetUp() override {
        saved_ = Settings();
        Settings().LogType = ltDebug;
        Settings().UsePerfCounters = false;
        setTiming(shortTimingProfile());
        test::takeLogLines();
        src_ = root_.path() / "src";
        dest_ = root_.path() / "dest";
        fs::create_directories(src_);
        fs::create_directories(dest_);
        // No dispatcher is given, and the engine is never started; every step is taken by hand.
        engine_ = std::make_unique<TCopyAndUpdateThread>(run_, TEngineUi{&display_, nullptr});
    }
    void TearDown() override {
        engine_.reset();
        Settings() = saved_;
        setTiming(TimingProfile{});
    }

    std::string srcRoot() const { return src_.string() + "/"; }
    std::string destRoot() const { return dest_.string() + "/"; }
    fs::path destOf(const std::string& rel) const { return dest_ / "src" / rel; }
    fs::path write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The paths are relative to src. op(opRenameFolder, "dir", "dir2") gives Path src/dir/ and
    // NewPath src/dir2/ toward dest/. An empty newRel leaves NewPath empty. PreferredPath false
    // gives the short dest/src layout, and Run = run_ makes the engine treat the operation as its
    // own run's.
    TBackupOpPtr op(int code, const std::string& rel, const std::string& newRel = {},
                    const std::string& destRoot = {}) {
        auto o = std::make_unique<TBackupOp>();
        o->OpCode = code;
        o->Path = srcRoot() + rel;
        o->NewPath = newRel.empty() ? "" : srcRoot() + newRel;
        o->DestRoot = destRoot.empty() ? this->destRoot() : destRoot;
        o->SourceRoot = srcRoot();
        o->PreferredPath = false;
        o->Run = run_;
        return o;
    }
    // Accepts and dispatches one operation.
    void run(TBackupOpPtr o) {
        // An ASSERT failing here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(engine_->Accept(o));
        engine_->DispatchFirst(stop_.get_token());
    }

    TSettings saved_;
    test::TempDir root_;
    fs::path src_, dest_;
    RunId run_ = NewRunId();
    test::RecordingDisplay display_;
    std::unique_ptr<TCopyAndUpdateThread> engine_;
    // Never asked to stop, so no dispatch is cut short.
    std::stop_source stop_;
};

// With two versions kept, the second copy moves the first backup to .(1) before writing. Both
// copies count, giving FilesCopied 2, and nothing stays pending once the copy is done.
TEST_F(CopyEngineTest, CopiesCreatesFoldersAndCountsWithVersions) {
    Settings().UseVersions = true;
    Settings().Versions = 2;
    write(src_ / "a/b/f.txt", "one");
    run(op(opCopy, "a/b/f.txt"));
    EXPECT_EQ(read(destOf("a/b/f.txt")), "one");
    write(src_ / "a/b/f.txt", "two");
    run(op(opCopy, "a/b/f.txt"));
    EXPECT_EQ(read(destOf("a/b/f.txt")), "two");
    EXPECT_EQ(read(destOf("a/b/f.txt.(1)")), "one");
    EXPECT_EQ(engine_->FilesCopied, 2);
    EXPECT_TRUE(engine_->PendingPaths.empty());
    EXPECT_TRUE(display_.saw("dest:ok"));
    const auto log = test::takeLogLines();
    EXPECT_TRUE(test::hasLine(log, "Copy  " + srcRoot() + "a/b/f.txt"));
    EXPECT_TRUE(test::hasLine(log, "Target Directory " + destOf("a/b").string() +
                                       " does not exist... creating it."));
    EXPECT_TRUE(test::hasLine(log, "Copy result: 0"));
}

// Three copies are refused for three reasons: a missing source, a hidden file with hidden files
// excluded, and a symbolic link. Only the missing one waits as vanished until DropVanished(true)
// gives it up and logs it. None is deferred or left pending.
TEST_F(CopyEngineTest, SkippedCopiesAreLoggedAndDropped) {
    Settings().CopyHidden = false;
    write(src_ / ".hidden", "h");
    fs::create_directory_symlink("/tmp", src_ / "link");
    run(op(opCopy, "missing.txt"));
    run(op(opCopy, ".hidden"));
    run(op(opCopy, "link"));
    EXPECT_EQ(engine_->VanishedCount(), 1); // the missing one waits for a rename first
    engine_->DropVanished(true);
    const auto log = test::takeLogLines();
    EXPECT_TRUE(
        test::hasLine(log, "Can't copy " + srcRoot() +
                               "missing.txt, does not exist -> probably renamed or deleted."));
    EXPECT_TRUE(
        test::hasLine(log, "Didn't copy " + srcRoot() + ".hidden because of HIDDEN exclusion."));
    EXPECT_TRUE(test::hasLine(log, "Didn't copy " + srcRoot() +
                                       "link because it is Device/Offline/Reparse - excluded."));
    EXPECT_FALSE(fs::exists(destOf(".hidden")));
    EXPECT_TRUE(engine_->DeferredList.Empty());
    EXPECT_TRUE(engine_->PendingPaths.empty());
}

// A folder occupies the file's destination name. It is moved aside, keeping its contents, to the
// first .BCMoved.N name, and the copy then takes the name.
TEST_F(CopyEngineTest, BlockingFolderIsMovedAsideAndTheCopyGoesAhead) {
    write(src_ / "f.txt", "content");
    fs::create_directories(destOf("f.txt") / "inside");
    run(op(opCopy, "f.txt"));
    EXPECT_EQ(read(destOf("f.txt")), "content");
    EXPECT_TRUE(fs::is_directory(destOf("f.txt.BCMoved.1") / "inside"));
}

// While the flock is held, the copy fails and is deferred, but the destination still answers, so
// it is not marked off-line. The later copy of the same file replaces the deferred one, which
// leaves the deferred list empty.
TEST_F(CopyEngineTest, LockedTargetIsDeferredAndSupersededByALaterCopy) {
    write(src_ / "f.txt", "new");
    write(destOf("f.txt"), "old");
    {
        test::LockHolder holder(destOf("f.txt"), test::LockHolder::flockLock);
        ASSERT_TRUE(holder.locked());
        run(op(opCopy, "f.txt"));
        EXPECT_EQ(read(destOf("f.txt")), "old");
        ASSERT_EQ(engine_->DeferredList.Count(), 1);
        EXPECT_FALSE(engine_->DestinationOffline);
    }
    run(op(opCopy, "f.txt")); // the new copy removes the deferred one
    EXPECT_EQ(read(destOf("f.txt")), "new");
    EXPECT_TRUE(engine_->DeferredList.Empty());
}

// A second copy of the same path is dropped on acceptance. A reverse copy of another path is kept,
// so WorkList holds 2, and PendingPaths lists each path once, in the order accepted.
TEST_F(CopyEngineTest, DuplicateCopiesCollapseAtAcceptance) {
    auto a = op(opCopy, "f.txt");
    auto b = op(opCopy, "f.txt");
    auto c = op(opReverseCopy, "g.txt");
    ASSERT_TRUE(engine_->Accept(a));
    ASSERT_TRUE(engine_->Accept(b));
    ASSERT_TRUE(engine_->Accept(c));
    EXPECT_EQ(engine_->WorkList.Count(), 2);
    EXPECT_EQ(engine_->PendingPaths,
              (std::deque<std::string>{srcRoot() + "f.txt", srcRoot() + "g.txt"}));
}

// The sources already carry their new names when the copies run. After all four operations are
// dispatched, the backup holds the new content only under dir2 and h.txt, and the old names are
// gone, so the copies took effect under the renamed paths.
TEST_F(CopyEngineTest, CopiesQueuedBeforeARenameFollowIt) {
    write(destOf("dir/f.txt"), "old backup");
    write(destOf("g.txt"), "old g");
    write(src_ / "dir2/f.txt", "new content"); // the source after "dir" became "dir2"
    write(src_ / "h.txt", "new g");            // and after "g.txt" became "h.txt"
    auto copyF = op(opCopy, "dir/f.txt");
    auto copyG = op(opCopy, "g.txt");
    auto renameDir = op(opRenameFolder, "dir", "dir2");
    auto renameG = op(opRenameFile, "g.txt", "h.txt");
    for (TBackupOpPtr* o : {&copyF, &copyG, &renameDir, &renameG}) {
        ASSERT_TRUE(engine_->Accept(*o));
    }
    while (!engine_->WorkList.Empty()) {
        engine_->DispatchFirst(stop_.get_token());
    }
    EXPECT_EQ(read(destOf("dir2/f.txt")), "new content");
    EXPECT_EQ(read(destOf("h.txt")), "new g");
    EXPECT_FALSE(fs::exists(destOf("dir")));
    EXPECT_FALSE(fs::exists(destOf("g.txt")));
    EXPECT_TRUE(engine_->PendingPaths.empty());
}

// Each copy whose source is missing waits silently as vanished, with no "does not exist" line
// logged, so the count is 3. The rename releases both copies of dir/f.txt as a single copy under
// dir2, leaving WorkList at 2 (the rename and that copy) and only other/gone.txt still waiting.
TEST_F(CopyEngineTest, CopyThatFoundItsSourceGoneWaitsForTheRename) {
    Settings().UseVersions = true;
    Settings().Versions = 2;
    write(destOf("dir/f.txt"), "old backup");
    write(src_ / "dir2/f.txt", "new content"); // "dir" became "dir2" before the copy ran
    run(op(opCopy, "dir/f.txt"));
    run(op(opCopy, "dir/f.txt")); // a second one for the same file waits once only
    run(op(opCopy, "other/gone.txt"));
    for (const std::string& line : test::takeLogLines()) {
        EXPECT_EQ(line.find("does not exist"), std::string::npos) << line;
    }
    EXPECT_EQ(engine_->VanishedCount(), 3);

    auto rename = op(opRenameFolder, "dir", "dir2");
    ASSERT_TRUE(engine_->Accept(rename));
    EXPECT_EQ(engine_->VanishedCount(), 1);
    ASSERT_EQ(engine_->WorkList.Count(), 2); // the rename, then one copy under the new name
    while (!engine_->WorkList.Empty()) {
        engine_->DispatchFirst(stop_.get_token());
    }
    EXPECT_EQ(read(destOf("dir2/f.txt")), "new content");
    // The renamed backup counts as the older version, so the copy into dir2 keeps it as .(1).
    EXPECT_EQ(read(destOf("dir2/f.txt.(1)")), "old backup");
    EXPECT_TRUE(engine_->PendingPaths.empty());

    // With no rename coming, it is given up once it has waited long enough.
    auto profile = shortTimingProfile();
    profile.vanishedWait = 0ms;
    setTiming(profile);
    engine_->DropVanished(false);
    EXPECT_EQ(engine_->VanishedCount(), 0);
    EXPECT_TRUE(
        test::hasLine(test::takeLogLines(),
                      "Can't copy " + srcRoot() +
                          "other/gone.txt, does not exist -> probably renamed or deleted."));
}

// Each rename releases only the copies aimed at its own DestRoot, so the vanished count goes from
// 2 to 1 to 0. Both destinations end with the new content under dir2.
TEST_F(CopyEngineTest, RenamesTakeOnlyTheirOwnDestinationsCopiesAndLateCopiesFindTheirFile) {
    // Two sets back the same folder up to two destinations; each has its own rename.
    const fs::path dest2 = root_.path() / "dest2";
    const std::string dest2Root = dest2.string() + "/";
    write(destOf("dir/f.txt"), "old backup");
    write(dest2 / "src/dir/f.txt", "old backup");
    write(src_ / "dir2/f.txt", "new content");
    run(op(opCopy, "dir/f.txt"));
    run(op(opCopy, "dir/f.txt", "", dest2Root));
    EXPECT_EQ(engine_->VanishedCount(), 2);
    auto rename = op(opRenameFolder, "dir", "dir2");
    ASSERT_TRUE(engine_->Accept(rename));
    EXPECT_EQ(engine_->VanishedCount(), 1); // the other destination's copy waits for its own
    auto rename2 = op(opRenameFolder, "dir", "dir2", dest2Root);
    ASSERT_TRUE(engine_->Accept(rename2));
    EXPECT_EQ(engine_->VanishedCount(), 0);
    while (!engine_->WorkList.Empty()) {
        engine_->DispatchFirst(stop_.get_token());
    }
    EXPECT_EQ(read(destOf("dir2/f.txt")), "new content");
    EXPECT_EQ(read(dest2 / "src/dir2/f.txt"), "new content");

    // A copy queued only after its file's rename had run (a synchronise pass that listed the
    // folder just before the rename) finds the file under its new name.
    write(destOf("g.txt"), "old g");
    fs::rename(src_ / "dir2/f.txt", src_ / "h.txt");
    write(src_ / "h.txt", "new g");
    run(op(opRenameFile, "g.txt", "h.txt"));
    run(op(opCopy, "g.txt"));
    ASSERT_EQ(engine_->WorkList.Count(), 1);
    engine_->DispatchFirst(stop_.get_token());
    EXPECT_EQ(read(destOf("h.txt")), "new g");
    EXPECT_EQ(engine_->VanishedCount(), 0);
    EXPECT_TRUE(engine_->PendingPaths.empty());
}

// An operation from an earlier run is dropped and one from a later run stays in the feeder. With
// limit L, the first Intake takes f0 to f(L-1) in posting order. The second Intake takes the two
// left, f(L) and f(L+1). The feeder is locked while it is read, as it would be while other threads
// post to it. The later run's item is discarded at the end so it cannot reach another test.
TEST_F(CopyEngineTest, IntakeTakesOneBatchInOrderAndLeavesTheRestQueued) {
    TCopyAndUpdateFeeder& feeder = CopyAndUpdateFeeder();
    auto older = op(opCopy, "old");
    older->Run = run_ - 1; // an earlier run's leftover: dropped
    feeder.Post(std::move(older));
    for (int i = 0; i < kWorkListIntakeLimit + 2; ++i) {
        feeder.Post(op(opCopy, "f" + std::to_string(i)));
    }
    auto newer = op(opCopy, "later");
    newer->Run = run_ + 1; // a later run's: stays for it
    feeder.Post(std::move(newer));

    engine_->Intake();
    ASSERT_EQ(engine_->WorkList.Count(), kWorkListIntakeLimit);
    EXPECT_EQ(engine_->WorkList[0].Path, srcRoot() + "f0");
    EXPECT_EQ(engine_->WorkList[kWorkListIntakeLimit - 1].Path,
              srcRoot() + "f" + std::to_string(kWorkListIntakeLimit - 1));
    engine_->WorkList.FreeAll();
    engine_->Intake();
    ASSERT_EQ(engine_->WorkList.Count(), 2);
    EXPECT_EQ(engine_->WorkList[1].Path,
              srcRoot() + "f" + std::to_string(kWorkListIntakeLimit + 1));
    {
        std::lock_guard lock(feeder);
        ASSERT_EQ(feeder.Count(), 1);
        EXPECT_EQ(feeder[0].Path, srcRoot() + "later");
    }
    feeder.DiscardRun(run_ + 1);
}

// The path under /proc lies on another mount than the temporary folder, so the batch ends before
// it. Only "a" is taken, and the refused copy stays at the front of the feeder, ahead of "b".
// DiscardRun clears both so they cannot reach another test.
TEST_F(CopyEngineTest, IntakeStopsAtACopyOfAnotherSnapshotVolume) {
    Settings().UseVSS = true; // no helper asked for: only the batch rule is exercised
    TCopyAndUpdateFeeder& feeder = CopyAndUpdateFeeder();
    auto elsewhere = op(opCopy, "x");
    elsewhere->Path = "/proc/self/status"; // another mount than the temporary folder's
    feeder.Post(op(opCopy, "a"));
    feeder.Post(std::move(elsewhere));
    feeder.Post(op(opCopy, "b"));
    engine_->Intake();
    ASSERT_EQ(engine_->WorkList.Count(), 1);
    EXPECT_EQ(engine_->WorkList[0].Path, srcRoot() + "a");
    {
        std::lock_guard lock(feeder);
        ASSERT_EQ(feeder.Count(), 2); // the refused one leads the next batch
        EXPECT_EQ(feeder[0].Path, "/proc/self/status");
        EXPECT_EQ(feeder[1].Path, srcRoot() + "b");
    }
    feeder.DiscardRun(run_);
}

// Steps in order: with CopyDeletes off, opErase is only logged as ignored, while opForceErase
// removes the file anyway. A folder rename onto an existing name fails and is dropped, not
// deferred. With the destination online, opModify is logged as an illegal code and skipped, and
// opLogMessage writes its Path to the log.
TEST_F(CopyEngineTest, RemoveRenameAndIllegalCodes) {
    write(destOf("gone.txt"), "x");
    write(destOf("dir/f"), "x");
    run(op(opErase, "gone.txt")); // CopyDeletes off: ignored
    EXPECT_TRUE(fs::exists(destOf("gone.txt")));
    run(op(opForceErase, "gone.txt"));
    EXPECT_FALSE(fs::exists(destOf("gone.txt")));
    run(op(opRenameFolder, "dir", "dir2"));
    EXPECT_TRUE(fs::exists(destOf("dir2/f")));
    write(destOf("taken"), "t");
    run(op(opRenameFolder, "dir2", "taken")); // onto an existing name: fails, dropped
    EXPECT_TRUE(fs::exists(destOf("dir2/f")));
    EXPECT_TRUE(engine_->DeferredList.Empty());
    run(op(opModify, "f.txt"));
    auto marker = op(opLogMessage, "");
    marker->Path = "Synchronise of something finished";
    run(std::move(marker));
    const auto log = test::takeLogLines();
    EXPECT_TRUE(test::hasLine(log, "Ignore Remove of file/folder " + destOf("gone.txt").string()));
    EXPECT_TRUE(test::hasLine(log, "Illegal OpCode found in input stream- skipping."));
    EXPECT_TRUE(test::hasLine(log, "Synchronise of something finished"));
}

// With the flag set by hand, the modify and the copy are both deferred, each with its own log
// line. The resume marker still runs, which the display counts as one monitor execute.
TEST_F(CopyEngineTest, OfflineDestinationDefersEverythingWithItsMessage) {
    engine_->DestinationOffline = true;
    run(op(opModify, "f.txt"));
    run(op(opCopy, "g.txt"));
    auto resume = op(opResumeMonitor, "");
    run(std::move(resume)); // runs even while off-line
    EXPECT_EQ(engine_->DeferredList.Count(), 2);
    EXPECT_EQ(display_.monitorExecutes, 1);
    const auto log = test::takeLogLines();
    EXPECT_TRUE(test::hasLine(log, "Destination offline. (If you see this you are in trouble). "
                                   "Modify deferred for " +
                                       srcRoot() + "f.txt."));
    EXPECT_TRUE(
        test::hasLine(log, "Destination offline. Copy deferred for " + srcRoot() + "g.txt."));
}

// All three operations are deferred while off-line. The copy under dir is moved behind the rename
// and repointed to dir2, while the copy of other.txt keeps its place at the front.
TEST_F(CopyEngineTest, DeferredCopiesStayBehindTheRenameThatRepointedThem) {
    engine_->DestinationOffline = true;
    run(op(opCopy, "dir/a.txt"));
    run(op(opCopy, "other.txt"));
    run(op(opRenameFolder, "dir", "dir2"));
    ASSERT_EQ(engine_->DeferredList.Count(), 3);
    EXPECT_EQ(engine_->DeferredList[0].Path, srcRoot() + "other.txt");
    EXPECT_EQ(engine_->DeferredList[1].OpCode, opRenameFolder);
    EXPECT_EQ(engine_->DeferredList[2].Path, srcRoot() + "dir2/a.txt");
}

// Each block mounts a fresh tmpfs at the same point, and the deferred list and off-line flag are
// cleared between blocks so each starts from zero. A 512 KiB file cannot fit in 256 KiB, and no
// partial file is left. A read-only mount marks the destination off-line. After unmounting, both
// the copy and the folder creation are deferred, and the bare mount-point folder stays empty.
TEST_F(CopyEngineTest, FaultsOnRealMounts) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    write(src_ / "big.bin", std::string(512 * 1024, 'x'));
    write(src_ / "small.txt", "s");
    const fs::path mnt = root_.path() / "mnt";

    // A full destination: deferred, but the destination still answers, so not off-line.
    {
        test::ScopedTmpfs tmpfs(mnt, "256k");
        ASSERT_TRUE(tmpfs.mounted());
        run(op(opCopy, "big.bin", {}, mnt.string() + "/"));
        EXPECT_EQ(engine_->DeferredList.Count(), 1);
        EXPECT_FALSE(engine_->DestinationOffline);
        EXPECT_FALSE(fs::exists(mnt / "src/big.bin"));
        engine_->DeferredList.FreeAll();
    }
    // A read-only destination: deferred and off-line.
    {
        test::ScopedTmpfs tmpfs(mnt);
        ASSERT_TRUE(tmpfs.remountReadOnly());
        run(op(opCopy, "small.txt", {}, mnt.string() + "/"));
        EXPECT_EQ(engine_->DeferredList.Count(), 1);
        EXPECT_TRUE(engine_->DestinationOffline);
        engine_->DeferredList.FreeAll();
        engine_->DestinationOffline = false;
    }
    // A destination whose disk went away: its empty mount-point folder is not written to.
    {
        test::ScopedTmpfs tmpfs(mnt);
        ASSERT_TRUE(tmpfs.mounted());
        fs::create_directory(mnt / "backup");
        const std::string root = (mnt / "backup").string() + "/";
        run(op(opCopy, "small.txt", {}, root));
        ASSERT_TRUE(fs::exists(mnt / "backup/src/small.txt"));
        ASSERT_TRUE(tmpfs.unmount());
        run(op(opCopy, "small.txt", {}, root));
        run(op(opCreateFolder, "newdir", {}, root));
        EXPECT_TRUE(engine_->DestinationOffline);
        EXPECT_EQ(engine_->DeferredList.Count(), 2);
        EXPECT_TRUE(fs::is_empty(mnt)); // nothing written into the bare folder
    }
}

// A missing destination root defers the rename and marks the destination off-line. A present root
// without the file to rename drops the operation and leaves the destination online.
TEST_F(CopyEngineTest, FailedRenameIsDeferredOnlyWhileTheDestinationIsGone) {
    const std::string gone = (root_.path() / "nowhere").string() + "/";
    run(op(opRenameFile, "a.txt", "b.txt", gone));
    EXPECT_EQ(engine_->DeferredList.Count(), 1);
    EXPECT_TRUE(engine_->DestinationOffline);
    engine_->DeferredList.FreeAll();
    engine_->DestinationOffline = false;
    run(op(opRenameFile, "a.txt", "b.txt")); // present but no such file: dropped
    EXPECT_TRUE(engine_->DeferredList.Empty());
    EXPECT_FALSE(engine_->DestinationOffline);
}

// A threshold of 0 makes every copy exceed it, yet 15 copies raise error 37 only once, and
// SpaceWarned records that the warning was given.
TEST_F(CopyEngineTest, SpaceWarningOncePerRun) {
    Settings().WarnIfFullPercentage = 0; // any used space is above it
    Settings().RequireAckIfDestFull = true;
    for (int i = 0; i < 15; ++i) {
        write(src_ / ("f" + std::to_string(i)), "x");
        run(op(opCopy, "f" + std::to_string(i)));
    }
    EXPECT_EQ(display_.errors, std::vector<int>{37});
    EXPECT_TRUE(engine_->SpaceWarned);
}

// A 2 MiB file makes progress reports arrive between 0 and 100, and the first one sets Suspending
// in the middle of the copy. The copy goes back to the front of WorkList with nothing written. The
// first two Pass calls stay paused, the third handles the resume, and the fourth copies.
// FilesCopied is 1, so the interrupted attempt did not count.
TEST_F(CopyEngineTest, SuspendDuringACopyPutsItBackAndRunsItAfterTheResume) {
    write(src_ / "big.bin", std::string(2 * 1024 * 1024, 'b'));
    display_.onProgress = [this](int percent) {
        if (percent > 0 && percent < 100) {
            engine_->Suspending = true;
        }
    };
    run(op(opCopy, "big.bin"));
    ASSERT_EQ(engine_->WorkList.Count(), 1); // back at the front
    EXPECT_FALSE(fs::exists(destOf("big.bin")));
    display_.onProgress = nullptr;
    const auto stop = stop_.get_token();
    engine_->Pass(stop); // pauses
    engine_->Pass(stop); // still paused
    EXPECT_EQ(engine_->WorkList.Count(), 1);
    engine_->Resumed = true;
    engine_->Pass(stop); // resume wait
    engine_->Pass(stop); // the copy again
    EXPECT_EQ(read(destOf("big.bin")).size(), 2u * 1024 * 1024);
    EXPECT_EQ(engine_->FilesCopied, 1);
}

// With no snapshot server to create, SetUpSnapshots turns UseVSS off, reports error 30 and logs
// why.
TEST_F(CopyEngineTest, SnapshotServerMissingTurnsSnapshotsOff) {
    Settings().UseVSS = true;
    engine_->SetUpSnapshots();
    EXPECT_FALSE(Settings().UseVSS);
    EXPECT_EQ(display_.errors, std::vector<int>{30});
    EXPECT_TRUE(test::hasLine(test::takeLogLines(),
                              "BC:Could not make instance of COM server - VSS disabled"));
}

// Runs the thread for real, with the test thread serving its dispatcher. The operation is posted
// before Start, and FinishWhenIdle makes the run end once it is done. The copy lands under the
// source folder's own name in dest, and no deferred work is left at the end. Settings and timing
// are restored by hand, as there is no fixture; the EXPECTs do not return early, so that always
// runs.
TEST(CopyEngineThread, FinishWhenIdleEndsTheRunAndLeavesNothingBehind) {
    const TSettings saved = Settings();
    Settings().UsePerfCounters = false;
    setTiming(shortTimingProfile());
    test::TempDir src, dest;
    src.write("a.txt", "A");
    test::RecordingDisplay display;
    TMainThreadDispatcher dispatcher;
    const RunId run = NewRunId();
    TCopyAndUpdateThread engine(run, TEngineUi{&display, &dispatcher});
    CopyAndUpdateFeeder().PostNew(opCopy, originSync, src.str() + "a.txt", "", dest.str(),
                                  src.str(), 1, false, run);
    engine.FinishWhenIdle = true;
    engine.Start();
    EXPECT_TRUE(dispatcher.ServeUntil([&] { return engine.Finished(); }, 10s, 5ms));
    EXPECT_EQ(dest.read(src.path().filename().string() + "/a.txt"), "A");
    EXPECT_EQ(engine.DeferredLeftAtEnd, 0);
    Settings() = saved;
    setTiming(TimingProfile{});
}

} // namespace
} // namespace bc
