// The handlers of the copy engine: what each kind of operation does on the destination.

#include "engine/copy_and_update_thread.hpp"
#include "files/paths.hpp"
#include "files/safe_copy.hpp"
#include "files/versions.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/folder_attributes.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"

#include <filesystem>

namespace bc {
namespace {

// Devices, reparse points and offline files are skipped in both directions.
constexpr std::uint32_t kSkippedAttributes = faDevice | faReparsePoint | faOffline; // 0x1440

// Gives the parent folder of a slash-separated path; a path with no slash or only a leading one
// gives the root, e.g. "/a/b" gives "/a" and "/a" gives "/".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Success means the folder exists afterwards, so a folder that already existed also counts as
// success.
bool createFolders(const std::string& sysPath) {
    std::error_code ec;
    std::filesystem::create_directories(sysPath, ec);
    return !ec && std::filesystem::is_directory(sysPath, ec);
}

} // namespace

// SafeCopyFile polls this during a copy. It answers 1 when the copy's stop token asks for a stop,
// otherwise 2 while Suspending is set, otherwise 0, so a stop wins over a suspend.
int TCopyAndUpdateThread::abortCallback(void* self) {
    auto* engine = static_cast<TCopyAndUpdateThread*>(self);
    if (engine->stop_.stop_requested()) {
        return 1;
    }
    return engine->Suspending ? 2 : 0;
}

void TCopyAndUpdateThread::progressCallback(void* self, int percent) {
    auto* engine = static_cast<TCopyAndUpdateThread*>(self);
    engine->ProgressPercent = percent;
    engine->ui_.Call([percent](IEngineDisplay& d) { d.ShowProgress(percent); });
}

TCopyResult TCopyAndUpdateThread::runSafeCopy(const std::string& from, const std::string& to,
                                              std::int64_t size, std::stop_token stop) {
    const TSettings& s = Settings();
    // The display shows the size during the copy and clears it afterwards, whatever the result.
    CurrentSize = size;
    ui_.Call([size](IEngineDisplay& d) { d.ShowFileSize(size); });
    // Stored so that abortCallback, which receives only this pointer, can see the token of the
    // copy in progress.
    stop_ = stop;
    const TCopyResult result = SafeCopyFile(from, to, s.UseVersions, s.Versions, &abortCallback,
                                            this, &progressCallback, this);
    // errno is saved before the logging and display calls, which may change it.
    const int copyErrno = errno;
    LogMessage(lcCopy, 4, false, "Copy result: %d", result);
    ui_.Call([](IEngineDisplay& d) { d.ClearFileSize(); });
    errno = copyErrno; // for the failure's error line
    return result;
}

void TCopyAndUpdateThread::endOfCopy(TCopyResult result) {
    ProgressPercent = 0;
    ui_.Call([](IEngineDisplay& d) { d.ShowProgress(0); });
    // A suspended operation was put back at the front of the work list and stays pending for the
    // restart; every other result ends its pending entry.
    if (result != crSuspended) {
        popPending();
    }
}

void TCopyAndUpdateThread::CreateFolder(TBackupOpPtr op) {
    const std::string dest = destPath(*op);
    LogMessage(lcCopy, 3, false, "Create Directory %s", dest);
    const std::string sysDest = ToLongPath(dest);
    // An empty destination path counts as a failure. After success, the source folder's attributes
    // are copied only if the source can still be read.
    if (!dest.empty() && createFolders(sysDest)) {
        std::uint32_t attrs = 0;
        if (GetPathAttributes(ToLongPath(op->Path), attrs)) {
            CopyFolderAttributes(ToLongPath(op->Path), sysDest);
        }
        return;
    }
    LogMessage(lcCopy, 1, false, "|->Create FAILED.");
    // If the destination root is writable, the failure concerns this folder alone and is not
    // retried. Otherwise the destination is marked offline and the operation is deferred.
    if (writableTest(op->DestRoot)) {
        LogMessage(lcCopy, 1, false, "|->Destination is on-line, create is abandoned.");
        return;
    }
    DestinationOffline = true;
    defer(std::move(op));
    showDestinationFailure();
    LogMessage(lcCopy, 1, false, "|->Destination is Off-line, Create is deferred.");
}

void TCopyAndUpdateThread::spaceCheck(const std::string& target) {
    const TSettings& s = Settings();
    // The used-space test runs at most once every eleven copies. After a test the counter restarts
    // at 1, and the eleventh copy after that tests again. No test runs while SpaceWarned is set.
    if (s.WarnIfDestFull && !SpaceWarned && CopiesSinceSpaceCheck > 10) {
        CopiesSinceSpaceCheck = 0;
        if (UsedSpacePercent(folderOf(target)) > s.WarnIfFullPercentage) {
            ui_.Call([](IEngineDisplay& d) { d.ShowLowSpace(); });
            if (s.RequireAckIfDestFull) {
                // 37 is in the warning range of the message numbers (36 to 40).
                ErrorCode = 37;
                showError(ErrorCode);
            }
            LogMessage(lcCopy, 1, false,
                       "*** A Destination location is filled to more than the threshold level. "
                       "***");
            SpaceWarned = true;
        }
    }
    ++CopiesSinceSpaceCheck;
}

void TCopyAndUpdateThread::Copy(TBackupOpPtr op, std::stop_token stop) {
    if (const int i = DeferredList.FindCopy(op->Path); i >= 0) {
        DeferredList.FreeAt(i); // this copy supersedes it
    }
    const TSettings& s = Settings();
    const std::string dest = destPath(*op);
    std::string readPath = ToLongPath(op->Path);
    const std::string target = ToLongPath(dest);
    // Paths starting with "//" are never read through a snapshot. With snapshots on, the first
    // local copy starts a batch (state 1 to 2). A source under SnapshotDrive is then read from the
    // snapshot; e.g. drive "/data" and snapshot "/snap" read "/data/x" from "/snap/x".
    if (s.UseVSS && !op->Path.starts_with("//")) {
        if (SnapshotState == 1) {
            BeginSnapshotBatch();
            SnapshotState = 2;
        }
        if (!SnapshotPath.empty() && op->Path.starts_with(SnapshotDrive)) {
            std::string rel = op->Path.substr(SnapshotDrive.size());
            if (!rel.starts_with('/')) {
                rel.insert(rel.begin(), '/');
            }
            readPath = SnapshotPath + rel;
        }
    }
    // Shared exit for exclusions: the operation is logged and finished without a copy and is not
    // retried.
    auto skip = [&](const char* message) {
        LogMessage(lcCopy, 3, false, message, op->Path);
        popPending();
    };
    std::uint32_t attrs = 0;
    if (!GetPathAttributes(readPath, attrs)) {
        // Its file or a folder above it may have been renamed after the copy was queued, and
        // that rename may still be on its way here: the copy waits for it before giving up.
        popPending();
        parkVanished(std::move(op));
        return;
    }
    if ((attrs & faSystem) && !s.CopySystem) {
        return skip("Didn't copy %s because of SYSTEM exclusion.");
    }
    if ((attrs & faHidden) && !s.CopyHidden) {
        return skip("Didn't copy %s because of HIDDEN exclusion.");
    }
    if (attrs & kSkippedAttributes) {
        return skip("Didn't copy %s because it is Device/Offline/Reparse - excluded.");
    }
    // The destination is refused if it is empty or either its plain or its long-path form exceeds
    // 4095 characters.
    if (dest.empty() || dest.size() > 4095 || target.size() > 4095) {
        // No destination path can be formed, or none the system accepts: retrying changes
        // nothing, so it is said once and dropped.
        LogMessage(lcCopy, 1, false, "Can't copy %s: the destination path is too long or invalid.",
                   op->Path);
        popPending();
        return;
    }
    LockLog();
    LogMessageLocked(lcCopy, 3, false, "Copy  %s", op->Path);
    LogMessageLocked(lcCopy, 3, false, "|->To %s", dest);
    UnlockLog();
    // A folder that stands where the file should go is moved aside, so the copy can create the
    // file.
    if (PathKind(dest) == pkFolder) {
        LogMessage(lcCopy, 1, false, "|->Target file %s has a directory there... moving it away.",
                   dest);
        MoveAsideBlockingFolder(target);
    }
    const std::string targetFolder = folderOf(target);
    // A failed folder creation is only logged. The copy still runs, and its result decides whether
    // the operation is deferred.
    if (PathKind(folderOf(dest) + "/") != pkFolder) {
        LogMessage(lcCopy, 3, false, "Target Directory %s does not exist... creating it.",
                   folderOf(dest));
        if (!createFolders(targetFolder)) {
            LogMessage(lcCopy, 1, false,
                       "|->Create directory %s FAILED - is the destination available?.",
                       folderOf(dest));
        }
    }
    // Runs before every copy attempt, so the counter also counts copies that then fail.
    spaceCheck(target);
    LogMessage(lcCopy, 4, false, "About to copy:\nSrcLen =%d, Src =%s\nDestLen=%d, Dest=%s",
               readPath.size(), readPath, target.size(), target);
    const TCopyResult result = runSafeCopy(readPath, target, op->Size, stop);
    // This is the errno that runSafeCopy restored; the ENAMETOOLONG test below depends on it.
    const int copyErrno = errno;
    switch (result) {
    case crCopied:
        // Verification needs both the snapshot setting and the verify setting. A failed verify is
        // reported, but the copy still counts.
        if (s.UseVSS && s.VSSVerify && !VerifyCopy(target, readPath)) {
            LogMessage(lcCopy, 1, false, "|-> Verify FAILED.");
            ui_.Call([](IEngineDisplay& d) { d.ShowVerifyFailure(); });
        }
        ++FilesCopied;
        showRunning();
        break;
    case crSuspended:
        LogMessage(lcCopy, 3, false, "|->Copy aborted due to suspend, will restart on resume.");
        // Put back first in line so it runs next on resume; endOfCopy keeps it pending.
        WorkList.AddFront(std::move(op));
        break;
    case crStopped:
        // The operation is neither deferred nor put back, and endOfCopy ends its pending entry.
        LogMessage(lcCopy, 3, false, "|-> Copy of %s was stopped by a user shutdown request.",
                   op->Path);
        break;
    case crRenameFailed:
        LogMessage(lcCopy, 1, true,
                   "|-> Copy of %s failed - could not rename the destination temp file to its "
                   "correct name.",
                   op->Path);
        // The operation is not deferred; only the destination failure is shown.
        showDestinationFailure();
        break;
    case crTargetLocked:
        LogMessage(lcCopy, 1, true,
                   "|-> Copy of %s failed - destination file is locked by some other process. "
                   "Deferring.",
                   op->Path);
        defer(std::move(op));
        break;
    case crReadError:
        LogMessage(lcCopy, 1, true, "|-> Copy of %s failed - Read Error on source. Deferring.",
                   op->Path);
        defer(std::move(op));
        break;
    case crTargetNotWritable:
        if (copyErrno == ENAMETOOLONG) {
            // A name the destination cannot hold never will: said once, not deferred forever.
            LogMessage(lcCopy, 1, true,
                       "|-> Copy of %s failed - the name is too long for the destination. "
                       "Skipped.",
                       op->Path);
            break;
        }
        LogMessage(lcCopy, 1, true,
                   "|-> Copy of %s failed - destination is not writable (off-line or full?). "
                   "Deferring.",
                   op->Path);
        {
            // DestRoot is copied before op is moved into defer, because op can no longer be used
            // after the move.
            const std::string destRoot = op->DestRoot;
            defer(std::move(op));
            showDestinationFailure();
            // The destination is marked offline only when its root fails the write test; otherwise
            // the failure is treated as local to this file.
            if (!writableTest(destRoot)) {
                DestinationOffline = true;
            }
        }
        break;
    // Any other result, such as a busy or missing source, is deferred so it can be tried again.
    default: // crSourceOpenFailed, crSourceMissing
        LogMessage(lcCopy, 1, true, "|-> Copy of %s failed (file busy?). Deferring.", op->Path);
        defer(std::move(op));
        break;
    }
    endOfCopy(result);
}

// Copies from the backup back to the original path. The attribute checks apply to the backup file.
// Snapshots, the deferred list and the space check play no part here.
void TCopyAndUpdateThread::ReverseCopy(TBackupOpPtr op, std::stop_token stop) {
    const TSettings& s = Settings();
    const std::string dest = destPath(*op);
    const std::string backupFile = ToLongPath(dest);
    const std::string target = ToLongPath(op->Path);
    const char* failed = nullptr;
    std::uint32_t attrs = 0;
    if (dest.empty() || !GetPathAttributes(backupFile, attrs)) {
        failed = "Can't reverse copy %s from destination, does not exist -> probably renamed or "
                 "deleted.";
    } else if ((attrs & faSystem) && !s.CopySystem) {
        failed = "Didn't reverse copy %s because of SYSTEM exclusion.";
    } else if ((attrs & faHidden) && !s.CopyHidden) {
        failed = "Didn't reverse copy %s because of HIDDEN exclusion.";
    } else if (attrs & kSkippedAttributes) {
        failed = "Didn't reverse copy %s because it is Device/Offline/Reparse - excluded.";
    }
    // A failed check only logs; the folder test below still runs, so both problems are logged
    // before the operation is dropped.
    if (failed) {
        LogMessage(lcCopy, 3, false, failed, op->Path);
    }
    const bool targetIsFolder = PathKind(op->Path) == pkFolder;
    if (targetIsFolder) {
        LogMessage(lcCopy, 1, false,
                   "Target file %s has a directory there, or an access error... reverse copy "
                   "aborted.",
                   target);
    }
    if (failed || targetIsFolder) {
        popPending();
        return;
    }
    LockLog();
    LogMessageLocked(lcCopy, 3, false, "Reverse Copy  %s", op->Path);
    LogMessageLocked(lcCopy, 3, false, "|->From %s", dest);
    UnlockLog();
    const std::string targetFolder = folderOf(target);
    if (PathKind(targetFolder + "/") != pkFolder) {
        LogMessage(lcCopy, 3, false, "Target Directory %s does not exist... creating it.",
                   targetFolder);
        if (!createFolders(targetFolder)) {
            LogMessage(lcCopy, 1, false, "|->Create directory %s FAILED.", targetFolder);
        }
    }
    LogMessage(lcCopy, 4, false, "About to reverse copy:\nSrcLen =%d, Src =%s\nDestLen=%d, Dest=%s",
               target.size(), target, backupFile.size(), backupFile);
    // Source and target are swapped compared with Copy: the backup file is read and the original
    // path is written.
    const TCopyResult result = runSafeCopy(backupFile, target, op->Size, stop);
    switch (result) {
    case crCopied:
        ++FilesCopied;
        showRunning();
        break;
    case crSuspended:
        LogMessage(lcCopy, 3, false, "|->Copy aborted due to suspend, will restart on resume.");
        WorkList.AddFront(std::move(op));
        break;
    case crStopped:
        LogMessage(lcCopy, 3, false, "|-> Copy of %s was stopped by a user shutdown request.",
                   op->Path);
        break;
    case crRenameFailed:
        LogMessage(lcCopy, 1, true,
                   "|-> Reverse Copy of %s failed - could not rename the destination temp file "
                   "to its correct name.",
                   op->Path);
        showDestinationFailure();
        break;
    case crTargetLocked:
        LogMessage(lcCopy, 1, true,
                   "|-> Reverse Copy of %s failed - destination file is locked by some other "
                   "process. Deferring.",
                   op->Path);
        defer(std::move(op));
        break;
    // Unlike in Copy, a read error, an unwritable target or an open failure here is not deferred.
    // It shows a destination failure, and endOfCopy ends the operation.
    case crReadError:
        LogMessage(lcCopy, 1, true, "|-> Reverse Copy of %s failed - Read Error from backup.",
                   op->Path);
        showDestinationFailure();
        break;
    case crTargetNotWritable:
        LogMessage(lcCopy, 1, true, "|-> Reverse Copy of %s failed - no write access.", op->Path);
        showDestinationFailure();
        break;
    default:
        LogMessage(lcCopy, 1, true, "|-> Reverse Copy of %s failed - could not open on backup.",
                   op->Path);
        showDestinationFailure();
        break;
    }
    endOfCopy(result);
}

void TCopyAndUpdateThread::Remove(TBackupOpPtr op) {
    const std::string dest = destPath(*op);
    // A forced erase goes ahead whatever the setting; any other remove needs deletes to be copied.
    if (op->OpCode != opForceErase && !Settings().CopyDeletes) {
        LogMessage(lcCopy, 3, false, "Ignore Remove of file/folder %s", dest);
        return;
    }
    LogMessage(lcCopy, 3, false, "Remove file/directory %s", dest);
    // A failed remove is logged but never deferred or retried.
    if (dest.empty() || !DeleteTree(ToLongPath(dest))) {
        LockLog();
        LogMessageLocked(lcCopy, 1, true, "|->FAILED to remove file or directory %s", dest);
        if (op->Origin == originWatch) {
            LogMessageLocked(lcCopy, 1, false,
                             "|->Caused by watch operation, probably of no consequence.");
        }
        UnlockLog();
    }
}

void TCopyAndUpdateThread::Rename(TBackupOpPtr op) {
    const std::string from = destPath(*op);
    // The second argument selects the destination of the operation's new path.
    const std::string to = destPath(*op, true);
    LogMessage(lcCopy, 3, false, "Rename %s to %s", from, to);
    if (!from.empty() && !to.empty() && RenameNoReplace(ToLongPath(from), ToLongPath(to)) == 0) {
        return;
    }
    LockLog();
    LogMessageLocked(lcCopy, 1, true,
                     "|->Rename FAILED of %s to %s\n -> Dest file not there. If this was a file, "
                     "a copy should follow.",
                     from, to);
    // A rename is deferred only when the destination root fails the write test. On a writable
    // destination the failure is logged and the operation is dropped.
    if (!writableTest(op->DestRoot)) {
        defer(std::move(op));
        DestinationOffline = true;
        showDestinationFailure();
        LogMessageLocked(lcCopy, 1, false,
                         "|->Destination is offline. Deferring rename for later.");
    }
    UnlockLog();
}

} // namespace bc
