/*
 * Tests the path helpers against real folders and a recorded mount table. They cover mapping
 * "//server/share" paths to local mount points and back, connecting and disconnecting shares,
 * building backup destination paths, exclusion rules, file time comparison, path kinds and
 * attributes, space and writability probes, and tree deletion. FakeMountTable points the library
 * at a temporary mountinfo file and network mount root for as long as it lives, so it must be
 * built before any mapping call and must be destroyed to reset those globals. Tests that mount
 * file systems or run mount commands skip unless run as root.
 */
#include "files/paths.hpp"
#include "platform/debug_trace.hpp"
#include "support/scoped_tmpfs.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bc {
namespace {

namespace fs = std::filesystem;

// A recorded mount table with two CIFS shares, one of them mounted by us.
class FakeMountTable {
public:
    // Writes three mountinfo lines: the root file system, a cifs mount of //NAS/Docs under the
    // network mount root (so it counts as mounted by us), and an smb3 mount of //files/public/ at
    // a folder outside that root whose name holds a space. Both mount folders are created so the
    // paths exist on disk, and extra is appended verbatim for further lines.
    explicit FakeMountTable(const test::TempDir& dir, const std::string& extra = {})
        : file_((dir / "mountinfo").string()) {
        SetNetworkMountRoot(dir.str() + "mnt/");
        const std::string ours = dir.str() + "mnt/nas/docs";
        const std::string fstab = dir.str() + "fstab mount";
        fs::create_directories(ours);
        fs::create_directories(fstab);
        std::ofstream out(file_);
        out << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
            << "2 1 0:40 / " << ours << " rw - cifs //NAS/Docs rw\n"
            << "3 1 0:41 / " << escape(fstab) << " rw - smb3 //files/public/ rw\n"
            << extra;
        // The stream is closed before the path is handed over, so the whole table is flushed to
        // disk before the library can read it.
        out.close();
        SetMountInfoPath(file_);
    }
    // Resets both globals to empty, so a later test without a table does not read a deleted file
    // or map shares into this temporary folder.
    ~FakeMountTable() {
        SetMountInfoPath("");
        SetNetworkMountRoot("");
    }

private:
    // Writes each space as the octal escape \040, the form mountinfo uses for spaces, and keeps
    // every other byte. For example, "fstab mount" becomes "fstab\040mount"; the library must undo
    // this to match the folder created on disk.
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c == ' ' ? std::string("\\040") : std::string(1, c);
        }
        return out;
    }
    std::string file_;
};

// Local and empty paths pass through unchanged, and a mounted share maps to its mount point with
// the rest of the path appended. Server and share match case-insensitively and ignore the source's
// trailing slash. Shares that are not mounted, or whose server or share part is "..", map under
// /dev/null, so any later file operation on them fails instead of touching a real folder.
TEST(LongPath, LocalPathsPassThroughAndSharesMapToTheirMount) {
    test::TempDir dir;
    FakeMountTable table(dir);
    const std::string ours = dir.str() + "mnt/nas/docs";
    const std::string fstab = dir.str() + "fstab mount";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"/home/u/a.txt", "/home/u/a.txt"},
        {"/", "/"},
        {"", ""},
        {"//nas/docs/a/b.txt", ours + "/a/b.txt"},
        {"//nas/docs/", ours + "/"},
        {"//nas/docs", ours},
        {"//FILES/Public/x", fstab + "/x"},         // any CIFS mount of the share, any case
        {"//nas/other/x", "/dev/null/nas/other/x"}, // not mounted: offline
        {"//nas", "/dev/null/nas"},                 // no share
        {"//../docs/x", "/dev/null/../docs/x"},     // no escape from the mount root
        {"//nas/../../etc/x", "/dev/null/nas/../../etc/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToLongPath(c.in), c.out) << c.in;
    }
    // Nothing can be made below the offline path, not even by root.
    EXPECT_NE(mkdir("/dev/null/nas", 0755), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(IsFolderWritable("//nas/other/"));

    // Our own mounts map back; other paths are returned unchanged.
    EXPECT_EQ(FromLongPath(ours + "/a/b.txt"), "//nas/docs/a/b.txt");
    EXPECT_EQ(FromLongPath(ToLongPath("//nas/docs/a")), "//nas/docs/a");
    EXPECT_EQ(FromLongPath("/home/u/a.txt"), "/home/u/a.txt");
    // The network mount root with only a server part is not a mount in the table, so it is
    // returned as given and not turned into "//nas".
    EXPECT_EQ(FromLongPath(dir.str() + "mnt/nas"), dir.str() + "mnt/nas");
}

