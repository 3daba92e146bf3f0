#include "engine/build_operations_thread.hpp"

#include "engine/feeders.hpp"
#include "files/paths.hpp"
#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/file_times.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <chrono>

namespace bc {

TBuildOperationsThread::TBuildOperationsThread(RunId run, RunId copyRun)
    : TEngineThread("BuildOps", TThreadPriority::Lower), run_(run), copyRun_(copyRun) {}

void TBuildOperationsThread::post(TBackupOpPtr op) {
    op->Run = copyRun_;
    CopyAndUpdateFeeder().Post(std::move(op));
}

void TBuildOperationsThread::Execute(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto lastSweep = Clock::now();
    while (!stop.stop_requested()) {
        const TWaitResult waited = BuildOpsFeeder().WaitForSignal(timing().builderWait, stop);
        if (waited == TWaitResult::Signalled) {
            TakeIncoming();
            HandleIncoming();
        }
        // Also while changes keep arriving: a file written to without pause, or churn in an
        // excluded folder, must not hold back every other file.
        if (waited == TWaitResult::TimedOut || Clock::now() - lastSweep >= timing().builderSweep) {
            IdleSweep();
            lastSweep = Clock::now();
        }
    }
    BuildOpsFeeder().DiscardRun(run_);
    Chains.FreeAll();
    Incoming.FreeAll();
}

void TBuildOperationsThread::TakeIncoming() {
    BuildOpsFeeder().TakeAll(Incoming, run_);
}

void TBuildOperationsThread::HandleIncoming() {
    for (TBackupOpPtr& op : Incoming.ReleaseAll()) {
        ExpandShortPath(op->Path);
        if (IsExcludedPath(op->Path)) {
            if (!arrivesFromExclusion(op)) {
                continue;
            }
        }
        switch (op->OpCode) {
        case opCreateFolder:
            LogMessage(lcBuildOps, 4, false,
                       "OP: Add directory. Pass directly to CopyUpdate. Path: %s", op->Path);
            post(std::move(op));
            break;
        case opErase:
        case opForceErase:
            LogMessage(lcBuildOps, 4, false, "OP: Erase. Remove any chains. Path: %s", op->Path);
            Chains.RemoveAllUnder(op->Path);
            post(std::move(op));
            break;
        case opCopy:
            LogMessage(lcBuildOps, 4, false, "OP: Copy/Add File. Make new chain. Path: %s",
                       op->Path);
            Chains.Append(std::move(op));
            break;
        case opRenameFile:
            LogMessage(lcBuildOps, 4, false, "OP: Rename. Path: %s \n->To: %s", op->Path,
                       op->NewPath);
            handleRename(std::move(op));
            break;
        case opRenameFolder:
            LogMessage(lcBuildOps, 4, false, "OP: Rename directory. Path: %s\n|->To: %s", op->Path,
                       op->NewPath);
            Chains.RenamePrefix(op->Path, op->NewPath);
            post(std::move(op));
            break;
        case opModify:
            LogMessage(lcBuildOps, 4, false, "OP: Modify. Path: %s", op->Path);
            handleModify(std::move(op));
            break;
        default:
            break;
        }
    }
}

// Programs save a file by writing an excluded temporary file (*.tmp) and renaming it over the
// real one: leaving an exclusion, the file is new to the backup. True when `op` now says so.
bool TBuildOperationsThread::arrivesFromExclusion(TBackupOpPtr& op) {
    if ((op->OpCode != opRenameFile && op->OpCode != opRenameFolder) ||
        IsExcludedPath(op->NewPath)) {
        return false;
    }
    // A folder brings its content too, which no change reports: the next synchronise finds it.
    op->OpCode = op->OpCode == opRenameFile ? opModify : opCreateFolder;
    op->Path = std::move(op->NewPath);
    op->NewPath.clear();
    return true;
}

void TBuildOperationsThread::handleRename(TBackupOpPtr op) {
    if (IsExcludedPath(op->NewPath)) {
        Chains.RemoveAllUnder(op->Path);
        return;
    }
    if (Settings().RenameOptimisation) {
        post(CloneOp(*op));
        const std::string from = op->Path;
        const std::string to = op->NewPath;
        Chains.Append(std::move(op));
        Chains.RenamePrefix(from, to);
        return;
    }
    TChainList::Seq seq = 0;
    if (Chains.FindFirst(op->Path, &seq)) {
        Chains.SetPath(seq, op->NewPath);
        return;
    }
    op->OpCode = opCopy;
    op->Path = std::move(op->NewPath);
    op->NewPath.clear();
    Chains.Append(std::move(op));
}

void TBuildOperationsThread::handleModify(TBackupOpPtr op) {
    TChainList::Seq seq = 0;
    TBackupOp* chain = Chains.FindFirst(op->Path, &seq);
    if (!chain) {
        op->OpCode = opCopy;
        Chains.Append(std::move(op));
    } else if (chain->OpCode == opCopy) {
        chain->Stamp = nowDateTime(); // quiet for another full period
    } else {
        // A change after an optimised rename is new content under the new name: Linux reports
        // no change of its own for a rename, so none may be swallowed. The rename chain turns
        // into the copy (later changes refresh it); a file that did not change is dropped when
        // ripe as the same version on the destination.
        chain->OpCode = opCopy;
        chain->NewPath.clear();
        chain->Stamp = nowDateTime();
    }
}

bool TBuildOperationsThread::sameVersionOnDestination(const TBackupOp& chain) {
    const std::string dest =
        MakeDestPath(chain.SourceRoot, chain.Path, chain.DestRoot, chain.PreferredPath);
    if (dest.empty()) {
        return false;
    }
    const auto destTime = LastWriteTime(ToLongPath(dest));
    const auto srcTime = LastWriteTime(ToLongPath(chain.Path));
    return destTime && srcTime &&
           CompareFileTimes(FileTimeFromTimespec(*srcTime), FileTimeFromTimespec(*destTime)) == 0;
}

void TBuildOperationsThread::IdleSweep() {
    if (Chains.Empty()) {
        return;
    }
    const TDateTime now = nowDateTime();
    const TDateTime quiet =
        secondsToDays(std::chrono::duration<double>(timing().quietPeriod).count());
    Chains.Sweep([&](TBackupOpPtr& chain) {
        if (now - chain->Stamp <= quiet) {
            return;
        }
        if (chain->OpCode != opCopy) {
            // The rename alone levels the destination only when it had the old name backed
            // up. A file saved by writing a temporary file and renaming it over the real one
            // (as editors do) has no old name there, and the real one is not changed again.
            if (PathKind(chain->Path) != pkFile || sameVersionOnDestination(*chain)) {
                LogMessage(lcBuildOps, 4, false, "Idle Chain was not a copy - discarding for: %s",
                           chain->Path);
                chain.reset();
                return;
            }
            chain->OpCode = opCopy;
            chain->NewPath.clear();
        }
        LogMessage(lcBuildOps, 4, false, "Action idle ops chain for file: %s", chain->Path);
        if (sameVersionOnDestination(*chain)) {
            LogMessage(lcBuildOps, 4, false,
                       "File on destination has same mod date... discarding for: %s", chain->Path);
            chain.reset();
            return;
        }
        chain->Size = GetFileSize64(chain->Path);
        post(std::move(chain));
    });
}

} // namespace bc
