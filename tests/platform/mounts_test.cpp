/*
 * Tests the parsing of /proc/self/mountinfo style text. UnescapeMountField decodes path escapes,
 * ParseMountInfo turns lines into TMountEntry values and skips malformed ones, and ReadMountInfo
 * reads the process table or a path set through SetMountInfoPath. A root-only test mounts and
 * unmounts a tmpfs three times to check that each read reflects the current state.
 */
#include "platform/mounts.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace bc {
namespace {

// Only a backslash followed by exactly three octal digits is decoded. "\\09" (non-octal digit),
// "\\04" (two digits) and a trailing backslash stay literal, and empty input gives empty output.
TEST(MountInfo, UnescapesOctalEscapesOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/mnt/my\\040disk", "/mnt/my disk"},
        {"/a\\011b\\012c", "/a\tb\nc"},
        {"/back\\134slash", "/back\\slash"},
        {"/not\\09escape", "/not\\09escape"}, // 9 is not octal
        {"/short\\04", "/short\\04"},
        {"/end\\", "/end\\"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnescapeMountField(c.in), c.out) << c.in;
    }
}

TEST(MountInfo, ParsesLinesWithAndWithoutOptionalFields) {
    const char* text =
        "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:7 - ext3 /dev/root "
        "rw,errors=continue\n"
        "40 27 0:50 / /run/brindlecove/mnt/nas/docs rw,relatime - cifs //nas/docs "
        "rw,vers=3.1.1\n"
        "garbage line\n"
        "41 27 0:51 / /x rw - tmpfs\n"         // too few fields
        "x 27 0:51 / /x rw - tmpfs tmpfs rw\n" // bad number
        "42 27 0:52 / /no/sep rw shared:1 tmpfs tmpfs rw\n"
        "43 27 0:53 / /last rw - btrfs /dev/vdb rw";
    const auto entries = ParseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountId, 36);
    EXPECT_EQ(entries[0].parentId, 35);
    // The "98:0" field is split at the colon into major 98 and minor 0.
    EXPECT_EQ(entries[0].devMajor, 98u);
    EXPECT_EQ(entries[0].devMinor, 0u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    // The mount point comes back unescaped, while fsType, source and superOptions are taken from
    // after the "-" separator.
    EXPECT_EQ(entries[0].mountPoint, "/mnt/my disk");
    EXPECT_EQ(entries[0].fsType, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");
    EXPECT_EQ(entries[0].superOptions, "rw,errors=continue");
    EXPECT_EQ(entries[1].fsType, "cifs");
    EXPECT_EQ(entries[1].source, "//nas/docs");
    EXPECT_EQ(entries[2].mountPoint, "/last");
}

TEST(MountInfo, ReadsTheProcessTable) {
    std::vector<TMountEntry> entries;
    ASSERT_TRUE(ReadMountInfo(entries));
    bool rootFound = false;
    for (const auto& e : entries) {
        rootFound = rootFound || e.mountPoint == "/";
    }
    EXPECT_TRUE(rootFound);
    // A missing file makes ReadMountInfo return false. The path is set back to empty afterwards,
    // which the test expects to restore reading of the process table.
    SetMountInfoPath("/nonexistent/mountinfo");
    EXPECT_FALSE(ReadMountInfo(entries));
    SetMountInfoPath("");
}

// Rereads the table on every call. EXPECT_TRUE is used so a failed read counts as a failure but
// still returns an answer.
bool listed(const std::string& mountPoint) {
    std::vector<TMountEntry> entries;
    EXPECT_TRUE(ReadMountInfo(entries));
    return std::any_of(entries.begin(), entries.end(),
                       [&](const TMountEntry& e) { return e.mountPoint == mountPoint; });
}

TEST(MountInfo, SeesMountsComeAndGoAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    test::TempDir dir;
    const std::string point = dir.path().string();
    // Three rounds, each reading twice while mounted, check that every read shows the current
    // mount state right after mount and umount2.
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(listed(point));
        ASSERT_EQ(mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0);
        EXPECT_TRUE(listed(point));
        EXPECT_TRUE(listed(point));
        ASSERT_EQ(umount2(point.c_str(), 0), 0);
        EXPECT_FALSE(listed(point));
    }
}

} // namespace
} // namespace bc
