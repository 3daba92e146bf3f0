/*
 * These tests drive TController with real threads on temporary folders. RecordingHost stands in
 * for the user interface and records statuses, error codes, messages and whether the window
 * closed. The test thread acts as the main thread: posted work only runs while serveUntil serves
 * the TMainThreadDispatcher, so each test calls an Act method or a timer tick and then serves
 * until the state it expects. SetUp builds a single backup set from src to dest and points the
 * data folder into the temporary root. TearDown shuts the engine down before destroying the
 * controller and restoring the log writer, data folder, settings and timing.
 */
#include "engine/controller.hpp"
#include "engine/feeders.hpp"
#include "log/log_writer.hpp"
#include "platform/clock.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only statuses, errors, messages and closed are observed. The other callbacks do nothing, and
// ForceExitRequested answers with forceExit, which no test sets.
class RecordingHost final : public IControllerHost {
public:
    std::vector<std::string> statuses;
    std::vector<int> errors;
    std::vector<std::string> messages;
    // Set by SetUp right after the controller is made; MonitorExecute calls through it, so it must
    // not be used before then.
    TController* controller = nullptr;
    bool closed = false;
    bool forceExit = false;

    void ShowStatus(TMainStatus, const std::string& text) override { statuses.push_back(text); }
    void ShowRunningStatus() override { statuses.push_back("running"); }
    void ShowDestinationState(TDestinationState) override {}
    void RefreshPending(const std::deque<std::string>&, int, int, int) override {}
    void ShowProgress(int) override {}
    void ShowSyncCount(int) override {}
    void ShowFileSize(std::int64_t) override {}
    void ClearFileSize() override {}
    void ShowVerifyFailure() override {}
    void ShowLowSpace() override {}
    void ShowSnapshotInUse() override {}
    // Both the dialog shown here and ErrorDialog push into the same list, so a test sees an error
    // code whichever path reports it.
    void ShowErrorDialog(int code, const std::vector<std::string>&) override {
        errors.push_back(code);
    }
    void MonitorExecute() override { controller->ActMonitorExecute(); }
    void SaveSettingsToRegistry() override {}
    // Always answers true, whatever the dialog asks.
    bool ErrorDialog(int number, const std::vector<std::string>&, bool, bool, bool, int) override {
        errors.push_back(number);
        return true;
    }
    void MessageBox(const std::string& text) override { messages.push_back(text); }
    void ShowMonitoring(bool) override {}
    void ShowSyncRunning(bool) override {}
    void EnableActions(const TActionState&) override {}
    void ShowShuttingDown(bool) override {}
    bool ForceExitRequested() override { return forceExit; }
    void ShowMainWindow() override { messages.push_back("show"); }
    void CloseMainWindow() override { closed = true; }
};

// The controller with real threads on real folders, a short timing profile, the test thread
// serving as the main thread.
class ControllerTest : public ::testing::Test {
protected:
    // The data folder is placed under the temporary root, so EnsureProgramFolder and the settings
    // saved by the countdown test write there. UsePreferredDestPath is off, which gives the
    // dest/src/... layout that destOf expects.
    void SetUp() override {
        saved_ = Settings();
        setTiming(shortTimingProfile());
        SetDataDir(root_.str() + "data");
        EnsureProgramFolder();
        src_ = root_.path() / "src";
        dest_ = root_.path() / "dest";
        fs::create_directories(src_);
        fs::create_directories(dest_);
        TSettings& s = Settings();
        s.BackupSetCount = 1;
        s.BackupSets[0] = TBackupSet{};
        s.BackupSets[0].FromPaths = {src_.string() + "/"};
        s.BackupSets[0].ToLocation = dest_.string() + "/";
        s.BackupSets[0].UsePreferredDestPath = false;
        s.UsePerfCounters = false;
        controller_ = std::make_unique<TController>(host_, dispatcher_);
        host_.controller = controller_.get();
    }
    // ShutdownEngine runs before the controller is destroyed, so its threads are stopped while the
    // controller still exists. The data folder is cleared after the log writer that FormCreate may
    // have started is stopped.
    void TearDown() override {
        controller_->ShutdownEngine();
        controller_.reset();
        StopLogWriter(); // FormCreate starts it
        SetDataDir("");
        Settings() = saved_;
        setTiming(TimingProfile{});
    }
    // Serves posted main-thread work, polling every 2 ms, until the condition holds or the limit
    // passes. It returns whether the condition was met.
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return dispatcher_.ServeUntil(done, limit, 2ms);
    }
    fs::path destOf(const std::string& rel) const { return dest_ / "src" / rel; }

    TSettings saved_;
    test::TempDir root_;
    fs::path src_, dest_;
    RecordingHost host_;
    TMainThreadDispatcher dispatcher_;
    std::unique_ptr<TController> controller_;
};

