/*
 * Runs the copy engine on its own thread. Execute calls StartOfRun, repeats Pass until a stop
 * request or an idle finish, then calls EndOfRun. Each Pass handles a clear-deferred request and
 * suspend pauses, then runs one operation from WorkList. When WorkList is empty, it sleeps, takes
 * in a batch from the shared feeder, and retries deferred work. Intake keeps local copies of one
 * batch on one snapshot volume, lets each rename pull earlier queued copies behind it, and parks
 * copies whose source vanished until a rename explains them or they time out. Destination mounts
 * and devices are recorded so a changed device switches the engine offline, deferring operations.
 */
#include "engine/copy_and_update_thread.hpp"

#include "engine/feeders.hpp"
#include "engine/performance.hpp"
#include "files/paths.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/timing.hpp"
#include "platform/volume_info.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bc {
namespace {

// Paths starting with "//" count as network locations and take no part in choosing a snapshot
// volume.
bool isNetworkLocation(const std::string& path) {
    return path.starts_with("//");
}

} // namespace

TCopyAndUpdateThread::TCopyAndUpdateThread(RunId run, TEngineUi ui,
                                           TSnapshotServerFactory snapshots)
    : TEngineThread("CopyUpdate", TThreadPriority::Idle), run_(run), ui_(ui),
      snapshotFactory_(std::move(snapshots)) {}

void TCopyAndUpdateThread::Execute(std::stop_token stop) {
    // Pass returns false on a stop request or on finishing when idle. EndOfRun runs in both cases.
    stop_ = stop;
    StartOfRun();
    while (Pass(stop)) {
    }
    EndOfRun();
}

