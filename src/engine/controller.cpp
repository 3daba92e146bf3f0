/*
 * Runs the backup engine from the main thread. It reads the command-line switches, performs
 * start-up with an optional auto-start countdown, checks sources and destinations, and starts or
 * stops the watcher threads, the operation builder, the copy engine and synchronise passes. Every
 * thread started here gets an end callback that posts back through the dispatcher. The completion
 * handlers therefore run on the main thread, and each first compares the pointer it carries with
 * the one currently owned. Flags such as monitorChecked_, closing_, shutdownPending_ and the
 * started/stopped-by-user pair decide what happens when a pass ends: start a queued lost-changes
 * rescan, let the engine finish when idle, or schedule a system shutdown. The host calls Tick,
 * which drives the countdown, update checks and the daily schedule.
 */
#include "engine/controller.hpp"

#include "engine/error_messages.hpp"
#include "engine/feeders.hpp"
#include "engine/performance.hpp"
#include "files/paths.hpp"
#include "files/system_helpers.hpp"
#include "log/log.hpp"
#include "log/log_writer.hpp"
#include "log/win_event_log.hpp"
#include "platform/clock.hpp"
#include "platform/logind.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <cstring>

namespace bc {
namespace {

// Converts byte by byte. Each char goes through unsigned char so that bytes above 127 never reach
// toupper as negative values.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

} // namespace

TController::TController(IControllerHost& host, TMainThreadDispatcher& dispatcher,
                         TSnapshotServerFactory snapshots)
    : host_(host), dispatcher_(dispatcher), snapshots_(std::move(snapshots)) {
    // The first deadlines fall one interval after construction. FormCreate resets the countdown
    // deadline again when it starts the countdown.
    const auto now = std::chrono::steady_clock::now();
    nextCountdown_ = now + timing().countdownTick;
    nextRegular_ = now + timing().regularTimer;
}

TController::~TController() {
    // Threads still running are stopped and joined by their destructors; none of them may
    // call back into a controller that is gone, so the dispatcher is closed first.
    dispatcher_.Close();
    watchers_.clear();
    builder_.reset();
    sync_.reset();
    engine_.reset();
    retired_.clear();
}

// Unknown arguments are ignored and only whole arguments match. For example "/quiet" becomes
// "/QUIET" and sets quiet_, but "/quiet=1" matches nothing.
void TController::ParseCommandLine(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        const std::string a = upper(arg);
        if (a == "/QUIET") {
            quiet_ = true;
        } else if (a == "/DELAY_TRAY") {
            delayTray_ = true;
        }
    }
}

// Shows a numbered dialog with no Cancel, no Help, no "don't show again" and help context 0.
// Returns whether it was answered with OK.
bool TController::showError(int number, const std::vector<std::string>& details) {
    return host_.ErrorDialog(number, details, false, false, false, 0);
}

bool TController::FormCreate() {
    WinEventLog().LogEventInfo("Starting");
    // Missing administrator rights only produce a warning, and only when not quiet. Start-up
    // continues either way.
    if (!IsUserAdmin() && !quiet_) {
        showError(4);
    }
    // A privilege failure is always logged, but the dialog is suppressed in quiet mode. Start-up
    // still goes on.
    if (!EnableNeededPrivileges()) {
        LogMessage(lcMainProg, 0, false, "Could not enable a needed privilege.");
        if (!quiet_) {
            showError(5);
        }
    }
    std::string error;
    // A load failure is logged and the rest of start-up runs with whatever Settings() holds. Only
    // the return value reports the failure.
    const bool loaded = Settings().LoadFromRegistry(&error);
    if (!loaded) {
        LogMessage(lcMainProg, 0, false, "The settings could not be read: %s", error);
    }
    TSettings& s = Settings();
    // The counter registry is checked only in interactive mode. A non-zero result is itself the
    // dialog number to show. The counters are then switched off and saved, so later starts skip
    // them.
    if (!quiet_ && s.UsePerfCounters) {
        if (const int problem = Performance().CheckCounterRegistry(); problem != 0) {
            showError(problem);
            s.UsePerfCounters = false;
            s.SaveAll();
        }
    }
    host_.ShowMonitoring(false);
    host_.ShowDestinationState(TDestinationState::NotChecked);
    host_.ShowStatus(TMainStatus::Idle, "Idle");
    StartLogWriter();
    countdownTicks_ = 0;
    // CountdownSecondsLeft reports (limit - ticks) * 5. A limit of 12 therefore first shows
    // "Auto-start in 60 seconds", and a limit of 60 shows 300.
    countdownLimit_ = s.StartLongDelay ? 60 : 12;
    // The countdown runs only when at least one backup set exists and automatic monitoring or
    // synchronising is enabled. Otherwise Tick only drives the regular timer.
    if (s.BackupSetCount > 0 && (s.StartMonitor || s.StartSync)) {
        countdownActive_ = true;
        // The deadline is taken from now, so the first countdown tick comes one full interval
        // after start-up.
        nextCountdown_ = std::chrono::steady_clock::now() + timing().countdownTick;
        host_.ShowStatus(TMainStatus::Countdown,
                         "Auto-start in " + std::to_string(CountdownSecondsLeft()) + " seconds");
    }
    updateActions();
    return loaded;
}

