/*
 * Maps Windows-era system queries onto Linux. Privilege names become effective capabilities
 * through setEffectiveCapabilities. The admin and 64-bit checks forward to platform helpers, and
 * the two OS-generation answers are fixed. Documents and programs are started detached through
 * spawnDetached, with one argument per vector element, and byte counts are formatted with one
 * truncated decimal.
 */
#include "files/system_helpers.hpp"

#include "platform/capabilities.hpp"
#include "platform/os_info.hpp"
#include "platform/spawn.hpp"
#include "version.hpp"

#include <array>
#include <linux/capability.h>
#include <string_view>

namespace bc {

std::string GetProgramVersion() {
    return kProgramVersion;
}

bool EnablePrivilege(const std::string& name, bool enable) {
    if (name == "SeBackupPrivilege") {
        return setEffectiveCapabilities({CAP_DAC_READ_SEARCH}, enable);
    }
    if (name == "SeRestorePrivilege") {
        return setEffectiveCapabilities({CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN}, enable);
    }
    if (name == "SeShutdownPrivilege") {
        return setEffectiveCapabilities({CAP_SYS_BOOT}, enable);
    }
    // Watching folders and creating the shared blocks need no capability.
    return name == "SeChangeNotifyPrivilege" || name == "SeCreateGlobalPrivilege";
}

bool EnableNeededPrivileges() {
    static constexpr std::array<const char*, 5> kNeeded = {
        "SeBackupPrivilege", "SeRestorePrivilege", "SeChangeNotifyPrivilege", "SeShutdownPrivilege",
        "SeCreateGlobalPrivilege"};
    bool all = true;
    for (const char* name : kNeeded) {
        // EnablePrivilege is called before "&& all" so that no short-circuit skips it, and every
        // later name is still tried after an earlier one fails.
        all = EnablePrivilege(name, true) && all; // every one is tried
    }
    return all;
}

bool IsUserAdmin() {
    return runningAsRoot();
}
bool IsWow64() {
    return kernelIs64Bit();
}
bool IsWindowsXpOr2003() {
    return false;
}
bool IsVistaOrLater() {
    return true;
}

int OpenDocument(const std::string& file) {
    if (file.empty()) {
        return EINVAL;
    }
    // "--" is not understood by xdg-open; a name starting with "-" is made a path instead.
    std::string target = file;
    // Example: "-x.txt" becomes "./-x.txt", the same file, which xdg-open cannot take for an
    // option.
    if (target.front() == '-') {
        target = "./" + target;
    }
    return spawnDetached({"xdg-open", target});
}

int OpenWithParameters(const std::string& file, const std::vector<std::string>& parameters) {
    const std::string program = findProgram(file);
    // An empty answer from findProgram sends the file to OpenDocument, and the parameters are
    // dropped.
    if (program.empty()) {
        return OpenDocument(file);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    return spawnDetached(argv);
}

std::string FormatByteSize(std::uint64_t size) {
    constexpr std::uint64_t kK = 1024;
    constexpr std::uint64_t kM = kK * 1024;
    constexpr std::uint64_t kG = kM * 1024;
    constexpr std::uint64_t kT = kG * 1024;
    if (size < kK) {
        return std::to_string(size);
    }
    // The tiers narrow from T downwards, so any size of 1 TiB or more stays in T: 5000 TiB prints
    // "5000.0T".
    std::uint64_t divisor = kT;
    char unit = 'T';
    if (size < kM) {
        divisor = kK;
        unit = 'K';
    } else if (size < kG) {
        divisor = kM;
        unit = 'M';
    } else if (size < kT) {
        divisor = kG;
        unit = 'G';
    }
    // Integer arithmetic gives the truncated first decimal exactly, also beyond 2^53 bytes
    // where a double quotient would round up.
    const std::uint64_t whole = size / divisor;
    // The remainder is below the divisor (at most 2^40), so multiplying by 10 cannot overflow.
    // Example: 1536 gives whole 1 and tenth 5120/1024 = 5, "1.5K"; 1048575 gives 1023 and
    // 10230/1024 = 9, "1023.9K".
    const std::uint64_t tenth = (size % divisor) * 10 / divisor;
    return std::to_string(whole) + "." + std::to_string(tenth) + unit;
}

} // namespace bc
