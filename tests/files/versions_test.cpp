/*
 * Tests the backup-version helpers. IsVersionFile's naming rule is checked first. RotateVersions
 * shifts name.(n) up to name.(n+1), deletes the version at the count and turns the live file into
 * .(1), or a hard link to it in Link mode. MoveAsideBlockingFolder renames a folder to the first
 * free name.BCMoved.n. VersionsTest::SetUp turns on full logging and drains the queue, so each
 * test's takeLog sees only its own records. Root-only tests mount a tmpfs, then set the immutable
 * flag or remount it read-only to make single renames or deletes fail.
 */
#include "files/versions.hpp"
#include "log/log_queue.hpp"
#include "settings/settings.hpp"
#include "support/scoped_tmpfs.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

namespace fs = std::filesystem;

// Every log message queued since the last call (error lines included).
std::vector<std::string> takeLog() {
    TLogList batch;
    LoggerFeeder().TakeAll(batch);
    std::vector<std::string> lines;
    for (const auto& rec : batch) {
        // Category and message are joined by ':', so expected strings include the category's own
        // padding.
        lines.push_back(rec.Category + ":" + rec.Message);
    }
    return lines;
}

// The current flags are read first and only the immutable bit is toggled, so other inode flags
// survive; false means the file system lacks the ioctl and the caller skips the test.
bool setImmutable(const fs::path& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

class VersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings().LogType = ltAll;
        takeLog();
    }

    std::string path(std::string_view rel) const { return (dir_ / rel).string(); }

    // Name -> content of every entry in the folder.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        // The listing is not recursive, and subdirectories appear as "<dir>" without their
        // contents being read.
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            out[name] = e.is_directory() ? "<dir>" : dir_.read(name);
        }
        return out;
    }

    test::TempDir dir_;
};

// As these cases show, only the last path component counts: it must end in ".(" followed by at
// least one character and ")", and the text inside may be anything, digits or not.
TEST(IsVersionFile, RecognitionRule) {
    struct Case {
        const char* path;
        bool version;
    } cases[] = {
        {"/b/report.doc.(1)", true}, {"/b/report.doc.(12)", true}, {"/b/report.doc.(0)", true},
        {"/b/data.(x)", true},       {"report.doc.(3)", true},     {"/b/report.doc.bak", false},
        {"/b/report.(.doc", false},  {"/b/report.(1", false},      {"/b/report.()", false},
        {"/b/report", false},        {"/b/x.(1)/report", false},   {"", false},
        {"/b/.(1)", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsVersionFile(c.path), c.version) << c.path;
    }
}

TEST_F(VersionsTest, CountOneReplacesVersionOne) {
    dir_.write("report.doc", "live");
    dir_.write("report.doc.(1)", "v1");
    EXPECT_TRUE(RotateVersions(1, path("report.doc")));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"report.doc.(1)", "live"}}));
    const auto log = takeLog();
    // Exactly one line is expected, announcing the deletion of the old .(1); the successful rename
    // logs nothing.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "UtilFile  :Delete oldest version from backup: " + path("report.doc.(1)"));
}

TEST_F(VersionsTest, CountThreeCarriesGapsAlong) {
    struct Case {
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;
    } cases[] = {
        {{{"f", "live"}, {"f.(1)", "v1"}}, {{"f.(1)", "live"}, {"f.(2)", "v1"}}},
        {{{"f", "live"}, {"f.(2)", "v2"}}, {{"f.(1)", "live"}, {"f.(3)", "v2"}}},
        {{{"f", "live"}, {"f.(1)", "v1"}, {"f.(3)", "v3"}}, {{"f.(1)", "live"}, {"f.(2)", "v1"}}},
        {{{"f", "live"}, {"f.(1)", "v1"}, {"f.(2)", "v2"}, {"f.(3)", "v3"}, {"f.(4)", "v4"}},
         {{"f.(1)", "live"}, {"f.(2)", "v1"}, {"f.(3)", "v2"}, {"f.(4)", "v4"}}},
        {{{"f.(1)", "v1"}}, {{"f.(2)", "v1"}}}, // no live file: the versions still shift
    };
    for (const auto& c : cases) {
        for (const auto& [name, content] : c.before) {
            dir_.write(name, content);
        }
        EXPECT_TRUE(RotateVersions(3, path("f")));
        EXPECT_EQ(contents(), c.after);
        // Only files are created here, so a flat removal empties the folder for the next case.
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            fs::remove(e.path());
        }
    }
}

