// Real faults while the program monitors: each fault is shown to have happened, the program
// says so in its log, stays calm meanwhile, and once the fault is gone nothing is missing.

#include "e2e_support.hpp"
#include "support/lock_holder.hpp"
#include "support/scoped_tmpfs.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bc::e2e {
namespace {

bool isMountPoint(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string wanted = " " + dir.string() + " ";
    while (std::getline(in, line)) {
        // Field 5 is the mount point.
        std::istringstream fields(line);
        std::string f;
        for (int i = 1; i <= 5 && (fields >> f); ++i) {
        }
        if (f == dir.string()) {
            return true;
        }
    }
    return false;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) {
            GTEST_SKIP() << "needs root: mounts and remounts";
        }
        src_ = inst_.root() / "src";
        mnt_ = inst_.root() / "dst";
        fs::create_directories(src_);
        fs::create_directories(mnt_);
    }

    void startMonitoring(bool copyDeletes = true) {
        TestSettings wanted;
        wanted.sets.push_back({{src_.string() + "/"}, mnt_.string() + "/"});
        wanted.copyDeletes = copyDeletes;
        inst_.loadSettings(wanted);
        ASSERT_GT(inst_.start({"--monitor"}), 0);
        ASSERT_TRUE(inst_.waitForOutput("Monitoring and copying changes", 10s)) << inst_.output();
        std::this_thread::sleep_for(100ms); // the watchers come up
    }

    // New or changed source files, each moved 31 s or more forward in time.
    void addFiles(const std::string& stem, int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            const fs::path f = src_ / (stem + std::to_string(i) + ".dat");
            std::string c(size, static_cast<char>('A' + (++serial_ % 26)));
            c += stem + std::to_string(serial_);
            writeFile(f, c);
            now_ += 40;
            setMTime(f, now_);
        }
    }

    // Where the source's files land (the last element of the source folder is kept).
    fs::path backupOf(const fs::path& destRoot) const { return destRoot / "src"; }

    // Waits until every source file is on the destination with its content.
    std::string waitLevel(const fs::path& destRoot, std::chrono::milliseconds timeout = 30s) {
        std::string difference;
        const auto until = std::chrono::steady_clock::now() + timeout;
        do {
            difference = treeDifference(readTree(src_), readTree(backupOf(destRoot)), true);
            if (difference.empty()) {
                return difference;
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return difference;
    }

    // The program is alive and uses little CPU over `window` while the fault lasts. A busy
    // loop would take the whole window; the short timing profile retries deferred work every
    // 20 ms (a full disk is retried at that pace), so the bound is generous, and still half of
    // what one spinning thread takes. Measured: 6-10 ticks of 200 (g++), up to 63 (ASan).
    void expectCalm(std::chrono::milliseconds window = 2s) {
        ASSERT_TRUE(inst_.alive()) << inst_.output();
        const long before = inst_.cpuTicks();
        std::this_thread::sleep_for(window);
        ASSERT_TRUE(inst_.alive()) << inst_.output();
        const long used = inst_.cpuTicks() - before;
        std::printf("CPU ticks while the fault lasted: %ld in %ld ms\n", used,
                    static_cast<long>(window.count()));
        const long windowTicks = ::sysconf(_SC_CLK_TCK) * window.count() / 1000;
        EXPECT_LT(used, windowTicks / 2) << "CPU ticks used in " << window.count() << " ms";
    }

    void stopCleanly() {
        const auto rc = inst_.stop();
        EXPECT_EQ(rc, 0) << inst_.output();
    }

    Installation inst_;
    fs::path src_;
    fs::path mnt_;
    int serial_ = 0;
    std::int64_t now_ = 1'600'000'000;
};

TEST_F(Faults, DestinationFullThenFreed) {
    test::ScopedTmpfs disk(mnt_, "2m");
    ASSERT_TRUE(disk.mounted());
    startMonitoring();
    addFiles("big", 6, 600 << 10);
    ASSERT_TRUE(inst_.waitForLog("destination is not writable (off-line or full?)", 20s))
        << inst_.log();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt_.c_str(), &vfs), 0);
    EXPECT_LT(vfs.f_bavail * vfs.f_frsize, std::uint64_t{600} << 10) << "the disk is not full";
    expectCalm();
    ASSERT_EQ(::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0);
    EXPECT_EQ(waitLevel(mnt_), "");
    EXPECT_EQ(readTree(mnt_, false).size(), readTree(mnt_).size()) << "temporary files left";
    stopCleanly();
}

