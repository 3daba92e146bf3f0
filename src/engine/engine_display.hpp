#pragma once

#include "engine/main_thread_dispatcher.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace bc {

enum class TMainStatus {
    Countdown,
    Idle,
    Stopping,
    Running,
    DestinationProblem,
    Closing,
    ShutdownPending,
    ShuttingDown,
};

enum class TDestinationState { OK, NotAvailable, FailedOrFull, NotChecked, Checking };

// What the engine shows of itself. The main window implements it, the headless host writes
// it to the log and standard error, tests record it. Every call runs on the main thread (the
// engine reaches it through the main-thread dispatcher and waits).
class IEngineDisplay {
public:
    virtual ~IEngineDisplay() = default;

    virtual void ShowStatus(TMainStatus status, const std::string& text) = 0;
    // The running-state text ("Synchronising", "Monitoring and copying changes", or both).
    virtual void ShowRunningStatus() = 0;
    virtual void ShowDestinationState(TDestinationState state) = 0;
    // The pending list and the counters (files copied, work list, deferred list).
    virtual void RefreshPending(const std::deque<std::string>& pendingPaths, int filesCopied,
                                int workCount, int deferredCount) = 0;
    virtual void ShowProgress(int percent) = 0;
    // Files seen by the running synchronise pass.
    virtual void ShowSyncCount(int filesSeen) = 0;
    virtual void ShowFileSize(std::int64_t size) = 0;
    virtual void ClearFileSize() = 0;
    virtual void ShowVerifyFailure() = 0;
    virtual void ShowLowSpace() = 0;
    virtual void ShowSnapshotInUse() = 0;
    // The numbered error message with up to three detail lines; returns when it is closed.
    virtual void ShowErrorDialog(int errorCode, const std::vector<std::string>& details) = 0;
    // actMonitorExecute: switches monitoring over.
    virtual void MonitorExecute() = 0;
    // The settings changed by the engine (UsePerfCounters) are written to the registry.
    virtual void SaveSettingsToRegistry() = 0;
};

} // namespace bc

namespace bc {

// How an engine thread reaches the display: on the main thread, waiting for it. Without a
// display (tests of one piece) calls are dropped; without a dispatcher they run in place.
struct TEngineUi {
    IEngineDisplay* display = nullptr;
    TMainThreadDispatcher* dispatcher = nullptr;

    template <typename F> void Call(F&& f) const {
        if (!display) {
            return;
        }
        if (dispatcher) {
            dispatcher->RunSync([&] { f(*display); });
        } else {
            f(*display);
        }
    }
};

} // namespace bc
