/*
 * Works out where the program keeps its files. ProgramFolder prefers a folder set by SetDataDir,
 * which is held under a mutex. Failing that, it uses the system folder for root, then the user's
 * XDG state folder. The other paths are built from that folder, from the program's own file name,
 * or from the XDG config folder.
 */
#include "platform/program_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace bc {
namespace {

std::mutex gMutex;
std::string gDataDir; // guarded by gMutex

std::string withSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

// An unset or empty HOME falls back to "/".
std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "/";
}

// Only an absolute value is used; otherwise the folder sits under HOME. With HOME=/home/u and no
// XDG_STATE_HOME, the program folder is "/home/u/.local/state/brindlecove/".
std::string xdgDir(const char* var, const char* fallbackUnderHome) {
    const char* value = std::getenv(var);
    if (value && *value == '/') {
        return withSlash(value);
    }
    return withSlash(homeDir()) + fallbackUnderHome;
}

std::string dataDir() {
    std::lock_guard lock(gMutex);
    return gDataDir;
}

} // namespace

void SetDataDir(const std::string& dir) {
    std::lock_guard lock(gMutex);
    // A trailing slash is added so that file names can be appended directly.
    gDataDir = dir.empty() ? std::string() : withSlash(dir);
}

std::string ProgramFolder() {
    if (std::string dir = dataDir(); !dir.empty()) {
        return dir;
    }
    if (geteuid() == 0) {
        return kSystemProgramFolder;
    }
    return xdgDir("XDG_STATE_HOME", ".local/state/") + "brindlecove/";
}

bool EnsureProgramFolder() {
    std::error_code ec;
    std::filesystem::create_directories(ProgramFolder(), ec);
    // A folder that already exists is no error; the result is false when creation failed or the
    // path is not a folder.
    return !ec && std::filesystem::is_directory(ProgramFolder(), ec);
}

std::string ProgramFilePath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string ProgramName() {
    const std::string exe = ProgramFilePath();
    std::string name = std::filesystem::path(exe).filename().string();
    // Falls back to "Brindlecove" when /proc/self/exe cannot be read.
    return name.empty() ? std::string("Brindlecove") : name;
}

std::string LogFilePath() { return ProgramFolder() + ProgramName() + ".log"; }
std::string OldLogFilePath() { return ProgramFolder() + ProgramName() + ".oldlog"; }
std::string SavedOpsFilePath() { return ProgramFolder() + ProgramName() + ".saveops"; }
std::string SettingsXmlPath() { return ProgramFolder() + "BC_Backup_Settings.xml"; }
std::string MachineHivePath() { return ProgramFolder() + "machine.hive"; }
std::string MachineKeyPath() { return ProgramFolder() + "machine.key"; }

std::string CleanupProgramPath() {
    const std::filesystem::path exe = ProgramFilePath();
    return (exe.parent_path() / "BCCleanup").string();
}

std::string UserHivePath() {
    if (std::string dir = dataDir(); !dir.empty()) {
        return dir + "user.hive";
    }
    // Unlike ProgramFolder, this path has no system folder for root.
    return xdgDir("XDG_CONFIG_HOME", ".config/") + "brindlecove/user.hive";
}

} // namespace bc