TEST_F(Faults, DestinationUnmountedThenMountedAgain) {
    test::ScopedTmpfs disk(inst_.root() / "disk", "64m");
    ASSERT_TRUE(disk.mounted());
    const fs::path backing = inst_.root() / "disk" / "backup";
    fs::create_directories(backing);
    ASSERT_EQ(::mount(backing.c_str(), mnt_.c_str(), nullptr, MS_BIND, nullptr), 0);
    startMonitoring();
    addFiles("first", 3, 1000);
    ASSERT_EQ(waitLevel(mnt_), "");

    ASSERT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0);
    ASSERT_FALSE(isMountPoint(mnt_));
    addFiles("second", 3, 2000);
    addFiles("first", 1, 3000);
    ASSERT_TRUE(inst_.waitForLog("is no longer mounted where it was: it is off-line", 20s))
        << inst_.log();
    expectCalm();
    EXPECT_TRUE(fs::is_empty(mnt_)) << "something was written into the bare mount-point folder";

    ASSERT_EQ(::mount(backing.c_str(), mnt_.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(waitLevel(backing), "");
    EXPECT_TRUE(inst_.waitForLog("destination seems to be online now", 5s)) << inst_.log();
    stopCleanly();
    ASSERT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(fs::is_empty(mnt_)) << "something was written into the bare mount-point folder";
}

TEST_F(Faults, DestinationReadOnlyThenWritable) {
    test::ScopedTmpfs disk(mnt_, "64m");
    ASSERT_TRUE(disk.mounted());
    startMonitoring();
    addFiles("first", 2, 1000);
    ASSERT_EQ(waitLevel(mnt_), "");

    ASSERT_TRUE(disk.remountReadOnly());
    errno = 0;
    EXPECT_LT(::mkdir((mnt_ / "probe").c_str(), 0700), 0);
    ASSERT_EQ(errno, EROFS) << "the remount did not take";
    addFiles("second", 3, 1000);
    addFiles("first", 1, 5000);
    ASSERT_TRUE(inst_.waitForLog("Deferring.", 20s)) << inst_.log();
    expectCalm();

    ASSERT_EQ(::mount(nullptr, mnt_.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_EQ(waitLevel(mnt_), "");
    stopCleanly();
}

// A FUSE daemon (bindfs) that dies leaves its mount answering ENOTCONN until it is remounted.
class FuseDaemon {
public:
    FuseDaemon(const fs::path& backing, const fs::path& mountPoint)
        : backing_(backing), mountPoint_(mountPoint) {}
    ~FuseDaemon() {
        kill();
        unmount();
    }
    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("bindfs", "bindfs", "-f", backing_.c_str(), mountPoint_.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (isMountPoint(mountPoint_)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void unmount() {
        if (isMountPoint(mountPoint_)) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        }
    }

private:
    fs::path backing_;
    fs::path mountPoint_;
    pid_t pid_ = -1;
};

TEST_F(Faults, FuseDaemonKilledThenRestarted) {
    if (shell("command -v bindfs >/dev/null 2>&1") != 0 || !fs::exists("/dev/fuse")) {
        GTEST_SKIP() << "needs bindfs and /dev/fuse";
    }
    const fs::path backing = inst_.root() / "backing";
    fs::create_directories(backing);
    FuseDaemon daemon(backing, mnt_);
    ASSERT_TRUE(daemon.start());
    startMonitoring();
    addFiles("first", 3, 1000);
    ASSERT_EQ(waitLevel(mnt_), "");

    daemon.kill();
    // The root's attributes may come from the kernel's cache; a new name needs the daemon.
    errno = 0;
    ASSERT_LT(::mkdir((mnt_ / "probe").c_str(), 0700), 0);
    ASSERT_EQ(errno, ENOTCONN) << "the dead daemon did not leave ENOTCONN behind";
    addFiles("second", 3, 1000);
    addFiles("first", 1, 4000);
    ASSERT_TRUE(inst_.waitForLog("Deferring.", 20s) || inst_.waitForLog("it is off-line", 1s))
        << inst_.log();
    expectCalm();
    EXPECT_EQ(treeDifference(readTree(src_), readTree(backupOf(backing)), true).empty(), false)
        << "the fault changed nothing";

    daemon.unmount();
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(waitLevel(backing), "");
    stopCleanly();
}

TEST_F(Faults, SourceFolderRemovedWhileWatched) {
    const fs::path dst = mnt_;
    startMonitoring(false); // deletes are not mirrored: the backup must survive the loss
    addFiles("first", 3, 1000);
    ASSERT_EQ(waitLevel(dst), "");
    const Tree kept = readTree(backupOf(dst));

    fs::remove_all(src_);
    ASSERT_FALSE(fs::exists(src_));
    ASSERT_TRUE(inst_.waitForLog("ReadDirectoryChangesW returned error", 10s)) << inst_.log();
    EXPECT_TRUE(inst_.waitForLog("monitor operation is now turned off", 5s)) << inst_.log();
    expectCalm();
    EXPECT_EQ(treeDifference(kept, readTree(backupOf(dst))), "") << "the backup was harmed";
    stopCleanly();

    // The folder comes back with new work: a synchronise takes it all.
    fs::create_directories(src_);
    addFiles("again", 2, 1000);
    ASSERT_EQ(inst_.syncOnce(), 0) << inst_.output();
    EXPECT_EQ(waitLevel(dst, 1s), "");
}

TEST_F(Faults, TargetLockedByAnotherProcess) {
    const fs::path dst = mnt_;
    startMonitoring();
    addFiles("locked", 1, 1000);
    ASSERT_EQ(waitLevel(dst), "");

    const fs::path target = backupOf(dst) / "locked0.dat";
    {
        test::LockHolder holder(target, test::LockHolder::fcntlLock);
        ASSERT_TRUE(holder.locked());
        addFiles("locked", 1, 7000);
        ASSERT_TRUE(inst_.waitForLog("destination file is locked by some other process", 20s))
            << inst_.log();
        expectCalm();
        EXPECT_NE(readFile(target), readFile(src_ / "locked0.dat")) << "the lock was ignored";
    }
    EXPECT_EQ(waitLevel(dst), "");
    stopCleanly();
}

} // namespace
} // namespace bc::e2e