// "/DELAY_TRAYX" only starts with a switch name, so it must not turn delay-tray on, while "/quiet"
// in lower case and "/Delay_Tray" in mixed case do count.
TEST_F(ControllerTest, CommandLineSwitchesAreWholeArgumentsInAnyCase) {
    controller_->ParseCommandLine({"/quiet", "/DELAY_TRAYX", "x"});
    EXPECT_TRUE(controller_->QuietMode());
    EXPECT_FALSE(controller_->DelayTrayMode());
    controller_->ParseCommandLine({"/Delay_Tray"});
    EXPECT_TRUE(controller_->DelayTrayMode());
}

// Each case changes the one backup set, expects exactly one error code with neither monitoring nor
// the engine running, and then restores the set so the next case starts from a valid one. The last
// case adds a missing folder beside the existing one.
TEST_F(ControllerTest, StartChecksRefuseWithTheirMessages) {
    struct Case {
        std::function<void(TBackupSet&)> change;
        int error;
    };
    const Case cases[] = {
        {[](TBackupSet& s) { s.Enabled = false; }, 40},
        {[](TBackupSet& s) { s.FromPaths.clear(); }, 6},
        {[](TBackupSet& s) { s.ToLocation.clear(); }, 7},
        {[](TBackupSet& s) { s.FromPaths.push_back("/nonexistent/folder/"); }, 35},
    };
    for (const Case& c : cases) {
        const TBackupSet before = Settings().BackupSets[0];
        c.change(Settings().BackupSets[0]);
        host_.errors.clear();
        controller_->ActMonitorExecute();
        EXPECT_FALSE(controller_->MonitoringOn());
        EXPECT_FALSE(controller_->EngineRunning());
        EXPECT_EQ(host_.errors, std::vector<int>{c.error});
        Settings().BackupSets[0] = before;
    }
}

// With no monitoring, the engine stops by itself once the pass is done, and the status line ends
// at "Idle".
TEST_F(ControllerTest, SynchroniseAloneRunsTheEngineToItsEnd) {
    std::ofstream(src_ / "a.txt") << "A";
    controller_->ActForceSyncExecute();
    ASSERT_TRUE(controller_->SyncRunning());
    ASSERT_TRUE(serveUntil([&] { return !controller_->EngineRunning(); }));
    EXPECT_TRUE(fs::exists(destOf("a.txt")));
    EXPECT_FALSE(controller_->SyncRunning());
    EXPECT_EQ(host_.statuses.back(), "Idle");
}

// A missing destination folder refuses the synchronise with error 18 and no engine. Monitoring of
// the same set still starts and leaves the engine running.
TEST_F(ControllerTest, UnwritableDestinationRefusesASynchroniseButNotMonitoring) {
    Settings().BackupSets[0].ToLocation = (root_.path() / "missing").string() + "/";
    controller_->ActForceSyncExecute();
    EXPECT_FALSE(controller_->SyncRunning());
    EXPECT_FALSE(controller_->EngineRunning());
    EXPECT_EQ(host_.errors, std::vector<int>{18});
    controller_->ActMonitorExecute();
    EXPECT_TRUE(controller_->MonitoringOn()); // work is deferred until it comes back
    EXPECT_TRUE(controller_->EngineRunning());
}

