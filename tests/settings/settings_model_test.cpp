/*
 * Unit tests of TSettings on its own, with no store involved. They cover a fresh object's
 * defaults, the default exclusion and extension lists, and the four any-set queries over the sets
 * in use. They also cover log type text round trips, which dates a schedule runs on, and that
 * HugeFileThreshold holds 64-bit values.
 */
#include "platform/date_time.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(SettingsModel, FreshObjectHasTheDocumentedDefaults) {
    TSettings s;
    EXPECT_EQ(s.BackupSetCount, 1);
    EXPECT_TRUE(s.CopySystem && s.CopyHidden && s.TrimLog && s.UsePerfCounters && s.AutoUpdate);
    EXPECT_FALSE(s.CopyDeletes || s.RenameOptimisation || s.SyncIdentical || s.UseVSS);
    EXPECT_EQ(s.MinType.load(), TMinType::Tray);
    EXPECT_EQ(s.ExitType.load(), TExitType::Minimise);
    EXPECT_EQ(s.LogType, ltErrors);
    EXPECT_EQ(s.WarnIfFullPercentage, 90);
    EXPECT_EQ(s.Versions, 1);
    EXPECT_EQ(s.ScheduleDay, sdDay);
    // ScheduleTime is a date-time value, and decoding the default gives 18:00.
    const DateTimeParts t = decodeDateTime(s.ScheduleTime);
    EXPECT_EQ(t.hour, 18);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(s.ScheduleDayOfMonth, 1);
    EXPECT_EQ(s.HugeFileThreshold, 2'500'000);
    EXPECT_EQ(s.HugeFileDelayTime, 3600);
    EXPECT_EQ(s.OfflineDelayTime, 1800);
    // The loop covers every slot in BackupSets, not only the sets in use.
    for (const TBackupSet& set : s.BackupSets) {
        EXPECT_TRUE(set.Enabled);
        EXPECT_TRUE(set.UsePreferredDestPath);
        EXPECT_FALSE(set.TwoWaySync || set.ToRequireUserPass);
    }
}

// SetDefaultExclusions replaces the list rather than appending to it, so the "stale" entry is gone
// and 46 entries remain, with the two forward-slash entries at indexes 44 and 45.
TEST(SettingsModel, DefaultListsKeepTheirOrderAndAddTheLinuxEntriesLast) {
    TStringList exclusions{"stale"};
    TSettings::SetDefaultExclusions(exclusions);
    // Size is asserted first so that indexes 43 to 45 are in range.
    ASSERT_EQ(exclusions.size(), 46u);
    EXPECT_EQ(exclusions.front(), "NTUSER.DAT");
    EXPECT_EQ(exclusions[3], "\\WINDOWS\\TEMP");
    EXPECT_EQ(exclusions[43], "\\COOKIES\\");
    EXPECT_EQ(exclusions[44], "/.CACHE/");
    EXPECT_EQ(exclusions[45], "/LOST+FOUND/");

    TStringList extensions{"stale"};
    TSettings::SetDefaultExtensions(extensions);
    EXPECT_EQ(extensions,
              (TStringList{"LOG", "TMP", "LCK", "LNK", "EDB", "VPU", "VDM", "PIP", "CRMLOG"}));
}

struct QueryCase {
    const char* name;
    bool enabled;
    bool hasSource;
    bool hasDest;
    bool twoWay;
    int count; // BackupSetCount; the set under test is set 0 unless it lies beyond the count
    // Expected results of AnySetEnabled, AnyEnabledSetHasSource, AnyEnabledSetHasDestination and
    // AnyEnabledSetTwoWay, in that order.
    bool anyEnabled, anySource, anyDest, anyTwoWay;
};

