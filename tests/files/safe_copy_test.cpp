/*
 * Tests SafeCopyFile, which copies a source to a ".bctmp" temporary file beside the target and
 * then puts it in place, optionally shifting the old target into ".(n)" versions, and VerifyCopy.
 * Helpers write deterministic content and snapshot a whole destination folder, so a test can prove
 * that a failure left every name as it was. The abort and progress callbacks take a void* and are
 * routed through a Hooks object to per-test lambdas. The fixture turns performance counters off
 * for each test. Faults such as full or read-only disks use real tmpfs mounts when run as root,
 * and one test kills copies mid-way to check that every name keeps complete content.
 */
#include "files/copy_throttle.hpp"
#include "files/safe_copy.hpp"
#include "log/log_queue.hpp"
#include "settings/settings.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bc {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte i is seed + (i * 7) % 251, so two sizes made from the same seed share their leading bytes,
// and a one-bit change is a real difference. For example, with seed 'a', byte 1 is 'h'.
std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(seed + (i * 7) % 251);
    }
    return s;
}

// Every name in a folder with its content ("<dir>" for folders), to prove that a failure left
// the target, its versions and everything else as they were.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // A link is checked first because is_directory follows links, and a link to a folder would
        // otherwise list as "<dir>".
        if (entry.is_symlink()) {
            out[name] = "<link>";
        } else if (entry.is_directory()) {
            out[name] = "<dir>";
        } else if (entry.is_regular_file()) {
            out[name] = readFile(entry.path());
        } else {
            out[name] = "<special>";
        }
    }
    return out;
}

// Callbacks that run a test's lambda between blocks.
struct Hooks {
    std::function<int()> abort;
    std::function<void(int)> progress;
    std::vector<int> percents;
    int abortCalls = 0;
};
int abortHook(void* data) {
    auto* h = static_cast<Hooks*>(data);
    // The count is raised before the lambda runs, so on the first query a lambda already sees 1.
    ++h->abortCalls;
    return h->abort ? h->abort() : 0;
}
void progressHook(void* data, int percent) {
    auto* h = static_cast<Hooks*>(data);
    h->percents.push_back(percent);
    if (h->progress) {
        h->progress(percent);
    }
}

// Passes the same Hooks object as the data for both callbacks. Versions are kept by default, up to
// three.
TCopyResult copyWith(const fs::path& src, const fs::path& dst, Hooks& hooks, bool versions = true,
                     int count = 3) {
    return SafeCopyFile(src.string(), dst.string(), versions, count, abortHook, &hooks,
                        progressHook, &hooks);
}