// Starting the synchronise turns monitoring off at once. Serving then lets the pass end and
// monitoring come back on, with the engine still running for it.
TEST_F(ControllerTest, TwoWaySetPausesMonitoringForThePassAndTheMarkerResumesIt) {
    Settings().BackupSets[0].TwoWaySync = true;
    controller_->ActMonitorExecute();
    ASSERT_TRUE(controller_->MonitoringOn());
    controller_->ActForceSyncExecute();
    EXPECT_FALSE(controller_->MonitoringOn()); // paused for the two-way pass
    ASSERT_TRUE(
        serveUntil([&] { return !controller_->SyncRunning() && controller_->MonitoringOn(); }));
    EXPECT_TRUE(controller_->EngineRunning());
}

// 200 files keep the pass busy long enough that the second call finds it running and stops it,
// rather than starting a new one.
TEST_F(ControllerTest, StoppingASynchroniseWithoutMonitoringDrainsToIdle) {
    for (int i = 0; i < 200; ++i) {
        std::ofstream(src_ / ("f" + std::to_string(i))) << i;
    }
    controller_->ActForceSyncExecute();
    controller_->ActForceSyncExecute(); // stop
    EXPECT_NE(std::find(host_.statuses.begin(), host_.statuses.end(),
                        "Stopping watch and/or Synchronise"),
              host_.statuses.end());
    ASSERT_TRUE(
        serveUntil([&] { return !controller_->EngineRunning() && !controller_->SyncRunning(); }));
    EXPECT_EQ(host_.statuses.back(), "Idle");
}

// The settings are saved because FormCreate loads them again. The countdown starts at 60 seconds
// and each tick takes off 5: after 11 ticks it shows 60 - 55 = 5, and the twelfth tick ends the
// countdown and starts both monitoring and the synchronise.
TEST_F(ControllerTest, CountdownStartsMonitoringThenTheSynchroniseInOneTick) {
    Settings().StartMonitor = true;
    Settings().StartSync = true;
    Settings().StartLongDelay = false;
    ASSERT_TRUE(fs::exists(src_));
    ASSERT_TRUE(Settings().SaveToRegistry()); // FormCreate loads it again
    controller_->FormCreate();
    ASSERT_TRUE(controller_->CountdownActive());
    EXPECT_EQ(host_.statuses.back(), "Auto-start in 60 seconds");
    for (int i = 0; i < 11; ++i) {
        controller_->CountdownTick();
    }
    EXPECT_EQ(host_.statuses.back(), "Auto-start in 5 seconds");
    EXPECT_FALSE(controller_->MonitoringOn());
    controller_->CountdownTick();
    EXPECT_FALSE(controller_->CountdownActive());
    EXPECT_TRUE(controller_->MonitoringOn());
    EXPECT_TRUE(controller_->SyncRunning());
}

// The automatic pass ends without closing the window. The pass started by hand marks a shutdown
// pending, then ends with "Computer Shutting Down" and the window closed.
TEST_F(ControllerTest, ShutdownAfterSyncOnlyForAPassStartedAndFinishedByHand) {
    Settings().ShutdownAfterSync = true;
    controller_->StartAutomaticSync(); // an automatic pass never shuts down
    ASSERT_TRUE(serveUntil([&] { return !controller_->EngineRunning(); }));
    EXPECT_FALSE(host_.closed);

    controller_->ActForceSyncExecute();
    ASSERT_TRUE(serveUntil([&] { return controller_->ShutdownPending(); }));
    EXPECT_NE(std::find(host_.statuses.begin(), host_.statuses.end(), "Computer Shutdown Pending"),
              host_.statuses.end());
    ASSERT_TRUE(serveUntil([&] { return !controller_->EngineRunning(); }));
    EXPECT_EQ(host_.statuses.back(), "Computer Shutting Down");
    EXPECT_TRUE(host_.closed);
    // No logind here: the failure is said, never silent.
    EXPECT_FALSE(host_.messages.empty());
}