void TCopyAndUpdateThread::sleepFor(std::chrono::milliseconds d, std::stop_token stop,
                                    bool interruptible) {
    // Resume waits use the plain sleep, which runs its full length even when a stop is requested.
    if (!interruptible) {
        std::this_thread::sleep_for(d);
        return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends only on timeout or on a stop request through
    // the stop_token.
    cv.wait_for(lock, stop, d, [] { return false; });
}

// ---- start and end of a run ----

void TCopyAndUpdateThread::StartOfRun() {
    // A counter that fails to open is switched off, saved on the main thread and reported. The run
    // continues without it.
    if (Settings().UsePerfCounters) {
        if (const int error = Performance().OpenCounter(); error != 0) {
            ErrorCode = error;
            Settings().UsePerfCounters = false;
            ui_.Call([](IEngineDisplay& d) { d.SaveSettingsToRegistry(); });
            showError(ErrorCode);
        }
    }
    SetUpSnapshots();
    ui_.Call([](IEngineDisplay& d) { d.ShowSnapshotInUse(); });
    LastDeferredAttempt = nowDateTime();
    DestinationOffline = false;
    loadDeferredAtStart();
    // Where each destination lives now: if its disk goes, the empty mount-point folder left
    // behind must not be taken for it.
    const TSettings& s = Settings();
    for (int i = 0; i < s.setsInUse(); ++i) {
        const TBackupSet& set = s.BackupSets[static_cast<std::size_t>(i)];
        if (set.Enabled && !set.ToLocation.empty()) {
            recordMount(set.ToLocation);
        }
    }
}

// An open snapshot batch is ended before the server is released.
void TCopyAndUpdateThread::EndOfRun() {
    if (Settings().UseVSS && SnapshotState == 2) {
        EndSnapshotBatch();
    }
    SnapshotServer.reset();
    LockLog();
    LogMessageLocked(lcCopy, 3, false, "Backup session finished.");
    LogMessageLocked(lcCopy, 3, false, "Total files copied during this backup session: %d",
                     FilesCopied);
    UnlockLog();
    // Every parked copy is logged and dropped. DeferredLeftAtEnd is counted before the deferred
    // list is saved and freed; the controller reads it after joining.
    DropVanished(true);
    DeferredLeftAtEnd = DeferredList.Count();
    saveDeferredAtEnd();
    // Feeder records still tagged with this run are discarded.
    CopyAndUpdateFeeder().DiscardRun(run_);
    WorkList.FreeAll();
    DeferredList.FreeAll();
    PendingPaths.clear();
    recentRenames_.clear();
    Performance().CloseCounter();
}

// ---- main loop ----

bool TCopyAndUpdateThread::Pass(std::stop_token stop) {
    if (stop.stop_requested()) {
        return false;
    }
    // exchange reads and clears the request in one step, so each request clears the list once.
    if (ClearDeferredRequest.exchange(false)) {
        DeferredList.FreeAll();
        refreshPending();
        LogMessage(lcCopy, 2, false, "Deffered Items list cleared by user action.");
    }
    if (paused_) {
        // While paused, the engine only polls until Resumed is set. It then waits out resumeWait
        // unconditionally before clearing every suspend flag.
        if (!Resumed) {
            sleepFor(timing().suspendPoll, stop, true);
            return true;
        }
        LogMessage(lcCopy, 3, false,
                   "PC has resumed from suspend... CopyUpdate pausing to allow networking to "
                   "resume.");
        sleepFor(timing().resumeWait, stop, false);
        LogMessage(lcCopy, 3, false,
                   "Assuming Networking and PC state resumed ok. CopyUpdate resuming normal "
                   "operation.");
        Suspending = false;
        Resumed = false;
        paused_ = false;
        Paused = false;
    }
    // A pause begins only on Suspending without Resumed, and takes effect from the next Pass.
    if (Suspending && !Resumed && !paused_) {
        LogMessage(lcCopy, 3, false, "PC is being suspended, CopyUpdate paused.");
        paused_ = true;
        Paused = true;
        return true;
    }
    // Each Pass runs one operation. A started snapshot batch (state 2) ends as soon as the work
    // list drains.
    if (!WorkList.Empty()) {
        DispatchFirst(stop);
        if (Settings().UseVSS && SnapshotState == 2 && WorkList.Empty()) {
            EndSnapshotBatch();
            SnapshotState = 0;
        }
        return true;
    }
    // With no work, no batch is in progress. A chosen volume that never got a snapshot is
    // released.
    SnapshotState = 0;
    releaseStaleSnapshotDrive();
    // The idle wait is split into engineIdleSleeps sleeps, so a stop request ends it within one
    // engineIdleSleep.
    for (int i = 0; i < timing().engineIdleSleeps && !stop.stop_requested(); ++i) {
        sleepFor(timing().engineIdleSleep, stop, true);
    }
    if (stop.stop_requested()) {
        return false;
    }
    Intake();
    // The renames of this intake have taken along the copies they explain.
    DropVanished(false);
    if (!WorkList.Empty()) {
        return true;
    }
    // The run ends only once both the work list and this intake are empty.
    if (FinishWhenIdle) {
        return false;
    }
    RetryDeferredIfDue();
    return true;
}

void TCopyAndUpdateThread::releaseStaleSnapshotDrive() {
    // A batch that was wanted but never begun (its copies were all deferred, say) must not
    // keep its volume chosen for the rest of the run and hold back every other volume.
    if (SnapshotState == 0 && SnapshotPath.empty()) {
        SnapshotDrive = kNoSnapshotDrive;
    }
}

void TCopyAndUpdateThread::Intake() {
    TCopyAndUpdateFeeder& feeder = CopyAndUpdateFeeder();
    std::lock_guard guard(feeder);
    // Taken out whole and what is left put back once: taking records one by one off the front
    // of a long feeder (a synchronise of a large tree) costs the feeder's length each time,
    // with the lock held against the threads that post.
    std::vector<TBackupOpPtr> queued = feeder.ReleaseAll();
    const bool hadAny = !queued.empty();
    ++intakes_;
    // A rename accepted at intake n is kept through intake n+1 and dropped at n+2, because n+1 <
    // n+2.
    while (!recentRenames_.empty() && recentRenames_.front().intake + 1 < intakes_) {
        recentRenames_.pop_front();
    }
    std::size_t next = 0;
    // Intake stops at kWorkListIntakeLimit queued operations. Records of an earlier run are
    // dropped. A record of a later run stops the intake, so it and everything after it wait for
    // that run.
    for (; next < queued.size() && WorkList.Count() < kWorkListIntakeLimit; ++next) {
        TBackupOpPtr& op = queued[next];
        if (op->Run != run_) {
            if (op->Run < run_) {
                op.reset(); // left behind by an earlier run
                continue;
            }
            break;
        }
        if (DivertHugeFile(op)) {
            continue;
        }
        if (!Accept(op)) {
            break; // it stays at the front: it starts the next batch
        }
    }
    // Records not taken in go back in their original order.
    for (; next < queued.size(); ++next) {
        feeder.Add(std::move(queued[next]));
    }
    // The display is refreshed only when the feeder held anything.
    if (hadAny) {
        refreshPending();
    }
}

bool TCopyAndUpdateThread::Accept(TBackupOpPtr& op) {
    // With snapshots on, the first local copy of a batch picks the volume holding its path, or "/"
    // when no mount is found. A copy on another volume is refused and ends the batch.
    if (op->OpCode == opCopy && Settings().UseVSS && !isNetworkLocation(op->Path)) {
        SnapshotState = 1;
        const auto mount = DestinationMount(op->Path);
        const std::string volume = mount ? mount->mountPoint : std::string("/");
        if (SnapshotDrive == kNoSnapshotDrive) {
            SnapshotDrive = volume;
        } else if (volume != SnapshotDrive) {
            return false;
        }
    }
    if (op->OpCode == opCopy) {
        // A newer copy of a path already queued replaces it. The old entry and its pending path
        // (matched case-insensitively) are removed, so the copy moves to the back.
        if (const int i = WorkList.FindCopy(op->Path); i >= 0) {
            WorkList.FreeAt(i);
            const std::string upper = UpperCasePath(op->Path);
            for (auto it = PendingPaths.begin(); it != PendingPaths.end(); ++it) {
                if (UpperCasePath(*it) == upper) {
                    PendingPaths.erase(it);
                    break;
                }
            }
        }
        PendingPaths.push_back(op->Path);
    } else if (op->OpCode == opReverseCopy) {
        PendingPaths.push_back(op->Path);
    }
    const bool rename = op->OpCode == opRenameFile || op->OpCode == opRenameFolder;
    if (rename) {
        // Renames are remembered with their intake number for parkVanished.
        recentRenames_.push_back({op->Path, op->NewPath, op->DestRoot, intakes_});
    }
    WorkList.Add(std::move(op));
    if (rename) {
        // The rename has just been appended, so it is the last element.
        followRename(WorkList[WorkList.Count() - 1]);
    }
    return true;
}

// A copy queued before its file (or a folder above it) was renamed would find its source
// gone and be dropped, and the rename would then carry the old content. Such copies move
// behind the rename and take the new name: the rename moves the old backup, the copy brings
// the new content.
void TCopyAndUpdateThread::followRename(const TBackupOp& rename) {
    const std::string from = rename.Path;
    const std::string to = rename.NewPath;
    // Another set watching the same folder has its own rename and copies, for its own
    // destination.
    auto under = [&](const TBackupOp& op) {
        return op.DestRoot == rename.DestRoot && IsPathWithin(op.Path, from);
    };
    std::vector<TBackupOpPtr> moved;
    // i + 1 < Count leaves out the rename itself at the end. Extract shifts the list, so i only
    // advances when nothing was taken.
    for (int i = 0; i + 1 < WorkList.Count();) {
        if (WorkList[i].OpCode == opCopy && under(WorkList[i])) {
            moved.push_back(WorkList.Extract(i));
        } else {
            ++i;
        }
    }
    // The moved copies lose their pending entries here and get them back below under the new name.
    for (TBackupOpPtr& copy : moved) {
        if (auto it = std::find(PendingPaths.begin(), PendingPaths.end(), copy->Path);
            it != PendingPaths.end()) {
            PendingPaths.erase(it);
        }
    }
    // Copies that already found their source gone were overtaken by this rename and need wait
    // no longer. Older than those still queued, they go first; one copy of a file is enough.
    std::vector<TBackupOpPtr> overtaken;
    std::erase_if(vanished_, [&](VanishedCopy& v) {
        if (!under(*v.op)) {
            return false;
        }
        // One copy per path: a parked copy is dropped outright if a moved or already-overtaken
        // copy has its path.
        auto same = [&](const TBackupOpPtr& m) { return m->Path == v.op->Path; };
        if (std::none_of(moved.begin(), moved.end(), same) &&
            std::none_of(overtaken.begin(), overtaken.end(), same)) {
            overtaken.push_back(std::move(v.op));
        }
        return true;
    });
    // Overtaken copies go first, ahead of those still queued.
    moved.insert(moved.begin(), std::make_move_iterator(overtaken.begin()),
                 std::make_move_iterator(overtaken.end()));
    for (TBackupOpPtr& copy : moved) {
        // For example, from "/src/a" to "/src/b" turns "/src/a/x.txt" into "/src/b/x.txt".
        copy->Path = to + copy->Path.substr(from.size());
        PendingPaths.push_back(copy->Path);
        WorkList.Add(std::move(copy));
    }
    // Deferred copies are re-pointed in place. defer orders them behind their rename.
    for (int i = 0; i < DeferredList.Count(); ++i) {
        if (DeferredList[i].OpCode == opCopy && under(DeferredList[i])) {
            DeferredList[i].Path = to + DeferredList[i].Path.substr(from.size());
        }
    }
}

void TCopyAndUpdateThread::parkVanished(TBackupOpPtr op) {
    // Queued after a rename that has already run? Then it names the file by its old name.
    std::string path = op->Path;
    // Renames are applied in order, so a chain a→b then b→c turns an old path into its newest
    // name.
    for (const AcceptedRename& r : recentRenames_) {
        if (r.destRoot == op->DestRoot && IsPathWithin(path, r.from)) {
            path = r.to + path.substr(r.from.size());
        }
    }
    // A renamed path that exists as a file is queued again at the end. Otherwise the copy is
    // parked with the time it vanished.
    if (path != op->Path && PathKind(path) == pkFile) {
        op->Path = std::move(path);
        PendingPaths.push_back(op->Path);
        WorkList.Add(std::move(op));
        return;
    }
    vanished_.push_back({std::move(op), std::chrono::steady_clock::now()});
}

void TCopyAndUpdateThread::DropVanished(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(vanished_, [&](const VanishedCopy& v) {
        // all = true (end of run) drops every parked copy regardless of age.
        if (!all && now - v.since < timing().vanishedWait) {
            return false;
        }
        LogMessage(lcCopy, 3, false,
                   "Can't copy %s, does not exist -> probably renamed or deleted.", v.op->Path);
        return true;
    });
}

void TCopyAndUpdateThread::DispatchFirst(std::stop_token stop) {
    TBackupOpPtr op = WorkList.Extract(0);
    // opResumeMonitor only asks the display to run the monitor command. It skips the pending
    // refresh.
    if (op->OpCode == opResumeMonitor) {
        ui_.Call([](IEngineDisplay& d) { d.MonitorExecute(); });
        return;
    }
    // The device check runs once per operation that has a destination root, except log messages.
    // Once offline, it is not repeated here.
    if (!DestinationOffline && !op->DestRoot.empty() && op->OpCode != opLogMessage &&
        !destinationPresent(op->DestRoot)) {
        LogMessage(lcCopy, 1, false,
                   "The destination %s is no longer mounted where it was: it is off-line.",
                   op->DestRoot);
        DestinationOffline = true;
        showDestinationFailure();
    }
    // While offline, every operation reaching here is deferred instead of run.
    if (DestinationOffline) {
        deferOffline(std::move(op));
    } else {
        switch (op->OpCode) {
        case opCreateFolder:
            CreateFolder(std::move(op));
            break;
        case opErase:
        case opForceErase:
            Remove(std::move(op));
            break;
        case opCopy:
            Copy(std::move(op), stop);
            break;
        case opReverseCopy:
            ReverseCopy(std::move(op), stop);
            break;
        case opRenameFile:
        case opRenameFolder:
            Rename(std::move(op));
            break;
        case opLogMessage:
            LogMessage(lcCopy, 0, false, "%s", op->Path);
            break;
        default:
            LogMessage(lcCopy, 0, false, "Illegal OpCode found in input stream- skipping.");
            break;
        }
    }
    // The display is refreshed after each dispatched operation.
    refreshPending();
}

void TCopyAndUpdateThread::defer(TBackupOpPtr op) {
    const bool rename = op->OpCode == opRenameFile || op->OpCode == opRenameFolder;
    DeferredList.Add(std::move(op));
    if (!rename) {
        return;
    }
    // Deferred copies that this rename re-pointed to its new name must still run after it, or
    // it would find its new name taken.
    int last = DeferredList.Count() - 1;
    const std::string to = DeferredList[last].NewPath;
    const std::string destRoot = DeferredList[last].DestRoot;
    std::vector<TBackupOpPtr> behind;
    // Each extraction shifts the rename one place down, so last follows it.
    for (int i = 0; i < last;) {
        if (DeferredList[i].OpCode == opCopy && DeferredList[i].DestRoot == destRoot &&
            IsPathWithin(DeferredList[i].Path, to)) {
            behind.push_back(DeferredList.Extract(i));
            --last;
        } else {
            ++i;
        }
    }
    for (TBackupOpPtr& copy : behind) {
        DeferredList.Add(std::move(copy));
    }
}

void TCopyAndUpdateThread::deferOffline(TBackupOpPtr op) {
    const char* message = nullptr;
    switch (op->OpCode) {
    case opCreateFolder:
        message = "Destination offline. Create deferred for %s.";
        break;
    case opErase:
        message = "Destination offline. Erase deferred for %s.";
        break;
    case opForceErase:
        message = "Destination offline. Force Erase deferred for %s.";
        break;
    case opCopy:
        message = "Destination offline. Copy deferred for %s.";
        break;
    case opReverseCopy:
        message = "Destination offline. Reverse copy deferred for %s.";
        break;
    case opRenameFile:
        message = "Destination offline. Rename deferred for File %s.";
        break;
    case opRenameFolder:
        message = "Destination offline. Rename deferred for Directory %s.";
        break;
    case opModify:
        message = "Destination offline. (If you see this you are in trouble). Modify deferred for "
                  "%s.";
        break;
    default:
        break;
    }
    if (message) {
        LogMessage(lcCopy, 2, false, message, op->Path);
    }
    // Only copies and reverse copies had a pending path. The oldest one is dropped.
    if (op->OpCode == opCopy || op->OpCode == opReverseCopy) {
        popPending();
    }
    defer(std::move(op));
}

// ---- display ----

void TCopyAndUpdateThread::popPending() {
    // Does nothing when no path is pending.
    if (!PendingPaths.empty()) {
        PendingPaths.pop_front();
    }
}

void TCopyAndUpdateThread::refreshPending() {
    ui_.Call([this](IEngineDisplay& d) {
        d.RefreshPending(PendingPaths, FilesCopied, WorkList.Count(), DeferredList.Count());
    });
}

void TCopyAndUpdateThread::showDestinationFailure() {
    ui_.Call([](IEngineDisplay& d) {
        d.ShowStatus(TMainStatus::DestinationProblem, "Can't copy - destination full or off line?");
        d.ShowDestinationState(TDestinationState::FailedOrFull);
    });
}

void TCopyAndUpdateThread::showRunning() {
    ui_.Call([](IEngineDisplay& d) {
        d.ShowRunningStatus();
        d.ShowDestinationState(TDestinationState::OK);
    });
}

void TCopyAndUpdateThread::showError(int code) {
    ui_.Call([code](IEngineDisplay& d) { d.ShowErrorDialog(code, {}); });
}

// ---- destinations ----

std::string TCopyAndUpdateThread::destPath(const TBackupOp& op, bool newPath) const {
    // newPath selects the rename target's destination instead of the current one.
    return MakeDestPath(op.SourceRoot, newPath ? op.NewPath : op.Path, op.DestRoot,
                        op.PreferredPath);
}

void TCopyAndUpdateThread::recordMount(const std::string& destRoot) {
    const std::string sys = ToLongPath(destRoot);
    // Destination roots that are not existing folders, or have no mount or device, are not
    // recorded.
    if (PathKind(destRoot) != pkFolder) {
        return;
    }
    const auto mount = DestinationMount(sys);
    if (!mount) {
        return;
    }
    if (const auto device = DeviceOf(mount->mountPoint)) {
        mounts_[destRoot] = {mount->mountPoint, *device};
    }
}

bool TCopyAndUpdateThread::destinationPresent(const std::string& destRoot) {
    auto it = mounts_.find(destRoot);
    // An unrecorded destination is recorded now and taken as present.
    if (it == mounts_.end()) {
        recordMount(destRoot);
        return true;
    }
    const auto device = DeviceOf(it->second.mountPoint);
    // A recorded destination is present only while its mount point still has the recorded device.
    // A folder left behind by a removed disk has another device.
    return device && *device == it->second.device;
}

bool TCopyAndUpdateThread::writableTest(const std::string& destRoot) {
    auto it = mounts_.find(destRoot);
    // The recorded mount point is passed when known, otherwise an empty string.
    return IsFolderWritable(ToLongPath(destRoot),
                            it == mounts_.end() ? std::string() : it->second.mountPoint);
}

} // namespace bc
