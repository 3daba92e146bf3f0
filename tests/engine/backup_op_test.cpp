/*
 * Checks the operation record and its list, then the two shared feeders. The record tests cover
 * default field values, CloneOp, and the stamping of AddNewOp and AddLogMarker from an installed
 * manual clock. The list tests cover exact lookups, plain character-prefix removal and renaming,
 * and ownership handover through Extract, FreeAt and MoveAllTo. The feeder tests check that each
 * accessor returns one instance under concurrent first calls, and that TakeAll moves only the
 * consumer's run, drops older runs and keeps newer ones. They also cover the auto-resetting
 * signal, its wake-up on a stop request, and a four-producer stress run that must neither lose nor
 * duplicate an operation.
 */
#include "engine/backup_op.hpp"
#include "engine/feeders.hpp"
#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bc {
namespace {

// Collects the Path of each operation in list order, so tests can compare contents and order in
// one assertion.
std::vector<std::string> pathsOf(const TBackupOpList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) {
        out.push_back(list[i].Path);
    }
    return out;
}

// Adds one opCopy per path with fixed roots, size 0, PreferredPath set and the given run (0 by
// default).
void addPaths(TBackupOpList& list, const std::vector<std::string>& paths, RunId run = 0) {
    for (const auto& p : paths) {
        list.AddNewOp(opCopy, originWatch, p, "", "/dest/", "/src/", 0, true, run);
    }
}

TEST(BackupOp, FreshRecordAndClone) {
    TBackupOp op;
    EXPECT_EQ(op.OpCode, 0);
    EXPECT_FALSE(op.Reserved);
    EXPECT_EQ(op.Origin, originWatch);
    EXPECT_TRUE(op.PreferredPath); // not 0
    EXPECT_EQ(op.Stamp, 0);
    EXPECT_EQ(op.Size, 0);

    // Aggregate order as the checks below bear out: OpCode, Reserved, Origin, Path, NewPath,
    // DestRoot, SourceRoot, PreferredPath, Stamp, Size, Run.
    op = {opRenameFile, true, originSync, "/a/x", "/a/y", "/d/", "/a/", false, 123.5, 77, 4};
    const TBackupOpPtr clone = CloneOp(op);
    EXPECT_EQ(clone->OpCode, opRenameFile);
    EXPECT_TRUE(clone->Reserved);
    EXPECT_EQ(clone->NewPath, "/a/y");
    EXPECT_FALSE(clone->PreferredPath);
    EXPECT_EQ(clone->Stamp, 123.5);
    EXPECT_EQ(clone->Size, 77);
    EXPECT_EQ(clone->Run, 4u);
}

TEST(BackupOpList, AddNewOpAndMarkerStampFromTheClock) {
    using namespace std::chrono;
    // The clock is fixed at one instant and installed for this scope, so nowDateTime() returns the
    // same value the list used and Stamp can be compared exactly.
    ManualClock clock(system_clock::time_point(seconds(1'750'000'000)));
    ScopedClock scoped(clock);
    TBackupOpList list;
    const TBackupOp& op =
        list.AddNewOp(opCopy, originSync, "/s/f", "", "/d/", "/s/", 4096, false, 9);
    EXPECT_EQ(op.Stamp, nowDateTime());
    EXPECT_EQ(op.Size, 4096);
    EXPECT_FALSE(op.Reserved);
    // A log marker keeps its message in Path and leaves NewPath and both roots empty.
    const TBackupOp& marker = list.AddLogMarker(originSync, "Sync of /s/ done", 9);
    EXPECT_EQ(marker.OpCode, opLogMessage);
    EXPECT_EQ(marker.Path, "Sync of /s/ done");
    EXPECT_TRUE(marker.NewPath.empty() && marker.DestRoot.empty() && marker.SourceRoot.empty());
    EXPECT_FALSE(marker.PreferredPath);
    EXPECT_EQ(marker.Size, 0);
}

// FindPath matches an operation of any kind and FindCopy only opCopy. Both return the first
// matching index, or -1 when none matches: "/a/f.txt" is index 0 for FindPath but index 1 for
// FindCopy.
TEST(BackupOpList, FindPathAndFindCopyAreExactAndFirstWins) {
    TBackupOpList list;
    list.AddNewOp(opModify, originWatch, "/a/f.txt", "", "", "", 0, true);
    list.AddNewOp(opCopy, originWatch, "/a/f.txt", "", "", "", 0, true);
    list.AddNewOp(opCopy, originWatch, "/a/g.txt", "", "", "", 0, true);
    EXPECT_EQ(list.FindPath("/a/f.txt"), 0);
    EXPECT_EQ(list.FindCopy("/a/f.txt"), 1);
    EXPECT_EQ(list.FindPath("/A/f.txt"), -1); // case-sensitive
    EXPECT_EQ(list.FindPath("/a/f.tx"), -1);
    EXPECT_EQ(list.FindCopy("/a/h.txt"), -1);
}

TEST(BackupOpList, PrefixOperationsArePlainCharacterPrefixes) {
    TBackupOpList list;
    addPaths(list, {"/a/dir/x", "/a/dirX/y", "/a/other/w", "/a/dir/z"});
    // "/a/dir" also removes "/a/dirX/y" because the match is a plain character prefix with no
    // directory boundary.
    list.RemoveAllUnder("/a/dir");
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{"/a/other/w"});

    TBackupOpList renames;
    addPaths(renames, {"/a/old/f.txt", "/a/oldest.txt", "/a/keep/old"});
    // "/a/oldest.txt" becomes "/a/newest.txt" for the same reason. "/a/keep/old" stays because the
    // prefix must be at the start.
    renames.RenamePrefix("/a/old", "/a/new");
    EXPECT_EQ(pathsOf(renames),
              (std::vector<std::string>{"/a/new/f.txt", "/a/newest.txt", "/a/keep/old"}));
}

TEST(BackupOpList, ExtractHandsOverAndFreeAtRemoves) {
    TBackupOpList list;
    addPaths(list, {"/1", "/2", "/3"});
    // Extract(1) hands "/2" over to the caller and shrinks the list to "/1", "/3". FreeAt(0) then
    // drops "/1".
    TBackupOpPtr taken = list.Extract(1);
    EXPECT_EQ(taken->Path, "/2");
    list.FreeAt(0);
    EXPECT_EQ(pathsOf(list), std::vector<std::string>{"/3"});
    TBackupOpList other;
    addPaths(other, {"/0"});
    // MoveAllTo appends after what the target already holds and leaves the source empty.
    list.MoveAllTo(other);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(pathsOf(other), (std::vector<std::string>{"/0", "/3"}));
}

TEST(Feeders, OneInstanceEachWhenManyThreadsAskAtOnce) {
    std::vector<TCopyAndUpdateFeeder*> seen(8);
    {
        // The jthreads join when this block ends, so every slot is filled before it is checked.
        std::vector<std::jthread> threads;
        for (auto& slot : seen) {
            threads.emplace_back([&slot] { slot = &CopyAndUpdateFeeder(); });
        }
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto* p) { return p == seen[0]; }));
    // The two accessors must return distinct objects.
    EXPECT_NE(static_cast<void*>(&BuildOpsFeeder()), static_cast<void*>(seen[0]));
}

