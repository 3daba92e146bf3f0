/*
 * Tests where program and data files are placed. The test binary copies itself to a file named
 * "backup2", runs only ProgramFolderChild.WritePaths inside that copy through fork and exec, and
 * compares the paths it writes with those expected. Environment variables carry the output folder
 * and a delete-self flag from parent to child. A separate test checks SetDataDir normalisation and
 * the default data folder for root and other users.
 */
#include "platform/program_folder.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bc {
namespace {

// Set only in the forked child's environment, so in an ordinary run WritePaths finds neither and
// skips itself.
constexpr const char* kChildOut = "BC_TEST_PROGRAM_PATHS_OUT";
constexpr const char* kChildDeleteSelf = "BC_TEST_PROGRAM_DELETE_SELF";

// Runs inside a copy of this test program (see CopyNamedBackup2...): writes the paths it sees.
TEST(ProgramFolderChild, WritePaths) {
    const char* out = std::getenv(kChildOut);
    if (!out) {
        GTEST_SKIP() << "only runs inside the copied program";
    }
    if (std::getenv(kChildDeleteSelf)) {
        // As when an upgrade replaces the program file while it runs.
        std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
    }
    // Puts the data folder under the parent's TempDir so the expected paths are known in advance.
    SetDataDir(std::string(out) + "/data");
    std::ofstream f(std::string(out) + "/paths.txt");
    f << LogFilePath() << '\n'
      << OldLogFilePath() << '\n'
      << SavedOpsFilePath() << '\n'
      << SettingsXmlPath() << '\n'
      << CleanupProgramPath() << '\n';
}

class ProgramCopyTest : public testing::TestWithParam<bool> {};

TEST_P(ProgramCopyTest, CopyNamedBackup2UsesItsNameOnlyForItsOwnFiles) {
    const bool deleteSelf = GetParam();
    test::TempDir dir;
    const std::string copy = (dir / "backup2").string();
    // Copies the running test binary and adds owner execute permission so execl can start it.
    std::filesystem::copy_file(ProgramFilePath(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, the environment is set before execl. _exit(127) ends the child if exec fails,
    // without running the parent's gtest teardown.
    if (pid == 0) {
        setenv(kChildOut, dir.path().c_str(), 1);
        if (deleteSelf) {
            setenv(kChildDeleteSelf, "1", 1);
        }
        execl(copy.c_str(), copy.c_str(), "--gtest_filter=ProgramFolderChild.WritePaths",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Any non-zero exit or a signal fails here, before paths.txt is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Log, old-log and saved-ops files take the copy's name "backup2". The settings XML keeps a
    // fixed name, and the cleanup program sits beside the program file rather than in the data
    // folder. Both parameters expect the same text, so the name must survive the file's removal.
    const std::string data = dir.str() + "data/";
    EXPECT_EQ(dir.read("paths.txt"), data + "backup2.log\n" + data + "backup2.oldlog\n" + data +
                                         "backup2.saveops\n" + data + "BC_Backup_Settings.xml\n" +
                                         dir.str() + "BCCleanup\n");
}

// The bool parameter selects whether the child deletes its own program file first. The lambda
// turns it into a readable test name.
INSTANTIATE_TEST_SUITE_P(Running, ProgramCopyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterItsFileWasReplaced" : "AsInstalled";
                         });

// SetDataDir appends the missing slash. An empty string brings back the default, which is
// kSystemProgramFolder for root and a folder ending in "/brindlecove/" otherwise.
TEST(ProgramFolder, DataDirGetsATrailingSlashAndEmptyRestoresTheDefault) {
    SetDataDir("/tmp/somewhere");
    EXPECT_EQ(ProgramFolder(), "/tmp/somewhere/");
    EXPECT_EQ(SettingsXmlPath(), "/tmp/somewhere/BC_Backup_Settings.xml");
    SetDataDir("");
    if (geteuid() == 0) {
        EXPECT_EQ(ProgramFolder(), kSystemProgramFolder);
    } else {
        EXPECT_TRUE(ProgramFolder().ends_with("/brindlecove/")) << ProgramFolder();
    }
}

} // namespace
} // namespace bc
