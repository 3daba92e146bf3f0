/*
 * Runs the same no-replace rename checks on RenameNoReplace and RenameNoReplaceFallback, each
 * returning 0 or an errno value. DiskSpace and FileSystemMagic are checked on a real folder and a
 * missing path.
 */
#include "platform/file_system.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bc {
namespace {

namespace fs = std::filesystem;

using RenameFn = int (*)(const std::string&, const std::string&);

class RenameNoReplaceTest : public ::testing::TestWithParam<RenameFn> {
protected:
    test::TempDir dir_;
};

// An existing target, file or directory, gives EEXIST with both sides unchanged. A free name moves
// the source, and a missing source gives ENOENT.
TEST_P(RenameNoReplaceTest, NeverReplacesAnExistingName) {
    const RenameFn rename = GetParam();
    dir_.write("a", "A");
    dir_.write("b", "B");
    EXPECT_EQ(rename((dir_ / "a").string(), (dir_ / "b").string()), EEXIST);
    EXPECT_EQ(dir_.read("a"), "A");
    EXPECT_EQ(dir_.read("b"), "B");

    EXPECT_EQ(rename((dir_ / "a").string(), (dir_ / "c").string()), 0);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_EQ(dir_.read("c"), "A");

    fs::create_directories(dir_ / "d1/x");
    fs::create_directories(dir_ / "d2");
    EXPECT_EQ(rename((dir_ / "d1").string(), (dir_ / "d2").string()), EEXIST);
    EXPECT_TRUE(fs::exists(dir_ / "d1/x"));
    EXPECT_EQ(rename((dir_ / "d1").string(), (dir_ / "d3").string()), 0);
    EXPECT_TRUE(fs::exists(dir_ / "d3/x"));

    EXPECT_EQ(rename((dir_ / "missing").string(), (dir_ / "e").string()), ENOENT);
}

TEST_P(RenameNoReplaceTest, KeepsModeOfARenamedFile) {
    const auto a = dir_.write("a", "A");
    // The source is made owner-read-only to check that the mode moves with the file.
    fs::permissions(a, fs::perms::owner_read);
    ASSERT_EQ(GetParam()(a.string(), (dir_ / "b").string()), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // A link count of 1 shows no second name for the file is left behind.
    EXPECT_EQ(st.st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, RenameNoReplaceTest,
                         ::testing::Values(&RenameNoReplace, &RenameNoReplaceFallback));

TEST(DiskSpace, AnswersForAFolderAndFailsForNothing) {
    test::TempDir dir;
    std::uint64_t total = 0;
    std::uint64_t avail = 0;
    ASSERT_TRUE(DiskSpace(dir.path().string(), total, avail));
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    // A missing path makes DiskSpace fail and FileSystemMagic return 0.
    EXPECT_FALSE(DiskSpace((dir / "missing").string(), total, avail));
    EXPECT_EQ(FileSystemMagic((dir / "missing").string()), 0);
}

} // namespace
} // namespace bc
