#pragma once

#include <string>

namespace bc {

// The running kernel, from uname(2).
struct KernelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string release; // the full `uname -r` text, e.g. "6.1.0-18-amd64"
};

KernelVersion kernelVersion();
// Parses the leading "major.minor.patch" of a release text; missing numbers are 0.
KernelVersion parseKernelRelease(const std::string& release);

// The kernel's machine is a 64-bit architecture.
bool kernelIs64Bit();
bool machineIs64Bit(const std::string& machine);

// Effective user id 0.
bool runningAsRoot();

} // namespace bc