// Monitoring is disabled during a pending shutdown, but synchronising is still allowed. Setup is
// enabled only while no copy engine runs. The deferred commands are always reported disabled here.
void TController::updateActions() {
    TActionState a;
    const bool haveSets = Settings().BackupSetCount > 0;
    a.monitor = haveSets && !shutdownPending_ && !closing_;
    a.sync = haveSets && !closing_;
    a.setup = !engine_ && !closing_;
    a.deferred = false;
    host_.EnableActions(a);
}

// ---- checks ----

bool TController::StartChecks() {
    // The checks run in order: an enabled set exists, one has a source, one has a destination, and
    // then every source path is checked. The first failure shows its message and stops the checks.
    const TSettings& s = Settings();
    if (!s.AnySetEnabled()) {
        showError(40);
        return false;
    }
    if (!s.AnyEnabledSetHasSource()) {
        showError(6);
        return false;
    }
    if (!s.AnyEnabledSetHasDestination()) {
        showError(7);
        return false;
    }
    return CheckSources();
}

bool TController::CheckSources() {
    const TSettings& s = Settings();
    // Walks every set in use. The first source path that is not an existing folder is reported
    // together with its set's name.
    for (int i = 0; i < s.setsInUse(); ++i) {
        const TBackupSet& set = s.BackupSets[static_cast<std::size_t>(i)];
        for (const std::string& from : set.FromPaths) {
            if (PathKind(from) != pkFolder) {
                showError(35, {from, "\nThis location is defined in backup set:", set.Name});
                return false;
            }
        }
    }
    return true;
}

bool TController::CheckDestinations() {
    const TSettings& s = Settings();
    for (int i = 0; i < s.setsInUse(); ++i) {
        const TBackupSet& set = s.BackupSets[static_cast<std::size_t>(i)];
        if (!set.Enabled) {
            continue;
        }
        // A share is connected only for sets needing credentials whose location starts with "//"
        // and is not already connected. ConnectShare's non-zero return is passed to strerror as an
        // errno value.
        if (set.ToRequireUserPass && set.ToLocation.starts_with("//") &&
            !IsShareConnected(set.ToLocation)) {
            if (const int code = ConnectShare(set.ToLocation, set.ToUserName, set.ToPassword);
                code != 0) {
                showError(3, {"The location with the fault is: " + set.ToLocation + "\n",
                              "The Error code number is: " + std::to_string(code) + "\n",
                              std::string("The Error text is: ") + std::strerror(code)});
                return false;
            }
        }
        // errno is cleared first, so the code read afterwards belongs to IsFolderWritable. It is 0
        // if that call failed without setting errno.
        errno = 0;
        if (!IsFolderWritable(ToLongPath(set.ToLocation))) {
            const int code = errno;
            // Unlike showError, this dialog offers Help (kHelpDestination) and "don't show again".
            host_.ErrorDialog(18,
                              {"The destination location which caused this fault is:\n\n        " +
                                   set.ToLocation,
                               "\nError code number is: " + std::to_string(code) + "\n",
                               std::string("Error text is: ") + std::strerror(code)},
                              false, true, true, kHelpDestination);
            return false;
        }
    }
    return true;
}

// ---- threads ----

