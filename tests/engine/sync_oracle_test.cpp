// After a synchronise of a real tree, carrying out what it queued makes the destination equal
// the source, as rsync sees it. The operations are carried out here in the plainest way (the
// copy engine is not part of this test): copy content, mode and times; create folders; erase.
#include "engine/feeders.hpp"
#include "engine/sync_thread.hpp"
#include "files/paths.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

namespace fs = std::filesystem;

// Mode bits are masked with 07777 to keep permission and special bits but not the file type. Both
// timestamps are copied too, so rsync -a sees the copy as identical.
void copyWithModeAndTimes(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat st {};
    ASSERT_EQ(lstat(from.c_str(), &st), 0);
    ASSERT_EQ(chmod(to.c_str(), st.st_mode & 07777), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void carryOut(const TBackupOpList& ops) {
    for (int i = 0; i < ops.Count(); ++i) {
        const TBackupOp& op = ops[i];
        // Every operation's target comes from MakeDestPath, the same mapping for folders, copies
        // and erases.
        const fs::path dest = MakeDestPath(op.SourceRoot, op.Path, op.DestRoot, op.PreferredPath);
        switch (op.OpCode) {
        case opCreateFolder: {
            fs::create_directories(dest);
            struct stat st {};
            ASSERT_EQ(lstat(op.Path.c_str(), &st), 0);
            // New folders take the source folder's mode, because rsync -a compares folder
            // permissions.
            ASSERT_EQ(chmod(dest.c_str(), st.st_mode & 07777), 0);
            break;
        }
        case opCopy:
            copyWithModeAndTimes(op.Path, dest);
            break;
        case opReverseCopy:
            // A reverse copy runs from the destination back onto the source path.
            copyWithModeAndTimes(dest, op.Path);
            break;
        case opForceErase:
            fs::remove_all(dest);
            break;
        default:
            break; // markers
        }
    }
}

std::string rsyncDifferences(const std::string& from, const std::string& to) {
    // Dry run with itemised changes prints one line per difference: -c compares by checksum,
    // --delete reports files only on the destination, and --omit-dir-times ignores folder times.
    // Empty output means the trees match.
    const std::string command = "rsync -a -c --no-links --omit-dir-times --delete --dry-run "
                                "--itemize-changes '" +
                                from + "' '" + to + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    const int status = pclose(pipe);
    // A failing rsync appends its wait status, so it can never yield the empty string that means
    // equal.
    if (status != 0) {
        out += "\n(rsync exit status " + std::to_string(status) + ")";
    }
    return out;
}

TEST(SyncOracle, ARealTreeEndsEqualToItsSourceAfterTheQueuedWorkIsDone) {
    if (std::system("rsync --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "rsync is not installed";
    }
    test::TempDir srcBase;
    test::TempDir dst;
    const fs::path src = srcBase / "Docs";
    const std::array<std::string, 6> names = {"plain",     "with space", "quote\"d 'both'",
                                              "ünïcödé €", "new\nline",  "semi;colon$(x)"};
    // Each file's times are kBase plus its index, so stale copies, at kBase minus an hour, are
    // always older than their source.
    constexpr time_t kBase = 1'700'000'000;
    int count = 0;
    for (int d = 0; d < 6; ++d) {
        for (int e = 0; e < 6; ++e) {
            const std::string folder = names[static_cast<std::size_t>(d)] + " " +
                                       std::to_string(d) + "/" +
                                       names[static_cast<std::size_t>(e)] + " sub";
            // 6 × 6 folders with 60 files each gives 2160 source files. By f % 5: 1 is copied up
            // to date, 2 gets an older copy with other content, 3 gets mode 0600, and 0 and 4
            // exist only in the source.
            for (int f = 0; f < 60; ++f) {
                const std::string rel =
                    folder + "/" + names[static_cast<std::size_t>(f % 6)] + std::to_string(f);
                const fs::path p = srcBase.write("Docs/" + rel, "content " + std::to_string(f));
                const timespec t[2] = {{kBase + f, 0}, {kBase + f, 0}};
                utimensat(AT_FDCWD, p.c_str(), t, 0);
                if (f % 5 == 1) { // an up-to-date copy
                    copyWithModeAndTimes(p, dst / "Docs" / rel);
                } else if (f % 5 == 2) { // an old copy with other content
                    const fs::path q = dst.write("Docs/" + rel, "stale");
                    const timespec old[2] = {{kBase - 3600, 0}, {kBase - 3600, 0}};
                    utimensat(AT_FDCWD, q.c_str(), old, 0);
                } else if (f % 5 == 3) {
                    chmod(p.c_str(), 0600);
                }
                ++count;
            }
            // Each folder also holds a file only on the destination, and a whole folder follows
            // below, so the sync must queue erases too.
            dst.write("Docs/" + folder + "/only on the destination", "x");
        }
    }
    dst.write("Docs/gone folder/a", "x");
    ASSERT_GE(count, 2000);
    // The destination root takes the source root's permissions, so the root folder itself reports
    // no difference.
    fs::permissions(dst / "Docs", fs::status(src).permissions());

    // The settings are shared, so the first backup set and the count are saved here and restored
    // at the end.
    TSettings& s = Settings();
    const TBackupSet saved = s.BackupSets[0];
    const int savedCount = s.BackupSetCount;
    TBackupSet set;
    set.FromPaths = {src.string() + "/"};
    set.ToLocation = dst.str();
    set.UsePreferredDestPath = false;
    s.BackupSets[0] = set;
    s.BackupSetCount = 1;
    s.SyncIdentical = true;

    // Each pass uses a new run id, so TakeAll collects only the operations that this pass's sync
    // thread queued.
    auto runOnce = [&] {
        const RunId copyRun = NewRunId();
        TSyncThread thread(copyRun, TEngineUi{});
        thread.Start();
        thread.Join();
        TBackupOpList ops;
        CopyAndUpdateFeeder().TakeAll(ops, copyRun);
        return ops;
    };
    const TBackupOpList first = runOnce();
    carryOut(first);
    EXPECT_EQ(rsyncDifferences(src.string() + "/", (dst / "Docs").string() + "/"), "");

    // A second pass finds nothing left to do: only its end marker.
    const TBackupOpList second = runOnce();
    ASSERT_EQ(second.Count(), 1);
    EXPECT_EQ(second[0].OpCode, opLogMessage);

    s.BackupSets[0] = saved;
    s.BackupSetCount = savedCount;
    s.SyncIdentical = false;
}

} // namespace
} // namespace bc
