/*
 * Tests how TSettings loads and saves through the hive-based registry store. It uses the
 * SettingsStoreTest fixture, which supplies machineHive, userHive, section, clock_ and dir_. The
 * tests cover defaults on an empty store, how backup-set and list sections end at gaps, and
 * tolerant reading of values stored with unexpected types. They also cover password protection,
 * all-or-nothing saves, moving settings from the user hive and from a former vendor key, the
 * stored update-check time and do-not-show-again flags. Finally they check that damaged, locked
 * and read-only stores fail with a clear message. The helpers build doubles as binary values,
 * numbered backup sets and raw file contents for comparison.
 */
#include "platform/data_protection.hpp"
#include "settings/value_text.hpp"
#include "settings_fixture.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::test {
namespace {

using namespace std::chrono_literals;

// Builds the REG_BINARY form of a double: its 64 bits written low byte first into 8 bytes.
TRegValue doubleValue(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return TRegValue::binary(bytes);
}

// Set n gets "Backup Set n", paths "/srcn/p1/" … "/srcn/pk/" and "/destn/". The trailing slashes
// match what loading produces, so a saved set compares equal after reload.
TBackupSet makeSet(int n, int paths) {
    TBackupSet set;
    set.Name = "Backup Set " + std::to_string(n);
    for (int p = 1; p <= paths; ++p) {
        set.FromPaths.push_back("/src" + std::to_string(n) + "/p" + std::to_string(p) + "/");
    }
    set.ToLocation = "/dest" + std::to_string(n) + "/";
    return set;
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RegistryStoreTest : public SettingsStoreTest {
protected:
    // Uses EXPECT rather than ASSERT so it still returns a value, default-constructed if the read
    // failed.
    TRegValue stored(const std::string& key, const char* name) {
        TRegValue value;
        EXPECT_EQ(machineHive()->readValue(key, name, value), HiveStatus::Ok) << key << name;
        return value;
    }
};

TEST_F(RegistryStoreTest, EmptyStoreGivesDefaultsAndRecordsTheFirstCheckTime) {
    TSettings s;
    std::string error;
    // An empty store must load successfully with defaults: 46 exclusions, 9 extensions and
    // ScheduleTime 0.75, which as a fraction of a day is 18:00.
    ASSERT_TRUE(s.LoadFromRegistry(&error)) << error;

    TSettings expected;
    expected.BackupSetCount = 0;
    TSettings::SetDefaultExclusions(expected.Exclusions);
    TSettings::SetDefaultExtensions(expected.Extensions);
    expectSameSettings(s, expected);
    ASSERT_EQ(s.Exclusions.size(), 46u);
    EXPECT_EQ(s.Exclusions[0], "NTUSER.DAT");
    EXPECT_EQ(s.Exclusions[43], "\\COOKIES\\");
    EXPECT_EQ(s.Exclusions[44], "/.CACHE/");
    EXPECT_EQ(s.Exclusions[45], "/LOST+FOUND/");
    EXPECT_EQ(s.Extensions.size(), 9u);
    EXPECT_DOUBLE_EQ(s.ScheduleTime, 0.75);

    // Loading an empty store also writes the current time as text into LastUpdateCheckTime. The
    // in-memory value must be within one second, 1/86400 of a day, of now.
    const auto text = stored(section("LastUpdateCheckTime"), "Time").asString();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, dateTimeText(nowDateTime()));
    EXPECT_NEAR(s.LastUpdateCheckTime, nowDateTime(), 1.0 / 86400);

    struct stat st {};
    ASSERT_EQ(::stat(MachineHivePath().c_str(), &st), 0);
    // The machine hive must be created with mode 0644, and the user hive must not be created just
    // by reading.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(UserHivePath())); // not made just to look inside
}

// Saving 3 sets after 5 removes Backup4, which makes a gap, and leaves Backup5 in place. Loading
// stops at the first missing section, so Backup5 is never read.
TEST_F(RegistryStoreTest, FewerSetsAfterMoreLeaveAGapThatEndsTheList) {
    TSettings s;
    s.BackupSetCount = 5;
    for (int n = 1; n <= 5; ++n) {
        s.BackupSets[n - 1] = makeSet(n, 3);
    }
    ASSERT_TRUE(s.SaveToRegistry());
    s.BackupSetCount = 3;
    // Set 2 now has one path. Its old FromPath2 and FromPath3 must not come back on reload.
    s.BackupSets[1] = makeSet(2, 1); // fewer paths: stale FromPath2..3 must not come back
    ASSERT_TRUE(s.SaveToRegistry());

    auto hive = machineHive();
    EXPECT_EQ(hive->keyExists(section("Backup4")), HiveStatus::NotFound);
    EXPECT_EQ(hive->keyExists(section("Backup5")), HiveStatus::Ok); // left behind, never read
    hive.reset();

    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    EXPECT_EQ(loaded.BackupSetCount, 3);
    EXPECT_EQ(loaded.BackupSets[1], makeSet(2, 1));
    EXPECT_EQ(loaded.BackupSets[2], makeSet(3, 3));
}

// With a count of 0, set 1 is still written, and loading reports it as one set.
TEST_F(RegistryStoreTest, NoSetsStillWritesTheFirstSetSection) {
    TSettings s;
    s.BackupSetCount = 0;
    s.BackupSets[0] = makeSet(1, 1);
    ASSERT_TRUE(s.SaveToRegistry());
    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    EXPECT_EQ(loaded.BackupSetCount, 1);
    EXPECT_EQ(loaded.BackupSets[0], makeSet(1, 1));
}

// Each value below is written with a type or text the loader does not expect. Loading must still
// succeed, taking the value where it can and using the default otherwise.
TEST_F(RegistryStoreTest, ValuesOfOtherKindsReadAsSpecifiedAndNeverStopTheLoad) {
    const std::string options = section("Options");
    {
        auto hive = machineHive();
        const auto put = [&](const std::string& key, const char* name, const TRegValue& v) {
            ASSERT_EQ(hive->writeValue(key, name, v), HiveStatus::Ok);
        };
        put(section("Backup"), "FromPath1", TRegValue::string("/a"));
        // An empty FromPath2 ends the path list, so FromPath3 is never read. In the same way, a
        // missing Loc2 ends the exclusions before Loc3.
        put(section("Backup"), "FromPath2", TRegValue::string("")); // ends the list
        put(section("Backup"), "FromPath3", TRegValue::string("/never/"));
        put(section("Backup"), "Name", TRegValue::dword(7)); // wrong type
        put(section("Backup"), "ToLocation", TRegValue::string("/d", REG_EXPAND_SZ));
        put(section("Exclusion"), "Loc1", TRegValue::string("/ONE/"));
        put(section("Exclusion"), "Loc3", TRegValue::string("/THREE/")); // after a gap
        put(options, "CopyDeletes", TRegValue::dword(1));                // bool as DWORD
        put(options, "CopySystem", TRegValue::string("0"));
        put(options, "CopyHidden", TRegValue::string("yes")); // not a number: default
        put(options, "WarnIfFullPercentage", TRegValue::string("75"));
        put(options, "Versions", TRegValue::string("abc"));
        put(options, "ScheduleDay", TRegValue::binary(std::vector<std::uint8_t>{1, 2}));
        put(options, "ScheduleTime", TRegValue::binary(std::vector<std::uint8_t>{0, 0, 0, 0}));
        put(options, "HugeFileThreshold", TRegValue::dword(0xFFFFFFFFu));
        put(options, "HugeFileDelayTime", TRegValue::string("5400"));
        put(options, "OfflineDelayTime", doubleValue(std::nan("")));
        put(section("Minimise"), "MinType", TRegValue::string("tray"));
        put(section("Exit"), "ExitType", TRegValue::string("Minimise"));
        put(section("Logging"), "LogType", TRegValue::string("errors"));
        put(section("LastUpdateCheckTime"), "Time", TRegValue::string("yesterday"));
    }
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_EQ(s.BackupSetCount, 1);
    // "/a" and the REG_EXPAND_SZ "/d" are accepted and get a trailing slash. Name, stored as a
    // DWORD, reads as empty.
    EXPECT_EQ(s.BackupSets[0].FromPaths, TStringList{"/a/"});
    EXPECT_EQ(s.BackupSets[0].Name, "");
    EXPECT_EQ(s.BackupSets[0].ToLocation, "/d/");
    EXPECT_EQ(s.Exclusions, TStringList{"/ONE/"});
    EXPECT_TRUE(s.CopyDeletes);
    EXPECT_FALSE(s.CopySystem);
    // "yes" is not a number, so CopyHidden keeps its default of true. "abc" likewise leaves
    // Versions at 1.
    EXPECT_TRUE(s.CopyHidden);
    EXPECT_EQ(s.WarnIfFullPercentage, 75);
    EXPECT_EQ(s.Versions, 1);
    // A 2-byte binary ScheduleDay and a 4-byte binary ScheduleTime are rejected, giving sdDay and
    // 0.75.
    EXPECT_EQ(s.ScheduleDay, sdDay);
    EXPECT_DOUBLE_EQ(s.ScheduleTime, 0.75);
    // DWORD 0xFFFFFFFF read as a signed 32-bit number is -1.
    EXPECT_EQ(s.HugeFileThreshold, -1);
    // HugeFileDelayTime given as the string "5400" is not taken and falls back to 3600, and a NaN
    // double gives OfflineDelayTime 1800.
    EXPECT_EQ(s.HugeFileDelayTime, 3600);
    EXPECT_EQ(s.OfflineDelayTime, 1800);
    // "tray" is not a known MinType and gives Ordinary, while "Minimise" is accepted for ExitType.
    // "errors" for LogType gives ltDebug.
    EXPECT_EQ(s.MinType.load(), TMinType::Ordinary);
    EXPECT_EQ(s.ExitType.load(), TExitType::Minimise);
    EXPECT_EQ(s.LogType, ltDebug);
    // Unparsable time text loads as now and is left unchanged in the store, unlike the empty-store
    // case which writes it.
    EXPECT_DOUBLE_EQ(s.LastUpdateCheckTime, nowDateTime()); // the text stays as it was
    EXPECT_EQ(stored(section("LastUpdateCheckTime"), "Time").asString(), "yesterday");

    // The bool becomes text, the integer written as text by another tool stays text.
    s.WarnIfFullPercentage = 80;
    ASSERT_TRUE(s.SaveToRegistry());
    // After saving, the bool becomes the string "1", and WarnIfFullPercentage and Versions stay
    // strings. ScheduleDay is written as a DWORD and HugeFileDelayTime as an 8-byte double.
    EXPECT_EQ(stored(options, "CopyDeletes"), TRegValue::string("1"));
    EXPECT_EQ(stored(options, "WarnIfFullPercentage"), TRegValue::string("80"));
    EXPECT_EQ(stored(options, "Versions"), TRegValue::string("1"));
    EXPECT_EQ(stored(options, "ScheduleDay"), TRegValue::dword(sdDay));
    EXPECT_EQ(stored(options, "HugeFileDelayTime"), doubleValue(3600));
}

// A stored date-time of 45000.25 days keeps only its fraction, 0.25, which is 06:00.
TEST_F(RegistryStoreTest, ScheduleTimeKeepsOnlyTheTimeOfDay) {
    ASSERT_EQ(machineHive()->writeValue(section("Options"), "ScheduleTime", doubleValue(45000.25)),
              HiveStatus::Ok);
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_DOUBLE_EQ(s.ScheduleTime, 0.25);
}

TEST_F(RegistryStoreTest, ClearTextPasswordIsReplacedByTheProtectedForm) {
    const std::string secret = "Clear-Text-Secret-4711";
    // A password stored as plain REG_SZ is still read as given. The next save must replace it with
    // the protected REG_BINARY form.
    ASSERT_EQ(machineHive()->writeValue(section("Backup"), "ToPassword", TRegValue::string(secret)),
              HiveStatus::Ok);
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_EQ(s.BackupSets[0].ToPassword, secret);
    ASSERT_TRUE(s.SaveToRegistry());

    const TRegValue value = stored(section("Backup"), "ToPassword");
    EXPECT_EQ(value.type, REG_BINARY);
    // Neither the value nor the file (free pages included) holds the clear text any more.
    EXPECT_EQ(fileBytes(MachineHivePath()).find(secret), std::string::npos);
    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    EXPECT_EQ(loaded.BackupSets[0].ToPassword, secret);
}

TEST_F(RegistryStoreTest, PasswordFromAnotherMachineReadsAsEmpty) {
    TSettings s;
    s.BackupSetCount = 1;
    s.BackupSets[0] = makeSet(1, 2);
    s.BackupSets[0].ToPassword = "pw";
    ASSERT_TRUE(s.SaveToRegistry());
    // Removing the machine key file makes the saved password unreadable. It must load as empty
    // while the rest of the set still loads.
    std::filesystem::remove(MachineKeyPath()); // as if the hive was copied elsewhere

    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    EXPECT_EQ(loaded.BackupSets[0].ToPassword, "");
    EXPECT_EQ(loaded.BackupSets[0].FromPaths, makeSet(1, 2).FromPaths);
}

TEST_F(RegistryStoreTest, FailedSaveLeavesTheEarlierSettingsWhole) {
    TSettings before;
    before.BackupSetCount = 2;
    before.BackupSets[0] = makeSet(1, 2);
    before.BackupSets[1] = makeSet(2, 2);
    before.Exclusions = {"/X/"};
    before.Extensions = {"Y"};
    ASSERT_TRUE(before.SaveToRegistry());

    TSettings after = before;
    after.BackupSetCount = 4;
    for (int n = 1; n <= 4; ++n) {
        after.BackupSets[n - 1] = makeSet(n + 10, 1);
    }
    after.BackupSets[2].ToPassword = "needs the key";
    // A folder in place of the key file stops the key from being created. Saving the password of
    // set 3 then fails, and the error must not contain the password.
    std::filesystem::create_directory(MachineKeyPath()); // the key cannot be made
    std::string error;
    EXPECT_FALSE(after.SaveToRegistry(&error));
    EXPECT_NE(error.find("cannot protect the password"), std::string::npos) << error;
    EXPECT_EQ(error.find("needs the key"), std::string::npos);

    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    // The failed save must leave every earlier value in place, so the store matches `before`
    // exactly.
    expectSameSettings(loaded, before);
}

// On load, the user hive's settings are moved into the machine hive. Where both have a value, the
// user's wins: CopyDeletes "1" beats "0". Machine-only values such as Versions 3 stay.
TEST_F(RegistryStoreTest, PerUserSettingsMoveToTheMachineAndWinOnSharedNames) {
    {
        auto machine = machineHive();
        machine->writeValue(section("Options"), "CopyDeletes", TRegValue::string("0"));
        machine->writeValue(section("Options"), "Versions", TRegValue::dword(3));
        auto user = userHive();
        user->writeValue(section("Options"), "CopyDeletes", TRegValue::string("1"));
        user->writeValue(section("Backup"), "FromPath1", TRegValue::string("/home/u/"));
        user->writeValue(section("Odd\\Deep"), "List", TRegValue::multiString({"a", "b"}));
        user->writeValue("Software\\Marlowfield\\Other", "Keep", TRegValue::dword(1));
    }
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_TRUE(s.CopyDeletes);
    EXPECT_EQ(s.Versions, 3);
    EXPECT_EQ(s.BackupSetCount, 1);
    EXPECT_EQ(s.BackupSets[0].FromPaths, TStringList{"/home/u/"});
    // Keys nested deeper under the settings root are copied to the machine hive as well.
    EXPECT_EQ(stored(section("Odd\\Deep"), "List"), TRegValue::multiString({"a", "b"}));

    auto user = userHive();
    // Afterwards the settings root is gone from the user hive, while keys outside it are kept.
    EXPECT_EQ(user->keyExists(kSettingsRootKey), HiveStatus::NotFound);
    EXPECT_EQ(user->keyExists("Software\\Marlowfield\\Other"), HiveStatus::Ok);
}

// Settings that exist only under the former vendor key are moved and loaded. Both vendor keys are
// then absent from the user hive, the new one being removed once emptied.
TEST_F(RegistryStoreTest, FormerMakerKeyMovesWhenTheNewOneIsMissing) {
    userHive()->writeValue("Software\\Fernhollow\\Brindle Cove Copy\\Backup", "Name",
                           TRegValue::string("from the former key"));
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_EQ(s.BackupSets[0].Name, "from the former key");
    auto user = userHive();
    EXPECT_EQ(user->keyExists("Software\\Fernhollow"), HiveStatus::NotFound);
    EXPECT_EQ(user->keyExists("Software\\Marlowfield"), HiveStatus::NotFound); // emptied
}

// When a key under the new vendor also exists, the former key is left alone and nothing is loaded
// from it, so the count stays 0.
TEST_F(RegistryStoreTest, FormerMakerKeyStaysWhenBothExist) {
    {
        auto user = userHive();
        user->writeValue("Software\\Fernhollow\\Brindle Cove Copy\\Backup", "Name",
                         TRegValue::string("old"));
        user->writeValue("Software\\Marlowfield\\Elsewhere", "x", TRegValue::dword(1));
    }
    TSettings s;
    ASSERT_TRUE(s.LoadFromRegistry());
    EXPECT_EQ(s.BackupSetCount, 0);
    EXPECT_EQ(userHive()->keyExists("Software\\Fernhollow\\Brindle Cove Copy"), HiveStatus::Ok);
}

TEST_F(RegistryStoreTest, RecordUpdateCheckStoresNowAsFixedText) {
    // The fixture clock is set to a moment with 250 ms in it.
    clock_.set(fromDateTime(encodeDateTime({2024, 2, 29, 13, 5, 9, 250})));
    TSettings s;
    ASSERT_TRUE(s.RecordUpdateCheck());
    // The in-memory time keeps the milliseconds, while the stored text has whole seconds.
    // Reloading therefore gives the same moment with 0 ms.
    EXPECT_DOUBLE_EQ(s.LastUpdateCheckTime, nowDateTime()); // not the re-parsed text
    EXPECT_EQ(stored(section("LastUpdateCheckTime"), "Time").asString(), "2024-02-29 13:05:09");
    TSettings loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry());
    EXPECT_DOUBLE_EQ(loaded.LastUpdateCheckTime, encodeDateTime({2024, 2, 29, 13, 5, 9, 0}));
}