void TController::StartWatchers() {
    // Watchers and builder need the copy engine's run for what they pass on.
    const RunId copyRun = engine_ ? engine_->Run() : 0;
    // Each start gets a fresh monitor run id. The builder and all watchers carry it together with
    // the copy engine's run, which is 0 when no engine exists.
    monitorRun_ = NewRunId();
    // Set before they start: their end is then reported without racing with the setter.
    auto reportEnd = [this] { dispatcher_.Post([this] { releaseRetired(); }); };
    builder_ = std::make_unique<TBuildOperationsThread>(monitorRun_, copyRun);
    builder_->SetOnEnd(reportEnd);
    builder_->Start();
    const TSettings& s = Settings();
    TWatcherEvents events;
    // A failure uses RunSync, so the watcher thread waits until the main thread has shown the
    // message and possibly turned monitoring off. Lost changes are only posted, so the watcher
    // goes on at once.
    events.onFailure = [this](const std::string& message) {
        dispatcher_.RunSync([this, message] { onWatcherFailed(message); });
    };
    events.onLostChanges = [this](const std::string& root) {
        dispatcher_.Post([this, root] { RequestLostChangesSync(root); });
    };
    // One watcher is started per source path of each enabled set. Two enabled sets with 3 and 2
    // sources give 5 watchers. MonitoringOn stays true while watchers_ holds any.
    for (int i = 0; i < s.setsInUse(); ++i) {
        const TBackupSet& set = s.BackupSets[static_cast<std::size_t>(i)];
        if (!set.Enabled) {
            continue;
        }
        for (const std::string& from : set.FromPaths) {
            auto w = std::make_unique<TWatcherThread>(
                monitorRun_, from, set.ToLocation, set.UsePreferredDestPath, LogFilePath(), events);
            w->SetOnEnd(reportEnd);
            w->Start();
            watchers_.push_back(std::move(w));
        }
    }
}

// When monitoring is still checked, ActMonitorExecute takes its stop branch, which stops every
// watcher.
void TController::onWatcherFailed(const std::string& message) {
    host_.MessageBox(message);
    if (monitorChecked_) {
        ActMonitorExecute();
    }
}

// Returns early when neither watchers nor a builder exist.
void TController::StopWatchers() {
    if (watchers_.empty() && !builder_) {
        return;
    }
    // Nobody waits for them: a watcher may be the caller (its failure turned monitoring off).
    for (auto& w : watchers_) {
        // Terminate only requests the end. The thread moves to retired_ without a join and is
        // freed by releaseRetired, either below if already finished or later when its end callback
        // posts.
        w->Terminate();
        retired_.push_back(std::move(w));
    }
    watchers_.clear();
    if (builder_) {
        builder_->Terminate();
        retired_.push_back(std::move(builder_));
    }
    releaseRetired();
}

void TController::releaseRetired() {
    // Drops only threads that report Finished. The others stay until a later end callback triggers
    // this again.
    retired_.remove_if([](const std::unique_ptr<TEngineThread>& t) { return t->Finished(); });
}

void TController::StartCopyEngine() {
    // Each engine gets a new run id. The raw pointer lets the end handler tell whether this engine
    // is still the current one.
    auto engine = std::make_unique<TCopyAndUpdateThread>(NewRunId(), ui(), snapshots_);
    TCopyAndUpdateThread* raw = engine.get();
    engine->SetOnEnd(
        [this, raw] { dispatcher_.Post([this, raw] { onCopyEngineTerminated(raw); }); });
    // engine_ is set before updateActions, so setup is disabled. The pending display is cleared
    // before the thread starts.
    engine_ = std::move(engine);
    updateActions();
    host_.RefreshPending({}, 0, 0, 0);
    engine_->Start();
    // Starting an engine cancels any pending shutdown flag.
    shutdownPending_ = false;
}

// Only requests the end. engine_ stays owned until onCopyEngineTerminated runs.
void TController::StopCopyEngine() {
    if (engine_) {
        engine_->Terminate();
    }
}

void TController::onCopyEngineTerminated(TCopyAndUpdateThread* engine) {
    // A notification from an engine that is no longer owned is ignored.
    if (engine_.get() != engine) {
        return;
    }
    // The join comes before reading DeferredLeftAtEnd, so the thread has finished writing it.
    engine_->Join();
    deferredLeft_ = engine_->DeferredLeftAtEnd;
    engine_.reset();
    updateActions();
    host_.RefreshPending({}, 0, 0, 0);
    if (!closing_) {
        host_.ShowStatus(TMainStatus::Idle, "Idle");
    }
    // The engine ending after a shutdown was announced schedules a system shutdown in 60 seconds.
    // On failure errno is set to the returned code before logging, and the user is told. The main
    // window closes in either case.
    if (shutdownPending_) {
        host_.ShowStatus(TMainStatus::ShuttingDown, "Computer Shutting Down");
        if (const int error = ScheduleShutdown(std::chrono::seconds(60),
                                               "Brindlecove Synchronise is finished, system is "
                                               "shutting down.");
            error != 0) {
            errno = error;
            LogMessage(lcMainProg, 0, true,
                       "The computer could not be shut down: logind did not accept the request.");
            host_.MessageBox("Brindlecove could not shut the computer down: " +
                             std::string(std::strerror(error)));
        }
        host_.CloseMainWindow();
    }
}

