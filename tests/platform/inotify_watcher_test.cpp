/*
 * Tests an inotify-based folder watcher against real file changes in a temporary folder. Each test
 * makes a watcher with MakeInotifyWatcher, opens it on a folder, changes files, and collects
 * change records with readUntil until a condition over everything read so far holds. Records carry
 * an action, a path relative to the watched root and a Folder flag. The tests check that rename
 * pairs are ordered, that created and moved-in folders get watched, that moved-out folders and
 * symlinked targets stay silent, and which TWatchRead result a read returns on deletion, unmount,
 * stop or queue overflow. SetUp switches to the short timing profile, and TearDown puts a default
 * TimingProfile back.
 */
#include "platform/dir_watcher.hpp"
#include "platform/timing.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Records = std::vector<TChangeRecord>;

// Searches linearly for one record with exactly this action and relative path. Order and
// duplicates do not matter, so a test can check several expectations against one batch.
bool contains(const Records& all, TChangeAction action, const std::string& path) {
    return std::any_of(all.begin(), all.end(), [&](const TChangeRecord& r) {
        return r.Action == action && r.Path == path;
    });
}

class WatcherTest : public ::testing::Test {
protected:
    // Every test in the fixture runs with shortTimingProfile(). TearDown then restores a
    // default-constructed TimingProfile so the setting does not carry into other suites.
    void SetUp() override { setTiming(shortTimingProfile()); }
    void TearDown() override { setTiming(TimingProfile{}); }

    // ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes on after
    // a failed Open. The error code from Open is streamed into the failure message.
    void open(TDirWatcher& w, const fs::path& folder) {
        int error = 0;
        ASSERT_TRUE(w.Open(folder.string(), &error)) << error;
    }

    // Reads until `done` holds for everything read so far, or 5 s pass (a failure).
    TWatchRead readUntil(TDirWatcher& w, Records& all, const std::function<bool()>& done) {
        // `last` starts as Changes, so if `done` already holds on entry, nothing is read and
        // Changes is returned. If the deadline passes, the result of the most recent Read is
        // returned unchanged.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        TWatchRead last = TWatchRead::Changes;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::stop_source stop;
            // The timer requests a stop on `stop` after at most 20 × 10 ms = 200 ms, which bounds
            // each Read. When the jthread is destroyed at the end of the iteration, it stops its
            // own token and is joined, so a timer never outlives the Read it guards.
            std::jthread timer([&stop](std::stop_token own) {
                for (int i = 0; i < 20 && !own.stop_requested(); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                stop.request_stop();
            });
            Records batch;
            int error = 0;
            // Read returns either with a batch of changes or, once the timer fires, with no
            // changes.
            last = w.Read(batch, stop.get_token(), &error);
            // The batch is appended before the Error/Lost check, so records read together with a
            // failure still reach the caller.
            all.insert(all.end(), batch.begin(), batch.end());
            if (last == TWatchRead::Error || last == TWatchRead::Lost) {
                return last;
            }
        }
        return last;
    }

    test::TempDir dir_;
};

// The new file is created and removed before any Read, so all three actions must come out of the
// same stretch of queued events.
TEST_F(WatcherTest, ReportsAddModifyRemoveRelativeToTheRoot) {
    auto w = MakeInotifyWatcher();
    dir_.write("sub/existing.txt", "x");
    open(*w, dir_.path());
    dir_.write("sub/new.txt", "hello");
    { std::ofstream(dir_ / "sub/existing.txt", std::ios::app) << "more"; }
    fs::remove(dir_ / "sub/new.txt");
    Records all;
    // The removal is the last change made, so waiting for it implies the earlier records have had
    // their chance to arrive.
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Removed, "sub/new.txt"); });
    EXPECT_TRUE(contains(all, TChangeAction::Added, "sub/new.txt"));
    EXPECT_TRUE(contains(all, TChangeAction::Modified, "sub/existing.txt"));
    EXPECT_TRUE(contains(all, TChangeAction::Removed, "sub/new.txt"));
}