TEST_F(RegistryStoreTest, DoNotShowAgainFlags) {
    std::uint8_t flags[kDoNotShowAgainSize];
    std::fill(std::begin(flags), std::end(flags), 7);
    // With nothing stored, reading returns false and leaves the caller's buffer unchanged, here
    // filled with 7.
    EXPECT_FALSE(TSettings::ReadDoNotShowAgain(flags, sizeof flags));
    EXPECT_EQ(flags[0], 7); // untouched without a stored value

    std::uint8_t written[kDoNotShowAgainSize] = {};
    written[5] = 1;
    written[40] = 1;
    ASSERT_TRUE(TSettings::WriteDoNotShowAgain(written, sizeof written));
    ASSERT_TRUE(TSettings::ReadDoNotShowAgain(flags, sizeof flags));
    EXPECT_TRUE(std::equal(std::begin(flags), std::end(flags), std::begin(written)));

    // Clearing removes the stored flags so the next read is false. Clearing again with nothing
    // stored still succeeds.
    ASSERT_TRUE(TSettings::ClearDoNotShowAgain());
    EXPECT_FALSE(TSettings::ReadDoNotShowAgain(flags, sizeof flags));
    EXPECT_TRUE(TSettings::ClearDoNotShowAgain()); // nothing left to clear is fine
}

