/*
 * Drives the operations builder by hand, without its thread. raw posts to the shared input feeder
 * under run_, handle takes and processes the input, after advances the manual clock and runs an
 * idle sweep, and posted drains what the builder sent under copyRun_. The tests check when a chain
 * ripens and its size is taken, and when a copy is skipped because the destination already holds
 * that version. They also cover how erases, file and folder renames, exclusions and duplicate
 * chains change the waiting chains, with and without rename optimisation. The last test runs the
 * real thread with a short timing profile.
 */
#include "engine/build_operations_thread.hpp"
#include "engine/feeders.hpp"
#include "platform/clock.hpp"
#include "platform/timing.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One posted operation reduced to the fields the tests compare, with member-wise equality.
struct Posted {
    int op;
    std::string path;
    std::string newPath;
    bool operator==(const Posted&) const = default;
};

// Lets gtest print mismatched vectors of posted operations in a readable form.
std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{" << p.op << " " << p.path << " -> " << p.newPath << "}";
}

class BuilderTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the clock is installed and both run ids exist
    // before builder_ is constructed with them. RenameOptimisation is a global setting, so it is
    // reset on both entry and exit to keep tests from affecting one another.
    BuilderTest()
        : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000))),
          scoped_(clock_), builder_(run_, copyRun_) {
        Settings().RenameOptimisation = false;
    }
    ~BuilderTest() override { Settings().RenameOptimisation = false; }

    // Posts with the temporary source and destination roots, size 0, PreferredPath set and this
    // fixture's run.
    void raw(int op, const std::string& path, const std::string& newPath = {}) {
        BuildOpsFeeder().PostNew(op, originWatch, path, newPath, dest_.str(), src_.str(), 0, true,
                                 run_);
    }
    void handle() {
        builder_.TakeIncoming();
        builder_.HandleIncoming();
    }
    // The sweep reads the manual clock, so advancing it first is what lets chains ripen.
    void after(std::chrono::milliseconds d) {
        clock_.advance(d);
        builder_.IdleSweep();
    }
    // Drains the output, so each call returns only what was posted since the previous call.
    std::vector<Posted> posted() {
        TBackupOpList taken;
        CopyAndUpdateFeeder().TakeAll(taken, copyRun_);
        std::vector<Posted> out;
        for (int i = 0; i < taken.Count(); ++i) {
            out.push_back({taken[i].OpCode, taken[i].Path, taken[i].NewPath});
        }
        return out;
    }
    // Joins the root and rel with no separator added.
    std::string src(const std::string& rel) { return src_.str() + rel; }

    test::TempDir src_;
    test::TempDir dest_;
    ManualClock clock_;
    ScopedClock scoped_;
    RunId run_ = NewRunId();
    RunId copyRun_ = NewRunId();
    TBuildOperationsThread builder_;
};

TEST_F(BuilderTest, AFileIsPassedOnOnceAfterItWasLeftAloneForTheQuietPeriod) {
    src_.write("a.txt", "12345");
    raw(opCopy, src("a.txt"));
    handle();
    // After 14 s and then 15 s nothing is posted; after 15.1 s the chain ripens, so the quiet
    // period must be strictly exceeded.
    after(14s);
    EXPECT_TRUE(posted().empty());
    after(1s); // exactly 15 s is not more than 15 s
    EXPECT_TRUE(posted().empty());
    after(100ms);
    const auto out = posted();
    ASSERT_EQ(out, (std::vector<Posted>{{opCopy, src("a.txt"), ""}}));
    EXPECT_TRUE(builder_.Chains.Empty());
}

TEST_F(BuilderTest, SavedEveryTenSecondsIsPassedOnOnceAfterTheLastSave) {
    src_.write("a.txt", "x");
    raw(opCopy, src("a.txt"));
    handle();
    // Six saves 10 s apart each restart the 15 s quiet period, so nothing leaves during the 60 s
    // of saving.
    for (int i = 0; i < 6; ++i) {
        after(10s);
        raw(opModify, src("a.txt"));
        handle();
        EXPECT_TRUE(posted().empty());
    }
    // One copy 15 s + 1 ms after the last save, and none later, because the chain is gone.
    after(15s + 1ms);
    EXPECT_EQ(posted().size(), 1u);
    after(60s);
    EXPECT_TRUE(posted().empty());
}

