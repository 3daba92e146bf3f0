// Deferred work of the copy engine: huge files held back, retries on a timetable, and the
// saved-operations file between runs.

#include "engine/copy_and_update_thread.hpp"
#include "engine/saved_ops_file.hpp"
#include "files/paths.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/program_folder.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <cstdio>

namespace bc {

// True whenever the op counts as huge, with the caller's pointer emptied: the op moves into
// DeferredList, or is dropped when a copy of that path is already deferred. False leaves op
// untouched.
bool TCopyAndUpdateThread::DivertHugeFile(TBackupOpPtr& op) {
    const TSettings& s = Settings();
    // The size must be strictly above the threshold, and paths starting with "//" are never
    // diverted.
    const bool huge = s.UseVSS && s.SlowBigVSS && op->Origin == originWatch &&
                      !op->Path.starts_with("//") && op->Size > s.HugeFileThreshold;
    if (!huge) {
        return false;
    }
    if (DeferredList.FindCopy(op->Path) < 0) {
        LogMessage(lcCopy, 2, false, "Deferred large file %s", op->Path);
        DeferredList.Add(std::move(op));
    } else {
        LogMessage(lcCopy, 3, false, "Large file %s was already deferred.", op->Path);
        op.reset();
    }
    return true;
}

// The first deferred op's DestRoot stands for the whole list in the write tests.
void TCopyAndUpdateThread::RetryDeferredIfDue() {
    if (DeferredList.Empty()) {
        return;
    }
    const TSettings& s = Settings();
    const TDateTime now = nowDateTime();
    const std::string& firstRoot = DeferredList[0].DestRoot;
    bool forced = false;
    // A Try Deferred request skips every delay below, but the write test must still pass.
    if (TryDeferredRequest) {
        if (!writableTest(firstRoot)) {
            return; // asked again at the next idle pass
        }
        DestinationOffline = false;
        recordMount(firstRoot);
        LogMessage(lcCopy, 2, false,
                   "Destination was offline, user forced \"Try Deferred\" and destination seems "
                   "to be online now.");
        forced = true;
    }
    // Unforced, three gates must pass, each timed from LastDeferredAttempt with delays given in
    // seconds: the offline delay plus a fresh write test when the destination was offline, the
    // huge-file delay when snapshots are on, and the minimum retry gap.
    if (!forced) {
        if (DestinationOffline) {
            if (now < LastDeferredAttempt + secondsToDays(s.OfflineDelayTime)) {
                return;
            }
            if (!writableTest(firstRoot)) {
                return;
            }
            DestinationOffline = false;
            recordMount(firstRoot);
            LogMessage(lcCopy, 2, false,
                       "Destination was offline, tried deferred and destination seems to be "
                       "online now.");
        }
        if (s.UseVSS && now < LastDeferredAttempt + secondsToDays(s.HugeFileDelayTime)) {
            return;
        }
        if (now <
            LastDeferredAttempt +
                secondsToDays(std::chrono::duration<double>(timing().deferredRetryMin).count())) {
            return;
        }
    }
    // Takes from the front to keep the order, until WorkList holds 5000; an op that Accept refuses
    // goes back to the front and ends the move.
    while (!DeferredList.Empty() && WorkList.Count() < kWorkListDeferredLimit) {
        TBackupOpPtr op = DeferredList.Extract(0);
        if (!Accept(op)) {
            DeferredList.AddFront(std::move(op));
            break;
        }
    }
    // The request stays set while anything is left, so later passes go on moving the rest without
    // waiting for delays.
    if (DeferredList.Empty()) {
        TryDeferredRequest = false;
    }
    ui_.Call([](IEngineDisplay& d) { d.ShowRunningStatus(); });
    refreshPending();
    LastDeferredAttempt = now;
    LogMessage(lcCopy, 2, false, "Attempting deferred items...");
}

void TCopyAndUpdateThread::loadDeferredAtStart() {
    if (Settings().LoadSaveDeferred) {
        LoadOpsFromFile(DeferredList, SavedOpsFilePath());
        refreshPending();
    }
}

void TCopyAndUpdateThread::saveDeferredAtEnd() {
    const std::string path = SavedOpsFilePath();
    // The file is kept only when the list has ops, saving is on and the save succeeds; otherwise
    // it is deleted so the next run loads nothing stale.
    if (!DeferredList.Empty() && Settings().LoadSaveDeferred) {
        // Replaced in one step rather than deleted first, so that a crash in between keeps
        // the previous list.
        if (SaveOpsToFile(DeferredList, path)) {
            return;
        }
    }
    std::remove(path.c_str());
}

} // namespace bc