TEST_F(RegistryStoreTest, DamagedHiveGivesAClearFailureAndIsNotOverwritten) {
    // 8192 identical filler bytes in place of the machine hive.
    const std::string junk(8192, '\x5a');
    dir_.write("machine.hive", junk);
    TSettings s;
    s.BackupSetCount = 3;
    std::string error;
    // Loading fails with a message naming the damaged file, yet still resets the settings to
    // defaults: 0 sets and 46 exclusions.
    EXPECT_FALSE(s.LoadFromRegistry(&error));
    EXPECT_NE(error.find("not a hive file or damaged"), std::string::npos) << error;
    EXPECT_EQ(s.BackupSetCount, 0);
    EXPECT_EQ(s.Exclusions.size(), 46u);

    // Neither a save nor recording the update check may replace the damaged file, so its bytes
    // must be unchanged afterwards.
    EXPECT_FALSE(s.SaveToRegistry(&error));
    EXPECT_FALSE(s.RecordUpdateCheck());
    EXPECT_EQ(fileBytes(MachineHivePath()), junk);
}

TEST_F(RegistryStoreTest, HiveLockedByAnotherWriterGivesBusy) {
    // A short busy timeout keeps the failed save quick. The open Transaction on another hive
    // handle holds the lock.
    THive::setBusyTimeout(100ms);
    auto other = machineHive();
    THive::Transaction held(*other);
    ASSERT_EQ(held.status(), HiveStatus::Ok);
    TSettings s;
    std::string error;
    EXPECT_FALSE(s.SaveToRegistry(&error));
    EXPECT_NE(error.find("locked by another process"), std::string::npos) << error;
    // Restores a busy timeout of 5000 ms for the tests that follow.
    THive::setBusyTimeout(5000ms);
}

