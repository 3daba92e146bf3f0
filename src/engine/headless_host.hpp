#pragma once

#include "engine/controller.hpp"
#include "engine/controller_host.hpp"
#include "engine/main_thread_dispatcher.hpp"
#include "engine/single_instance.hpp"
#include "platform/logind.hpp"
#include "platform/poll_set.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace bc {

// The program without windows: every dialog becomes a log line, a line on standard error and
// a system-log entry, and is answered with OK.
class THeadlessHost final : public IControllerHost {
public:
    explicit THeadlessHost(TMainThreadDispatcher& dispatcher);
    void SetController(TController* controller) { controller_ = controller; }
    // The destination state is published there for the file manager's extension.
    void SetInstance(SingleInstance* instance) { instance_ = instance; }

    // Runs the main loop until a signal, the close of the main window or `done` answers true.
    // A second signal while closing presses "Force Exit".
    void Run(int signalFd, const std::function<bool()>& done = {});
    bool CloseRequested() const { return closeRequested_; }
    void RequestClose() { closeRequested_ = true; }
    // Extra descriptor polled by the loop (the single-instance socket) and its handler.
    void AddPollSource(int fd, std::function<void()> onReadable);

    // IEngineDisplay
    void ShowStatus(TMainStatus status, const std::string& text) override;
    void ShowRunningStatus() override;
    void ShowDestinationState(TDestinationState state) override;
    void RefreshPending(const std::deque<std::string>&, int, int, int) override {}
    void ShowProgress(int) override {}
    void ShowSyncCount(int) override {}
    void ShowFileSize(std::int64_t) override {}
    void ClearFileSize() override {}
    void ShowVerifyFailure() override;
    void ShowLowSpace() override;
    void ShowSnapshotInUse() override {}
    void ShowErrorDialog(int errorCode, const std::vector<std::string>& details) override;
    void MonitorExecute() override;
    void SaveSettingsToRegistry() override;

    // IControllerHost
    bool ErrorDialog(int number, const std::vector<std::string>& details, bool showCancel,
                     bool showHelp, bool allowDontShowAgain, int helpContext) override;
    void MessageBox(const std::string& text) override;
    void ShowMonitoring(bool) override {}
    void ShowSyncRunning(bool) override {}
    void EnableActions(const TActionState&) override {}
    void ShowShuttingDown(bool) override {}
    bool ForceExitRequested() override;
    void ShowMainWindow() override;
    void CloseMainWindow() override { closeRequested_ = true; }

    // The running-state text of the status line.
    std::string RunningText() const;

private:
    void say(const std::string& text);
    void closeAsAtSessionEnd();
    void updateDelayLock();

    TMainThreadDispatcher& dispatcher_;
    TController* controller_ = nullptr;
    SingleInstance* instance_ = nullptr;
    WakeEvent wake_;
    int signalFd_ = -1;
    std::atomic<bool> closeRequested_{false};
    int signals_ = 0;
    std::chrono::milliseconds suspended_{0};
    std::string lastStatus_;
    TLogindMonitor logind_;
    bool logindOpen_ = false;
    bool sleeping_ = false;
    int extraFd_ = -1;
    std::function<void()> onExtra_;
};

} // namespace bc
