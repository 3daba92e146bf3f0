/*
 * Reads the running kernel's release and machine through uname, and the effective user id.
 */
#include "platform/os_info.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>

namespace bc {

// Reads up to three dot-separated numbers from the start. "6.1.0-18-amd64" gives 6, 1, 0, and
// "5.15" leaves patch at 0; a part that is not a number ends the scan with that part at 0.
KernelVersion parseKernelRelease(const std::string& release) {
    KernelVersion v;
    v.release = release;
    std::array<int*, 3> parts{&v.major, &v.minor, &v.patch};
    const char* p = release.data();
    const char* end = p + release.size();
    for (int* part : parts) {
        const auto [next, ec] = std::from_chars(p, end, *part);
        if (ec != std::errc()) {
            *part = 0;
            break;
        }
        p = next;
        if (p == end || *p != '.') {
            break;
        }
        ++p;
    }
    return v;
}

KernelVersion kernelVersion() {
    utsname u{};
    // A failed uname gives all zeros and an empty release.
    if (uname(&u) != 0) {
        return {};
    }
    return parseKernelRelease(u.release);
}

bool machineIs64Bit(const std::string& machine) {
    // x86_64, aarch64, ppc64(le), riscv64, mips64, sparc64, loongarch64, ia64; plus s390x, alpha.
    return machine.find("64") != std::string::npos || machine == "s390x" || machine == "alpha";
}

bool kernelIs64Bit() {
    utsname u{};
    return uname(&u) == 0 && machineIs64Bit(u.machine);
}

bool runningAsRoot() {
    return geteuid() == 0;
}

} // namespace bc
