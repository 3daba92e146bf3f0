#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bc {

// The program's version, four numbers ("0.1.0.0"), set once in the build.
std::string GetProgramVersion();

// Windows privileges by name, as Linux capabilities of the effective set:
//   "SeBackupPrivilege"  CAP_DAC_READ_SEARCH
//   "SeRestorePrivilege" CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN
//   "SeShutdownPrivilege" CAP_SYS_BOOT
//   "SeChangeNotifyPrivilege", "SeCreateGlobalPrivilege": nothing to raise, always true.
// A capability outside the permitted set cannot be raised: false. Unknown names: false.
// Capabilities are per thread on Linux; call on the main thread before other threads start.
bool EnablePrivilege(const std::string& name, bool enable);
// The five privileges in order, all tried; true only when every one was enabled.
bool EnableNeededPrivileges();

// Administrator = effective uid 0.
bool IsUserAdmin();
// On Linux: the kernel is 64-bit.
bool IsWow64();
// Snapshots are offered on Linux: the "Vista or later" generation.
bool IsWindowsXpOr2003();
bool IsVistaOrLater();

// Opens a file, folder or web address with the desktop's handler (xdg-open). Answers 0 when
// the handler was started, else an errno value (ENOENT: no xdg-open).
int OpenDocument(const std::string& file);
// A program (a path to an executable file, or a name found in PATH) is started with the
// parameters, one argument each (no shell, no splitting); anything else is opened as a
// document and the parameters are ignored.
int OpenWithParameters(const std::string& file, const std::vector<std::string>& parameters);

// "1023", "1.5K", "1023.9K", "1.0M", "1.0G", "1.0T": one decimal, truncated.
std::string FormatByteSize(std::uint64_t size);

} // namespace bc
