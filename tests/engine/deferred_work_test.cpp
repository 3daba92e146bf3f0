/*
 * Tests how the copy engine parks copy work in its deferred list when the destination cannot be
 * written, and how it brings that work back later. Each test builds a fresh engine with makeEngine
 * and writes real source files with copyOp. It then drives the engine one step at a time through
 * Accept, DispatchFirst, RetryDeferredIfDue, Pass, StartOfRun and EndOfRun, checking the list
 * counts, the flags and the log lines after each step. SetUp changes global settings, timing and
 * the data folder, and TearDown restores all three. A manual clock lets a test check the retry
 * timetable to the second.
 */
#include "engine/copy_and_update_thread.hpp"
#include "engine/feeders.hpp"
#include "engine/saved_ops_file.hpp"
#include "engine_recorder.hpp"
#include "platform/clock.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tmpfs.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DeferredWorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy is taken before any change, so that TearDown can put the global settings back
        // as they were.
        saved_ = Settings();
        Settings().UsePerfCounters = false;
        Settings().LogType = ltDebug;
        setTiming(shortTimingProfile());
        SetDataDir(root_.str() + "data");
        // This must come after SetDataDir, so that the program folder, which holds the saved-ops
        // file, is created under the temporary root.
        EnsureProgramFolder();
        src_ = root_.path() / "src";
        fs::create_directories(src_);
        // Drains the log lines written during setup, so that later hasLine checks see only the
        // lines the test itself caused.
        test::takeLogLines();
    }
    void TearDown() override {
        SetDataDir("");
        Settings() = saved_;
        setTiming(TimingProfile{});
    }
    // Each call makes an engine with a new run id that reports to display_; the second field of
    // TEngineUi is null.
    std::unique_ptr<TCopyAndUpdateThread> makeEngine() {
        return std::make_unique<TCopyAndUpdateThread>(NewRunId(), TEngineUi{&display_, nullptr});
    }
    // The returned op copies src_/name into destRoot, and the tests expect the copy to land at
    // destRoot/src/name. Run must be the engine's current run for Accept to be used as shown.
    TBackupOpPtr copyOp(const std::string& name, const std::string& destRoot, RunId run,
                        std::int64_t size = 1, int origin = originWatch) {
        // Writes the file's own name as its content. Calling again with the same name rewrites the
        // same source file, which the huge-file loop relies on.
        std::ofstream(src_ / name) << name;
        auto o = std::make_unique<TBackupOp>();
        o->OpCode = opCopy;
        o->Origin = origin;
        o->Path = (src_ / name).string();
        o->DestRoot = destRoot;
        o->SourceRoot = src_.string() + "/";
        o->PreferredPath = false;
        o->Size = size;
        o->Run = run;
        return o;
    }

    TSettings saved_;
    test::TempDir root_;
    fs::path src_;
    test::RecordingDisplay display_;
    // A fixed start instant keeps clock offsets exact. It only takes effect in a test that
    // installs it with ScopedClock.
    ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'790'000'000))};
};

TEST_F(DeferredWorkTest, RetriesFollowTheTimetable) {
    ScopedClock scoped(clock_);
    auto engine = makeEngine();
    engine->StartOfRun();
    // The destination folder does not exist yet, so the first copy cannot be carried out.
    const std::string gone = (root_.path() / "gone").string() + "/";
    auto op = copyOp("a.txt", gone, engine->Run());
    ASSERT_TRUE(engine->Accept(op));
    // With the destination marked offline and its folder missing, this dispatch moves the op to
    // DeferredList instead of copying it.
    engine->DestinationOffline = true;
    std::stop_source stop;
    engine->DispatchFirst(stop.get_token());
    ASSERT_EQ(engine->DeferredList.Count(), 1);

    // "Try Deferred" while it is still gone changes nothing, and stays asked.
    engine->TryDeferredRequest = true;
    engine->RetryDeferredIfDue();
    EXPECT_EQ(engine->DeferredList.Count(), 1);
    // A retry that finds the destination still missing leaves the user's request pending, so it
    // will be tried again.
    EXPECT_TRUE(engine->TryDeferredRequest);
    EXPECT_TRUE(engine->DestinationOffline);
    // Cleared by hand so that the following retries are decided by elapsed time alone.
    engine->TryDeferredRequest = false;

    // Off-line: nothing before OfflineDelayTime, even once the destination is back.
    fs::create_directories(gone);
    // At 1799 s nothing is retried even though the folder now exists. At 1801 s the retry runs, so
    // the offline delay lies between the two.
    clock_.advance(std::chrono::seconds(1799));
    engine->RetryDeferredIfDue();
    EXPECT_EQ(engine->DeferredList.Count(), 1);
    clock_.advance(std::chrono::seconds(2));
    engine->RetryDeferredIfDue();
    EXPECT_TRUE(engine->DeferredList.Empty());
    EXPECT_FALSE(engine->DestinationOffline);
    // A successful retry moves the op back to WorkList rather than copying it at once. It also
    // clears DestinationOffline and logs both lines.
    ASSERT_EQ(engine->WorkList.Count(), 1);
    const auto log = test::takeLogLines();
    EXPECT_TRUE(test::hasLine(log, "Destination was offline, tried deferred and destination "
                                   "seems to be online now."));
    EXPECT_TRUE(test::hasLine(log, "Attempting deferred items..."));
    // Only this dispatch performs the copy that was deferred.
    engine->DispatchFirst(stop.get_token());
    EXPECT_TRUE(fs::exists(root_.path() / "gone/src/a.txt"));
    engine->EndOfRun();
}

