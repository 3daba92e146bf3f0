// Continuous backup end to end: real folders, real inotify, the real builder and engine, a
// short timing profile.

#include "engine/build_operations_thread.hpp"
#include "engine/copy_and_update_thread.hpp"
#include "engine/watcher_thread.hpp"
#include "engine_recorder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture that runs the real engine, builder and watcher threads against a fresh temporary root
// holding src and dest folders. Each test calls start() itself, so it can first prepare files the
// watcher should never see as changes. TearDown calls stop(), so a test may leave the threads
// running.
class ContinuousBackupTest : public ::testing::Test {
protected:
    // Settings are saved whole, so TearDown can put back everything a test changed, including
    // switches flipped while the threads run. Versions are on with room for 20, so that versionsOf
    // can tell whether an earlier copy ever reached the destination.
    void SetUp() override {
        saved_ = Settings();
        Settings().UsePerfCounters = false;
        Settings().UseVersions = true;
        Settings().Versions = 20;
        TimingProfile t = shortTimingProfile();
        // A quiet period of 150 ms sets the pacing for everything here: saves 50 ms apart fall
        // inside it, and settle() waits 900 ms.
        t.quietPeriod = 150ms;
        setTiming(t);
        src_ = root_.path() / "src";
        dest_ = root_.path() / "dest";
        fs::create_directories(src_);
        fs::create_directories(dest_);
    }
    // The threads are stopped before settings and timing are restored, so no running thread reads
    // values that are being replaced under it.
    void TearDown() override {
        stop();
        Settings() = saved_;
        setTiming(TimingProfile{});
    }

    // The engine and builder share copyRun, and the builder and watcher share monitorRun; that is
    // how the three objects are tied into one pipeline. The log-file path handed to the watcher is
    // what ShortLivedFilesAndTheLogFileLeaveNothing checks is never backed up. The engine and
    // builder are started before the watcher, so both are running before any change can be
    // reported.
    void start() {
        const RunId copyRun = NewRunId();
        const RunId monitorRun = NewRunId();
        engine_ = std::make_unique<TCopyAndUpdateThread>(copyRun, TEngineUi{&display_, nullptr});
        builder_ = std::make_unique<TBuildOperationsThread>(monitorRun, copyRun);
        watcher_ = std::make_unique<TWatcherThread>(
            monitorRun, src_.string() + "/", dest_.string() + "/", false,
            src_.string() + "/Brindlecove.log", TWatcherEvents{});
        engine_->Start();
        builder_->Start();
        watcher_->Start();
        std::this_thread::sleep_for(50ms); // the watches are in place
    }
    // Teardown runs in the reverse order of start: the watcher goes first, so nothing new reaches
    // the builder, and the engine goes last.
    void stop() {
        watcher_.reset();
        builder_.reset();
        engine_.reset();
    }