// With no readable mount table every share reads as offline. The trace sink is installed only
// after the ToLongPath call, so exactly two lines are expected: one for the failed table read and
// one for a local path passed where a share was expected.
TEST(LongPath, UnreadableMountTableReadsAsOffline) {
    SetMountInfoPath("/nonexistent/mountinfo");
    EXPECT_EQ(ToLongPath("//nas/docs/a"), "/dev/null/nas/docs/a");
    std::vector<std::string> traces;
    SetDebugTraceSink([&](std::string_view line) { traces.emplace_back(line); });
    EXPECT_FALSE(IsShareConnected("//nas/docs/a"));
    EXPECT_FALSE(IsShareConnected("/home/u"));
    SetDebugTraceSink({});
    // Cleared before the trace check, so a failing expectation below cannot leave the missing
    // table in place for later tests.
    SetMountInfoPath("");
    EXPECT_EQ(traces, (std::vector<std::string>{"BC:Failed to open network resource enumeration",
                                                "BC:Bad path when checking if connected"}));
}

// Both mounts count as connected, including the one outside the network mount root, and the match
// ignores case and anything after the share. ToUniversalPath returns the source as recorded in the
// table, so //NAS/Docs keeps its case and //files/public/ loses its trailing slash.
TEST(NetworkLocations, ConnectedAndUniversalPaths) {
    test::TempDir dir;
    FakeMountTable table(dir);
    EXPECT_TRUE(IsShareConnected("//nas/docs/"));
    EXPECT_TRUE(IsShareConnected("//Nas/DOCS/sub/file"));
    EXPECT_TRUE(IsShareConnected("//files/public"));
    EXPECT_FALSE(IsShareConnected("//nas/other/"));
    EXPECT_FALSE(IsShareConnected("/home/u/"));

    EXPECT_EQ(ToUniversalPath(dir.str() + "fstab mount/a/b"), "//files/public/a/b");
    EXPECT_EQ(ToUniversalPath(dir.str() + "mnt/nas/docs"), "//NAS/Docs");
    // "docsX" only shares a text prefix with the mount point "docs", so it is not under that mount
    // and is returned unchanged.
    EXPECT_EQ(ToUniversalPath(dir.str() + "mnt/nas/docsX/a"), dir.str() + "mnt/nas/docsX/a");
    EXPECT_EQ(ToUniversalPath("/home/u/a"), "/home/u/a");
    EXPECT_EQ(ToUniversalPath("//nas/docs/a"), "//nas/docs/a");
}

