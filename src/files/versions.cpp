/*
 * Keeps numbered versions beside a file as "name.(n)", with version 1 the newest. RotateVersions
 * deletes the highest number, shifts each existing version one number up, and then puts the live
 * file into version 1, either by hard link (the live name stays) or by rename.
 * MoveAsideBlockingFolder renames a folder to the first free numbered "BCMoved" name. Failures are
 * logged under lcUtilFile.
 */
#include "files/versions.hpp"

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/settings.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Hard links are refused by the file system itself (FAT and the like).
bool linksUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP;
}

} // namespace

// Only the last path element is tested. Example: "a.txt.(12)" has extension ".(12)" and is a
// version; "a.()" has only three characters and is not.
bool IsVersionFile(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view ext = name.substr(dot);
    return ext.size() >= 4 && ext[1] == '(' && ext.back() == ')';
}

std::string VersionPath(std::string_view path, int n) {
    return std::string(path) + ".(" + std::to_string(n) + ")";
}

bool RotateVersions(int count, const std::string& path, TLiveVersion live) {
    // A count below 1 is raised to 1, so version 1 is both the one deleted and the one refilled.
    if (count < 1) {
        count = 1;
    }
    const std::string oldest = VersionPath(path, count);
    if (exists(oldest)) {
        LogMessage(lcUtilFile, ltAll, false, "Delete oldest version from backup: %s", oldest);
        // Unlinking needs no write bit on the file itself, so its read-only mode can stay.
        if (unlink(oldest.c_str()) != 0) {
            LogMessage(lcUtilFile, ltAll, true, "|->Delete old version failed for %s", oldest);
            return false;
        }
    }
    // Renames keep the mode bits and times, so every version keeps its attributes.
    std::string upper = oldest;
    // Going from the highest number down frees each name just before the next lower version needs
    // it. Example with count 3: ".(2)" moves to ".(3)", then ".(1)" moves to ".(2)". A failed move
    // is logged and the loop goes on.
    for (int k = count - 1; k >= 1; --k) {
        const std::string lower = VersionPath(path, k);
        if (exists(lower) && RenameNoReplace(lower, upper) != 0) {
            LogMessage(lcUtilFile, ltErrors, true, "|->MoveFile up of version failed for %s",
                       lower);
        }
        upper = lower;
    }
    // When the loop ends, upper names version 1.
    if (!exists(path)) {
        return true;
    }
    if (live == TLiveVersion::Link) {
        if (link(path.c_str(), upper.c_str()) == 0) {
            return true;
        }
        // EPERM and EOPNOTSUPP mean the file system refuses hard links, so the code falls through
        // to a rename; any other error ends the rotation with false.
        if (!linksUnsupported(errno)) {
            LogMessage(lcUtilFile, ltErrors, true, "|->MoveFile up of version failed for %s", path);
            return false;
        }
    }
    if (RenameNoReplace(path, upper) != 0) {
        LogMessage(lcUtilFile, ltErrors, true, "|->MoveFile up of version failed for %s", path);
        // After a failed rename, Move still answers true and Link answers false.
        return live == TLiveVersion::Move;
    }
    return true;
}

bool MoveAsideBlockingFolder(const std::string& path) {
    int error = 0;
    for (int n = 1; n <= kMaxMovedAsideNames; ++n) {
        const std::string target = path + ".BCMoved." + std::to_string(n);
        if (RenameNoReplace(path, target) == 0) {
            return true;
        }
        error = errno;
        // EEXIST or ENOTEMPTY means that the numbered name is taken, so the next number is tried.
        if (error != EEXIST && error != ENOTEMPTY) {
            break; // no other name cures this
        }
    }
    // errno is set to the last rename failure, so the caller can read the cause after the log
    // call.
    errno = error;
    LogMessage(lcUtilFile, ltErrors, true, "|->Could not move the directory %s out of the way",
               path);
    return false;
}

} // namespace bc