TEST(Feeders, ConsumerTakesItsRunDropsOlderRunsAndLeavesNewerOnes) {
    TBuildOpsFeeder feeder;
    const RunId oldRun = NewRunId();
    const RunId run = NewRunId();
    const RunId newRun = NewRunId();
    feeder.PostNew(opModify, originWatch, "/old", "", "", "", 0, true, oldRun);
    feeder.PostNew(opModify, originWatch, "/mine1", "", "", "", 0, true, run);
    feeder.PostNew(opModify, originWatch, "/newer", "", "", "", 0, true, newRun);
    feeder.PostNew(opModify, originWatch, "/mine2", "", "", "", 0, true, run);

    TBackupOpList work;
    // TakeAll moves the operations of this run in posting order, drops those of oldRun, and keeps
    // those of newRun. This relies on NewRunId handing out increasing ids.
    feeder.TakeAll(work, run);
    EXPECT_EQ(pathsOf(work), (std::vector<std::string>{"/mine1", "/mine2"}));
    EXPECT_EQ(pathsOf(feeder), std::vector<std::string>{"/newer"});
    // Shows that no signal is left pending once TakeAll has emptied the queue of this run's work.
    EXPECT_EQ(feeder.WaitForSignal(std::chrono::milliseconds(0)), TWaitResult::TimedOut);

    // A late-leaving thread of the old run empties only what belongs to it.
    feeder.PostNew(opModify, originWatch, "/old2", "", "", "", 0, true, oldRun);
    // Only oldRun's late post is removed; the newer run's operation stays.
    feeder.DiscardRun(oldRun);
    EXPECT_EQ(pathsOf(feeder), std::vector<std::string>{"/newer"});
}

TEST(Feeders, SignalIsAutoResettingAndWaitWakesOnStop) {
    TCopyAndUpdateFeeder feeder;
    feeder.Post(std::make_unique<TBackupOp>());
    // One Post sets the signal once; the first wait consumes it, so the second zero-length wait
    // times out.
    EXPECT_EQ(feeder.WaitForSignal(std::chrono::milliseconds(0)), TWaitResult::Signalled);
    EXPECT_EQ(feeder.WaitForSignal(std::chrono::milliseconds(0)), TWaitResult::TimedOut);

    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // The hour-long wait must return Stopped as soon as the token fires, about 20 ms later.
    EXPECT_EQ(feeder.WaitForSignal(std::chrono::hours(1), stop.get_token()), TWaitResult::Stopped);
}

TEST(Feeders, ManyProducersOneConsumerLoseAndDoubleNothing) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20'000;
    TBuildOpsFeeder feeder;
    const RunId run = NewRunId();
    std::atomic<int> producersLeft{kProducers};
    std::set<std::string> seen;
    int taken = 0;

    std::jthread consumer([&] {
        TBackupOpList work;
        for (;;) {
            // Read before waiting and taking. In the round that begins after the last producer has
            // finished, TakeAll therefore sees every post, and the loop ends only after that
            // round.
            const bool lastRound = producersLeft.load() == 0;
            feeder.WaitForSignal(std::chrono::milliseconds(5));
            feeder.TakeAll(work, run);
            for (int i = 0; i < work.Count(); ++i) {
                seen.insert(work[i].Path);
            }
            taken += work.Count();
            work.FreeAll();
            if (lastRound) {
                return;
            }
        }
    });
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    feeder.PostNew(opModify, originWatch,
                                   "/p" + std::to_string(p) + "/" + std::to_string(i), "", "", "",
                                   0, true, run);
                }
                --producersLeft;
            });
        }
    }
    consumer.join();
    // 4 × 20,000 = 80,000 operations taken, with no duplicates counted by the set and nothing left
    // behind in the feeder.
    EXPECT_EQ(taken, kProducers * kPerProducer);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    EXPECT_TRUE(feeder.Empty());
}

} // namespace
} // namespace bc
