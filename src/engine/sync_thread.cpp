/*
 * Compares each enabled backup set's source folders with the destination and queues copy,
 * create-folder, reverse-copy and erase operations on the copy-and-update feeder; it copies
 * nothing itself. For each source root, Execute runs syncPass, which walks the source and queues
 * what the destination lacks or has in another version. Then, when SyncIdentical or two-way is
 * set, it runs cleanupPass, which walks the destination and erases or copies back what the source
 * lacks. Both passes recurse with directory listers opened relative to their parents, and a side
 * that cannot be read passes its error down to the entries below it. beginSet records the
 * destination folder's identity, so a destination that changes during the run sets
 * DestinationFailed, which ends the work.
 */
#include "engine/sync_thread.hpp"

#include "engine/feeders.hpp"
#include "files/paths.hpp"
#include "files/versions.hpp"
#include "log/log.hpp"
#include "platform/debug_trace.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace bc {
namespace {

// Offline, reparse point (a link), temporary, device: never synchronised, never descended.
constexpr std::uint32_t kSkipMask = faOffline | faReparsePoint | faTemporary | faDevice;
// Pins the combined mask to a fixed value, so a change in any of the four flags fails the build
// here.
static_assert(kSkipMask == 0x1540);
// Hidden, system, directory: the attributes the check keeps equal on the destination.
constexpr std::uint32_t kCorrectMask = faHidden | faSystem | faDirectory;
static_assert(kCorrectMask == 0x16);

// Log levels.
constexpr int kAlways = ltNone;
constexpr int kErrors = ltErrors;
constexpr int kAll = ltAll;
constexpr int kDebug = ltDebug;

constexpr const char* kRule = "------------------------------------------------";

// Each of these three errors means there is no folder to follow. openRoot, openChild and
// cleanupPass all turn them into kErrorPathNotFound.
bool isAbsence(int error) {
    // ELOOP: a link where a folder was expected, which is not followed.
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// The engine reaches every entry by its full path, which one system call takes only up to
// PATH_MAX bytes with the terminating zero.
bool tooLong(const std::string& folderSys, std::string_view name) {
    // The test is >= because the terminating zero must also fit: a folder path of PATH_MAX - 10
    // bytes with a 10-byte name is refused.
    return folderSys.size() + name.size() >= PATH_MAX;
}

void logTooLong(const std::string& path, int error) {
    // errno carries the error into the log call made with true, the same way every errno
    // assignment before logging in this file does.
    errno = error;
    LogMessage(lcSync, kErrors, true, "Name or path too long, not synchronised: %s", path);
}

void openRoot(TDirLister& dir, int& error, const std::string& sysPath) {
    const int e = dir.Open(sysPath);
    // Example: a destination root that does not exist (ENOENT) becomes kErrorPathNotFound; EACCES
    // stays EACCES.
    error = e == 0 ? 0 : (isAbsence(e) ? kErrorPathNotFound : e);
}

// Opens `name` below the other side's folder; an absent or unreadable parent passes its
// state on, so the entries below read as path-not-found or fail alike.
void openChild(const TDirLister& parentDir, int parentError, const char* name, TDirLister& dir,
               int& error) {
    // Example: when the destination root is missing, every folder below it inherits
    // kErrorPathNotFound, so each source entry under it reads as missing and is queued.
    if (!parentDir.IsOpen()) {
        error = parentError;
        return;
    }
    const int e = dir.OpenAt(parentDir, name);
    error = e == 0 ? 0 : (isAbsence(e) ? kErrorPathNotFound : e);
}

int lookup(const TDirLister& dir, int dirError, const char* name, TEntryInfo& info) {
    // When the folder could not be opened, its error stands in for each entry's, so the children
    // of a missing folder read as missing too.
    return dir.IsOpen() ? StatAt(dir.Fd(), name, info) : dirError;
}

} // namespace

// Builds attribute flags from a POSIX entry: the kind gives directory, reparse point or device, a
// missing owner-write bit gives read-only, and a leading dot gives hidden. A plain writable file
// has no flag and gets faNormal, so the result is never 0.
std::uint32_t EntryAttributes(std::string_view name, const TEntryInfo& info) {
    std::uint32_t attrs = 0;
    switch (info.Kind) {
    case TEntryKind::Folder:
        attrs |= faDirectory;
        break;
    case TEntryKind::Link:
        attrs |= faReparsePoint;
        break;
    case TEntryKind::Device:
        attrs |= faDevice;
        break;
    case TEntryKind::File:
        break;
    }
    // Links are never marked read-only, whatever mode was read for them.
    if (info.Kind != TEntryKind::Link && (info.Mode & S_IWUSR) == 0) {
        attrs |= faReadOnly;
    }
    // Example: ".cache" is hidden, while "." (too short) and ".." are not.
    if (name.size() > 1 && name.front() == '.' && name != "..") {
        attrs |= faHidden;
    }
    return attrs == 0 ? faNormal : attrs;
}

bool NeedsAttributeCorrection(std::uint32_t sourceAttrs, std::uint32_t destAttrs) {
    // Example: a hidden source folder against a plain destination folder differs only in faHidden,
    // so it is true. A source folder against a destination file differs in faDirectory, so it is
    // false even if hidden differs too. That case is left to the copy logic in check.
    const std::uint32_t differ = sourceAttrs ^ destAttrs;
    return (differ & kCorrectMask) != 0 && (differ & faDirectory) == 0;
}

TSyncThread::TSyncThread(RunId copyRun, TEngineUi ui, std::string onlySourceFolder)
    : TEngineThread("Sync", TThreadPriority::Idle), copyRun_(copyRun), ui_(ui),
      onlySourceFolder_(std::move(onlySourceFolder)) {
    // The trailing slash makes the restriction compare equal to the roots that Execute normalises
    // the same way: "/home/a" and "/home/a/" both become "/home/a/".
    if (!onlySourceFolder_.empty() && onlySourceFolder_.back() != '/') {
        onlySourceFolder_ += '/';
    }
}

void TSyncThread::Execute(std::stop_token stop) {
    stop_ = stop;
    FilesSeen = 0;
    showSyncCount();
    DestinationFailed = false;

    const TSettings& settings = Settings();
    const int sets = settings.setsInUse();
    bool leaveAll = false;
    // leaveAll ends both loops when a stop is requested. A destination failure only breaks the
    // inner loop, and this test, or the one just below, ends the outer loop.
    for (int i = 0; i < sets && !leaveAll; ++i) {
        DebugTrace("BC:Checking set " + std::to_string(i));
        if (stop.stop_requested() || DestinationFailed) {
            break;
        }
        const TBackupSet set = settings.BackupSets[static_cast<std::size_t>(i)];
        if (!set.Enabled) {
            continue;
        }
        beginSet(set);
        // `from` is a copy, so the slash is appended without changing the stored settings.
        for (std::string from : set.FromPaths) {
            if (from.empty()) {
                continue; // "" would otherwise become "/", the whole file system
            }
            if (from.back() != '/') {
                from += '/';
            }
            // Under a restriction, only the one root that is exactly equal to it is synchronised;
            // every other root is skipped.
            if (!onlySourceFolder_.empty() && from != onlySourceFolder_) {
                continue;
            }
            // queue posts this root with every operation it adds.
            sourceRoot_ = from;

            LogMessage(lcSync, kAll, false, "** Starting a Sync. of %s", from);
            syncRoot(from);
            // The finishing lines are written together under a single log lock.
            LockLog();
            LogMessageLocked(lcSync, kAll, false, "** Finished Sync. of %s", from);
            LogMessageLocked(lcSync, kAll, false, "** Total files checked during sync: %i",
                             FilesSeen);
            LogMessageLocked(lcSync, kAll, false,
                             "** Files from sync may continue to appear after this log entry.");
            LogMessageLocked(lcSync, kAll, false, kRule);
            UnlockLog();
            {
                TCopyAndUpdateFeeder& feeder = CopyAndUpdateFeeder();
                std::lock_guard guard(feeder);
                // The end marker for this root, tagged with its path, is added under the feeder's
                // own lock after all of the root's sync operations.
                feeder.AddLogMarker(originSync, kEndMarker + from, copyRun_);
            }
            if (stop.stop_requested() || DestinationFailed) {
                leaveAll = true;
                break;
            }
            // Reset so that the cleanup pass reports only its own count.
            FilesSeen = 0;

            // Cleanup runs only after a sync of the same root that was neither stopped nor hit a
            // failed destination.
            if (settings.SyncIdentical || twoWay_) {
                LogMessage(lcSync, kAll, false, "** Starting Sync. cleanup / 2-way pass over %s",
                           from);
                cleanupRoot(from);
                LockLog();
                LogMessageLocked(lcSync, kAll, false,
                                 "** Finished Sync. cleanup / 2-way pass over %s", from);
                LogMessageLocked(lcSync, kAll, false,
                                 "** Total files checked during cleanup / 2-way pass: %i",
                                 FilesSeen);
                LogMessageLocked(lcSync, kAll, false, kRule);
                UnlockLog();
                FilesSeen = 0;
            }
            if (stop.stop_requested()) {
                leaveAll = true;
                break;
            }
            if (DestinationFailed) {
                break; // the outer loop ends at its next test
            }
        }
    }

    // Queued after every set, even when the run was stopped or the destination failed.
    if (ResumeMonitorAfter) {
        CopyAndUpdateFeeder().PostNew(opResumeMonitor, originSync, emptyText_, emptyText_,
                                      emptyText_, emptyText_, 0, false, copyRun_);
    }
    FilesSeen = 0;
    showSyncCount();
}

void TSyncThread::beginSet(const TBackupSet& set) {
    destRoot_ = set.ToLocation;
    preferredPath_ = set.UsePreferredDestPath;
    twoWay_ = set.TwoWaySync;
    // Remember where the destination leads now: a disk unmounted during the run leaves its
    // empty mount-point folder behind, in which everything would look missing.
    destLocationSys_ = ToLongPath(destRoot_);
    // When the identity cannot be read, destIdentity_ stays empty and destinationStillThere
    // answers 0 for the whole set, so the check is off.
    TFolderIdentity id;
    destIdentity_.reset();
    if (FolderIdentity(destLocationSys_, id) == 0) {
        destIdentity_ = id;
    }
}

void TSyncThread::syncRoot(const std::string& sourceRoot) {
    // With the root as both path and root, MakeDestPath gives the destination folder of the whole
    // root. An empty result leaves the source closed, so syncPass logs the source as missing and
    // queues nothing.
    const std::string destPlain = MakeDestPath(sourceRoot, sourceRoot, destRoot_, preferredPath_);
    const std::string sourceSys = ToLongPath(sourceRoot);
    TDirLister source;
    if (!destPlain.empty()) {
        source.Open(sourceSys); // the root is followed when it is a link
    }
    TOtherSide dest;
    const std::string destSys = ToLongPath(destPlain);
    // The destination is opened only when the source is; otherwise dest keeps its default state
    // and is never read.
    if (source.IsOpen()) {
        openRoot(dest.dir, dest.error, destSys);
    }
    syncPass(sourceRoot, sourceSys, source, dest, destSys);
}

void TSyncThread::syncPass(const std::string& folder, const std::string& sourceSys,
                           TDirLister& source, TOtherSide& dest, const std::string& destSys) {
    if (!source.IsOpen()) {
        LogMessage(lcSync, kAll, false, "** Source location %s seems not to exist.", folder);
        return;
    }
    std::string_view name;
    TEntryKind kind = TEntryKind::File;
    while (source.Next(name, kind)) {
        if (stop_.stop_requested()) {
            LogMessage(lcSync, kDebug, false, "Sync stopped by user action in %s", sourceSys + "*");
            return;
        }
        std::string path = folder;
        path += name;
        ExpandShortPath(path);
        // The listing's name stays valid until the next entry is read, and it ends in a zero.
        const char* cname = name.data();

        const bool folder = kind == TEntryKind::Folder;
        // FilesSeen counts only entries that are not folders, links included.
        if (!folder) {
            countFile();
        }
        TEntryInfo info;
        info.Kind = kind;
        // Links and devices are not stat'ed: their kind alone sets faReparsePoint or faDevice,
        // which the skip mask rejects.
        if (kind == TEntryKind::File || folder) {
            if (const int e = StatAt(source.Fd(), cname, info); e != 0) {
                if (e != ENOENT) { // ENOENT: removed since it was listed
                    errno = e;
                    LogMessage(lcSync, kErrors, true, "Could not read source entry %s", path);
                }
                continue;
            }
        }
        const std::uint32_t attrs = EntryAttributes(name, info);

        // A folder is first checked on its own (created, or its attributes corrected) and then
        // descended into, even when it is missing on the destination; openChild then carries that
        // absence down.
        if (folder) {
            if ((attrs & kSkipMask) != 0) {
                continue;
            }
            if (check(path, cname, info, attrs, sourceSys, dest, destSys) == TCheck::Skipped) {
                continue; // everything below would be too long as well
            }
            TDirLister subSource;
            subSource.OpenAt(source, cname);
            TOtherSide subDest;
            openChild(dest.dir, dest.error, cname, subDest.dir, subDest.error);
            std::string subSys = sourceSys;
            subSys += name;
            subSys += '/';
            std::string subDestSys = destSys;
            subDestSys += name;
            subDestSys += '/';
            syncPass(path + '/', subSys, subSource, subDest, subDestSys);
        } else {
            // A failure ends this folder's listing; the parent's pass continues, and Execute stops
            // after this root because DestinationFailed is set.
            if (check(path, cname, info, attrs, sourceSys, dest, destSys) == TCheck::Failure) {
                return;
            }
        }
    }
    // A non-zero LastError means the listing stopped on an error, not at its end, so the entries
    // after it were not checked.
    if (source.LastError() != 0) {
        errno = source.LastError();
        LogMessage(lcSync, kErrors, true, "Listing of source folder %s ended early", folder);
    }
}

TSyncThread::TCheck TSyncThread::check(const std::string& path, const char* name,
                                       const TEntryInfo& info, std::uint32_t attrs,
                                       const std::string& sourceSys, TOtherSide& dest,
                                       const std::string& destSys) {
    // Skipped or excluded entries count as success and queue nothing.
    if ((attrs & kSkipMask) != 0 || IsExcludedPath(path)) {
        return TCheck::Success;
    }
    // Both sides are tested before any lookup; Skipped also keeps syncPass from descending into a
    // folder that is too long.
    if (tooLong(sourceSys, name) || tooLong(destSys, name)) {
        logTooLong(path, ENAMETOOLONG);
        return TCheck::Skipped;
    }
    const bool folder = info.Kind == TEntryKind::Folder;
    TEntryInfo destInfo;
    // lookup gives 0, the stat error, or the error carried from an unreadable or missing parent.
    const int e = lookup(dest.dir, dest.error, name, destInfo);
    if (e == ENAMETOOLONG) { // the name is too long for the destination's file system
        logTooLong(path, e);
        return TCheck::Skipped;
    }
    // Only "not found" means missing. Any other error fails the destination rather than queuing a
    // copy over something unknown.
    if (e != 0) {
        if (e != kErrorFileNotFound && e != kErrorPathNotFound) {
            failDestination(destSys + name, e);
            return TCheck::Failure;
        }
        // Before anything is queued as missing, the destination must still be the folder recorded
        // at the start of the set: a disk unmounted during the run would make everything look
        // missing.
        if (const int gone = destinationStillThere(); gone != 0) {
            failDestination(destSys + name, gone);
            return TCheck::Failure;
        }
        // A folder is queued with size 0; a file is queued with its source size.
        queue(folder ? opCreateFolder : opCopy, path, folder ? 0 : info.Size);
        return TCheck::Success;
    }

    const std::uint32_t destAttrs = EntryAttributes(name, destInfo);
    // Only hidden or system differ here. The destination takes the source's whole mode, looked up
    // by name under the open destination folder.
    if (NeedsAttributeCorrection(attrs, destAttrs)) {
        LogMessage(lcSync, kAlways, false,
                   "Applying attribute correction to destination File/Path: %s", destSys + name);
        if (const int set = SetModeAt(dest.dir.Fd(), name, info.Mode); set != 0) {
            errno = set;
            LogMessage(lcSync, kErrors, true, "|->Could not set the attributes of %s",
                       destSys + name);
        }
    }
    if (folder) {
        return TCheck::Success;
    }
    // By default the source is copied with its own size. In one-way mode, any difference in time,
    // in either direction, copies from the source. In two-way mode the order picks the direction.
    std::int32_t op = opCopy;
    std::int64_t size = info.Size;
    if (destInfo.Kind == TEntryKind::File) {
        const int order = CompareFileTimes(FileTimeFromTimespec(info.LastWrite),
                                           FileTimeFromTimespec(destInfo.LastWrite));
        if (order == 0) {
            return TCheck::Success; // the same version
        }
        if (order > 0 && twoWay_) { // the destination's copy is newer
            op = opReverseCopy;
            size = destInfo.Size;
        }
    }
    // A folder, link or device in the file's place is no version of it: the file is copied
    // (the engine moves a folder aside), never the other thing copied back over the file.
    if (const int gone = destinationStillThere(); gone != 0) {
        failDestination(destSys + name, gone);
        return TCheck::Failure;
    }
    queue(op, path, size);
    return TCheck::Success;
}

// Runs the cleanup or two-way pass from the destination's side of one source root.
void TSyncThread::cleanupRoot(const std::string& sourceRoot) {
    const std::string destPlain = MakeDestPath(sourceRoot, sourceRoot, destRoot_, preferredPath_);
    const std::string sourceSys = ToLongPath(sourceRoot);
    TOtherSide source;
    const int e = source.dir.Open(sourceSys);
    // Returns whether the open failed or the destination path is empty; errno is reported only for
    // a failed open.
    if (e != 0 || destPlain.empty()) {
        // A source that cannot be read (an unplugged disk, a share off-line) must not read as
        // empty: that would remove the backup, or copy it back into an empty mount point.
        errno = e;
        LogMessage(lcSync, kErrors, e != 0,
                   "Sync cleanup / 2-way pass over %s skipped: the source folder cannot be read",
                   sourceRoot);
        return;
    }
    const std::string destSys = ToLongPath(destPlain);
    TDirLister dest;
    // A destination that cannot be opened stays closed, and cleanupPass returns at once: there is
    // nothing on it to clean.
    dest.Open(destSys);
    cleanupPass(sourceRoot, sourceSys, source, dest, destSys);
}

void TSyncThread::cleanupPass(const std::string& folder, const std::string& sourceSys,
                              TOtherSide& source, TDirLister& dest, const std::string& destSys) {
    if (!dest.IsOpen()) {
        return;
    }
    // kErrorPathNotFound means the source folder is missing, so its destination entries are erased
    // or copied back. Any other error means the source state is unknown, and the pass stops here.
    if (!source.dir.IsOpen() && source.error != kErrorPathNotFound) {
        errno = source.error;
        LogMessage(lcSync, kErrors, true,
                   "Sync cleanup / 2-way pass could not read the source at %s; left alone", folder);
        return;
    }
    std::string_view name;
    TEntryKind kind = TEntryKind::File;
    while (dest.Next(name, kind)) {
        if (stop_.stop_requested()) {
            LogMessage(lcSync, kDebug, false,
                       "Sync cleanup / 2-way pass stopped by user action in %s", destSys + "*");
            return;
        }
        const char* cname = name.data();
        std::string path = folder;
        path += name;

        TEntryInfo listed;
        listed.Kind = kind;
        // 0200 is the owner-write bit, so read-only is never set. The listing gives only the name
        // and kind, and no stat is made just for the masks.
        listed.Mode = 0200; // only the kind and the name matter to the masks below
        const std::uint32_t attrs = EntryAttributes(name, listed);

        if (kind == TEntryKind::Folder) {
            if ((attrs & kSkipMask) != 0) {
                continue;
            }
            if (tooLong(sourceSys, name) || tooLong(destSys, name)) {
                logTooLong(path, ENAMETOOLONG);
                continue;
            }
            TEntryInfo sourceInfo;
            const int e = lookup(source.dir, source.error, cname, sourceInfo);
            // Only a real folder on the source counts; a file, link or device of the same name
            // does not.
            const bool sourceFolder = e == 0 && sourceInfo.Kind == TEntryKind::Folder;
            // Two-way goes on below a folder the source lacks, to copy its files back; but
            // never below a file of the source, whose place they would take.
            if (sourceFolder || (twoWay_ && e != 0)) {
                TOtherSide subSource;
                if (sourceFolder) {
                    openChild(source.dir, source.error, cname, subSource.dir, subSource.error);
                } else if (isAbsence(e)) {
                    subSource.error = kErrorPathNotFound; // what lies below is missing
                } else {
                    subSource.error = e;
                }
                TDirLister subDest;
                subDest.OpenAt(dest, cname);
                std::string subSys = sourceSys;
                subSys += name;
                subSys += '/';
                std::string subDestSys = destSys;
                subDestSys += name;
                subDestSys += '/';
                cleanupPass(path + '/', subSys, subSource, subDest, subDestSys);
            } else if (e == kErrorFileNotFound) {
                queue(opForceErase, path, 0);
            } else if (e == kErrorPathNotFound) {
                // The folder above is gone on the source; its own erase covers this.
            } else if (e == 0) {
                // The source has a file, link or device where the destination has a folder. This
                // is logged only; nothing is erased or copied.
                LogMessage(lcSync, kDebug, false,
                           "Cleanup found file on source, directory expected. This is bad. At: %s",
                           destSys + "*");
            } else if (e == ENAMETOOLONG) {
                logTooLong(path, e);
            } else {
                // Unknown is not absent: nothing is removed on a guess.
                errno = e;
                LogMessage(lcSync, kErrors, true,
                           "Sync cleanup / 2-way pass could not read the source at %s; left alone",
                           path);
            }
            continue;
        }

        // Every destination entry that is not a folder is counted, including the ones skipped just
        // below.
        countFile();
        if ((attrs & kSkipMask) != 0 || IsVersionFile(name)) {
            continue; // old versions belong to the destination only
        }
        if (tooLong(sourceSys, name) || tooLong(destSys, name)) {
            logTooLong(path, ENAMETOOLONG);
            continue;
        }
        TEntryInfo sourceInfo;
        const int e = lookup(source.dir, source.error, cname, sourceInfo);
        // The source has something of this name: a file needs nothing from this pass.
        if (e == 0) {
            if (sourceInfo.Kind == TEntryKind::File) {
                continue;
            }
            if (twoWay_) {
                // Never copy a file back over a folder, link or device of the source.
                LogMessage(lcSync, kDebug, false,
                           "Cleanup found a non-file on source, file expected. Left alone. At: %s",
                           path);
            } else {
                // One-way: the destination file is erased, since its place on the source holds a
                // folder, link or device.
                queue(opForceErase, path, 0);
            }
            continue;
        }
        if (e == ENAMETOOLONG) {
            logTooLong(path, e);
            continue;
        }
        if (e != kErrorFileNotFound && e != kErrorPathNotFound) {
            errno = e;
            LogMessage(lcSync, kErrors, true,
                       "Sync cleanup / 2-way pass could not read the source at %s; left alone",
                       path);
            continue;
        }
        // The file is missing on the source. Two-way copies it back; one-way erases it from the
        // destination.
        if (twoWay_) {
            TEntryInfo destInfo;
            // Stat'ed here because the listing does not give a size, and reverse copies are queued
            // with the destination's size.
            if (StatAt(dest.Fd(), cname, destInfo) != 0) {
                continue; // gone from the destination since it was listed
            }
            queue(opReverseCopy, path, destInfo.Size);
        } else {
            queue(opForceErase, path, 0);
        }
    }
    // The destination listing stopped on an error, so the entries after that point were neither
    // erased nor copied back.
    if (dest.LastError() != 0) {
        errno = dest.LastError();
        LogMessage(lcSync, kErrors, true, "Listing of destination folder %s ended early", destSys);
    }
}

void TSyncThread::countFile() {
    ++FilesSeen;
    // The display is updated every tenth entry: at 10, 20, 30 and so on.
    if (FilesSeen % 10 == 0) {
        showSyncCount();
    }
}

void TSyncThread::showSyncCount() {
    const int count = FilesSeen;
    // The count is captured by value, so the display gets the value of FilesSeen as of this call,
    // not a later one.
    ui_.Call([count](IEngineDisplay& display) { display.ShowSyncCount(count); });
}

// Returns 0 when no identity was recorded or the folder is the same one. It returns the read error
// when the folder cannot be identified, and ENODEV when another folder now stands there, such as
// an empty mount point after an unmount.
int TSyncThread::destinationStillThere() const {
    if (!destIdentity_) {
        return 0;
    }
    TFolderIdentity now;
    if (const int e = FolderIdentity(destLocationSys_, now); e != 0) {
        return e;
    }
    return now == *destIdentity_ ? 0 : ENODEV;
}

void TSyncThread::failDestination(const std::string& destPath, int error) {
    // Execute tests this flag after each root and before each set.
    DestinationFailed = true;
    errno = error;
    LogMessage(lcSync, kAlways, true,
               "File/Path check of destination failed (dest offline or access error?) for path %s",
               destPath);
}

void TSyncThread::queue(std::int32_t opCode, const std::string& path, std::int64_t size) {
    // Every operation carries the set's destination root, the current source root, the
    // preferred-path flag and the run id; the second text argument is always empty.
    CopyAndUpdateFeeder().PostNew(opCode, originSync, path, emptyText_, destRoot_, sourceRoot_,
                                  size, preferredPath_, copyRun_);
}

} // namespace bc
