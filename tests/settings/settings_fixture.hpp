/*
 * Gives each settings test a fresh temporary data folder and a fixed clock, and compares settings
 * objects. The fixture builds a TempDir, a ManualClock set to the time of construction and a
 * ScopedClock over it, then points the data directory at the temporary folder until teardown.
 * Helpers open the machine and user hives read-write and build key names under the settings root.
 * expectSameSettings checks two TSettings member by member, with the member's name in each failure
 * message.
 */
#pragma once

#include "platform/clock.hpp"
#include "platform/hive.hpp"
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace bc::test {

// Each test gets its own program folder (hives, key, settings file) and a fixed "now".
class SettingsStoreTest : public ::testing::Test {
protected:
    // Members are built in declaration order (dir_, clock_, scoped_), so scoped_ receives a clock
    // that already exists and dir_ exists before SetDataDir uses its path.
    SettingsStoreTest() : clock_(std::chrono::system_clock::now()), scoped_(clock_) {
        SetDataDir(dir_.str());
    }
    // The destructor body runs before the members are destroyed, so the data directory is cleared
    // while dir_ still exists.
    ~SettingsStoreTest() override { SetDataDir({}); }

    std::unique_ptr<THive> machineHive() { return openHive(MachineHivePath()); }
    std::unique_ptr<THive> userHive() { return openHive(UserHivePath()); }

    static std::unique_ptr<THive> openHive(const std::string& path) {
        std::unique_ptr<THive> hive;
        // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
        // value; on failure the test is marked failed and the returned pointer may be null.
        EXPECT_EQ(THive::open(path, THive::Access::ReadWrite, hive), HiveStatus::Ok);
        return hive;
    }

    static std::string section(const std::string& name) {
        // For example, section("X") gives kSettingsRootKey, a backslash, then "X".
        return std::string(kSettingsRootKey) + "\\" + name;
    }

    TempDir dir_;
    ManualClock clock_;
    ScopedClock scoped_;
};

// Every member that the stores keep, with the members' names in the failure text.
inline void expectSameSettings(const TSettings& a, const TSettings& b) {
    // The test stops here on a count mismatch, so the set loop below only compares sets when both
    // objects claim the same number.
    ASSERT_EQ(a.BackupSetCount, b.BackupSetCount);
    for (int i = 0; i < a.setsInUse(); ++i) {
        EXPECT_EQ(a.BackupSets[i], b.BackupSets[i]) << "set " << i + 1;
    }
    EXPECT_EQ(a.Exclusions, b.Exclusions);
    EXPECT_EQ(a.Extensions, b.Extensions);
// Each member is read through load(), and the stringized member name is streamed into the failure
// text.
#define BC_SAME(member) EXPECT_EQ(a.member.load(), b.member.load()) << #member
    BC_SAME(CopySystem);
    BC_SAME(CopyHidden);
    BC_SAME(CopyDeletes);
    BC_SAME(RenameOptimisation);
    BC_SAME(SyncIdentical);
    BC_SAME(StartMonitor);
    BC_SAME(StartSync);
    BC_SAME(StartTray);
    BC_SAME(StartLongDelay);
    BC_SAME(MinType);
    BC_SAME(ExitType);
    BC_SAME(TrimLog);
    BC_SAME(NewLogEachRun);
    BC_SAME(LogType);
    BC_SAME(UsePerfCounters);
    BC_SAME(WarnIfDestFull);
    BC_SAME(WarnIfFullPercentage);
    BC_SAME(RequireAckIfDestFull);
    BC_SAME(UseVersions);
    BC_SAME(Versions);
    BC_SAME(Schedule);
    BC_SAME(ScheduleDay);
    BC_SAME(ScheduleDayOfMonth);
    BC_SAME(UseVSS);
    BC_SAME(SlowBigVSS);
    BC_SAME(VSSVerify);
    BC_SAME(LoadSaveDeferred);
    BC_SAME(ShutdownAfterSync);
    BC_SAME(AutoUpdate);
    BC_SAME(HugeFileThreshold);
    BC_SAME(HugeFileDelayTime);
    BC_SAME(OfflineDelayTime);
#undef BC_SAME
    // Times are kept to the millisecond in the settings file.
    EXPECT_NEAR(a.ScheduleTime, b.ScheduleTime, 1e-3 / 86400);
}

} // namespace bc::test