// A small tmpfs, for a full or read-only destination. Root only.
class ScratchMount {
public:
    // mounted_ stays false when the mount fails, for example without root, and the destructor then
    // leaves the folder alone.
    ScratchMount(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0,
                           (std::string("size=") + size + ",mode=0755").c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    bool remountReadOnly() {
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

class SafeCopyTest : public ::testing::Test {
protected:
    // With performance counters off, the copy throttle is not called, so tests that count blocks
    // are not slowed down by it. TearDown turns them back on.
    void SetUp() override { Settings().UsePerfCounters = false; }
    void TearDown() override { Settings().UsePerfCounters = true; }

    // The destination folder holds a target with two versions and an unrelated file.
    fs::path prepareDestination(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path target = folder / "report.doc";
        writeFile(target, "old content");
        writeFile(folder / "report.doc.(1)", "version one");
        writeFile(folder / "report.doc.(2)", "version two");
        writeFile(folder / "other.txt", "other");
        return target;
    }
    static void writeFile(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        // A failed ASSERT here returns only from this helper, not from the calling test.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    static void setOldMtime(const fs::path& p) {
        // Sets the access time and a modification time with nanoseconds, so the copy can be
        // checked for keeping the time to the nanosecond.
        const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 123'456'789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    static bool isRoot() { return ::geteuid() == 0; }

    test::TempDir dir_;
};

// Progress is (100 x bytes copied) / size, truncated, reported after each block. Abort is asked
// only between blocks, never after the last. For example, 2b + 5 bytes gives 100b / (2b + 5) = 49,
// then 99, then 100, with two abort queries. An empty file copies no block and calls nothing.
TEST_F(SafeCopyTest, CopiesContentModeAndTimesWithCallbacksBetweenBlocks) {
    struct Case {
        std::size_t size;
        std::vector<int> percents;
        int abortCalls;
    };
    const std::size_t b = kCopyBufferSize;
    const std::vector<Case> cases = {
        {0, {}, 0},                    // no block, no callback
        {1, {100}, 0},                 // the last block is never asked about
        {b, {100}, 0},                 //
        {2 * b + 5, {49, 99, 100}, 2}, // (100 x copied) / size, truncated
        {10 * b, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path src = dir_ / "src.bin";
        const fs::path dst = dir_ / "out" / "dst.bin";
        const std::string content = pattern(c.size, 'a');
        writeFile(src, content);
        ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
        setOldMtime(src);
        writeFile(dst, "previous");
        // Making the old target read-only checks that it is still replaced.
        ASSERT_EQ(::chmod(dst.c_str(), 0444), 0); // a read-only target is replaced all the same
        Hooks hooks;
        ASSERT_EQ(copyWith(src, dst, hooks, false), crCopied);
        EXPECT_EQ(readFile(dst), content);
        EXPECT_EQ(hooks.percents, c.percents);
        EXPECT_EQ(hooks.abortCalls, c.abortCalls);
        struct stat st {};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
        // With versions off, only the target remains: no temporary file and no ".(1)".
        EXPECT_EQ(listing(dir_ / "out").size(), 1u) << "no temporary file, no version";
    }
}

// The throttle lambda captures nothing, so its call count has to live in a global.
int gThrottleCalls = 0;

// 2 x kCopyBufferSize + 1 bytes make three blocks, so while counters are on the throttle runs once
// before each of them. The throttle is unset at the end so later tests do not count into the
// global.
TEST_F(SafeCopyTest, AsksTheThrottleBeforeEachBlockWhileEnabled) {
    SetCopyThrottle([] { ++gThrottleCalls; });
    const fs::path src = dir_ / "src.bin";
    writeFile(src, pattern(2 * kCopyBufferSize + 1, 't'));
    for (const bool enabled : {true, false}) {
        Settings().UsePerfCounters = enabled;
        gThrottleCalls = 0;
        Hooks hooks;
        ASSERT_EQ(copyWith(src, dir_ / "dst.bin", hooks, false), crCopied);
        EXPECT_EQ(gThrottleCalls, enabled ? 3 : 0);
    }
    SetCopyThrottle(nullptr);
}

// The first copy finds no target, so no version is made. With a limit of two, each later copy
// shifts (1) to (2) and the old target to (1), and drops what was in (2). So after "fourth",
// "first" is gone. With versions off, only the target changes.
TEST_F(SafeCopyTest, VersionsAreRotatedOnlyWhenATargetExists) {
    const fs::path src = dir_ / "src.txt";
    const fs::path folder = dir_ / "dest";
    fs::create_directories(folder);
    const fs::path target = folder / "report.doc";
    Hooks hooks;

    writeFile(src, "first");
    ASSERT_EQ(copyWith(src, target, hooks, true, 2), crCopied);
    EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"report.doc", "first"}}));

    for (const char* next : {"second", "third", "fourth"}) {
        writeFile(src, next);
        ASSERT_EQ(copyWith(src, target, hooks, true, 2), crCopied);
    }
    EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"report.doc", "fourth"},
                                                                   {"report.doc.(1)", "third"},
                                                                   {"report.doc.(2)", "second"}}));
    // Without versions the old content is simply replaced, the versions stay as they are.
    writeFile(src, "fifth");
    ASSERT_EQ(copyWith(src, target, hooks, false), crCopied);
    EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"report.doc", "fifth"},
                                                                   {"report.doc.(1)", "third"},
                                                                   {"report.doc.(2)", "second"}}));
}