// Records what ConnectShare and DisconnectShare ask of the mount commands. The credentials file's
// mode and text and whether the target folder exists are captured during the call, because
// ConnectShare deletes the file afterwards. The result field lets a test make the mount fail with
// a chosen error.
class RecordingRunner final : public IMountRunner {
public:
    int MountCifs(const std::string& source, const std::string& target,
                  const std::string& credentialsFile) override {
        this->source = source;
        this->target = target;
        credentials = credentialsFile;
        struct stat st {};
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file type. A failed stat records 0.
        credentialsMode = stat(credentialsFile.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
        std::ifstream in(credentialsFile);
        credentialsText.assign(std::istreambuf_iterator<char>(in), {});
        targetWasFolder = fs::is_directory(target);
        return result;
    }
    int Unmount(const std::string& target) override {
        unmounted = target;
        return 0;
    }
    int result = 0;
    std::string source, target, credentials, credentialsText, unmounted;
    unsigned credentialsMode = 0;
    bool targetWasFolder = false;
};

// Paths that are not shares and ".." servers are refused with kErrorBadNetName. A password holding
// a newline is refused with EINVAL, because written into the credentials file it would add a
// second "username=" line. None of these reach the runner.
TEST(NetworkLocations, ConnectShareWritesCredentialsToAPrivateFileOnly) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting a share needs root";
    }
    test::TempDir dir;
    FakeMountTable table(dir);
    RecordingRunner runner;
    SetMountRunner(&runner);

    EXPECT_EQ(ConnectShare("/home/u/", "u", "p"), kErrorBadNetName);
    EXPECT_EQ(ConnectShare("//nas/../x", "u", "p"), kErrorBadNetName);
    EXPECT_EQ(ConnectShare("//srv/share/x", "u", "p\nusername=evil"), EINVAL);
    EXPECT_TRUE(runner.source.empty());

    // Already mounted by us: nothing to do.
    EXPECT_EQ(ConnectShare("//nas/docs/x", "u", "p"), 0);
    EXPECT_TRUE(runner.source.empty());

    // The source is cut down to server and share, and the mount point is built under the network
    // mount root. "OFFICE\anna" is split into domain and username lines. The password, with its
    // space and comma, is written as is to a file of mode 0600 whose name does not contain it.
    EXPECT_EQ(ConnectShare("//srv/share/x/", "OFFICE\\anna", "s3cret pass,word"), 0);
    EXPECT_EQ(runner.source, "//srv/share");
    EXPECT_EQ(runner.target, dir.str() + "mnt/srv/share");
    EXPECT_TRUE(runner.targetWasFolder);
    EXPECT_EQ(runner.credentialsMode, 0600u);
    EXPECT_EQ(runner.credentialsText, "domain=OFFICE\nusername=anna\npassword=s3cret pass,word\n");
    EXPECT_EQ(runner.credentials.find("s3cret"), std::string::npos);
    EXPECT_FALSE(fs::exists(runner.credentials)); // removed afterwards

    // A failed mount leaves neither credentials nor an empty mount point behind.
    runner.result = EACCES;
    EXPECT_EQ(ConnectShare("//srv2/share/", "anna", "pw"), EACCES);
    EXPECT_FALSE(fs::exists(runner.credentials));
    EXPECT_FALSE(fs::exists(dir / "mnt/srv2"));

    // Only our own mount is taken down.
    DisconnectShare("//files/public/");
    EXPECT_TRUE(runner.unmounted.empty());
    DisconnectShare("//nas/docs/");
    EXPECT_EQ(runner.unmounted, dir.str() + "mnt/nas/docs");
    // The runner lives on this test's stack, so it must be unregistered before the test returns.
    SetMountRunner(nullptr);
}

// With full set, the destination gets the whole file path, with a share path's leading slashes
// dropped. Without it, the destination starts at the root's last element. For example, root
// /home/u/Docs/ and file /home/u/Docs/Tax/a.xls give /backup/Docs/Tax/a.xls, and root "/"
// contributes nothing, so /x/y.txt gives /backup/x/y.txt. A missing slash on root or destination
// is supplied. Files outside the root, matching only a text prefix ("Docsx"), empty or relative
// give "".
TEST(MakeDestPath, BothLayouts) {
    struct Case {
        const char* root;
        const char* file;
        const char* dest;
        bool full;
        const char* out;
    } cases[] = {
        {"/home/u/Docs/", "/home/u/Docs/Tax/a.xls", "/backup/", true,
         "/backup/home/u/Docs/Tax/a.xls"},
        {"//nas/docs/", "//nas/docs/a.txt", "/backup/", true, "/backup/nas/docs/a.txt"},
        {"/home/u/", "/home/u/a.txt", "//nas/backup/", true, "//nas/backup/home/u/a.txt"},
        {"/home/u/Docs/", "/home/u/Docs/Tax/a.xls", "/backup/", false, "/backup/Docs/Tax/a.xls"},
        {"/home/u/Docs", "/home/u/Docs/Tax/a.xls", "/backup/", false, "/backup/Docs/Tax/a.xls"},
        {"/", "/x/y.txt", "/backup/", false, "/backup/x/y.txt"},
        {"/data/", "/data/x", "/backup/", false, "/backup/data/x"},
        {"//nas/docs/", "//nas/docs/a.txt", "/backup/", false, "/backup/docs/a.txt"},
        {"/home/u/Docs/", "/home/u/Docs", "/backup/", false, "/backup/Docs"},
        {"/home/u/Docs/", "/home/u/Docs/a", "/backup", false, "/backup/Docs/a"},
        // Not under the root, or not a full path: nothing, never the destination's top.
        {"/home/u/Docs/", "/etc/passwd", "/backup/", false, ""},
        {"/home/u/Docs/", "/home/u/", "/backup/", false, ""},
        {"/home/u/Docs/", "/home/u/Other/x", "/backup/", false, ""},
        {"/home/u/Docs/", "/home/u/Docsx/a", "/backup/", false, ""},
        {"/nas/", "//x", "/backup/", true, ""},
        {"/home/u/Docs/", "", "/backup/", false, ""},
        {"", "/x", "/backup/", false, ""},
        {"/home/u/", "relative/a", "/backup/", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeDestPath(c.root, c.file, c.dest, c.full), c.out)
            << c.root << " " << c.file << " " << c.full;
    }
}

