#include "log_test_fixture.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace bc {
namespace {

// A program folder on a read-only tmpfs: the log cannot be opened, even by root.
class UnwritableFolderTest : public test::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a read-only folder";
        }
        mountPoint_ = (dir_ / "ro").string();
        std::filesystem::create_directory(mountPoint_);
        if (mount("bctest", mountPoint_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
        ASSERT_EQ(mount(nullptr, mountPoint_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        SetDataDir(mountPoint_);
    }
    void TearDown() override {
        LogFileTest::TearDown();
        if (mounted_) {
            umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }

    std::string mountPoint_;
    bool mounted_ = false;
};

TEST_F(UnwritableFolderTest, LoggingIsSilentlyOffAndRecordsAreStillTaken) {
    // The fault really took: not even root can create a file there.
    const int fd = ::open(LogFilePath().c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);

    StartLogWriter();
    for (int i = 0; i < 1000; ++i) {
        LogMessage(lcCopy, 0, false, "nowhere to go %d", i);
    }
    EXPECT_TRUE(FlushLog(std::chrono::seconds(20))); // taken and freed
    TLogList rest;
    LoggerFeeder().TakeAll(rest);
    EXPECT_TRUE(rest.empty());
    RequestClearLog(); // tries again, fails again, quietly
    EXPECT_TRUE(FlushLog(std::chrono::seconds(20)));
    EXPECT_FALSE(std::filesystem::exists(LogFilePath()));
}

} // namespace
} // namespace bc