// A read-only leftover temporary file is removed before copying. The prepared versions shift up by
// one, so "old content" moves to (1).
TEST_F(SafeCopyTest, LeftoverTemporaryFileIsRemovedFirst) {
    const fs::path src = dir_ / "src.txt";
    const fs::path target = prepareDestination(dir_ / "dest");
    const fs::path leftover = dir_ / "dest" / "report.doc.bctmp";
    writeFile(src, "new content");
    writeFile(leftover, "half a copy");
    ASSERT_EQ(::chmod(leftover.c_str(), 0444), 0);
    Hooks hooks;
    ASSERT_EQ(copyWith(src, target, hooks), crCopied);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(readFile(dir_ / "dest" / "report.doc.(1)"), "old content");
}

// An abort answer of 1 stops and 2 suspends. Any other value, here 3 or -1, lets the copy finish.
// Three blocks give two queries, so asking at the second query still comes before the last block.
// A stopped or suspended copy leaves the folder exactly as it was.
TEST_F(SafeCopyTest, StopAndSuspendBetweenBlocksButNotAfterTheLast) {
    struct Case {
        int answer;
        int askedAt; // the answer is given at this call of the callback
        TCopyResult expected;
    };
    const std::vector<Case> cases = {
        {1, 1, crStopped},   {2, 1, crSuspended}, {1, 2, crStopped},
        {2, 2, crSuspended}, {3, 1, crCopied},    {-1, 2, crCopied},
    };
    const std::string content = pattern(3 * kCopyBufferSize, 'x'); // asked twice
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.answer << " at " << c.askedAt);
        const fs::path src = dir_ / "src.bin";
        writeFile(src, content);
        const fs::path folder =
            dir_ / ("dest" + std::to_string(c.answer) + "_" + std::to_string(c.askedAt));
        const fs::path target = prepareDestination(folder);
        const auto before = listing(folder);
        Hooks hooks;
        // abortHook has already counted this call, so the first query sees abortCalls == 1.
        hooks.abort = [&] { return hooks.abortCalls == c.askedAt ? c.answer : 0; };
        ASSERT_EQ(copyWith(src, target, hooks), c.expected);
        if (c.expected == crCopied) {
            EXPECT_EQ(readFile(target), content);
        } else {
            EXPECT_EQ(listing(folder), before);
        }
    }
}