    // The backup keeps the source folder's own name under the destination, so "doc.txt" is
    // expected at dest/src/doc.txt.
    fs::path destOf(const std::string& rel) const { return dest_ / "src" / rel; }
    // Writes with the given open mode (truncate, or append for the busy-file test), then moves the
    // modification time forward. The third write made in a test stamps now + 120 s. changes_ is
    // atomic because the appender thread calls this at the same time as the test thread.
    void write(const std::string& rel, const std::string& content,
               std::ios::openmode mode = std::ios::trunc) {
        fs::create_directories((src_ / rel).parent_path());
        std::ofstream(src_ / rel, std::ios::binary | mode) << content;
        // Times within 30 s count as the same version: every change moves well past that.
        fs::last_write_time(src_ / rel, fs::file_time_type::clock::now() + 40s * ++changes_);
    }
    // A missing or unreadable file yields an empty string, so an eventually() comparison just
    // stays false until the copy arrives.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Polls every 5 ms. The condition is always checked at least once, and the function returns
    // false only when the condition still fails after the limit (10 s by default) has passed.
    static bool eventually(const std::function<bool()>& cond,
                           std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Lets the pipeline settle: several quiet periods with nothing more to do.
    void settle() { std::this_thread::sleep_for(timing().quietPeriod * 6); }
    // Counts the numbered older versions beside a file, .(1), .(2) and so on, and stops at the
    // first gap. It returns 0 when .(1) does not exist.
    int versionsOf(const std::string& rel) const {
        int n = 0;
        while (fs::exists(destOf(rel + ".(" + std::to_string(n + 1) + ")"))) {
            ++n;
        }
        return n;
    }

    TSettings saved_;
    std::atomic<int> changes_{0};
    test::TempDir root_;
    fs::path src_, dest_;
    test::RecordingDisplay display_;
    std::unique_ptr<TCopyAndUpdateThread> engine_;
    std::unique_ptr<TBuildOperationsThread> builder_;
    std::unique_ptr<TWatcherThread> watcher_;
};

// Five saves 50 ms apart each fall inside the 150 ms quiet period, so only the last content should
// be copied. With versions on, an earlier copy followed by a later one would have left a .(1)
// file, and the final count of 0 rules that out.
TEST_F(ContinuousBackupTest, ASavedFileArrivesOnceAfterItsLastSave) {
    start();
    for (int i = 0; i < 5; ++i) {
        write("doc.txt", "version " + std::to_string(i));
        std::this_thread::sleep_for(timing().quietPeriod / 3);
    }
    ASSERT_TRUE(eventually([&] { return read(destOf("doc.txt")) == "version 4"; }));
    settle();
    EXPECT_EQ(versionsOf("doc.txt"), 0); // copied once: no older version made
}

// The appender changes busy.log.txt every 2 ms, so that file never goes quiet, and quiet.txt must
// still arrive within the 10 s limit.
TEST_F(ContinuousBackupTest, AFileWrittenWithoutPauseDoesNotHoldBackOthers) {
    start();
    std::atomic<bool> busy{true};
    std::jthread appender([&] {
        while (busy) {
            write("busy.log.txt", "more\n", std::ios::app);
            std::this_thread::sleep_for(2ms);
        }
    });
    write("quiet.txt", "q");
    // EXPECT rather than ASSERT keeps the test running to the next line even on failure. An early
    // return would leave busy true, and the jthread's join at scope exit would never end.
    EXPECT_TRUE(eventually([&] { return read(destOf("quiet.txt")) == "q"; }));
    busy = false;
}

// Both files exist before start(), so they are first backed up by the rewrites at 138 and 139.
// Only then do the renames happen, and the checks see the backup follow the new names instead of
// keeping a.txt.
TEST_F(ContinuousBackupTest, RenamesAndFolderRenamesFollowTheSource) {
    Settings().RenameOptimisation = true;
    write("a.txt", "A");
    write("folder/inner.txt", "I");
    start();
    write("a.txt", "A2");
    write("folder/inner.txt", "I2");
    ASSERT_TRUE(eventually([&] { return read(destOf("folder/inner.txt")) == "I2"; }));
    ASSERT_TRUE(eventually([&] { return read(destOf("a.txt")) == "A2"; }));
    fs::rename(src_ / "a.txt", src_ / "b.txt");
    fs::rename(src_ / "folder", src_ / "renamed");
    ASSERT_TRUE(eventually([&] { return fs::exists(destOf("renamed/inner.txt")); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(destOf("b.txt")); }));
    EXPECT_FALSE(fs::exists(destOf("a.txt")));
    write("renamed/inner.txt", "I3"); // a change inside the renamed folder
    EXPECT_TRUE(eventually([&] { return read(destOf("renamed/inner.txt")) == "I3"; }));
}

TEST_F(ContinuousBackupTest, RenameWithoutOptimisationCopiesUnderTheNewName) {
    write("a.txt", "A");
    start();
    fs::rename(src_ / "a.txt", src_ / "b.txt");
    EXPECT_TRUE(eventually([&] { return read(destOf("b.txt")) == "A"; }));
}

// The setting is flipped while the threads run, so the second removal shows the change is picked
// up without a restart. The first removal, with deletes off, must leave keep.txt in the backup.
TEST_F(ContinuousBackupTest, DeletesAreMirroredOnlyWhenAskedFor) {
    start();
    write("keep.txt", "k");
    write("drop.txt", "d");
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(destOf("drop.txt")) && fs::exists(destOf("keep.txt")); }));
    fs::remove(src_ / "keep.txt"); // CopyDeletes off
    settle();
    EXPECT_TRUE(fs::exists(destOf("keep.txt")));
    Settings().CopyDeletes = true;
    fs::remove(src_ / "drop.txt");
    EXPECT_TRUE(eventually([&] { return !fs::exists(destOf("drop.txt")); }));
}

// marker.txt is written last. Once it has arrived and the pipeline has settled, the log file and
// the file created and removed at once have both been through the pipeline, and neither may have
// reached the destination.
TEST_F(ContinuousBackupTest, ShortLivedFilesAndTheLogFileLeaveNothing) {
    start();
    write("Brindlecove.log", "the program's own log");
    write("flash.tmp.txt", "gone at once");
    fs::remove(src_ / "flash.tmp.txt");
    write("marker.txt", "m");
    ASSERT_TRUE(eventually([&] { return fs::exists(destOf("marker.txt")); }));
    settle();
    EXPECT_FALSE(fs::exists(destOf("Brindlecove.log")));
    EXPECT_FALSE(fs::exists(destOf("flash.tmp.txt")));
}

// The tree under "arrived" is moved in from outside the watched folder, so its file must be found
// by the move itself rather than by a write inside src. The second half moves "leaving" out, then
// writes a file into it at its new place outside, which must not reach the backup under either
// name.
TEST_F(ContinuousBackupTest, NewFoldersAndFoldersMovedInAndOut) {
    test::TempDir outside;
    outside.write("tree/deep/x.txt", "x");
    write("leaving/y.txt", "y");
    start();
    write("made/now/z.txt", "z"); // folders and file created at once
    fs::rename(outside / "tree", src_ / "arrived");
    EXPECT_TRUE(eventually([&] { return read(destOf("made/now/z.txt")) == "z"; }));
    EXPECT_TRUE(eventually([&] { return read(destOf("arrived/deep/x.txt")) == "x"; }));

    Settings().CopyDeletes = true;
    fs::rename(src_ / "leaving", outside / "left");
    outside.write("left/after.txt", "not ours any more");
    write("marker.txt", "m");
    ASSERT_TRUE(eventually([&] { return fs::exists(destOf("marker.txt")); }));
    settle();
    EXPECT_FALSE(fs::exists(destOf("leaving")));
    EXPECT_FALSE(fs::exists(destOf("left")));
}

} // namespace
} // namespace bc
