#pragma once

#include "engine/backup_op.hpp"
#include "engine/engine_display.hpp"
#include "engine/engine_thread.hpp"
#include "engine/snapshot_client.hpp"
#include "platform/date_time.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc {

inline constexpr int kWorkListIntakeLimit = 5001;
inline constexpr int kWorkListDeferredLimit = 5000;
inline constexpr const char* kNoSnapshotDrive = "%";

// The one writer of destinations. Takes ready operations from the copy feeder into its work
// list and carries them out one at a time; keeps back what cannot be done now.
class TCopyAndUpdateThread final : public TEngineThread {
public:
    // `run`: records in the copy feeder carry it; older ones are dropped at intake.
    TCopyAndUpdateThread(RunId run, TEngineUi ui, TSnapshotServerFactory snapshots = {});
    ~TCopyAndUpdateThread() override { StopAndJoin(); }

    RunId Run() const { return run_; }

    // Requests from the main thread, polled by the engine.
    std::atomic<bool> ClearDeferredRequest{false};
    std::atomic<bool> TryDeferredRequest{false};
    std::atomic<bool> FinishWhenIdle{false};
    std::atomic<bool> Suspending{false};
    std::atomic<bool> Resumed{false};

    // The engine has paused for a suspend (the delay lock on sleep may go).
    std::atomic<bool> Paused{false};

    // What deferred work the run left behind when it ended (the headless --sync exit code).
    std::atomic<int> DeferredLeftAtEnd{0};

    // The engine's own state: touched by the engine thread only, and by the display while
    // the engine waits for it.
    TBackupOpList WorkList;
    TBackupOpList DeferredList;
    TDateTime LastDeferredAttempt = 0;
    int FilesCopied = 0;
    int ProgressPercent = 0;
    std::int64_t CurrentSize = 0;
    std::deque<std::string> PendingPaths;
    int ErrorCode = 0;
    bool DestinationOffline = false;
    int SnapshotState = 0;
    std::string SnapshotDrive = kNoSnapshotDrive; // the mount point of the batch's volume
    std::string SnapshotPath;
    std::unique_ptr<ISnapshotServer> SnapshotServer;
    int CopiesSinceSpaceCheck = 9999999;
    bool SpaceWarned = false;

    // The steps of a run, public so that tests drive them on their own thread.
    void StartOfRun();
    void EndOfRun();
    // One pass of the main loop; false when the run is to end.
    bool Pass(std::stop_token stop);
    void Intake();
    // Accepts an operation into WorkList; false (and the operation stays with the caller)
    // when a snapshot batch of another volume is open.
    bool Accept(TBackupOpPtr& op);
    void DispatchFirst(std::stop_token stop);
    void RetryDeferredIfDue();
    // Huge files changed while snapshots are used wait in DeferredList. True when taken.
    bool DivertHugeFile(TBackupOpPtr& op);
    // Gives up on copies whose source vanished: those that waited long enough, or all.
    void DropVanished(bool all);
    int VanishedCount() const { return static_cast<int>(vanished_.size()); }

    // Handlers, one per kind of operation.
    void CreateFolder(TBackupOpPtr op);
    void Copy(TBackupOpPtr op, std::stop_token stop);
    void ReverseCopy(TBackupOpPtr op, std::stop_token stop);
    void Remove(TBackupOpPtr op);
    void Rename(TBackupOpPtr op);

    // Snapshot client.
    void SetUpSnapshots();
    void BeginSnapshotBatch();
    void EndSnapshotBatch();

protected:
    void Execute(std::stop_token stop) override;

private:
    struct VanishedCopy {
        TBackupOpPtr op;
        std::chrono::steady_clock::time_point since;
    };

    struct AcceptedRename {
        std::string from, to, destRoot;
        std::uint64_t intake;
    };

    struct MountRecord {
        std::string mountPoint;
        std::uint64_t device = 0;
    };

    std::string destPath(const TBackupOp& op, bool newPath = false) const;
    bool writableTest(const std::string& destRoot);
    void recordMount(const std::string& destRoot);
    bool destinationPresent(const std::string& destRoot);
    void deferOffline(TBackupOpPtr op);
    void defer(TBackupOpPtr op);
    void popPending();
    void refreshPending();
    void showDestinationFailure();
    void showRunning();
    void showError(int code);
    void spaceCheck(const std::string& target);
    void disableSnapshots(int errorCode);
    void sleepFor(std::chrono::milliseconds d, std::stop_token stop, bool interruptible);
    void releaseStaleSnapshotDrive();
    void followRename(const TBackupOp& rename);
    void parkVanished(TBackupOpPtr op);
    void loadDeferredAtStart();
    void saveDeferredAtEnd();
    int runSafeCopy(const std::string& from, const std::string& to, std::int64_t size,
                    std::stop_token stop);
    void endOfCopy(int result);
    static int abortCallback(void* self);
    static void progressCallback(void* self, int percent);

    RunId run_;
    TEngineUi ui_;
    TSnapshotServerFactory snapshotFactory_;
    bool paused_ = false;
    std::stop_token stop_; // the running thread's, for the copy callbacks
    std::map<std::string, MountRecord> mounts_;
    // Copies whose source was gone when they ran, waiting for the rename that may explain it.
    std::vector<VanishedCopy> vanished_;
    // Renames of this intake and the one before: a copy queued after its rename (by a
    // synchronise pass that listed the folder just before) still finds its file.
    std::deque<AcceptedRename> recentRenames_;
    std::uint64_t intakes_ = 0;
};

} // namespace bc