TEST_F(BuilderTest, SizeIsTakenWhenTheChainRipens) {
    src_.write("a.txt", "12345");
    raw(opCopy, src("a.txt"));
    handle();
    // The size is read when the chain ripens: 10 bytes, not the 5 present when it was posted.
    src_.write("a.txt", "1234567890");
    after(16s);
    TBackupOpList taken;
    CopyAndUpdateFeeder().TakeAll(taken, copyRun_);
    ASSERT_EQ(taken.Count(), 1);
    EXPECT_EQ(taken[0].Size, 10);
    EXPECT_EQ(taken[0].Run, copyRun_);
}

TEST_F(BuilderTest, SameVersionOnTheDestinationIsNotCopiedAgain) {
    struct Case {
        int destOffsetSeconds;
        bool copied;
    };
    // Destination time offsets of +20 s and −30 s count as the same version and are skipped, while
    // +31 s and −31 s are copied. That places the tolerance at 30 s either way, inclusive.
    for (const Case c : {Case{20, false}, Case{-30, false}, Case{31, true}, Case{-31, true}}) {
        const std::string name = "f" + std::to_string(c.destOffsetSeconds) + ".txt";
        src_.write(name, "x");
        // Full-path layout: destination + the source path without its leading "/".
        const fs::path destFile = dest_.path() / src(name).substr(1);
        fs::create_directories(destFile.parent_path());
        // dest_.write takes a path relative to dest_, so the destination root is cut off the full
        // path.
        dest_.write(destFile.string().substr(dest_.str().size()), "x");
        const auto srcTime = fs::last_write_time(src_ / name);
        fs::last_write_time(destFile, srcTime + std::chrono::seconds(c.destOffsetSeconds));
        raw(opCopy, src(name));
        handle();
        after(16s);
        EXPECT_EQ(posted().size(), c.copied ? 1u : 0u) << c.destOffsetSeconds;
    }
}

TEST_F(BuilderTest, EraseRemovesChainsUnderItAndIsPassedOn) {
    raw(opCopy, src("dir/a.txt"));
    raw(opCopy, src("dir/sub/b.txt"));
    raw(opCopy, src("other.txt"));
    // Unlike the list's plain prefix removal, the erase keeps "dirX.txt" and "dir-1/c.txt", so a
    // path is under "dir" only at a directory boundary.
    raw(opCopy, src("dirX.txt")); // names that merely begin alike stay
    raw(opCopy, src("dir-1/c.txt"));
    handle();
    raw(opErase, src("dir"));
    handle();
    // The erase is posted at once and removes the two chains under "dir", leaving three.
    EXPECT_EQ(posted(), (std::vector<Posted>{{opErase, src("dir"), ""}}));
    EXPECT_EQ(builder_.Chains.Count(), 3);
    EXPECT_NE(builder_.Chains.FindFirst(src("other.txt")), nullptr);
    EXPECT_NE(builder_.Chains.FindFirst(src("dirX.txt")), nullptr);
    EXPECT_NE(builder_.Chains.FindFirst(src("dir-1/c.txt")), nullptr);
}

// Without optimisation the waiting a.txt chain is repointed to b.txt, and the rename with no chain
// creates a copy chain for d.txt. Both leave as copies after the quiet period.
TEST_F(BuilderTest, RenamesWithoutOptimisationRepointOrMakeCopyChains) {
    raw(opCopy, src("a.txt"));
    handle();
    raw(opRenameFile, src("a.txt"), src("b.txt"));
    raw(opRenameFile, src("c.txt"), src("d.txt")); // no chain waiting
    handle();
    EXPECT_TRUE(posted().empty()); // no rename reaches the engine
    after(16s);
    EXPECT_EQ(posted(),
              (std::vector<Posted>{{opCopy, src("b.txt"), ""}, {opCopy, src("d.txt"), ""}}));
}

