/*
 * Tests the watcher thread, which turns directory change records into raw operations on the
 * build-ops feeder. Each operation is tagged with the watch origin and the source and destination
 * roots. One test uses the real file system through the default watcher. The others inject
 * ScriptedWatcher through the factory argument to supply exact record batches, a read error or a
 * lost-changes read. The fixture shortens timings for each test and restores the default profile
 * afterwards; the failure and lost-changes callbacks run on watcher threads, so their vectors are
 * guarded by mutex_.
 */
#include "engine/feeders.hpp"
#include "engine/watcher_thread.hpp"
#include "platform/timing.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hands out scripted reads, then blocks until stopped.
class ScriptedWatcher final : public TDirWatcher {
public:
    // One scripted Read result: the outcome, the records handed back and the error code reported
    // with it.
    struct Step {
        TWatchRead read;
        std::vector<TChangeRecord> records;
        int error = 0;
    };
    ScriptedWatcher(bool openOk, std::vector<Step> steps)
        : openOk_(openOk), steps_(std::move(steps)) {}
    // Always reports ENOENT and returns openOk_, so a scripted open failure carries that code.
    bool Open(const std::string&, int* error) override {
        *error = ENOENT;
        return openOk_;
    }
    // Each call hands out the next scripted step in order. After the last one it polls the stop
    // token every millisecond and returns Stopped, so the thread stays alive until asked to stop.
    TWatchRead Read(std::vector<TChangeRecord>& batch, std::stop_token stop, int* error) override {
        if (next_ < steps_.size()) {
            const Step& s = steps_[next_++];
            batch = s.records;
            *error = s.error;
            return s.read;
        }
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        return TWatchRead::Stopped;
    }

private:
    bool openOk_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

class WatcherThreadTest : public ::testing::Test {
protected:
    // Timing is global, so TearDown puts the default profile back for later tests.
    void SetUp() override { setTiming(shortTimingProfile()); }
    void TearDown() override { setTiming(TimingProfile{}); }

    // Watches src_ with "/dest/" as the destination root and the log file inside src_ as the name
    // to ignore. An empty factory leaves the thread on its default watcher.
    std::unique_ptr<TWatcherThread> start(TDirWatcherFactory factory = {}) {
        TWatcherEvents events;
        events.onFailure = [this](const std::string& m) {
            std::lock_guard lock(mutex_);
            failures_.push_back(m);
        };
        events.onLostChanges = [this](const std::string& root) {
            std::lock_guard lock(mutex_);
            lost_.push_back(root);
        };
        auto t = std::make_unique<TWatcherThread>(run_, src_.path().string(), "/dest/", true,
                                                  src_.str() + "Brindlecove.log", events,
                                                  std::move(factory));
        t->Start();
        return t;
    }

    // Takes what was posted until `count` records arrived or 5 s passed.
    std::vector<std::pair<int, std::string>> take(std::size_t count) {
        std::vector<std::pair<int, std::string>> out;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            BuildOpsFeeder().WaitForSignal(10ms);
            TBackupOpList got;
            BuildOpsFeeder().TakeAll(got, run_);
            for (int i = 0; i < got.Count(); ++i) {
                out.emplace_back(got[i].OpCode,
                                 got[i].Path +
                                     (got[i].NewPath.empty() ? "" : " -> " + got[i].NewPath));
                // Every operation must carry the fixture's roots and the watch origin.
                EXPECT_EQ(got[i].SourceRoot, src_.str());
                EXPECT_EQ(got[i].DestRoot, "/dest/");
                EXPECT_EQ(got[i].Origin, originWatch);
            }
        }
        return out;
    }

    test::TempDir src_;
    RunId run_ = NewRunId();
    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::vector<std::string> lost_;
};