// ScheduleTime is a fraction of a day: 18/24 = 0.75, that is 18:00. ManualClock, installed through
// ScopedClock, decides what each tick sees as now.
TEST_F(ControllerTest, ScheduleRunsOncePerMatchingDayAfterItsTime) {
    using namespace std::chrono;
    TSettings& s = Settings();
    s.Schedule = true;
    s.ScheduleDay = sdWeekDay;
    s.ScheduleTime = 18.0 / 24.0;
    s.AutoUpdate = false;
    ManualClock clock;
    ScopedClock scoped(clock);
    // Sets the clock, gives the controller one regular tick, notes whether a synchronise started,
    // then serves until the engine stops so the next call starts from idle. When nothing started,
    // the engine is already stopped and serving returns at once.
    auto at = [&](int y, int m, int d, int h, int mi) {
        clock.set(fromDateTime(encodeDateTime({y, m, d, h, mi, 0, 0})));
        controller_->RegularTimerTick();
        const bool started = controller_->SyncRunning();
        serveUntil([&] { return !controller_->EngineRunning(); });
        return started;
    };
    EXPECT_FALSE(at(2026, 12, 14, 17, 59)); // Monday, too early
    EXPECT_TRUE(at(2026, 12, 14, 19, 0));   // started after the time: runs at the first tick
    EXPECT_FALSE(at(2026, 12, 14, 20, 0));  // once a day
    EXPECT_TRUE(at(2026, 12, 15, 18, 0));   // next day, exactly on time
    EXPECT_FALSE(at(2026, 12, 19, 18, 30)); // Saturday is not a week day
}

// The two requests for the same folder merge into one synchronise, which copies the file the
// watcher was never told about. Monitoring stays on throughout.
TEST_F(ControllerTest, LostChangesQueueOneSynchroniseOfThatFolder) {
    controller_->ActMonitorExecute();
    ASSERT_TRUE(controller_->MonitoringOn());
    std::ofstream(src_ / "missed.txt") << "m";
    controller_->RequestLostChangesSync(src_.string() + "/");
    controller_->RequestLostChangesSync(src_.string() + "/"); // merges
    EXPECT_TRUE(controller_->SyncRunning());
    ASSERT_TRUE(serveUntil([&] { return fs::exists(destOf("missed.txt")); }));
    EXPECT_TRUE(controller_->MonitoringOn());
    EXPECT_FALSE(host_.closed);
}

// Message 0 shows the window. Message 1 only ever turns monitoring off, so a second one leaves it
// off.
TEST_F(ControllerTest, RegisteredMessagesShowTheWindowOrStopMonitoring) {
    controller_->OnRegisteredMessage(0);
    EXPECT_EQ(host_.messages, std::vector<std::string>{"show"});
    controller_->ActMonitorExecute();
    ASSERT_TRUE(controller_->MonitoringOn());
    controller_->OnRegisteredMessage(1);
    EXPECT_FALSE(controller_->MonitoringOn());
    controller_->OnRegisteredMessage(1); // never starts it
    EXPECT_FALSE(controller_->MonitoringOn());
}

// Deleting the watched folder makes the watcher fail. Serving delivers that to the controller,
// which clears the monitor check and shows exactly one message.
TEST_F(ControllerTest, AFailingWatcherTurnsMonitoringOff) {
    controller_->ActMonitorExecute();
    ASSERT_TRUE(controller_->MonitoringOn());
    fs::remove_all(src_);
    ASSERT_TRUE(serveUntil([&] { return !controller_->MonitorChecked(); }));
    EXPECT_EQ(host_.messages.size(), 1u);
}

} // namespace
} // namespace bc
