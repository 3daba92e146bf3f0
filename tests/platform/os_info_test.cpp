/*
 * Tests kernel and machine information. parseKernelRelease turns uname release text into numbers
 * while keeping the text, kernelVersion reports the running kernel, and machineIs64Bit classifies
 * machine names.
 */
#include "platform/os_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace bc {
namespace {

TEST(OsInfo, KernelReleaseNumbers) {
    struct Case {
        const char* release;
        int major, minor, patch;
    };
    // Up to three leading numeric parts are taken, and missing parts become 0. Suffixes after "-"
    // or "+" and a fourth part are ignored, and text starting with a non-digit gives 0.0.0.
    for (const Case& c : {Case{"6.1.0-18-amd64", 6, 1, 0}, Case{"5.15.133.1-microsoft", 5, 15, 133},
                          Case{"6.8", 6, 8, 0}, Case{"4.19.0+", 4, 19, 0}, Case{"", 0, 0, 0},
                          Case{"x.y", 0, 0, 0}}) {
        const KernelVersion v = parseKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.patch, c.patch) << c.release;
        EXPECT_EQ(v.release, c.release);
    }
}

TEST(OsInfo, RunningKernel) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(kernelVersion().release, u.release);
    // Requires the running kernel's major version to be above 2.
    EXPECT_GT(kernelVersion().major, 2);
    for (const char* m : {"x86_64", "aarch64", "ppc64le", "riscv64", "s390x"}) {
        EXPECT_TRUE(machineIs64Bit(m)) << m;
    }
    // "s390" must be rejected although "s390x" is accepted, and an empty name is not 64-bit.
    for (const char* m : {"i686", "armv7l", "s390", ""}) {
        EXPECT_FALSE(machineIs64Bit(m)) << m;
    }
}

} // namespace
} // namespace bc
