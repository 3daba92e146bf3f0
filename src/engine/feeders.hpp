#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

#include "engine/backup_op.hpp"
#include "platform/auto_reset_event.hpp"

namespace bc {

// A process-wide locked queue of operations between engine threads. Whoever reads or changes
// the list holds the lock; the lock is held only for list access.
class TOpFeeder : public TBackupOpList {
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // So that std::lock_guard and std::unique_lock work on a feeder.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    TWaitResult WaitForSignal(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        return event_.Wait(timeout, std::move(stop));
    }
    void ResetSignal() { event_.Reset(); }

    void PostNew(std::int32_t opCode, std::int32_t origin, std::string path, std::string newPath,
                 std::string destRoot, std::string sourceRoot, std::int64_t size,
                 bool preferredPath, RunId run = 0);

    // Moves the records of `run` to the end of target in their order and frees those of older
    // runs; records of newer runs stay. Resets the signal. One holding of the lock.
    void TakeAll(TBackupOpList& target, RunId run);

    // Frees what a run leaves behind (its records and older ones), under the lock.
    void DiscardRun(RunId run);

protected:
    void Signal() { event_.Set(); }

private:
    std::mutex mutex_;
    AutoResetEvent event_;
};

// Watchers to builder.
class TBuildOpsFeeder final : public TOpFeeder {};

// Builder and synchroniser to the copy engine.
class TCopyAndUpdateFeeder final : public TOpFeeder {
public:
    void Post(TBackupOpPtr op);
};

// The single instances; created on first use, safe to call from any thread.
TBuildOpsFeeder& BuildOpsFeeder();
TCopyAndUpdateFeeder& CopyAndUpdateFeeder();

} // namespace bc