bool TController::BeginSync(const std::string& onlySourceFolder) {
    const TSettings& s = Settings();
    // A two-way set cannot run while watching, so monitoring stops for the pass. The flag passes
    // to the sync thread as ResumeMonitorAfter.
    if (MonitoringOn() && s.AnyEnabledSetTwoWay()) {
        monitorChecked_ = false;
        host_.ShowMonitoring(false);
        StopWatchers();
        monitoringPausedForTwoWay_ = true;
    } else {
        monitoringPausedForTwoWay_ = false;
    }
    // A new engine is started only when none exists, and only after the destinations pass. Pending
    // dispatcher work is served first, because the checks can block on share connections.
    if (!engine_) {
        host_.ShowDestinationState(TDestinationState::Checking);
        dispatcher_.ServePending();
        if (!CheckDestinations()) {
            host_.ShowDestinationState(TDestinationState::NotAvailable);
            return false;
        }
        host_.ShowDestinationState(TDestinationState::OK);
        StartCopyEngine();
    }
    // The pass is tagged with the engine's run, so its operations are taken in by this engine's
    // Intake.
    auto sync = std::make_unique<TSyncThread>(engine_->Run(), ui(), onlySourceFolder);
    TSyncThread* raw = sync.get();
    sync->ResumeMonitorAfter = monitoringPausedForTwoWay_;
    sync->SetOnEnd([this, raw] { dispatcher_.Post([this, raw] { onSyncTerminated(raw); }); });
    sync_ = std::move(sync);
    sync_->Start();
    host_.ShowRunningStatus();
    host_.ShowSyncRunning(true);
    return true;
}

void TController::StopSyncThread() {
    if (sync_) {
        sync_->Terminate();
    }
}

// A stale notification is ignored. Otherwise the thread is joined and released before anything
// else is decided.
void TController::onSyncTerminated(TSyncThread* sync) {
    if (sync_.get() != sync) {
        return;
    }
    sync_->Join();
    sync_.reset();
    host_.ShowSyncRunning(false);
    const TSettings& s = Settings();
    // Shutdown after a synchronise applies only to a pass started by hand and not stopped by hand.
    // Monitoring stops and the engine is told to finish when idle. Its end handler then schedules
    // the shutdown.
    if (s.ShutdownAfterSync && syncStartedByUser_ && !syncStoppedByUser_) {
        if (MonitoringOn()) {
            monitorChecked_ = false;
            host_.ShowMonitoring(false);
            StopWatchers();
        }
        if (engine_) {
            engine_->FinishWhenIdle = true;
        }
        shutdownPending_ = true;
        updateActions();
        host_.ShowStatus(TMainStatus::ShutdownPending, "Computer Shutdown Pending");
        WinEventLog().LogEventInfo("End of sync - Machine will soon shut down");
        return;
    }
    // A folder whose changes were lost is synchronised next, never by hand.
    if (!rescans_.empty() && engine_ && !closing_) {
        const std::string next = rescans_.front();
        rescans_.pop_front();
        syncStartedByUser_ = false;
        syncStoppedByUser_ = false;
        // BeginSync recomputes the flag, and with monitoring already stopped it would clear it.
        // The OR keeps an earlier pause: paused true with BeginSync setting false still gives
        // true.
        const bool paused = monitoringPausedForTwoWay_;
        BeginSync(next);
        monitoringPausedForTwoWay_ = monitoringPausedForTwoWay_ || paused;
        return;
    }
    // While paused for two-way, the engine is kept running. Without monitoring and without a
    // pause, it finishes once its work runs out.
    if (!monitoringPausedForTwoWay_) {
        if (MonitoringOn()) {
            host_.ShowRunningStatus();
        } else if (engine_) {
            engine_->FinishWhenIdle = true;
        }
    }
}