TEST_F(DeferredWorkTest, HugeWatchedFilesWaitWhileSnapshotsAreUsed) {
    // Both settings must be on for DivertHugeFile to divert anything.
    Settings().UseVSS = true;
    Settings().SlowBigVSS = true;
    auto engine = makeEngine();
    const RunId run = engine->Run();
    const std::string dest = root_.str() + "dest/";
    struct Case {
        std::int64_t size;
        int origin;
        bool network;
        bool diverted;
    };
    // Only a watched, local file over 2,500,000 bytes is diverted. Exactly 2,500,000 bytes, a sync
    // origin, or a network path beginning with "//" is not.
    const Case cases[] = {
        {2'500'001, originWatch, false, true},
        {2'500'000, originWatch, false, false},
        {2'500'001, originSync, false, false},
        {2'500'001, originWatch, true, false},
    };
    for (const Case& c : cases) {
        auto op = copyOp("big.bin", dest, run, c.size, c.origin);
        if (c.network) {
            op->Path = "//nas/share/big.bin";
        }
        EXPECT_EQ(engine->DivertHugeFile(op), c.diverted) << c.size << " " << c.origin;
        // Emptied after each case so that no case sees the op of the one before it as already
        // deferred.
        engine->DeferredList.FreeAll();
    }
    // Changed five times: deferred once, then "already deferred" four times.
    for (int i = 0; i < 5; ++i) {
        auto op = copyOp("big.bin", dest, run, 3'000'000);
        EXPECT_TRUE(engine->DivertHugeFile(op));
    }
    EXPECT_EQ(engine->DeferredList.Count(), 1);
    const auto log = test::takeLogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Large file " + (src_ / "big.bin").string() + " was already deferred."),
              4);
}

TEST_F(DeferredWorkTest, DeferredWorkOutlivesTheRunOnlyWhenAskedTo) {
    const std::string gone = (root_.path() / "later").string() + "/";
    // The same run is made first without and then with LoadSaveDeferred. EndOfRun writes the
    // saved-ops file only when it is set, and DeferredLeftAtEnd counts the 2 ops in both cases.
    for (const bool keep : {false, true}) {
        Settings().LoadSaveDeferred = keep;
        auto engine = makeEngine();
        engine->StartOfRun();
        engine->DeferredList.Add(copyOp("a.txt", gone, engine->Run()));
        engine->DeferredList.Add(copyOp("b.txt", gone, engine->Run()));
        engine->EndOfRun();
        EXPECT_EQ(fs::exists(SavedOpsFilePath()), keep);
        EXPECT_EQ(engine->DeferredLeftAtEnd, 2);
    }
    // The next run starts with them and carries them out once the destination is back.
    fs::create_directories(gone);
    // This engine starts after the kept pass, so StartOfRun loads the two saved ops into
    // DeferredList.
    auto engine = makeEngine();
    engine->FinishWhenIdle = false;
    engine->StartOfRun();
    ASSERT_EQ(engine->DeferredList.Count(), 2);
    // The request makes the retry happen now instead of waiting out the offline delay.
    engine->TryDeferredRequest = true;
    engine->RetryDeferredIfDue();
    std::stop_source stop;
    while (!engine->WorkList.Empty()) {
        engine->DispatchFirst(stop.get_token());
    }
    EXPECT_TRUE(fs::exists(root_.path() / "later/src/a.txt"));
    EXPECT_TRUE(fs::exists(root_.path() / "later/src/b.txt"));
    engine->EndOfRun();
    EXPECT_FALSE(fs::exists(SavedOpsFilePath())); // nothing left: no file
}

TEST_F(DeferredWorkTest, ReadOnlyDestinationDefersUntilItIsWritableAgain) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    const fs::path mnt = root_.path() / "mnt";
    test::ScopedTmpfs tmpfs(mnt);
    ASSERT_TRUE(tmpfs.mounted());
    const std::string dest = mnt.string() + "/";
    auto engine = makeEngine();
    engine->StartOfRun();
    // The mount is made read-only only after StartOfRun, so each of the three dispatches fails on
    // the destination and defers its op.
    ASSERT_TRUE(tmpfs.remountReadOnly());
    std::stop_source stop;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        auto op = copyOp(name, dest, engine->Run());
        ASSERT_TRUE(engine->Accept(op));
        engine->DispatchFirst(stop.get_token());
    }
    EXPECT_TRUE(engine->DestinationOffline);
    EXPECT_EQ(engine->DeferredList.Count(), 3);
    engine->TryDeferredRequest = true;
    engine->RetryDeferredIfDue(); // still read-only
    EXPECT_EQ(engine->DeferredList.Count(), 3);
    // Remounting without MS_RDONLY makes the tmpfs writable again.
    ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    // TryDeferredRequest is still set from the failed attempt, so this retry runs without any
    // clock advance.
    engine->RetryDeferredIfDue();
    while (!engine->WorkList.Empty()) {
        engine->DispatchFirst(stop.get_token());
    }
    EXPECT_TRUE(engine->DeferredList.Empty());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        EXPECT_TRUE(fs::exists(mnt / "src" / name)) << name;
    }
    engine->EndOfRun();
}

TEST_F(DeferredWorkTest, CancelDeferredEmptiesTheList) {
    auto engine = makeEngine();
    engine->DeferredList.Add(copyOp("a.txt", "/nowhere/", engine->Run()));
    engine->ClearDeferredRequest = true;
    std::stop_source stop;
    // The stop token is never requested, so this Pass runs in full. It acts on
    // ClearDeferredRequest, empties the list, resets the flag and logs the line checked below.
    engine->Pass(stop.get_token());
    EXPECT_TRUE(engine->DeferredList.Empty());
    EXPECT_FALSE(engine->ClearDeferredRequest);
    EXPECT_TRUE(test::hasLine(test::takeLogLines(), "Deffered Items list cleared by user action."));
}

} // namespace
} // namespace bc