// Each fault is made for real; after every failure the destination folder is exactly as it
// was (no temporary file, target and versions untouched), except that -6 leaves the complete
// temporary file.
TEST_F(SafeCopyTest, ResultCodesFromRealFaults) {
    struct Case {
        const char* what;
        // Prepares the source and answers whether the fault is in place.
        std::function<bool(const fs::path& src, Hooks& hooks)> arrange;
        TCopyResult expected;
    };
    const std::string content = pattern(3 * kCopyBufferSize + 17, 'q');
    // Links, FIFOs and folders are refused before copying. A source that grows, shrinks or is
    // rewritten with the same size during the copy is detected afterwards. Both kinds report
    // crSourceOpenFailed and leave the folder unchanged.
    const std::vector<Case> cases = {
        {"source missing", [](const fs::path& src, Hooks&) { return !fs::exists(src); },
         crSourceMissing},
        {"source is a link",
         [&](const fs::path& src, Hooks&) {
             writeFile(dir_ / "real.bin", content);
             fs::create_symlink(dir_ / "real.bin", src);
             return fs::is_symlink(src);
         },
         crSourceOpenFailed},
        {"source is a FIFO",
         [](const fs::path& src, Hooks&) { return ::mkfifo(src.c_str(), 0644) == 0; },
         crSourceOpenFailed},
        {"source is a folder",
         [](const fs::path& src, Hooks&) { return fs::create_directory(src); }, crSourceOpenFailed},
        {"source grows during the copy",
         [&](const fs::path& src, Hooks& hooks) {
             writeFile(src, content);
             // Appends only while progress is below 50, which for this size covers the early
             // blocks, so the size changes while blocks remain to be read.
             hooks.progress = [src](int percent) {
                 if (percent < 50) {
                     std::ofstream(src, std::ios::app) << "more";
                 }
             };
             return true;
         },
         crSourceOpenFailed},
        {"source shrinks during the copy",
         [&](const fs::path& src, Hooks& hooks) {
             writeFile(src, content);
             hooks.progress = [src](int) { fs::resize_file(src, 10); };
             return true;
         },
         crSourceOpenFailed},
        {"source rewritten in place, same size",
         [&](const fs::path& src, Hooks& hooks) {
             writeFile(src, content);
             setOldMtime(src); // so that the write surely gives a new time
             hooks.progress = [src](int) {
                 std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(0);
                 f << "X";
             };
             return true;
         },
         crSourceOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = dir_ / "src.bin";
        // remove_all clears whatever the last case left (file, link, FIFO or folder) without
        // following a link into real.bin.
        fs::remove_all(src);
        fs::remove_all(dir_ / "real.bin");
        const fs::path folder = dir_ / "dest";
        fs::remove_all(folder);
        const fs::path target = prepareDestination(folder);
        const auto before = listing(folder);
        Hooks hooks;
        ASSERT_TRUE(c.arrange(src, hooks)) << "the fault did not take";
        EXPECT_EQ(copyWith(src, target, hooks), c.expected);
        EXPECT_EQ(listing(folder), before);
    }
}

// The source is deleted after the first block, but it is still read through its open descriptor,
// and the copy completes with the full content.
TEST_F(SafeCopyTest, DeletedSourceStillReadsThroughItsDescriptor) {
    const fs::path src = dir_ / "src.bin";
    const std::string content = pattern(4 * kCopyBufferSize, 'd');
    writeFile(src, content);
    const fs::path target = prepareDestination(dir_ / "dest");
    Hooks hooks;
    hooks.progress = [&](int) { fs::remove(src); };
    ASSERT_EQ(copyWith(src, target, hooks), crCopied);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(readFile(target), content);
}

// Each refusal leaves errno at the system error that caused it.
TEST_F(SafeCopyTest, UnwritableDestinations) {
    const fs::path src = dir_ / "src.bin";
    writeFile(src, "content");
    Hooks hooks;
    // The folder of the target does not exist.
    EXPECT_EQ(copyWith(src, dir_ / "missing" / "t", hooks), crTargetNotWritable);
    EXPECT_EQ(errno, ENOENT);
    // The temporary name is too long for the file system.
    const fs::path longTarget = dir_ / std::string(252, 'n');
    EXPECT_EQ(copyWith(src, longTarget, hooks), crTargetNotWritable);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The leftover temporary name is a folder that cannot be removed: not ours to delete.
    const fs::path target = prepareDestination(dir_ / "dest");
    // A leftover temporary name that is a non-empty folder is not removed, and the copy is refused
    // with everything in place.
    writeFile(dir_ / "dest" / "report.doc.bctmp" / "keep", "x");
    const auto before = listing(dir_ / "dest");
    EXPECT_EQ(copyWith(src, target, hooks), crTargetNotWritable);
    EXPECT_EQ(listing(dir_ / "dest"), before);
}

TEST_F(SafeCopyTest, ReadErrorOnSource) {
    // A kernel attribute file that has a size but refuses to be read.
    const fs::path src = "/sys/class/net/lo/speed";
    char byte;
    const int fd = ::open(src.c_str(), O_RDONLY);
    const bool fails = fd >= 0 && ::read(fd, &byte, 1) < 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!fails) {
        GTEST_SKIP() << src << " is readable here; no file to fail a read with";
    }
    const fs::path target = prepareDestination(dir_ / "dest");
    const auto before = listing(dir_ / "dest");
    Hooks hooks;
    EXPECT_EQ(copyWith(src, target, hooks), crReadError);
    EXPECT_EQ(listing(dir_ / "dest"), before);
}

TEST_F(SafeCopyTest, TargetLockedByAnotherProcess) {
    const fs::path src = dir_ / "src.txt";
    writeFile(src, "new");
    // Either lock kind held by another process gives crTargetLocked before any block is copied,
    // with the folder unchanged. Once the holder goes out of scope, the same copy succeeds.
    for (const auto kind : {test::LockHolder::flockLock, test::LockHolder::fcntlLock}) {
        SCOPED_TRACE(kind == test::LockHolder::flockLock ? "flock" : "fcntl");
        const fs::path target = prepareDestination(dir_ / "dest");
        const auto before = listing(dir_ / "dest");
        {
            test::LockHolder holder(target, kind);
            ASSERT_TRUE(holder.locked()) << "the lock did not take";
            Hooks hooks;
            EXPECT_EQ(copyWith(src, target, hooks), crTargetLocked);
            EXPECT_EQ(hooks.percents.size(), 0u) << "nothing is copied";
            EXPECT_EQ(listing(dir_ / "dest"), before);
        }
        Hooks hooks;
        EXPECT_EQ(copyWith(src, target, hooks), crCopied) << "copies once the lock is gone";
    }
}