void TController::RequestLostChangesSync(const std::string& sourceRoot) {
    // Ignored while closing or not monitoring. A root already queued is not added twice.
    if (closing_ || !MonitoringOn()) {
        return;
    }
    if (std::find(rescans_.begin(), rescans_.end(), sourceRoot) == rescans_.end()) {
        rescans_.push_back(sourceRoot);
    }
    if (sync_) {
        return; // after the running pass
    }
    // The front of the queue is started, which may be an older root than sourceRoot. Such a pass
    // never counts as started by hand.
    const std::string next = rescans_.front();
    rescans_.pop_front();
    syncStartedByUser_ = false;
    syncStoppedByUser_ = false;
    BeginSync(next);
}

bool TController::ShutdownEngine() {
    // closing_ is set first, so the end handlers skip the Idle status and no queued rescan starts.
    closing_ = true;
    host_.ShowShuttingDown(true);
    StopSyncThread();
    StopWatchers();
    StopCopyEngine();
    host_.ShowStatus(TMainStatus::Closing, "Closing Program");
    updateActions();
    // The dispatcher is served so the engine's posted end callback can clear engine_. The one-year
    // limit leaves only the engine's end or Force Exit to stop the wait.
    const bool ended =
        dispatcher_.ServeUntil([this] { return !engine_ || host_.ForceExitRequested(); },
                               std::chrono::hours(24 * 365), timing().shutdownPoll);
    host_.ShowShuttingDown(false);
    return ended && !engine_;
}

// ---- commands ----

void TController::ActMonitorExecute() {
    cancelCountdown();
    // Acts as a toggle. When stopping while a synchronise runs, the engine is kept for that pass.
    // Otherwise the engine is stopped as well.
    if (monitorChecked_) {
        monitorChecked_ = false;
        host_.ShowMonitoring(false);
        StopWatchers();
        if (sync_) {
            host_.ShowRunningStatus();
            return;
        }
        StopCopyEngine();
        host_.ShowStatus(TMainStatus::Stopping, "Stopping watch and/or Synchronise");
        return;
    }
    if (!StartChecks()) {
        return;
    }
    monitorChecked_ = true;
    host_.ShowMonitoring(true);
    // Monitoring starts even if the destinations fail. Only the displayed state differs.
    if (!engine_) {
        host_.ShowDestinationState(TDestinationState::Checking);
        dispatcher_.ServePending();
        const bool ok = CheckDestinations();
        host_.ShowDestinationState(ok ? TDestinationState::OK : TDestinationState::NotAvailable);
        StartCopyEngine(); // work for an unavailable destination is deferred
    }
    // Watchers are started only if none exist.
    if (!MonitoringOn()) {
        StartWatchers();
    }
    host_.ShowRunningStatus();
}

void TController::ActForceSyncExecute() {
    cancelCountdown();
    // Also a toggle. Stopping marks the pass as stopped by hand, so no shutdown follows it.
    // Without monitoring the engine is stopped too.
    if (sync_) {
        syncStoppedByUser_ = true;
        StopSyncThread();
        if (MonitoringOn()) {
            host_.ShowRunningStatus();
        } else {
            host_.ShowStatus(TMainStatus::Stopping, "Stopping watch and/or Synchronise");
            StopCopyEngine();
        }
        return;
    }
    if (!StartChecks()) {
        return;
    }
    // Both flags are set before BeginSync, because onSyncTerminated reads them to decide on a
    // shutdown.
    syncStoppedByUser_ = false;
    syncStartedByUser_ = true;
    BeginSync();
}

bool TController::StartAutomaticSync() {
    // With both flags cleared, ShutdownAfterSync never applies to an automatic pass.
    syncStartedByUser_ = false;
    syncStoppedByUser_ = false;
    return BeginSync();
}

void TController::ActTryDeferredExecute() {
    // Only sets a request flag on the engine. The engine thread picks it up in its own loop.
    if (engine_) {
        engine_->TryDeferredRequest = true;
    }
}

void TController::ActCancelDeferredExecute() {
    if (engine_) {
        engine_->ClearDeferredRequest = true;
    }
}

void TController::ActExitExecute() {
    // Exiting by hand cancels an announced shutdown before the window closes.
    Settings().ExitType = TExitType::Really;
    shutdownPending_ = false;
    host_.CloseMainWindow();
}

// ---- timers ----

int TController::CountdownSecondsLeft() const {
    // For example, a limit of 12 after 3 ticks gives (12 - 3) * 5 = 45.
    return (countdownLimit_ - countdownTicks_) * 5;
}