// Short names do not exist here, so even "~1" forms and a leading "~" are left untouched.
TEST(ExpandShortPath, LeavesEveryPathAsItIs) {
    for (std::string p : {"/a/b~1/c", "~/x", "/PROGRA~1"}) {
        const std::string before = p;
        ExpandShortPath(p);
        EXPECT_EQ(p, before);
    }
}

// Upper-casing is per character over UTF-8, so é and Greek letters change while ß, which has no
// one-letter upper case, stays. Bytes that are not valid UTF-8 are copied unchanged, and only the
// ASCII letters around them change.
TEST(UpperCasePath, UnicodeWithAFixedLocale) {
    // One character for one: "ß" has no single upper-case letter and stays.
    EXPECT_EQ(UpperCasePath("/home/émile/straße.txt"), "/HOME/ÉMILE/STRAßE.TXT");
    EXPECT_EQ(UpperCasePath("/home/émile/ωμέγα.doc"), "/HOME/ÉMILE/ΩΜΈΓΑ.DOC");
    // Invalid UTF-8 passes through byte for byte.
    EXPECT_EQ(UpperCasePath(std::string("/a\xff\xc3/b")), std::string("/A\xff\xc3/B"));
    EXPECT_EQ(UpperCasePath(""), "");
}

// The expected outcomes show recycle-bin and trash folders excluded anywhere in the path, while
// RECYCLER is not. Extensions are matched case-insensitively on the last element only, and ".(n)"
// version suffixes with digits are excluded. Exclusion entries are upper-case and match folders
// whatever their case. The empty entry in the exclusion list excludes nothing, since the first
// path stays included.
TEST(IsExcludedPath, TheRulesInOrder) {
    const TStringList exclusions = {"/.CACHE/", "\\WINDOWS\\TEMP", "", "/NODE_MODULES/"};
    const TStringList extensions = {"TMP", "BAK"};
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/home/u/Docs/report.doc", false},
        {"/mnt/win/$Recycle.Bin/S-1-5-21/x.doc", true},
        {"/home/u/.local/share/Trash/files/a.txt", true},
        {"/media/usb/.Trash-1000/files/a.txt", true},
        {"/.Trash-0/files/a.txt", true},
        {"/home/u/RECYCLER/a.txt", false}, // no drive anchor on Linux
        {"/home/u/a.tmp", true},
        {"/home/u/a.Tmp", true},
        {"/home/u/a.tmp.txt", false},
        {"/home/u/a.tmp/b", false},  // only the last element's extension counts
        {"/home/u/Makefile", false}, // no extension: the list has no empty entry
        {"/data/report.doc.(3)", true},
        {"/data/report.doc.(12)", true},
        {"/data/report.(1", false},
        {"/data/report.()", false},
        {"/home/u/.cache/x", true},
        {"/home/u/.Cache/x", true},
        {"/home/u/node_modules/x.js", true},
        {"/home/u/cache/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsExcludedPath(c.path, exclusions, extensions), c.excluded) << c.path;
    }
    // An empty entry in the extension list, unlike one in the exclusion list, matches a name that
    // has no extension.
    EXPECT_TRUE(IsExcludedPath("/home/u/Makefile", {}, {"TMP", ""}));
}