TEST_F(VersionsTest, ReadOnlyVersionsKeepModeAndTimes) {
    dir_.write("f", "live");
    dir_.write("f.(1)", "v1");
    dir_.write("f.(2)", "v2");
    // The second entry is the modification time, 1234567 s and 500 ns, used to check that renaming
    // keeps it.
    const timespec times[2] = {{1000000, 0}, {1234567, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("f.(1)").c_str(), times, 0), 0);
    chmod(path("f.(1)").c_str(), 0444);
    // The oldest version is read-only, which does not stop its deletion.
    chmod(path("f.(2)").c_str(), 0400);
    chmod(path("f").c_str(), 0640);

    EXPECT_TRUE(RotateVersions(2, path("f")));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"f.(1)", "live"}, {"f.(2)", "v1"}}));
    struct stat st {};
    ASSERT_EQ(stat(path("f.(2)").c_str(), &st), 0);
    // The new f.(2) carries v1's mode and times, and f.(1) carries the live file's 0640.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    ASSERT_EQ(stat(path("f.(1)").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(VersionsTest, LinkModeKeepsTheLiveName) {
    dir_.write("f", "live");
    dir_.write("f.(1)", "v1");
    EXPECT_TRUE(RotateVersions(3, path("f"), TLiveVersion::Link));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{
                              {"f", "live"}, {"f.(1)", "live"}, {"f.(2)", "v1"}}));
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(path("f").c_str(), &a), 0);
    ASSERT_EQ(stat(path("f.(1)").c_str(), &b), 0);
    // In Link mode, f and f.(1) share one inode, so the live name stays in place.
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(VersionsTest, OldestThatIsAFolderStopsTheRotation) {
    dir_.write("f", "live");
    dir_.write("f.(1)", "v1");
    dir_.write("f.(2)/x", "inside");
    const auto before = contents();
    // A folder at the oldest name cannot be deleted, so nothing else moves either; the log holds
    // the announcement, the failure and the errno line (21).
    EXPECT_FALSE(RotateVersions(2, path("f")));
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(dir_.read("f.(2)/x"), "inside");
    const auto log = takeLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "UtilFile  :|->Delete old version failed for " + path("f.(2)"));
    EXPECT_EQ(log[2], "UtilFile  :|->Win32 error code=21 (Is a directory)");
}

TEST_F(VersionsTest, BlockedShiftInTheMiddleGoesOn) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting and immutable files need root";
    }
    test::ScopedTmpfs disk(dir_ / "disk");
    ASSERT_TRUE(disk.mounted());
    for (const auto& [name, content] : std::map<std::string, std::string>{
             {"f", "live"}, {"f.(1)", "v1"}, {"f.(2)", "v2"}, {"f.(3)", "v3"}}) {
        dir_.write("disk/" + name, content);
    }
    const fs::path stuck = dir_ / "disk/f.(2)";
    if (!setImmutable(stuck, true)) {
        GTEST_SKIP() << "this file system has no immutable flag";
    }
    const std::string live = (dir_ / "disk/f").string();
    // With a count of 4, f.(3) → f.(4) succeeds. f.(2) fails because it is immutable, then f.(1) →
    // f.(2) fails because the target still exists, and the live file cannot take .(1); the call
    // still returns true.
    const bool rotated = RotateVersions(4, live);
    // The Link call then moves f.(4) up to f.(5) and fails again at the live file, which it
    // reports as false.
    const bool linked = RotateVersions(5, live, TLiveVersion::Link);
    // The flag is cleared before any ASSERT can return early, so the temporary folder stays
    // removable.
    setImmutable(stuck, false);
    EXPECT_TRUE(rotated);
    EXPECT_FALSE(linked); // the live file could not become version 1
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir_ / "disk")) {
        after[e.path().filename().string()] = dir_.read("disk/" + e.path().filename().string());
    }
    // Version 3 moved up twice; 2 is stuck, so 1 and the live file stay where they were.
    EXPECT_EQ(after, (std::map<std::string, std::string>{
                         {"f", "live"}, {"f.(1)", "v1"}, {"f.(2)", "v2"}, {"f.(5)", "v3"}}));
    const auto log = takeLog();
    // Only the first five lines, all from the first call, are checked.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "UtilFile  :|->MoveFile up of version failed for " + stuck.string());
    EXPECT_EQ(log[1], "UtilFile  :|->Win32 error code=1 (Operation not permitted)");
    EXPECT_EQ(log[2], "UtilFile  :|->MoveFile up of version failed for " + live + ".(1)");
    EXPECT_EQ(log[3], "UtilFile  :|->Win32 error code=17 (File exists)");
    EXPECT_EQ(log[4], "UtilFile  :|->MoveFile up of version failed for " + live);
}

TEST_F(VersionsTest, OldestThatCannotBeDeletedLeavesEverythingInPlace) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting and immutable files need root";
    }
    test::ScopedTmpfs disk(dir_ / "disk");
    ASSERT_TRUE(disk.mounted());
    const std::map<std::string, std::string> before = {
        {"f", "live"}, {"f.(1)", "v1"}, {"f.(2)", "v2"}, {"f.(3)", "v3"}};
    for (const auto& [name, content] : before) {
        dir_.write("disk/" + name, content);
    }
    const fs::path oldest = dir_ / "disk/f.(3)";
    if (!setImmutable(oldest, true)) {
        GTEST_SKIP() << "this file system has no immutable flag";
    }
    // This confirms that the immutable flag really blocks deletion before the helper is tried.
    EXPECT_NE(unlink(oldest.c_str()), 0); // the fault took

    const bool rotated = RotateVersions(3, (dir_ / "disk/f").string());
    setImmutable(oldest, false);
    EXPECT_FALSE(rotated);
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir_ / "disk")) {
        after[e.path().filename().string()] = dir_.read("disk/" + e.path().filename().string());
    }
    // An oldest version that cannot be deleted stops the whole rotation, so no file moves and the
    // call returns false.
    EXPECT_EQ(after, before);
    const auto log = takeLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "UtilFile  :Delete oldest version from backup: " + oldest.string());
    EXPECT_EQ(log[1], "UtilFile  :|->Delete old version failed for " + oldest.string());
    EXPECT_EQ(log[2], "UtilFile  :|->Win32 error code=1 (Operation not permitted)");
}