// Putting the temporary file over a folder fails, with or without versions. The complete temporary
// file is kept, while the folder and its content stay as they were.
TEST_F(SafeCopyTest, TargetThatIsAFolderLeavesTheCompleteTemporaryFile) {
    const fs::path src = dir_ / "src.bin";
    const std::string content = pattern(kCopyBufferSize + 1, 'f');
    writeFile(src, content);
    const fs::path folder = dir_ / "dest";
    const fs::path target = prepareDestination(folder);
    fs::remove(target);
    writeFile(target / "inside.txt", "inside");
    const auto before = listing(folder);
    for (const bool versions : {true, false}) {
        Hooks hooks;
        EXPECT_EQ(copyWith(src, target, hooks, versions), crRenameFailed);
        auto after = listing(folder);
        EXPECT_EQ(after["report.doc.bctmp"], content);
        after.erase("report.doc.bctmp");
        EXPECT_EQ(after, before);
        EXPECT_EQ(readFile(target / "inside.txt"), "inside");
    }
}

TEST_F(SafeCopyTest, OldestVersionThatCannotBeDeletedKeepsEverything) {
    const fs::path src = dir_ / "src.bin";
    writeFile(src, "new");
    const fs::path folder = dir_ / "dest";
    const fs::path target = prepareDestination(folder);
    // A non-empty folder at version (3), the oldest with a limit of 3, cannot be deleted. So no
    // version is shifted and the target is untouched, and only the temporary file is added.
    writeFile(folder / "report.doc.(3)" / "blocks", "x"); // a folder cannot be unlinked
    const auto before = listing(folder);
    Hooks hooks;
    EXPECT_EQ(copyWith(src, target, hooks, true, 3), crRenameFailed);
    auto after = listing(folder);
    EXPECT_EQ(after["report.doc.bctmp"], "new");
    after.erase("report.doc.bctmp");
    EXPECT_EQ(after, before);
}

// 1 MiB does not fit in a 256 KiB tmpfs. Some blocks are written before ENOSPC, and the partial
// temporary file is removed again.
TEST_F(SafeCopyTest, FullDestination) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    const fs::path mountPoint = dir_ / "small";
    ScratchMount scratch(mountPoint, "256k");
    if (!scratch.mounted()) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    const fs::path src = dir_ / "src.bin";
    writeFile(src, pattern(1024 * 1024, 'z'));
    const fs::path target = prepareDestination(mountPoint);
    const auto before = listing(mountPoint);
    Hooks hooks;
    EXPECT_EQ(copyWith(src, target, hooks), crTargetNotWritable);
    EXPECT_EQ(errno, ENOSPC) << "the disk really filled up";
    EXPECT_FALSE(hooks.percents.empty()) << "some blocks were written before";
    EXPECT_EQ(listing(mountPoint), before);
}