void TController::Tick() {
    const auto now = std::chrono::steady_clock::now();
    if (countdownActive_ && now >= nextCountdown_) {
        // Deadlines are rescheduled from now, not from the missed deadline, so a late Tick fires
        // each timer once rather than catching up.
        nextCountdown_ = now + timing().countdownTick;
        CountdownTick();
    }
    if (now >= nextRegular_) {
        nextRegular_ = now + timing().regularTimer;
        RegularTimerTick();
    }
}

std::chrono::milliseconds TController::NextTimerDue() const {
    const auto now = std::chrono::steady_clock::now();
    auto due = nextRegular_;
    if (countdownActive_) {
        due = std::min(due, nextCountdown_);
    }
    // The earlier of the active deadlines, clamped to zero when already overdue.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
}

void TController::CountdownTick() {
    if (!countdownActive_) {
        return;
    }
    ++countdownTicks_;
    // Before the limit only the status text changes. At the limit the countdown ends, and
    // monitoring and a synchronise both start if both are enabled.
    if (countdownTicks_ < countdownLimit_) {
        host_.ShowStatus(TMainStatus::Countdown,
                         "Auto-start in " + std::to_string(CountdownSecondsLeft()) + " seconds");
        return;
    }
    countdownActive_ = false;
    const TSettings& s = Settings();
    if (s.StartMonitor) {
        ActMonitorExecute();
    }
    if (s.StartSync) {
        StartAutomaticSync();
    }
}

void TController::RegularTimerTick() {
    // Update checks and the schedule wait until the countdown is over.
    if (countdownActive_) {
        return;
    }
    TSettings& s = Settings();
    const TDateTime now = nowDateTime();
    if (!quiet_ && s.AutoUpdate && s.LastUpdateCheckTime + 30 < now) {
        // The check is recorded before the hook runs, so the next regular tick does not start
        // another one. The hook receives true for an automatic check.
        s.RecordUpdateCheck();
        if (updateCheck_) {
            updateCheck_(true);
        }
    }
    // While a synchronise runs, the day is not marked done, so the scheduled pass is tried again
    // on a later tick.
    if (!s.Schedule || sync_) {
        return;
    }
    const int weekday = dayOfWeek(now) + 1; // 1 = Sunday
    // lastDayOfWeek_ starts at 99, so the first tick always counts as a new day.
    if (weekday != lastDayOfWeek_) {
        lastDayOfWeek_ = weekday;
        scheduledSyncDoneToday_ = false;
    }
    if (scheduledSyncDoneToday_) {
        return;
    }
    if (!scheduleRunsOn(s.ScheduleDay, s.ScheduleDayOfMonth, now)) {
        return;
    }
    const DateTimeParts t = decodeDateTime(now);
    const DateTimeParts at = decodeDateTime(s.ScheduleTime);
    // Milliseconds since midnight. For example 14:30:05.250 gives ((14*60+30)*60+5)*1000+250 =
    // 52,205,250. The pass runs at the first tick at or after the scheduled time, at most once a
    // day.
    const long nowMs = ((t.hour * 60L + t.minute) * 60 + t.second) * 1000L + t.millisecond;
    const long atMs = ((at.hour * 60L + at.minute) * 60 + at.second) * 1000L + at.millisecond;
    if (nowMs < atMs) {
        return;
    }
    scheduledSyncDoneToday_ = true;
    WinEventLog().LogEventInfo("Starting scheduled sync");
    StartAutomaticSync();
}

// ---- power, session, other instances ----

void TController::OnSuspend() {
    if (engine_) {
        // Only flags are set here. The engine's Pass pauses or resumes on them.
        engine_->Suspending = true;
        engine_->Resumed = false;
    }
}

void TController::OnResume() {
    if (engine_) {
        engine_->Suspending = false;
        engine_->Resumed = true;
    }
}

void TController::OnQueryEndSession() {
    // Blocks in ShutdownEngine until the engine ends or Force Exit is pressed.
    Settings().ExitType = TExitType::Really;
    ShutdownEngine();
}

void TController::OnRegisteredMessage(int request) {
    // Other request values are ignored. Request 1 acts only while monitoring is checked, so it can
    // never start monitoring.
    if (request == 0) {
        host_.ShowMainWindow();
    } else if (request == 1 && monitorChecked_) {
        ActMonitorExecute();
    }
}

} // namespace bc
