/*
 * A test double for IEngineDisplay that records what the engine shows so that tests can assert on
 * it. Events become string tags in calls, error codes go into errors, sync counts into counts, and
 * the latest pending figures into the last* fields. The onProgress and onCount hooks let a test
 * act at the moment a value arrives. Only calls and errors are guarded by mutex_, so saw can run
 * on the test thread while the engine reports from another; the other fields are written without
 * the lock.
 */
#pragma once

#include "engine/engine_display.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bc::test {

// Records what the engine shows; optional hooks let a test act at a given moment.
class RecordingDisplay : public IEngineDisplay {
public:
    std::vector<std::string> calls;
    std::vector<int> errors;
    int monitorExecutes = 0;
    int lastFilesCopied = 0, lastWork = 0, lastDeferred = 0;
    std::function<void(int)> onProgress;
    std::vector<int> counts; // ShowSyncCount
    std::function<void(int)> onCount;

    void ShowStatus(TMainStatus, const std::string& text) override { add("status:" + text); }
    void ShowRunningStatus() override { add("running"); }
    // Every state other than OK is recorded as the same tag, so tests can tell only OK apart.
    void ShowDestinationState(TDestinationState state) override {
        add(state == TDestinationState::OK ? "dest:ok" : "dest:other");
    }
    // Keeps only the latest three figures; the pending list itself is ignored.
    void RefreshPending(const std::deque<std::string>&, int filesCopied, int work,
                        int deferred) override {
        lastFilesCopied = filesCopied;
        lastWork = work;
        lastDeferred = deferred;
    }
    void ShowProgress(int percent) override {
        if (onProgress) {
            onProgress(percent);
        }
    }
    void ShowSyncCount(int filesSeen) override {
        counts.push_back(filesSeen);
        if (onCount) {
            onCount(filesSeen);
        }
    }
    void ShowFileSize(std::int64_t) override {}
    void ClearFileSize() override {}
    void ShowVerifyFailure() override { add("verify-failure"); }
    void ShowLowSpace() override { add("low-space"); }
    void ShowSnapshotInUse() override {}
    void ShowErrorDialog(int code, const std::vector<std::string>&) override {
        std::lock_guard lock(mutex_);
        errors.push_back(code);
    }
    void MonitorExecute() override {
        ++monitorExecutes;
        add("monitor");
    }
    void SaveSettingsToRegistry() override { add("save-registry"); }

    bool saw(const std::string& call) {
        std::lock_guard lock(mutex_);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

private:
    void add(std::string c) {
        std::lock_guard lock(mutex_);
        calls.push_back(std::move(c));
    }
    std::mutex mutex_;
};

} // namespace bc::test
