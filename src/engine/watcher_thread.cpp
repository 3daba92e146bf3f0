/*
 * Turns the change records of one watched source folder into raw operations for the build-ops
 * feeder. Execute opens the watcher on the system form of WatchPath and reads batches until it is
 * stopped or fails. For each record, handle picks an operation from the record's action and the
 * path's current kind, and post queues it under this thread's run. A rename arrives as an OldName
 * record followed by a NewName record, which are paired through oldName_. Every return from
 * Execute discards the run from the feeder.
 */
#include "engine/watcher_thread.hpp"

#include "engine/feeders.hpp"
#include "files/paths.hpp"
#include "log/log.hpp"
#include "platform/debug_trace.hpp"

#include <cerrno>

namespace bc {

TWatcherThread::TWatcherThread(RunId run, std::string watchPath, std::string destRoot,
                               bool preferredPath, std::string ignorePath, TWatcherEvents events,
                               TDirWatcherFactory makeWatcher)
    : TEngineThread("Watcher", TThreadPriority::Normal), WatchPath(std::move(watchPath)),
      DestRoot(std::move(destRoot)), PreferredPath(preferredPath),
      IgnorePath(std::move(ignorePath)), run_(run), events_(std::move(events)),
      makeWatcher_(std::move(makeWatcher)) {}

void TWatcherThread::Execute(std::stop_token stop) {
    // Record paths are appended to WatchPath directly, so it must end in a slash: "/src" and
    // "a.txt" become "/src/a.txt", not "/srca.txt".
    if (WatchPath.empty() || WatchPath.back() != '/') {
        WatchPath += '/';
    }
    auto onWarning = [](const std::string& message) {
        LogMessage(lcWatcher, 1, false, "%s", message);
    };
    std::unique_ptr<TDirWatcher> watcher =
        makeWatcher_ ? makeWatcher_() : MakeInotifyWatcher(onWarning);
    int error = 0;
    if (!watcher->Open(ToLongPath(WatchPath), &error)) {
        errno = error;
        LogMessage(lcWatcher, 1, true, "CreateFile failed. File Causing problem = %s\n", WatchPath);
        fail();
        BuildOpsFeeder().DiscardRun(run_);
        return;
    }
    DebugTrace("BC:Watching " + WatchPath);
    std::vector<TChangeRecord> batch;
    for (;;) {
        const TWatchRead read = watcher->Read(batch, stop, &error);
        // The stop request is checked again after Read, so a batch that was read just as the stop
        // came is dropped instead of posted.
        if (read == TWatchRead::Stopped || stop.stop_requested()) {
            break;
        }
        if (read == TWatchRead::Error) {
            errno = error;
            LogMessage(lcWatcher, 1, true, "ReadDirectoryChangesW returned error. Path=%s\n",
                       WatchPath);
            fail();
            break;
        }
        // A lost read keeps the thread running. No record of that read is handled; instead the
        // controller is asked to resynchronise the whole watched folder.
        if (read == TWatchRead::Lost) {
            DebugTrace("BC:ReadDirectoryChangesW - no bytes returned");
            LogMessage(lcWatcher, 1, false,
                       "Changes under %s were lost (too many at once). A synchronise of this "
                       "folder is queued.",
                       WatchPath);
            if (events_.onLostChanges) {
                events_.onLostChanges(WatchPath);
            }
            continue;
        }
        for (const TChangeRecord& record : batch) {
            handle(record);
        }
    }
    BuildOpsFeeder().DiscardRun(run_);
}

void TWatcherThread::fail() {
    if (events_.onFailure) {
        events_.onFailure(kFailureMessage);
    }
}

void TWatcherThread::post(std::int32_t opCode, const std::string& path,
                          const std::string& newPath) {
    BuildOpsFeeder().PostNew(opCode, originWatch, path, newPath, DestRoot, WatchPath, 0,
                             PreferredPath, run_);
}

void TWatcherThread::handle(const TChangeRecord& record) {
    const std::string full = WatchPath + record.Path;
    // The whole change to IgnorePath is dropped. For example, a move from IgnorePath to
    // "/src/b.txt" is then posted as a plain copy of "/src/b.txt".
    if (full == IgnorePath) {
        if (record.Action == TChangeAction::OldName) {
            oldName_.clear(); // its new name is news of its own, not a rename of something else
        }
        return;
    }
    // A new name with no old name pending is handled as if the path had just appeared, so it is
    // copied or created rather than renamed from an empty path.
    if (record.Action == TChangeAction::NewName && oldName_.empty()) {
        handle({TChangeAction::Added, record.Path, record.Folder});
        return;
    }
    // The kind is that of the path now, not when it changed.
    switch (record.Action) {
    case TChangeAction::Added:
        if (const int kind = PathKind(full); kind == pkFile) {
            post(opCopy, full);
        } else if (kind == pkFolder) {
            post(opCreateFolder, full);
        }
        break;
    case TChangeAction::Removed:
        post(opErase, full);
        break;
    case TChangeAction::Modified:
        if (PathKind(full) == pkFile) {
            post(opModify, full);
        }
        break;
    case TChangeAction::OldName:
        oldName_ = full;
        break;
    case TChangeAction::NewName:
        // A new name already gone again (renamed on or deleted) still ends the old name: it
        // goes by the kind it had, or the destination would keep the old name for good, and
        // a folder's next rename would find nothing to move.
        if (const int kind = PathKind(full);
            kind == pkFile || (kind != pkFolder && !record.Folder)) {
            // Example: OldName "/src/a.txt" followed by NewName "/src/b.txt" (still a file) posts
            // opRenameFile from "/src/a.txt" to "/src/b.txt". If b.txt is already gone and the
            // record does not flag a folder, the same file rename is posted.
            post(opRenameFile, oldName_, full);
        } else {
            post(opRenameFolder, oldName_, full);
        }
        oldName_.clear();
        break;
    }
}

} // namespace bc