// The rename is posted at once. The modify makes a chain for b.txt that the second modify
// refreshes at 10 s: at 20 s it has been quiet 10 s, and at 26 s it has been quiet 16 s and
// leaves.
TEST_F(BuilderTest, RenamesWithOptimisationGoOnAtOnceAndAChangeAfterIsCopied) {
    Settings().RenameOptimisation = true;
    raw(opRenameFile, src("a.txt"), src("b.txt"));
    handle();
    EXPECT_EQ(posted(), (std::vector<Posted>{{opRenameFile, src("a.txt"), src("b.txt")}}));
    raw(opModify, src("b.txt")); // new content under the new name: not swallowed
    handle();
    after(10s);
    raw(opModify, src("b.txt")); // refreshes the same chain
    handle();
    after(10s);
    EXPECT_TRUE(posted().empty());
    after(6s);
    EXPECT_EQ(posted(), (std::vector<Posted>{{opCopy, src("b.txt"), ""}}));
    EXPECT_TRUE(builder_.Chains.Empty());
}

TEST_F(BuilderTest, RenamedFileThatDidNotChangeIsNotCopiedAgain) {
    Settings().RenameOptimisation = true;
    src_.write("b.txt", "same");
    const std::string backup = src("b.txt").substr(1); // the full path below the destination
    // Same content and the same modification time on the destination, so the ripened chain is
    // dropped without a copy.
    dest_.write(backup, "same");
    std::filesystem::last_write_time(dest_ / backup,
                                     std::filesystem::last_write_time(src_ / "b.txt"));
    raw(opRenameFile, src("a.txt"), src("b.txt"));
    raw(opModify, src("b.txt"));
    handle();
    // Discards the rename posted at once, so the last check sees only what the sweep sends.
    posted();
    after(16s);
    EXPECT_TRUE(posted().empty());
}

TEST_F(BuilderTest, RenameChainIsCopiedWhenTheRenameAloneLeavesTheDestinationBehind) {
    // A file saved through a temporary file renamed over it: the destination has no backup of
    // the temporary name, so only a copy brings the new content.
    Settings().RenameOptimisation = true;
    const std::string backup = src("doc.txt").substr(1); // the full path below the destination
    struct Case {
        const char* name;
        bool source;
        int destOffsetSeconds; // -1: no backup under the new name
        bool copied;
    };
    // Backup one hour older or missing: copied. Backup of the same version, or source file gone:
    // no copy. In every case the rename itself is posted at once and no chain is left.
    for (const Case& c :
         {Case{"backup older", true, -3600, true}, Case{"no backup", true, -1, true},
          Case{"backup the same version", true, 0, false},
          Case{"source gone again", false, 0, false}}) {
        // Both files are removed first so each case starts from its own state.
        fs::remove(src_ / "doc.txt");
        fs::remove(dest_ / backup);
        if (c.source) {
            src_.write("doc.txt", "new content");
        }
        if (c.destOffsetSeconds != -1) {
            dest_.write(backup, "old content");
            if (c.source) {
                fs::last_write_time(dest_ / backup, fs::last_write_time(src_ / "doc.txt") +
                                                        std::chrono::seconds(c.destOffsetSeconds));
            }
        }
        raw(opRenameFile, src("doc.txt.tmp"), src("doc.txt"));
        handle();
        EXPECT_EQ(posted(),
                  (std::vector<Posted>{{opRenameFile, src("doc.txt.tmp"), src("doc.txt")}}))
            << c.name;
        after(16s);
        const std::vector<Posted> expected =
            c.copied ? std::vector<Posted>{{opCopy, src("doc.txt"), ""}} : std::vector<Posted>{};
        EXPECT_EQ(posted(), expected) << c.name;
        EXPECT_TRUE(builder_.Chains.Empty()) << c.name;
    }
}

// b.txt is never written to the source here. The chain left by the rename is dropped when ripe,
// with no copy and no chain remaining.
TEST_F(BuilderTest, UnmodifiedRenameChainIsDiscardedWhenRipe) {
    Settings().RenameOptimisation = true;
    raw(opRenameFile, src("a.txt"), src("b.txt"));
    handle();
    posted();
    after(16s);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(builder_.Chains.Empty());
}

// The folder create and rename are posted at once in arrival order. The chain under "old/" follows
// to "new/", while "oldest.txt" keeps its path because of the directory boundary.
TEST_F(BuilderTest, FolderRenameRepointsChainsAndIsPassedOn) {
    raw(opCopy, src("old/f.txt"));
    raw(opCopy, src("oldest.txt"));
    raw(opCreateFolder, src("newdir"));
    handle();
    raw(opRenameFolder, src("old"), src("new"));
    handle();
    EXPECT_EQ(posted(), (std::vector<Posted>{{opCreateFolder, src("newdir"), ""},
                                             {opRenameFolder, src("old"), src("new")}}));
    after(16s);
    EXPECT_EQ(posted(), (std::vector<Posted>{{opCopy, src("new/f.txt"), ""},
                                             {opCopy, src("oldest.txt"), ""}}));
}