// Times are in 100 ns units, so 300000000 is 30 seconds, and differences up to and including 30 s
// compare equal. The result is -1 when the first time is newer and 1 when the second is. The INT64
// extremes check that the difference is taken without signed overflow.
TEST(CompareFileTimes, ThirtySecondRule) {
    constexpr std::int64_t s30 = 300000000;
    struct Case {
        std::int64_t a, b;
        int out;
    } cases[] = {
        {1000, 1000, 0},           {s30, 0, 0},
        {s30 + 1, 0, -1},          {0, s30, 0},
        {0, s30 + 1, 1},           {INT64_MAX, INT64_MIN, -1}, // no overflow
        {INT64_MIN, INT64_MAX, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareFileTimes(c.a, c.b), c.out) << c.a << " " << c.b;
    }
    EXPECT_EQ(FileTimeFromTimespec({0, 0}), 116444736000000000);
    // One second adds 10000000 units, and 999 ns adds 9 because the nanoseconds are divided by 100
    // and truncated; the Unix epoch itself maps to 116444736000000000.
    EXPECT_EQ(FileTimeFromTimespec({1, 999}), 116444736000000000 + 10000000 + 9);
}

// A symbolic link reads as a file because it is not followed, but with a trailing slash it is
// followed and reads as a folder. A missing last element sets kErrorFileNotFound. A missing
// parent, or a file used as a parent, sets kErrorPathNotFound. An overlong whole path or a single
// 300-byte name sets ENAMETOOLONG.
TEST(PathKind, KindsAndNotFoundErrors) {
    test::TempDir dir;
    dir.write("f.txt", "abc");
    fs::create_directories(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    struct Case {
        std::string path;
        int kind;
        int error;
    } cases[] = {
        {dir.str() + "folder", pkFolder, 0},
        {dir.str() + "f.txt", pkFile, 0},
        {dir.str() + "link", pkFile, 0},    // a link is not followed
        {dir.str() + "link/", pkFolder, 0}, // a source root chosen as a link is
        {dir.str() + "missing", pkNone, kErrorFileNotFound},
        {dir.str() + "missing/x", pkNone, kErrorPathNotFound},
        {dir.str() + "f.txt/x", pkNone, kErrorPathNotFound},
        {"/" + std::string(PATH_MAX + 10, 'a'), pkNone, ENAMETOOLONG},
        {dir.str() + std::string(300, 'n'), pkNone, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        // errno is cleared first so a value left by an earlier case cannot pass the check.
        errno = 0;
        EXPECT_EQ(PathKind(c.path), c.kind) << c.path;
        if (c.kind == pkNone) {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
    EXPECT_EQ(GetFileSize64(dir.str() + "f.txt"), 3);
    // Folders and missing paths both report size 0, so 0 alone does not tell an empty file from a
    // failure.
    EXPECT_EQ(GetFileSize64(dir.str() + "folder"), 0);
    EXPECT_EQ(GetFileSize64(dir.str() + "missing"), 0);
}

// Removing every write bit gives faReadOnly, a leading dot gives faHidden, and a symbolic link
// gives faReparsePoint without being followed. Each case expects exactly one flag. /dev/null maps
// to faDevice, and a missing path makes the call fail.
TEST(Attributes, LinuxMeanings) {
    test::TempDir dir;
    const auto ro = dir.write("ro.txt", "x");
    fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read);
    dir.write(".hidden", "x");
    dir.write("plain", "x");
    fs::create_directories(dir / "d");
    fs::create_symlink("plain", dir / "ln");
    struct Case {
        const char* name;
        std::uint32_t attrs;
    } cases[] = {
        {"ro.txt", faReadOnly}, {".hidden", faHidden},  {"plain", faNormal},
        {"d", faDirectory},     {"ln", faReparsePoint},
    };
    for (const auto& c : cases) {
        std::uint32_t attrs = 0;
        ASSERT_TRUE(GetPathAttributes((dir / c.name).string(), attrs)) << c.name;
        EXPECT_EQ(attrs, c.attrs) << c.name;
    }
    std::uint32_t attrs = 0;
    EXPECT_TRUE(GetPathAttributes("/dev/null", attrs));
    EXPECT_EQ(attrs, faDevice);
    EXPECT_FALSE(GetPathAttributes(dir.str() + "missing", attrs));
}

// The percentage stays within 0 to 100. A missing folder, a share that is not mounted and /proc,
// which reports no size, all give 0 rather than an error.
TEST(UsedSpacePercent, RangeAndFailure) {
    test::TempDir dir;
    const int used = UsedSpacePercent(dir.str());
    EXPECT_GE(used, 0);
    EXPECT_LE(used, 100);
    EXPECT_EQ(UsedSpacePercent(dir.str() + "missing/"), 0);
    EXPECT_EQ(UsedSpacePercent("//nas/notmounted/"), 0);
    // A volume that reports no size at all.
    EXPECT_EQ(UsedSpacePercent("/proc/"), 0);
    EXPECT_FALSE(IsNtfsVolume(dir.str() + "missing/"));
}

// Builds a 128 MiB (128 << 20 bytes) image, formats it as btrfs and loop-mounts it. IsNtfsVolume
// must accept a folder on it, while /proc is refused.
TEST(IsNtfsVolume, BtrfsCanBeSnapshotted) {
    if (!test::isRoot() || system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and btrfs-progs";
    }
    test::TempDir dir;
    const std::string image = (dir / "btrfs.img").string();
    const std::string point = (dir / "vol").string();
    fs::create_directories(point);
    {
        std::ofstream(image).close();
        fs::resize_file(image, 128u << 20);
    }
    ASSERT_EQ(system(("mkfs.btrfs -q " + image + " >/dev/null 2>&1").c_str()), 0);
    if (system(("mount -o loop " + image + " " + point + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no loop devices here";
    }
    fs::create_directories(point + "/data");
    EXPECT_TRUE(IsNtfsVolume(point + "/data/"));
    EXPECT_FALSE(IsNtfsVolume("/proc/"));
    EXPECT_EQ(DestinationMount(point + "/data/")->fsType, "btrfs");
    EXPECT_EQ(system(("umount " + point).c_str()), 0);
}

// The probe file is removed again, so the folder holds only the file written before. A trailing
// slash is optional. A file, a missing folder, an empty path and a 5000-byte path are all reported
// as not writable.
TEST(IsFolderWritable, ProbeIsCreatedAndRemoved) {
    test::TempDir dir;
    dir.write("file", "x");
    EXPECT_TRUE(IsFolderWritable(dir.str()));
    EXPECT_TRUE(IsFolderWritable(dir.path().string()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u); // no probe left behind
    EXPECT_FALSE(IsFolderWritable(dir.str() + "file"));
    EXPECT_FALSE(IsFolderWritable(dir.str() + "missing/"));
    EXPECT_FALSE(IsFolderWritable(""));
    EXPECT_FALSE(IsFolderWritable("/" + std::string(5000, 'a') + "/"));
}

// The second argument is a mount point recorded earlier, and the folder counts as writable only
// while it is still on that mount. Once the disk is unmounted and an empty folder of the same name
// reappears, the plain check passes but the one against the recorded mount fails, and
// DestinationMount reports a different mount.
TEST(IsFolderWritable, ReadOnlyMountAndVanishedMount) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    test::TempDir dir;
    const fs::path point = dir / "disk";
    test::ScopedTmpfs disk(point);
    ASSERT_TRUE(disk.mounted());
    fs::create_directories(point / "backup");
    const std::string dest = (point / "backup").string() + "/";

    const auto mount = DestinationMount(dest);
    ASSERT_TRUE(mount.has_value());
    EXPECT_EQ(mount->mountPoint, point.string());
    EXPECT_EQ(mount->fsType, "tmpfs");
    EXPECT_TRUE(IsFolderWritable(dest, mount->mountPoint));
    EXPECT_FALSE(IsFolderWritable(dest, dir.str() + "elsewhere"));

    ASSERT_TRUE(disk.remountReadOnly());
    // Root bypasses permission bits, so a failed mkdir shows the remount itself is read-only.
    EXPECT_NE(mkdir((point / "probe").c_str(), 0755), 0); // the fault took
    EXPECT_FALSE(IsFolderWritable(dest));

    // The disk goes away and an empty folder of the same name is left behind.
    ASSERT_TRUE(disk.unmount());
    fs::create_directories(point / "backup");
    EXPECT_TRUE(IsFolderWritable(dest)); // without the recorded mount it looks fine
    EXPECT_FALSE(IsFolderWritable(dest, mount->mountPoint));
    const auto now = DestinationMount(dest);
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->mountPoint, point.string());
}

class DeleteTreeTest : public ::testing::Test {
protected:
    test::TempDir dir_;
};

// A read-only file and a folder without write permission do not stop the removal. A single file
// can be removed too. A missing path, "/" and an empty path are refused with false.
TEST_F(DeleteTreeTest, RemovesNestedTreeWithReadOnlyParts) {
    dir_.write("t/a.txt", "a");
    dir_.write("t/sub/b.txt", "b");
    dir_.write("t/sub/deeper/.c", "c");
    fs::permissions(dir_ / "t/sub/b.txt", fs::perms::owner_read);
    fs::permissions(dir_ / "t/sub/deeper", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(DeleteTree(dir_.str() + "t/"));
    EXPECT_FALSE(fs::exists(dir_ / "t"));
    dir_.write("single", "x");
    EXPECT_TRUE(DeleteTree(dir_.str() + "single"));
    EXPECT_FALSE(fs::exists(dir_ / "single"));
    EXPECT_FALSE(DeleteTree(dir_.str() + "missing"));
    EXPECT_FALSE(DeleteTree("/"));
    EXPECT_FALSE(DeleteTree(""));
}

// A symbolic link inside the tree is left in place, so the folder holding it cannot be removed and
// the call returns false. All other files are still deleted, and the link's target is never
// touched. When the path given is itself a link, only the link is removed and the call succeeds.
TEST_F(DeleteTreeTest, LeavesSymbolicLinksAndWhatTheyPointAt) {
    dir_.write("outside/keep.txt", "keep");
    dir_.write("t/a.txt", "a");
    dir_.write("t/sub/b.txt", "b");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "t/sub/link");
    EXPECT_FALSE(DeleteTree(dir_.str() + "t"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "t/sub/link"));
    EXPECT_TRUE(fs::exists(dir_ / "t/sub")); // keeps the skipped entry
    EXPECT_EQ(dir_.read("outside/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "t/sub/b.txt"));

    // The tree itself given as a link: the link goes, its target stays.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "toplink");
    EXPECT_TRUE(DeleteTree(dir_.str() + "toplink"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "toplink"));
    EXPECT_EQ(dir_.read("outside/keep.txt"), "keep");
}

// The mounted file system inside the tree is not entered, so its file survives and the call
// returns false, while files beside the mount are still deleted.
TEST_F(DeleteTreeTest, NeverEntersAnotherMount) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    dir_.write("t/a.txt", "a");
    test::ScopedTmpfs inner(dir_ / "t/mounted");
    ASSERT_TRUE(inner.mounted());
    dir_.write("t/mounted/precious", "p");
    EXPECT_FALSE(DeleteTree(dir_.str() + "t"));
    EXPECT_EQ(dir_.read("t/mounted/precious"), "p");
    EXPECT_FALSE(fs::exists(dir_ / "t/a.txt"));
}

// On a read-only mount nothing can be unlinked, and the call reports failure with the file still
// in place.
TEST_F(DeleteTreeTest, ReadOnlyMountFailsAndKeepsEverything) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    test::ScopedTmpfs disk(dir_ / "disk");
    ASSERT_TRUE(disk.mounted());
    dir_.write("disk/t/a.txt", "a");
    ASSERT_TRUE(disk.remountReadOnly());
    EXPECT_FALSE(DeleteTree(dir_.str() + "disk/t"));
    EXPECT_EQ(dir_.read("disk/t/a.txt"), "a");
}

// A 256-byte name and a 5000-byte path both make the call return false.
TEST_F(DeleteTreeTest, OverlongNamesFailCleanly) {
    const std::string longName(256, 'x');
    EXPECT_FALSE(DeleteTree(dir_.str() + longName));
    EXPECT_FALSE(DeleteTree("/" + std::string(5000, 'a')));
}

} // namespace
} // namespace bc
