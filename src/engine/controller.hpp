#pragma once

#include "engine/build_operations_thread.hpp"
#include "engine/controller_host.hpp"
#include "engine/copy_and_update_thread.hpp"
#include "engine/main_thread_dispatcher.hpp"
#include "engine/snapshot_client.hpp"
#include "engine/sync_thread.hpp"
#include "engine/watcher_thread.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace bc {

// Starts and stops the engine's threads and keeps the control state. Everything here runs on
// the main thread; engine threads reach it only through the dispatcher.
class TController {
public:
    TController(IControllerHost& host, TMainThreadDispatcher& dispatcher,
                TSnapshotServerFactory snapshots = {});
    ~TController();
    TController(const TController&) = delete;
    TController& operator=(const TController&) = delete;

    // "/QUIET" and "/DELAY_TRAY", in any letter case, whole arguments only.
    void ParseCommandLine(const std::vector<std::string>& args);
    bool QuietMode() const { return quiet_; }
    bool DelayTrayMode() const { return delayTray_; }

    // The start-up of the main window: event-log entry, privileges, settings, disk counters,
    // log writer, countdown. False when the settings could not be loaded at all.
    bool FormCreate();

    // Checks before a start by hand; each failure shows its message.
    bool StartChecks();
    bool CheckSources();
    bool CheckDestinations();

    void StartWatchers();
    void StopWatchers();
    void StartCopyEngine();
    void StopCopyEngine();
    // A synchronise pass; `onlySourceFolder` limits it to one source folder (lost changes).
    bool BeginSync(const std::string& onlySourceFolder = {});
    void StopSyncThread();
    // Stops everything and waits for the copy engine, serving the dispatcher meanwhile, until
    // it ends or "Force Exit" is pressed. True when the engine ended.
    bool ShutdownEngine();

    // Commands.
    void ActMonitorExecute();
    void ActForceSyncExecute();
    void ActTryDeferredExecute();
    void ActCancelDeferredExecute();
    void ActExitExecute();
    // A synchronise as the automatic start runs it: no checks, never a "by hand" one.
    bool StartAutomaticSync();

    // The update check belongs to the user interface; it is started through this hook.
    void SetUpdateCheckHook(std::function<void(bool automatic)> hook) {
        updateCheck_ = std::move(hook);
    }

    // Timers; the host calls Tick often and sleeps at most NextTimerDue.
    void Tick();
    std::chrono::milliseconds NextTimerDue() const;
    void CountdownTick();
    void RegularTimerTick();
    bool CountdownActive() const { return countdownActive_; }
    int CountdownSecondsLeft() const;

    // Power and session.
    void OnSuspend();
    void OnResume();
    void OnQueryEndSession();
    // The single-instance request: 0 show the window, 1 stop monitoring.
    void OnRegisteredMessage(int request);
    // Changes under a source folder were lost: synchronise it (merged, after a running pass).
    void RequestLostChangesSync(const std::string& sourceRoot);

    bool MonitoringOn() const { return !watchers_.empty(); }
    bool MonitorChecked() const { return monitorChecked_; }
    bool SyncRunning() const { return sync_ != nullptr; }
    bool EngineRunning() const { return engine_ != nullptr; }
    bool ShutdownPending() const { return shutdownPending_; }
    // Deferred work the last copy engine run left behind.
    int DeferredLeftAtLastEnd() const { return deferredLeft_; }
    // The copy engine, for commands and tests; null when none runs.
    TCopyAndUpdateThread* Engine() { return engine_.get(); }

private:
    void onCopyEngineTerminated(TCopyAndUpdateThread* engine);
    void onSyncTerminated(TSyncThread* sync);
    void onWatcherFailed(const std::string& message);
    void releaseRetired();
    void cancelCountdown() { countdownActive_ = false; }
    void updateActions();
    bool showError(int number, const std::vector<std::string>& details = {});
    TEngineUi ui() { return TEngineUi{&host_, &dispatcher_}; }

    IControllerHost& host_;
    TMainThreadDispatcher& dispatcher_;
    TSnapshotServerFactory snapshots_;
    std::function<void(bool)> updateCheck_;

    bool quiet_ = false;
    bool delayTray_ = false;
    bool scheduledSyncDoneToday_ = false;
    int lastDayOfWeek_ = 99;
    int countdownTicks_ = 0;
    int countdownLimit_ = 12;
    bool countdownActive_ = false;
    bool syncStoppedByUser_ = false;
    bool syncStartedByUser_ = false;
    bool monitoringPausedForTwoWay_ = false;
    bool shutdownPending_ = false;
    bool monitorChecked_ = false;
    bool closing_ = false;
    int deferredLeft_ = 0;

    std::chrono::steady_clock::time_point nextCountdown_;
    std::chrono::steady_clock::time_point nextRegular_;

    RunId monitorRun_ = 0;
    std::vector<std::unique_ptr<TWatcherThread>> watchers_;
    std::unique_ptr<TBuildOperationsThread> builder_;
    std::unique_ptr<TCopyAndUpdateThread> engine_;
    std::unique_ptr<TSyncThread> sync_;
    // Threads of stopped runs, released once they report their end.
    std::list<std::unique_ptr<TEngineThread>> retired_;
    std::deque<std::string> rescans_; // source folders whose changes were lost
};

} // namespace bc