// On the read-only mount even the leftover temporary file cannot be removed, so the copy fails
// with EROFS and nothing changes.
TEST_F(SafeCopyTest, ReadOnlyDestination) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to mount a read-only tmpfs";
    }
    const fs::path mountPoint = dir_ / "ro";
    ScratchMount scratch(mountPoint, "1m");
    if (!scratch.mounted()) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    const fs::path target = prepareDestination(mountPoint);
    writeFile(mountPoint / "report.doc.bctmp", "leftover");
    ASSERT_TRUE(scratch.remountReadOnly());
    const int probe = ::open((mountPoint / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_LT(probe, 0) << "root could still write: the mount is not read-only";
    const auto before = listing(mountPoint);
    const fs::path src = dir_ / "src.txt";
    writeFile(src, "new");
    Hooks hooks;
    EXPECT_EQ(copyWith(src, target, hooks), crTargetNotWritable);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(listing(mountPoint), before);
}

// Copies killed at random points: every name always holds one complete content.
TEST_F(SafeCopyTest, KilledInTheMiddleLeavesCompleteContentUnderEveryName) {
    // Sizes of a few MiB make each copy span many blocks, so a kill is likely to land in the
    // middle of one.
    const std::string a = pattern(3 * 1024 * 1024 + 3, 'A');
    const std::string b = pattern(2 * 1024 * 1024 + 1, 'B');
    const fs::path srcA = dir_ / "a.bin";
    const fs::path srcB = dir_ / "b.bin";
    writeFile(srcA, a);
    writeFile(srcB, b);
    const fs::path folder = dir_ / "dest";
    fs::create_directories(folder);
    const fs::path target = folder / "file.bin";
    Hooks none;
    ASSERT_EQ(copyWith(srcA, target, none), crCopied);

    int killedMidCopy = 0;
    // Each round forks a child that copies a and b in turn without end and kills it after a longer
    // wait each time, from 500 µs up to 26 ms in round 15. Afterwards every name other than the
    // temporary file must hold one whole source, and the target must exist.
    for (int round = 0; round < 16; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            for (int i = 0;; ++i) {
                SafeCopyFile((i % 2 ? srcA : srcB).string(), target.string(), true, 3, nullptr,
                             nullptr, nullptr, nullptr);
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(500 + round * 1700));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        for (const auto& [name, data] : listing(folder)) {
            if (name == "file.bin.bctmp") {
                // A temporary file left behind means the kill landed mid-copy; it is counted and
                // not checked for complete content.
                ++killedMidCopy;
                continue;
            }
            EXPECT_TRUE(data == a || data == b) << name << " holds " << data.size() << " bytes";
        }
        EXPECT_TRUE(fs::exists(target)) << "the final name went missing";
    }
    // A later copy clears whatever the killed one left.
    ASSERT_EQ(copyWith(srcB, target, none), crCopied);
    EXPECT_FALSE(fs::exists(folder / "file.bin.bctmp"));
    EXPECT_GT(killedMidCopy, 0) << "no kill landed in the middle of a copy";
}

// Contents are compared by digest, so the bit flipped in the third block is detected. A size
// difference also gives false. Only failures to open or read a file are logged, with the "UtilFile
// " category and the path, and a content mismatch logs nothing.
TEST(VerifyCopy, ComparesDigestsAndLogsWhatFailed) {
    test::TempDir dir;
    const auto empty1 = dir.write("e1", "");
    const auto empty2 = dir.write("e2", "");
    const auto big = dir.write("big", pattern(3 * kCopyBufferSize + 1, 'v'));
    const auto bigCopy = dir.write("bigcopy", pattern(3 * kCopyBufferSize + 1, 'v'));
    std::string changed = pattern(3 * kCopyBufferSize + 1, 'v');
    changed[2 * kCopyBufferSize] ^= 1;
    const auto bigChanged = dir.write("bigchanged", changed);
    const auto missing = dir / "missing";
    const auto folder = dir / "folder";
    fs::create_directory(folder);

    Settings().LogType = ltErrors;
    TLogList drained;
    // Draining the queue first leaves only the lines logged by this test's calls.
    LoggerFeeder().TakeAll(drained);

    struct Case {
        fs::path source, target;
        bool expected;
        std::string logLine; // empty: none
    };
    const std::vector<Case> cases = {
        {empty1, empty2, true, ""},
        {big, bigCopy, true, ""},
        {big, bigChanged, false, ""},
        {big, empty1, false, ""},
        {missing, big, false, "Verify: Source file open error, Path=" + missing.string()},
        {folder, big, false, "Verify: Source File exception, Path=" + folder.string()},
        {big, missing, false, "Verify: Dest file open error, Path=" + missing.string()},
        {big, folder, false, "Verify: Dest File exception, Path=" + folder.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string() + " -> " + c.target.string());
        EXPECT_EQ(VerifyCopy(c.source.string(), c.target.string()), c.expected);
        TLogList lines;
        LoggerFeeder().TakeAll(lines);
        if (c.logLine.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].Category, "UtilFile  ");
            EXPECT_EQ(lines[0].Message, c.logLine);
        }
    }
}

} // namespace
} // namespace bc