TEST_F(WatcherThreadTest, TurnsLiveChangesIntoRawOperations) {
    src_.write("old.txt", "o");
    auto t = start();
    std::this_thread::sleep_for(50ms); // let the watch settle
    // The program's own log file must produce no operation at all.
    src_.write("Brindlecove.log", "the program's own log is ignored");
    fs::create_directory(src_ / "folder");
    fs::rename(src_ / "old.txt", src_ / "new.txt");
    src_.write("gone.txt", "g");
    fs::remove(src_ / "gone.txt");
    const std::string s = src_.str();
    std::vector<std::pair<int, std::string>> all;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto has = [&](int op, const std::string& text) {
        return std::find(all.begin(), all.end(), std::make_pair(op, text)) != all.end();
    };
    // gone.txt's erase is the last change made, so collecting until it appears gathers the earlier
    // ones too; their order is not checked.
    while (!has(opErase, s + "gone.txt") && std::chrono::steady_clock::now() < deadline) {
        auto more = take(1);
        all.insert(all.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(has(opCreateFolder, s + "folder"));
    EXPECT_TRUE(has(opRenameFile, s + "old.txt -> " + s + "new.txt"));
    EXPECT_TRUE(has(opErase, s + "gone.txt"));
    for (const auto& [op, text] : all) {
        EXPECT_EQ(text.find("Brindlecove.log"), std::string::npos) << text;
    }
}

// Added missing.txt and Modified dir produce nothing, while the file and folder that exist become
// a copy, a create-folder and a modify. An old name pairs with the next new name even across
// reads. For names gone from disk, the record's third field, set for b and gone-dir, turns the
// rename into a folder rename.
TEST_F(WatcherThreadTest, KindIsJudgedWhenTheRecordIsHandledOrElseAsItWas) {
    src_.write("file.txt", "f");
    src_.write("Brindlecove.oldlog", "l");
    fs::create_directory(src_ / "dir");
    using A = TChangeAction;
    auto t = start([] {
        return std::make_unique<ScriptedWatcher>(
            true,
            std::vector<ScriptedWatcher::Step>{
                {TWatchRead::Changes,
                 {{A::Added, "file.txt"},
                  {A::Added, "dir"},
                  {A::Added, "missing.txt"},
                  {A::Modified, "dir"},
                  {A::Modified, "file.txt"},
                  {A::OldName, "was.txt"}}},
                // The new name arrives in a later read and still pairs up.
                {TWatchRead::Changes,
                 {{A::NewName, "file.txt"}, {A::OldName, "was-dir", true}, {A::NewName, "dir"}}},
                // Gone again under the new name: the old name still goes, by the kind
                // the watcher saw.
                {TWatchRead::Changes,
                 {{A::OldName, "a.txt"},
                  {A::NewName, "gone.txt"},
                  {A::OldName, "b", true},
                  {A::NewName, "gone-dir", true}}},
                // The program's own log renamed away: its old name is ignored, so the
                // new name is a file of its own, not a rename of the last old name.
                {TWatchRead::Changes,
                 {{A::OldName, "Brindlecove.log"}, {A::NewName, "Brindlecove.oldlog"}}},
            });
    });
    const std::string s = src_.str();
    // Exactly these eight operations, in this order.
    const auto got = take(8);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                       {opCopy, s + "file.txt"},
                       {opCreateFolder, s + "dir"},
                       {opModify, s + "file.txt"},
                       {opRenameFile, s + "was.txt -> " + s + "file.txt"},
                       {opRenameFolder, s + "was-dir -> " + s + "dir"},
                       {opRenameFile, s + "a.txt -> " + s + "gone.txt"},
                       {opRenameFolder, s + "b -> " + s + "gone-dir"},
                       {opCopy, s + "Brindlecove.oldlog"},
                   }));
}

// An open failure and a read error each report kFailureMessage once. A lost-changes read reports
// the watched root through onLostChanges instead.
TEST_F(WatcherThreadTest, FailuresReportOnceAndLostChangesAskForASynchronise) {
    auto cannotOpen = start([] {
        return std::make_unique<ScriptedWatcher>(false, std::vector<ScriptedWatcher::Step>{});
    });
    // Join returns because the thread ends by itself after the failed open.
    cannotOpen->Join();
    auto readError = start([] {
        return std::make_unique<ScriptedWatcher>(
            true, std::vector<ScriptedWatcher::Step>{{TWatchRead::Error, {}, EIO}});
    });
    readError->Join();
    auto lost = start([] {
        return std::make_unique<ScriptedWatcher>(
            true, std::vector<ScriptedWatcher::Step>{{TWatchRead::Lost, {}}});
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Spins, taking mutex_ for each check, until the lost-changes callback has fired or 5 seconds
    // have passed.
    for (;;) {
        std::lock_guard lock(mutex_);
        if (!lost_.empty() || std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    // Destroying the third thread ends it; its scripted Read otherwise keeps polling until a stop
    // is requested.
    lost.reset();
    EXPECT_EQ(failures_, (std::vector<std::string>(2, TWatcherThread::kFailureMessage)));
    EXPECT_EQ(lost_, std::vector<std::string>{src_.str()});
}

} // namespace
} // namespace bc