TEST_F(BuilderTest, ExcludedPathsAndRenamesIntoExclusionsAreDropped) {
    // The pattern "/CACHE/" matches "cache/", so the match here ignores case.
    Settings().Exclusions = {"/CACHE/"};
    raw(opCopy, src("cache/x.tmp"));
    raw(opCopy, src("keep.txt"));
    handle();
    raw(opRenameFile, src("keep.txt"), src("cache/keep.txt"));
    handle();
    // Clearing the exclusions before the sweep shows that both chains were already dropped during
    // handle. One was never made; the other was removed by the rename into the excluded folder.
    Settings().Exclusions.clear();
    EXPECT_TRUE(builder_.Chains.Empty());
    after(16s);
    EXPECT_TRUE(posted().empty());
}

TEST_F(BuilderTest, RenamesOutOfAnExclusionAreNewArrivals) {
    // Saved through an excluded temporary file renamed over the real one, in both modes.
    const TStringList extensions = Settings().Extensions;
    for (const bool optimise : {false, true}) {
        Settings().RenameOptimisation = optimise;
        // The "TMP" extension excludes both sources. In either mode a renamed file becomes a copy
        // chain and a renamed folder is posted as a folder creation.
        Settings().Extensions = {"TMP"};
        raw(opRenameFile, src("doc.txt.tmp"), src("doc.txt"));
        raw(opRenameFolder, src("build.tmp"), src("build"));
        handle();
        EXPECT_EQ(posted(), (std::vector<Posted>{{opCreateFolder, src("build"), ""}})) << optimise;
        after(16s);
        EXPECT_EQ(posted(), (std::vector<Posted>{{opCopy, src("doc.txt"), ""}})) << optimise;
    }
    Settings().Extensions = extensions;
}

TEST_F(BuilderTest, DuplicateChainsForOnePathFollowTheFirst) {
    raw(opCopy, src("a.txt"));
    handle();
    after(10s);
    // Both chains were last touched at 10 s: the first by the modify, the second by being made. At
    // 16 s neither has been quiet 15 s; at 26 s both ripen together.
    raw(opCopy, src("a.txt")); // a second chain for the same path
    handle();
    raw(opModify, src("a.txt")); // refreshes the first
    handle();
    after(6s);
    EXPECT_TRUE(posted().empty());
    after(10s);
    EXPECT_EQ(posted().size(), 2u); // both go in the same sweep
}

TEST(BuilderThread, SweepsWhileChangesKeepArriving) {
    // The short profile shrinks the builder's real waits. It is restored only after the builder
    // has been destroyed at the end of the block.
    setTiming(shortTimingProfile());
    const RunId run = NewRunId();
    const RunId copyRun = NewRunId();
    test::TempDir src;
    src.write("quiet.txt", "q");
    {
        TBuildOperationsThread builder(run, copyRun);
        builder.Start();
        // "/nonexistent/" as destination means no backup exists to make the copy look unneeded.
        BuildOpsFeeder().PostNew(opCopy, originWatch, src.str() + "quiet.txt", "", "/nonexistent/",
                                 src.str(), 0, true, run);
        // Another file changes without pause, faster than the builder's wait.
        TBackupOpList taken;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // busy.log is posted every millisecond, so it never ripens. The check is that quiet.txt
        // still leaves within 5 s, so sweeps keep running while new input keeps waking the thread.
        while (taken.Empty() && std::chrono::steady_clock::now() < deadline) {
            BuildOpsFeeder().PostNew(opModify, originWatch, src.str() + "busy.log", "",
                                     "/nonexistent/", src.str(), 0, true, run);
            std::this_thread::sleep_for(1ms);
            CopyAndUpdateFeeder().TakeAll(taken, copyRun);
        }
        ASSERT_EQ(taken.Count(), 1);
        EXPECT_EQ(taken[0].Path, src.str() + "quiet.txt");
    }
    setTiming(TimingProfile{});
}

} // namespace
} // namespace bc