// One file rename and one folder rename, the folder holding a nested file whose path must follow
// the new name.
TEST_F(WatcherTest, RenamesPairOldAndNewNamesAndRepointFolders) {
    auto w = MakeInotifyWatcher();
    dir_.write("a/b/f.txt", "1");
    dir_.write("g.txt", "2");
    open(*w, dir_.path());
    fs::rename(dir_ / "g.txt", dir_ / "h.txt");
    fs::rename(dir_ / "a", dir_ / "renamed");
    Records all;
    readUntil(*w, all, [&] { return contains(all, TChangeAction::NewName, "renamed"); });
    // Old name directly followed by its new name.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].Action == TChangeAction::OldName) {
            ASSERT_LT(i + 1, all.size());
            EXPECT_EQ(all[i + 1].Action, TChangeAction::NewName);
        }
    }
    EXPECT_TRUE(contains(all, TChangeAction::OldName, "g.txt"));
    EXPECT_TRUE(contains(all, TChangeAction::NewName, "h.txt"));
    EXPECT_TRUE(contains(all, TChangeAction::OldName, "a"));
    // Each record says what the path was, for a name that is gone by the time it is handled.
    for (const TChangeRecord& r : all) {
        // Folder is expected to be true for "renamed" and false for "h.txt". It is judged from the
        // record alone, because by the time a record is handled the path may no longer exist.
        if (r.Path == "renamed" || r.Path == "h.txt") {
            EXPECT_EQ(r.Folder, r.Path == "renamed") << r.Path;
        }
    }

    // A change inside the renamed folder arrives under the new name.
    all.clear();
    // This write lands in a watch set up under the old name "a". The test expects it to be
    // reported as "renamed/b/f.txt" and never as "a/b/f.txt".
    dir_.write("renamed/b/f.txt", "changed");
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Modified, "renamed/b/f.txt"); });
    EXPECT_TRUE(contains(all, TChangeAction::Modified, "renamed/b/f.txt"));
    EXPECT_FALSE(contains(all, TChangeAction::Modified, "a/b/f.txt"));
}

// Covers two ways a folder appears: created with content before any read, and moved in from a
// separate TempDir. A moved-in tree brings no events for its contents, so the Added records for
// top.txt and deep.txt show the watcher lists the tree itself.
TEST_F(WatcherTest, NewFolderIsWatchedAtOnceAndItsContentReported) {
    auto w = MakeInotifyWatcher();
    open(*w, dir_.path());
    test::TempDir outside;
    outside.write("tree/x/deep.txt", "d");
    outside.write("tree/top.txt", "t");
    fs::create_directories(dir_ / "made/inner");
    dir_.write("made/inner/quick.txt", "q");
    fs::rename(outside / "tree", dir_ / "moved_in");
    Records all;
    readUntil(*w, all, [&] {
        return contains(all, TChangeAction::Added, "moved_in/x/deep.txt") &&
               contains(all, TChangeAction::Added, "made/inner/quick.txt");
    });
    EXPECT_TRUE(contains(all, TChangeAction::Added, "made"));
    EXPECT_TRUE(contains(all, TChangeAction::Added, "moved_in"));
    EXPECT_TRUE(contains(all, TChangeAction::Added, "moved_in/top.txt"));
    EXPECT_TRUE(contains(all, TChangeAction::Added, "moved_in/x/deep.txt"));

    // The moved-in tree is watched too.
    all.clear();
    // A write after the first batch shows that watches were added inside the moved-in tree, not
    // only reported.
    dir_.write("moved_in/x/later.txt", "l");
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Added, "moved_in/x/later.txt"); });
    EXPECT_TRUE(contains(all, TChangeAction::Added, "moved_in/x/later.txt"));
}

// A folder renamed before its creation was read could not be watched under its first name.
TEST_F(WatcherTest, FolderRenamedBeforeItsCreationWasReadIsWatched) {
    auto w = MakeInotifyWatcher();
    open(*w, dir_.path());
    // Creation, rename and a write into the renamed folder all happen before the first Read, so
    // the creation event names a path that no longer exists when it is handled.
    fs::create_directories(dir_ / "fresh/sub");
    fs::rename(dir_ / "fresh", dir_ / "renamed");
    dir_.write("renamed/sub/early.txt", "e");
    Records all;
    readUntil(*w, all,
              [&] { return contains(all, TChangeAction::Added, "renamed/sub/early.txt"); });
    EXPECT_TRUE(contains(all, TChangeAction::NewName, "renamed"));
    EXPECT_TRUE(contains(all, TChangeAction::Added, "renamed/sub/early.txt"));

    all.clear();
    dir_.write("renamed/sub/late.txt", "l");
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Added, "renamed/sub/late.txt"); });
    EXPECT_TRUE(contains(all, TChangeAction::Added, "renamed/sub/late.txt"));
}

// Moving a watched folder to outside the root must be reported as Removed under its old relative
// path.
TEST_F(WatcherTest, FolderMovedOutIsRemovedAndNoLongerWatched) {
    auto w = MakeInotifyWatcher();
    dir_.write("leaving/f.txt", "1");
    open(*w, dir_.path());
    test::TempDir outside;
    fs::rename(dir_ / "leaving", outside / "arrived");
    Records all;
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Removed, "leaving"); });
    EXPECT_TRUE(contains(all, TChangeAction::Removed, "leaving"));

    all.clear();
    // The change made in the moved-out folder must not surface. marker.txt acts as a sync point so
    // readUntil has something to wait for before the absence is checked.
    outside.write("arrived/f.txt", "changed outside");
    dir_.write("marker.txt", "m");
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Added, "marker.txt"); });
    for (const auto& r : all) {
        EXPECT_FALSE(r.Path.starts_with("leaving")) << r.Path;
    }
}

