#pragma once

#include <string>

namespace bc {

// The program folder holds the log, the saved operations, the settings file and the machine
// hive: --data-dir when given, else /var/lib/brindlecove for root and
// $XDG_STATE_HOME/brindlecove (~/.local/state/brindlecove) for other users. Ends with "/".
std::string ProgramFolder();
// Set once from --data-dir before anything asks for a path; empty restores the default.
void SetDataDir(const std::string& dir);
// Creates the program folder when missing (mode 0755); false when it cannot be made.
bool EnsureProgramFolder();

// The running program file (/proc/self/exe) and its name, e.g. "Brindlecove".
std::string ProgramFilePath();
std::string ProgramName();

// Files named after the running program, so a copy named backup2 writes backup2.log.
std::string LogFilePath();
std::string OldLogFilePath();
std::string SavedOpsFilePath();
// Fixed names, whatever the program file is called.
std::string SettingsXmlPath();
std::string CleanupProgramPath(); // beside the program file; empty when that is unknown
std::string MachineHivePath();
std::string MachineKeyPath();
// $XDG_CONFIG_HOME/brindlecove/user.hive, or inside --data-dir when given.
std::string UserHivePath();

// Readers in other programs look in their own user's folder first, then here.
inline constexpr const char* kSystemProgramFolder = "/var/lib/brindlecove/";

} // namespace bc
