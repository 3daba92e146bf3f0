/*
 * Runs the windowless program's main loop on the main thread. One poll waits on the
 * termination-signal descriptor, the dispatcher's wake event, an optional extra descriptor and the
 * logind connection; each pass then serves queued dispatcher tasks and ticks the controller.
 * Suspend and resume come from logind's sleep signal or, without logind, from a jump of the
 * suspended-time clock between passes. A logind delay lock follows the engine's state. User-facing
 * messages go to standard error, and errors also go to the program log and the system event log.
 */
#include "engine/headless_host.hpp"

#include "engine/error_messages.hpp"
#include "log/log.hpp"
#include "log/win_event_log.hpp"
#include "platform/process_signals.hpp"
#include "settings/settings.hpp"

#include <cstdio>

namespace bc {
namespace {

// A clock jump this large while the loop waited at most a second means the machine slept.
constexpr std::chrono::milliseconds kSuspendJump{3000};

} // namespace

THeadlessHost::THeadlessHost(TMainThreadDispatcher& dispatcher) : dispatcher_(dispatcher) {
    // The dispatcher calls this hook after each queued task, so a poll blocked in Run returns on
    // the wake descriptor and serves the task without waiting for the time-out.
    dispatcher_.SetWakeHook([this] { wake_.Signal(); });
    // Starting value for the suspend-jump check in Run.
    suspended_ = SuspendedTime();
}

void THeadlessHost::AddPollSource(int fd, std::function<void()> onReadable) {
    extraFd_ = fd;
    onExtra_ = std::move(onReadable);
}

void THeadlessHost::closeAsAtSessionEnd() {
    Settings().ExitType = TExitType::Really; // in memory only
    // Run tests this flag before each pass, so the close takes effect once the current pass ends.
    closeRequested_ = true;
}

void THeadlessHost::updateDelayLock() {
    if (!logindOpen_ || !controller_) {
        return;
    }
    TCopyAndUpdateThread* engine = controller_->Engine();
    // The lock is taken while an engine exists and no sleep is announced, and released once the
    // engine is gone or paused. When sleep is announced and the engine is still running, neither
    // branch runs, so a lock already held stays held.
    if (engine && !sleeping_) {
        logind_.TakeDelayLock();
    } else if (!engine || engine->Paused) {
        logind_.ReleaseDelayLock(); // the engine has paused or ended: sleep may go on
    }
}

void THeadlessHost::Run(int signalFd, const std::function<bool()>& done) {
    signalFd_ = signalFd;
    TLogindMonitor::Events events;
    // logind passes true before sleep and false after waking; the controller hears these as
    // suspend and resume.
    events.prepareForSleep = [this](bool goingToSleep) {
        sleeping_ = goingToSleep;
        if (!controller_) {
            return;
        }
        if (goingToSleep) {
            controller_->OnSuspend();
        } else {
            controller_->OnResume();
        }
    };
    events.prepareForShutdown = [this] { closeAsAtSessionEnd(); };
    // If this fails there are no sleep events and no delay lock, and the clock check in the loop
    // detects suspends instead.
    logindOpen_ = logind_.Open(std::move(events));
    if (!logindOpen_) {
        LogMessage(lcMainProg, 3, false,
                   "No logind on the system bus: suspends are noticed from the clock instead.");
    }
    while (!closeRequested_ && !(done && done())) {
        // The poll waits at most one second, or less when a controller timer is due sooner; e.g. a
        // timer due in 250 ms gives a 250 ms poll.
        int timeoutMs = 1000;
        if (controller_) {
            timeoutMs = static_cast<int>(
                std::min<long long>(timeoutMs, controller_->NextTimerDue().count()));
        }
        // The order of descriptors fixes the indexes of ready: 0 signal, 1 wake, 2 extra, 3
        // logind.
        const auto ready = PollReadable({signalFd, wake_.fd(), extraFd_, logind_.fd()}, timeoutMs);
        if (ready[0] && ReadTerminationSignal(signalFd) != 0) {
            // Each signal is counted here as well, so ForceExitRequested can tell a second signal
            // from the first.
            ++signals_;
            closeAsAtSessionEnd();
        }
        if (ready[3]) {
            logind_.Process();
        }
        if (ready[1]) {
            wake_.Drain();
        }
        if (ready[2] && onExtra_) {
            onExtra_();
        }
        // Queued engine calls are served on every pass, whether the poll woke for them or timed
        // out.
        dispatcher_.ServePending();
        // Without logind, a sleep of the machine shows as a jump of the boot-time clock.
        const auto suspended = SuspendedTime();
        // With a poll of at most one second, a rise of more than 3000 ms in suspended time means
        // the machine slept. The controller then gets a suspend and a resume together, after the
        // fact.
        if (controller_ && !logindOpen_ && suspended - suspended_ > kSuspendJump) {
            LogMessage(lcMainProg, 3, false, "The computer was suspended and has resumed.");
            controller_->OnSuspend();
            controller_->OnResume();
        }
        // Updated on every pass, so one sleep is reported only once.
        suspended_ = suspended;
        if (controller_) {
            controller_->Tick();
        }
        // Checked again on every pass, so the lock follows the engine as it starts, pauses and
        // ends.
        updateDelayLock();
    }
}

bool THeadlessHost::ForceExitRequested() {
    // While the engine stops, a second signal forces the exit.
    for (;;) {
        const auto ready = PollReadable({signalFd_}, 0);
        if (!ready[0] || ReadTerminationSignal(signalFd_) == 0) {
            break;
        }
        ++signals_;
    }
    return signals_ >= 2;
}

void THeadlessHost::say(const std::string& text) {
    std::fprintf(stderr, "Brindlecove: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string THeadlessHost::RunningText() const {
    if (!controller_) {
        return {};
    }
    std::string text;
    if (controller_->SyncRunning()) {
        text = "Synchronising";
        // When both are running the text is "Synchronising+ Monitoring and copying changes". When
        // neither is, the text is empty, and ShowStatus does not print an empty text.
        if (controller_->MonitoringOn()) {
            text += "+ ";
        }
    }
    if (controller_->MonitoringOn()) {
        text += "Monitoring and copying changes";
    }
    return text;
}

void THeadlessHost::ShowStatus(TMainStatus status, const std::string& text) {
    // A repeated text is dropped, so a status set on every tick is printed once. A text is
    // remembered even when it is not printed, such as a countdown.
    if (text == lastStatus_) {
        return;
    }
    lastStatus_ = text;
    if (status != TMainStatus::Countdown && !text.empty()) {
        say(text);
    }
}

void THeadlessHost::ShowRunningStatus() {
    ShowStatus(TMainStatus::Running, RunningText());
}

void THeadlessHost::ShowDestinationState(TDestinationState state) {
    // The state is published whatever it is, before any message.
    if (instance_) {
        instance_->SetDestinationOk(state);
    }
    if (state == TDestinationState::NotAvailable || state == TDestinationState::FailedOrFull) {
        say("the destination is not available");
    }
}

void THeadlessHost::ShowVerifyFailure() {
    say("a copy did not verify; see the log");
}

void THeadlessHost::ShowLowSpace() {
    say("a destination is nearly full");
}

void THeadlessHost::ShowErrorDialog(int errorCode, const std::vector<std::string>& details) {
    ErrorDialog(errorCode, details, false, false, false, 0);
}

bool THeadlessHost::ErrorDialog(int number, const std::vector<std::string>& details, bool, bool,
                                bool, int) {
    // The unnamed parameters (cancel, help, don't-show-again, help context) are ignored.
    const std::string text = ComposeErrorText(number, details);
    // Numbers below kFirstWarning (36) are errors; e.g. 37 is logged as a warning.
    if (number < kFirstWarning) {
        WinEventLog().LogEventError(text, number);
    } else {
        WinEventLog().LogEventWarning(text, number);
    }
    LogMessage(lcMainProg, 0, false, "%s %d: %s", number < kFirstWarning ? "Error" : "Warning",
               number, text);
    say((number < kFirstWarning ? "Error " : "Warning ") + std::to_string(number) + ": " + text);
    return true;
}

void THeadlessHost::MessageBox(const std::string& text) {
    LogMessage(lcMainProg, 0, false, "%s", text);
    say(text);
}

void THeadlessHost::MonitorExecute() {
    if (controller_) {
        controller_->ActMonitorExecute();
    }
}

void THeadlessHost::SaveSettingsToRegistry() {
    Settings().SaveToRegistry();
}

void THeadlessHost::ShowMainWindow() {
    say("another start of the program was asked to show the window; there is none here");
}

} // namespace bc