class SettingsQueries : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SettingsQueries, AnswerOverTheSetsInUse) {
    const QueryCase& c = GetParam();
    TSettings s;
    s.BackupSetCount = c.count;
    for (TBackupSet& set : s.BackupSets) {
        // Every set starts disabled so that only the filled set can make a query true.
        set.Enabled = false;
    }
    // The filled set is the last one in use, or one beyond the count when count is 0.
    TBackupSet& set = s.BackupSets[static_cast<std::size_t>(c.count > 0 ? c.count - 1 : 0)];
    set.Enabled = c.enabled;
    if (c.hasSource) {
        set.FromPaths = {"/home/u/docs/"};
    }
    if (c.hasDest) {
        set.ToLocation = "/mnt/backup/";
    }
    set.TwoWaySync = c.twoWay;
    // disabled_but_filled expects false from all four queries although its set has source,
    // destination and two-way, so these queries look only at enabled sets.
    EXPECT_EQ(s.AnySetEnabled(), c.anyEnabled);
    EXPECT_EQ(s.AnyEnabledSetHasSource(), c.anySource);
    EXPECT_EQ(s.AnyEnabledSetHasDestination(), c.anyDest);
    EXPECT_EQ(s.AnyEnabledSetTwoWay(), c.anyTwoWay);
}

// The lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsQueries,
    ::testing::Values(
        QueryCase{"complete", true, true, true, true, 1, true, true, true, true},
        QueryCase{"disabled_but_filled", false, true, true, true, 1, false, false, false, false},
        QueryCase{"no_destination", true, true, false, false, 1, true, true, false, false},
        QueryCase{"no_source", true, false, true, false, 1, true, false, true, false},
        QueryCase{"tenth_set", true, true, true, false, 10, true, true, true, false},
        QueryCase{"beyond_count_is_ignored", true, true, true, true, 0, false, false, false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsModel, LogTypeTextsAndUnknownReadsAsDebug) {
    // The round trip needs ltNone through ltDebug to be consecutive integers.
    for (int v = ltNone; v <= ltDebug; ++v) {
        EXPECT_EQ(logTypeFromText(logTypeText(v)), v);
    }
    EXPECT_STREQ(logTypeText(ltDeferred), "Deferred");
    // Texts that are not recognised read as ltDebug, and matching is exact, so lower-case "errors"
    // is unknown.
    EXPECT_EQ(logTypeFromText("verbose"), ltDebug);
    EXPECT_EQ(logTypeFromText("errors"), ltDebug); // stored texts are exact
}

struct ScheduleCase {
    int scheduleDay;
    int dayOfMonth;
    int y, m, d;
    bool runs;
};

TEST(SettingsModel, ScheduleDays) {
    // 2026-12-14 is a Monday, 2026-12-19 a Saturday, 2026-12-20 a Sunday.
    const ScheduleCase cases[] = {
        {sdMonday, 1, 2026, 12, 14, true},       {sdMonday, 1, 2026, 12, 15, false},
        {sdSunday, 1, 2026, 12, 20, true},       {sdSaturday, 1, 2026, 12, 19, true},
        {sdWeekDay, 1, 2026, 12, 18, true},      {sdWeekDay, 1, 2026, 12, 19, false},
        {sdWeekendDay, 1, 2026, 12, 20, true},   {sdWeekendDay, 1, 2026, 12, 16, false},
        {sdDay, 1, 2026, 12, 16, true},          {sdDayInMonth, 31, 2026, 12, 31, true},
        {sdDayInMonth, 31, 2026, 11, 30, false}, // November has no 31st: no run that month
        {sdDayInMonth, 29, 2027, 2, 28, false},  {sdDayInMonth, 29, 2028, 2, 29, true},
    };
    // Each date is given at 12:00, so the result depends only on the date and the schedule fields.
    for (const ScheduleCase& c : cases) {
        const TDateTime day = encodeDateTime({c.y, c.m, c.d, 12, 0, 0, 0});
        EXPECT_EQ(scheduleRunsOn(c.scheduleDay, c.dayOfMonth, day), c.runs)
            << c.scheduleDay << " " << c.y << "-" << c.m << "-" << c.d;
    }
}

// 5,000,000,000 exceeds the 32-bit signed maximum of 2,147,483,647, so both the member and the
// copy made by assignment must hold 64 bits.
TEST(SettingsModel, HugeFileThresholdHoldsSixtyFourBits) {
    TSettings s;
    s.HugeFileThreshold = 5'000'000'000LL;
    EXPECT_EQ(s.HugeFileThreshold, 5'000'000'000LL);
    TSettings copy = s;
    EXPECT_EQ(copy.HugeFileThreshold, 5'000'000'000LL);
}

} // namespace
} // namespace bc