// The symlink exists before Open, so the watcher meets it while walking the tree. A change inside
// its target must never show up under "link/".
TEST_F(WatcherTest, SymbolicLinksInsideTheTreeAreNotFollowed) {
    test::TempDir target;
    auto w = MakeInotifyWatcher();
    fs::create_directory_symlink(target.path(), dir_ / "link");
    open(*w, dir_.path());
    // marker.txt again serves as the sync point, and inside.txt must not be reported before it.
    target.write("inside.txt", "should not be seen");
    dir_.write("marker.txt", "m");
    Records all;
    readUntil(*w, all, [&] { return contains(all, TChangeAction::Added, "marker.txt"); });
    for (const auto& r : all) {
        EXPECT_FALSE(r.Path.starts_with("link/")) << r.Path;
    }
}

// Two watchers on one folder must each get the event. Destroying one must leave the other
// receiving.
TEST_F(WatcherTest, TwoWatchersOnOneFolderBothHearIt) {
    auto a = MakeInotifyWatcher();
    auto b = MakeInotifyWatcher();
    open(*a, dir_.path());
    open(*b, dir_.path());
    dir_.write("both.txt", "x");
    Records seenA, seenB;
    readUntil(*a, seenA, [&] { return contains(seenA, TChangeAction::Added, "both.txt"); });
    readUntil(*b, seenB, [&] { return contains(seenB, TChangeAction::Added, "both.txt"); });
    EXPECT_TRUE(contains(seenA, TChangeAction::Added, "both.txt"));
    EXPECT_TRUE(contains(seenB, TChangeAction::Added, "both.txt"));
    // reset() destroys watcher a. The later write checks that b's watches were not affected.
    a.reset(); // one leaving must not blind the other
    dir_.write("after.txt", "y");
    seenB.clear();
    readUntil(*b, seenB, [&] { return contains(seenB, TChangeAction::Added, "after.txt"); });
    EXPECT_TRUE(contains(seenB, TChangeAction::Added, "after.txt"));
}

// Deleting the watched root itself must end a read with Error. The predicate never holds, so
// readUntil returns only on Error/Lost or after 5 s.
TEST_F(WatcherTest, DeletedRootIsAReadErrorAndStopWakesTheRead) {
    auto w = MakeInotifyWatcher();
    fs::create_directory(dir_ / "root");
    open(*w, dir_ / "root");
    fs::remove(dir_ / "root");
    Records all;
    EXPECT_EQ(readUntil(*w, all, [] { return false; }), TWatchRead::Error);

    // With no changes at all, a stop requested 20 ms later must wake a blocked Read and return
    // Stopped. The jthread is joined when it goes out of scope.
    auto quiet = MakeInotifyWatcher();
    open(*quiet, dir_.path());
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    Records batch;
    int error = 0;
    EXPECT_EQ(quiet->Read(batch, stop.get_token(), &error), TWatchRead::Stopped);
}

TEST_F(WatcherTest, QueueOverflowIsReportedAsLostChanges) {
    // Reads the kernel's per-instance queue limit. An unreadable, zero or very large limit skips
    // the test so the loop below stays bounded.
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    int limit = 0;
    limitFile >> limit;
    if (limit <= 0 || limit > 100'000) {
        GTEST_SKIP() << "queue limit " << limit;
    }
    auto w = MakeInotifyWatcher();
    open(*w, dir_.path());
    // Nobody reads while more events happen than the kernel queues.
    for (int i = 0; i <= limit / 2 + 10; ++i) {
        std::ofstream(dir_ / ("f" + std::to_string(i)));
    }
    Records all;
    // Overflow must come back as Lost, with no partial records delivered alongside it.
    EXPECT_EQ(readUntil(*w, all, [] { return false; }), TWatchRead::Lost);
    EXPECT_TRUE(all.empty());
}

TEST_F(WatcherTest, OpenFailsForAMissingFolder) {
    auto w = MakeInotifyWatcher();
    int error = 0;
    // Open on a folder that does not exist must fail and set the out parameter to ENOENT.
    EXPECT_FALSE(w->Open((dir_ / "missing").string(), &error));
    EXPECT_EQ(error, ENOENT);
}

// Needs root to mount. A tmpfs is watched and then lazily detached with MNT_DETACH, and the next
// read must report Error.
TEST_F(WatcherTest, UnmountedRootIsAReadError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    fs::create_directory(dir_ / "mnt");
    ASSERT_EQ(mount("tmpfs", (dir_ / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    auto w = MakeInotifyWatcher();
    open(*w, dir_ / "mnt");
    ASSERT_EQ(umount2((dir_ / "mnt").c_str(), MNT_DETACH), 0);
    Records all;
    EXPECT_EQ(readUntil(*w, all, [] { return false; }), TWatchRead::Error);
}

} // namespace
} // namespace bc