// A program folder on a read-only file system: the settings still load, saving says why not.
TEST_F(RegistryStoreTest, ReadOnlyStoreStillLoads) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a read-only file system";
    }
    const std::string mnt = (dir_ / "ro").string();
    std::filesystem::create_directory(mnt);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m"), 0);
    // The destructor lazily detaches the mount on every way out of the test, including a failed
    // ASSERT.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    SetDataDir(mnt);
    TSettings s;
    s.BackupSetCount = 1;
    s.BackupSets[0] = makeSet(1, 2);
    s.BackupSets[0].ToPassword = "pw";
    // The store, including a protected password, is saved while the mount is still writable. It is
    // then remounted read-only.
    ASSERT_TRUE(s.SaveToRegistry());
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // A file that can still be created means the remount did not take effect, which would make the
    // rest of the test meaningless.
    std::ofstream probe(mnt + "/probe");
    ASSERT_FALSE(probe.is_open()) << "the mount is still writable";

    TSettings loaded;
    std::string error;
    // Loading must work without write access, but SaveToRegistry must fail with "not writable" and
    // SaveAll must fail too.
    EXPECT_TRUE(loaded.LoadFromRegistry(&error)) << error;
    EXPECT_EQ(loaded.BackupSets[0], s.BackupSets[0]);
    EXPECT_FALSE(loaded.SaveToRegistry(&error));
    EXPECT_NE(error.find("not writable"), std::string::npos) << error;
    EXPECT_FALSE(loaded.SaveAll(&error));
}

} // namespace
} // namespace bc::test