TEST_F(VersionsTest, ReadOnlyDestinationChangesNothing) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    test::ScopedTmpfs disk(dir_ / "disk");
    ASSERT_TRUE(disk.mounted());
    dir_.write("disk/f", "live");
    dir_.write("disk/f.(1)", "v1");
    ASSERT_TRUE(disk.remountReadOnly());
    // A count of 1 needs f.(1) deleted, which the read-only mount refuses, so the call returns
    // false.
    EXPECT_FALSE(RotateVersions(1, (dir_ / "disk/f").string()));
    EXPECT_EQ(dir_.read("disk/f"), "live");
    EXPECT_EQ(dir_.read("disk/f.(1)"), "v1");
    // With room for the version but no way to move the live file, nothing is lost either.
    EXPECT_TRUE(RotateVersions(2, (dir_ / "disk/f").string()));
    // In Link mode the failure to create version 1 is reported as false, while the plain call
    // above returned true with both files untouched.
    EXPECT_FALSE(RotateVersions(2, (dir_ / "disk/f").string(), TLiveVersion::Link));
    EXPECT_EQ(dir_.read("disk/f"), "live");
    EXPECT_EQ(dir_.read("disk/f.(1)"), "v1");
}

TEST_F(VersionsTest, BlockingFolderIsMovedAside) {
    fs::create_directories(dir_ / "Tax/inner");
    EXPECT_TRUE(MoveAsideBlockingFolder(path("Tax")));
    // The first free suffix is 1, and the folder's contents move with it.
    EXPECT_TRUE(fs::exists(dir_ / "Tax.BCMoved.1/inner"));
    EXPECT_FALSE(fs::exists(dir_ / "Tax"));

    fs::create_directories(dir_ / "Tax/again");
    EXPECT_TRUE(MoveAsideBlockingFolder(path("Tax")));
    EXPECT_TRUE(fs::exists(dir_ / "Tax.BCMoved.2/again"));
    EXPECT_TRUE(fs::exists(dir_ / "Tax.BCMoved.1/inner"));

    // An empty folder under a taken name is not replaced either.
    fs::create_directories(dir_ / "Tax/third");
    // An empty directory already holding .3 is skipped rather than renamed over, so the folder
    // goes to .4.
    fs::create_directories(dir_ / "Tax.BCMoved.3");
    EXPECT_TRUE(MoveAsideBlockingFolder(path("Tax")));
    EXPECT_TRUE(fs::exists(dir_ / "Tax.BCMoved.4/third"));
    // Successful moves write nothing to the log.
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(VersionsTest, MovingAsideGivesUp) {
    // Every name taken: bounded, logged, nothing moved.
    fs::create_directories(dir_ / "Tax/keep");
    // Every allowed suffix from 1 to kMaxMovedAsideNames is taken by a file, so no name is left.
    for (int n = 1; n <= kMaxMovedAsideNames; ++n) {
        dir_.write("Tax.BCMoved." + std::to_string(n), "");
    }
    EXPECT_FALSE(MoveAsideBlockingFolder(path("Tax")));
    EXPECT_TRUE(fs::exists(dir_ / "Tax/keep"));
    auto log = takeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0],
              "UtilFile  :|->Could not move the directory " + path("Tax") + " out of the way");

    // A failure no other name cures ends at once.
    EXPECT_FALSE(MoveAsideBlockingFolder(path("Missing")));
    log = takeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "UtilFile  :|->Win32 error code=2 (No such file or directory)");
    // ENOENT cannot be cured by another suffix, so the search ends at once and creates nothing.
    EXPECT_FALSE(fs::exists(dir_ / "Missing.BCMoved.1"));

    const std::string longName(250, 'n');
    fs::create_directories(dir_ / longName);
    // 250 characters plus the ".BCMoved.1" suffix exceed the length limit for one name.
    EXPECT_FALSE(MoveAsideBlockingFolder(path(longName))); // the new name is too long
    EXPECT_TRUE(fs::exists(dir_ / longName));
    takeLog();
}

TEST_F(VersionsTest, OverlongPathsFailWithoutHarm) {
    const std::string longName(254, 'n');
    dir_.write(longName, "live");
    // Version names no longer fit: the live file stays.
    EXPECT_TRUE(RotateVersions(2, path(longName)));
    EXPECT_EQ(dir_.read(longName), "live");
    EXPECT_FALSE(RotateVersions(2, path(longName), TLiveVersion::Link));
    // A path far beyond the path-length limit also returns true.
    EXPECT_TRUE(RotateVersions(2, "/" + std::string(5000, 'a')));
    takeLog();
}

} // namespace
} // namespace bc
