/*
 * Tests of the XML settings file. Writing must match a hand-written golden file once the protected
 * password is masked, and all options must survive a trip from registry to file and back. Lenient
 * reading of odd values is checked, as is refusal of malformed, hostile, oversized or unreadable
 * files without any change to the settings. A failed write must leave the old file and no
 * temporary file. loadText resets to busySettings before every load, so any change made by a
 * refused file shows up in expectSameSettings.
 */
#include "platform/data_protection.hpp"
#include "settings_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::test {
namespace {

// The data folder beside this source file, found through __FILE__.
const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path() / "data";

// A file that cannot be opened gives an empty string, because the stream's buffer yields end of
// input at once.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The settings the golden file was written for.
TSettings goldenSettings() {
    // Names and paths carry ampersands, quotes and angle brackets, and set two has a password, so
    // the written file must escape text and protect the password.
    TSettings s;
    s.BackupSetCount = 2;
    TBackupSet& one = s.BackupSets[0];
    one.Name = "Backup Set 1";
    one.FromPaths = {"/home/ann/Documents/", "/home/ann/Mail & News/"};
    one.ToLocation = "/media/backup/";
    TBackupSet& two = s.BackupSets[1];
    two.Enabled = false;
    two.Name = "Ann's \"<work>\"";
    two.ToLocation = "//server/share/";
    two.ToRequireUserPass = true;
    two.ToUserName = "ann";
    two.ToPassword = "s3cret";
    two.TwoWaySync = true;
    two.UsePreferredDestPath = false;
    s.Exclusions = {"/.CACHE/", "/MÜLLER/"};
    s.Extensions = {"TMP", "LOG"};
    s.CopyHidden = false;
    s.CopyDeletes = true;
    s.SyncIdentical = true;
    s.StartMonitor = true;
    s.StartTray = true;
    s.MinType = TMinType::Ordinary;
    s.ExitType = TExitType::Really;
    s.LogType = ltDeferred;
    s.WarnIfFullPercentage = 85;
    s.RequireAckIfDestFull = false;
    s.UseVersions = true;
    s.Versions = 5;
    s.Schedule = true;
    s.ScheduleDay = sdDayInMonth;
    s.ScheduleDayOfMonth = 31;
    s.LoadSaveDeferred = true;
    s.HugeFileThreshold = 5'000'000;
    s.HugeFileDelayTime = 5400;
    return s;
}

// Ten sets, odd characters everywhere, no option at its default.
TSettings busySettings() {
    TSettings s;
    // All MaxBackupSets sets are in use.
    s.BackupSetCount = MaxBackupSets;
    for (int i = 0; i < MaxBackupSets; ++i) {
        TBackupSet& set = s.BackupSets[static_cast<std::size_t>(i)];
        const std::string n = std::to_string(i + 1);
        set.Enabled = i % 2 == 0;
        set.Name = "Set " + n + " & <more> \"quoted\" 'single' Größe 日本 \t tab\r\nline";
        // Each set gets 1 + i % 3 source paths: set 1 has one, set 2 two, set 3 three, set 4 one
        // again.
        for (int p = 0; p < 1 + i % 3; ++p) {
            set.FromPaths.push_back("/home/ü/" + n + "/a&b<c>/" + std::to_string(p) + "/");
        }
        // The path contains "]]>", which may not appear inside a CDATA section.
        set.ToLocation = "/mnt/dest " + n + "/]]>/";
        set.ToRequireUserPass = i % 3 == 0;
        set.ToUserName = "user\"" + n;
        // Set 5 (i == 4) has an empty password, so empty values are covered too.
        set.ToPassword = i == 4 ? "" : "pä&ss<" + n + ">\"'";
        set.TwoWaySync = i % 2 == 1;
        set.UsePreferredDestPath = i % 4 != 0;
    }
    s.Exclusions = {"/A&B/", "<TAG>", "ÄÖÜ", "\\WINDOWS\\TEMP"};
    s.Extensions = {"TMP", "Ω"};
    s.CopySystem = false;
    s.CopyHidden = false;
    s.CopyDeletes = true;
    s.RenameOptimisation = true;
    s.SyncIdentical = true;
    s.StartMonitor = true;
    s.StartSync = true;
    s.StartTray = true;
    s.StartLongDelay = true;
    s.MinType = TMinType::Ordinary;
    s.ExitType = TExitType::Really;
    s.TrimLog = false;
    s.NewLogEachRun = true;
    s.LogType = ltAll;
    s.UsePerfCounters = false;
    s.WarnIfDestFull = false;
    s.WarnIfFullPercentage = 40;
    s.RequireAckIfDestFull = false;
    s.UseVersions = true;
    s.Versions = 20;
    s.Schedule = true;
    s.ScheduleDay = sdWednesday;
    // The date part is 1899-12-30, which the reading tests show as 0, so this is a pure time of
    // day; the 250 milliseconds exercise the millisecond precision kept in the file.
    s.ScheduleTime = encodeDateTime({1899, 12, 30, 6, 30, 15, 250});
    s.ScheduleDayOfMonth = 15;
    s.UseVSS = true;
    s.SlowBigVSS = false;
    s.VSSVerify = true;
    s.LoadSaveDeferred = true;
    s.ShutdownAfterSync = true;
    s.AutoUpdate = false;
    s.HugeFileThreshold = 20'000'000;
    s.HugeFileDelayTime = 7200;
    // A fractional value, so this delay must be written and read as a real number.
    s.OfflineDelayTime = 0.5;
    return s;
}

class XmlSettingsTest : public SettingsStoreTest {
protected:
    // The file under test, inside the per-test folder.
    std::string xmlPath() const { return (dir_ / "settings.xml").string(); }

    // Loads a document into settings that start as busySettings().
    bool loadText(TSettings& s, const std::string& text) {
        // Reset first, so anything left unchanged by a refused load still equals busySettings().
        s = busySettings();
        dir_.write("in.xml", text);
        return s.LoadFromXmlFile((dir_ / "in.xml").string());
    }

    // Wraps a body in the XML declaration and the BrindlecoveBackup2 root, with CRLF line ends.
    static std::string doc(const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<BrindlecoveBackup2>" + body +
               "</BrindlecoveBackup2>\r\n";
    }
};

TEST_F(XmlSettingsTest, WrittenDocumentEqualsTheHandWrittenGoldenFile) {
    ASSERT_TRUE(goldenSettings().SaveToXmlFile(xmlPath()));
    std::string written = readBytes(xmlPath());

    // The protected bytes differ at each write: check they open, then mask them.
    const std::regex blob(R"(<ToPassword Protected="1">([^<]+)</ToPassword>)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(written, m, blob));
    std::vector<std::uint8_t> bytes;
    std::string plain;
    // The blob must decode from base64 and unprotect to "s3cret"; only then is it replaced with
    // "*", so the golden comparison can be byte-exact.
    ASSERT_TRUE(base64Decode(m[1].str(), bytes));
    ASSERT_TRUE(UnprotectData(bytes, plain));
    EXPECT_EQ(plain, "s3cret");
    written = std::regex_replace(written, blob, R"(<ToPassword Protected="1">*</ToPassword>)");

    EXPECT_EQ(written, readBytes(kData / "settings_golden.xml"));
    // The written file's mode must be owner read and write only, 0600.
    struct stat st {};
    ASSERT_EQ(::stat(xmlPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlSettingsTest, AllOptionsSurviveRegistryThenFileThenRegistry) {
    const TSettings original = busySettings();
    ASSERT_TRUE(original.SaveToRegistry());
    TSettings fromRegistry;
    ASSERT_TRUE(fromRegistry.LoadFromRegistry());
    expectSameSettings(fromRegistry, original);

    std::string error;
    // SaveAll writes the file at SettingsXmlPath(), which is read back below; its error text is
    // streamed if it fails.
    ASSERT_TRUE(fromRegistry.SaveAll(&error)) << error;
    TSettings fromFile;
    ASSERT_TRUE(fromFile.LoadFromXmlFile(SettingsXmlPath()));
    expectSameSettings(fromFile, original);

    ASSERT_TRUE(fromFile.SaveToRegistry());
    TSettings again;
    ASSERT_TRUE(again.LoadFromRegistry());
    expectSameSettings(again, original);
    // No password is in the file in clear.
    EXPECT_EQ(readBytes(SettingsXmlPath()).find("pä&amp;ss"), std::string::npos);
}

// The expectations show the reading rules. Paths gain a trailing slash, and empty paths and other
// elements are skipped. Every child of BackupSets counts as a set, whatever its name. "0" leaves
// set two enabled while "No" disables set three. A protected password that cannot be opened reads
// as empty. Unreadable numbers keep the default, and a comma is accepted as the decimal mark.
TEST_F(XmlSettingsTest, ReadingRules) {
    TSettings s;
    ASSERT_TRUE(
        loadText(s, doc("<BackupSets><Set>"
                        "<FromLocations><Path>/a</Path><Other>x</Other><Path></Path>"
                        "<Path>/b/</Path></FromLocations>"
                        "<Enabled>yes</Enabled><ToLocation>/d</ToLocation>"
                        "<ToPassword>plain &amp; old</ToPassword></Set>"
                        "<Set><Enabled>0</Enabled><ToPassword Protected=\"1\">!!</ToPassword>"
                        "</Set><Whatever><Enabled>No</Enabled></Whatever></BackupSets>"
                        "<Options><CopySystem>false</CopySystem><LogType>errors</LogType>"
                        "<MinType>tray</MinType><Versions>x</Versions>"
                        "<HugeFileThreshold>-1</HugeFileThreshold>"
                        "<HugeFileDelayTime>1800,5</HugeFileDelayTime>"
                        "<OfflineDelayTime>soon</OfflineDelayTime>"
                        "<ScheduleTime>2001-02-03T04:05</ScheduleTime></Options>")));
    // Three because the Whatever element counts as the third set.
    ASSERT_EQ(s.BackupSetCount, 3);
    const TBackupSet& one = s.BackupSets[0];
    EXPECT_EQ(one.FromPaths, (TStringList{"/a/", "/b/"}));
    EXPECT_TRUE(one.Enabled);
    EXPECT_EQ(one.ToLocation, "/d/");
    EXPECT_EQ(one.ToPassword, "plain & old");
    EXPECT_EQ(one.Name, "");
    EXPECT_TRUE(s.BackupSets[1].FromPaths.empty()); // a Set without FromLocations
    EXPECT_TRUE(s.BackupSets[1].Enabled);
    EXPECT_EQ(s.BackupSets[1].ToPassword, "");
    EXPECT_FALSE(s.BackupSets[2].Enabled);
    EXPECT_TRUE(s.Exclusions.empty()); // no section: both lists empty
    EXPECT_TRUE(s.Extensions.empty());
    EXPECT_FALSE(s.CopySystem);
    EXPECT_TRUE(s.CopyHidden); // missing: the default, not the value held before
    EXPECT_EQ(s.LogType, ltDebug);
    EXPECT_EQ(s.MinType.load(), TMinType::Ordinary);
    EXPECT_EQ(s.Versions, 1);
    EXPECT_EQ(s.HugeFileThreshold, -1);
    EXPECT_EQ(s.HugeFileDelayTime, 1800.5);
    EXPECT_EQ(s.OfflineDelayTime, 1800);
    EXPECT_EQ(s.ScheduleTime, 0); // 16 characters: the date only

    // Without Options the options stay; an empty BackupSets gives no sets.
    ASSERT_TRUE(loadText(s, doc("<BackupSets></BackupSets><Exclusions></Exclusions>")));
    EXPECT_EQ(s.BackupSetCount, 0);
    // 20 is the busySettings value, kept because the document has no Options.
    EXPECT_EQ(s.Versions, 20);
    EXPECT_TRUE(s.Exclusions.empty());

    // A bare date of 1899-12-30 reads as 0.
    ASSERT_TRUE(loadText(s, doc("<Options><ScheduleTime>1899-12-30</ScheduleTime></Options>")));
    EXPECT_EQ(s.ScheduleTime, 0);
    ASSERT_TRUE(loadText(s, doc("<Options><ScheduleTime>1899-12-30T23:59:xx.yyyZ</ScheduleTime>"
                                "</Options>")));
    // Unreadable seconds drop the seconds and milliseconds but keep 23:59.
    EXPECT_DOUBLE_EQ(s.ScheduleTime, encodeDateTime({1899, 12, 30, 23, 59, 0, 0}));
}

TEST_F(XmlSettingsTest, ZeroScheduleTimeIsWrittenAsTheDateAlone) {
    TSettings s;
    s.ScheduleTime = 0;
    std::string text;
    // xmlText builds the document in memory, with no file.
    ASSERT_TRUE(s.xmlText(text));
    EXPECT_NE(text.find("<ScheduleTime>1899-12-30</ScheduleTime>"), std::string::npos);
    // Elements are indented two spaces per level and lines end in CRLF.
    EXPECT_NE(text.find("<BackupSets>\r\n    <Set>"), std::string::npos);
    s.BackupSetCount = 0;
    s.Exclusions.clear();
    s.Extensions.clear();
    ASSERT_TRUE(s.xmlText(text));
    // Empty sections are written as an open and a close tag on one line.
    EXPECT_NE(text.find("\r\n  <BackupSets></BackupSets>\r\n  <Exclusions></Exclusions>\r\n"),
              std::string::npos);
}

TEST_F(XmlSettingsTest, RefusedFilesChangeNothing) {
    std::string sets;
    // Eleven sets, one more than the ten allowed.
    for (int i = 0; i < 11; ++i) {
        sets += "<Set><Name>n</Name></Set>";
    }
    std::string deep;
    // 200,000 open elements that are never closed.
    for (int i = 0; i < 200'000; ++i) {
        deep += "<a>";
    }
    // Nested entities: c expands to 9 b, each b to 10 a, each a to 10 characters, so the name
    // would be 900 characters.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE BrindlecoveBackup2 [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "]><BrindlecoveBackup2><BackupSets><Set><Name>&c;</Name></Set></BackupSets>"
        "</BrindlecoveBackup2>";
    // Half of the golden file gives a truncated document.
    std::string golden = readBytes(kData / "settings_golden.xml");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"not XML", "\x01\x02 binary junk \xff\xfe"},
        {"malformed", doc("<Options><CopySystem>True</Options>")},
        {"truncated", golden.substr(0, golden.size() / 2)},
        {"root differs in case", "<brindlecoveBackup2></brindlecoveBackup2>"},
        {"another root", "<Settings><BackupSets/></Settings>"},
        {"more than ten sets", doc("<BackupSets>" + sets + "</BackupSets>")},
        {"entity expansion", laughs},
        {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                            "<BrindlecoveBackup2><Options><MinType>&x;</MinType></Options>"
                            "</BrindlecoveBackup2>"},
        {"deep nesting, unclosed", doc("<Exclusions>" + deep)},
    };
    // Each case must fail and leave every member as busySettings() set it, so nothing may be
    // applied from a document that is later refused.
    for (const auto& c : cases) {
        TSettings s;
        EXPECT_FALSE(loadText(s, c.text)) << c.what;
        expectSameSettings(s, busySettings());
    }
}

// 100,000 well-formed levels, so the refusal must come from depth rather than from bad syntax.
TEST_F(XmlSettingsTest, DeeplyNestedWellFormedFileIsRefused) {
    std::string open;
    std::string close;
    for (int i = 0; i < 100'000; ++i) {
        open += "<a>";
        close += "</a>";
    }
    TSettings s;
    EXPECT_FALSE(loadText(s, doc("<Exclusions>" + open + close + "</Exclusions>")));
    expectSameSettings(s, busySettings());
}

TEST_F(XmlSettingsTest, UnreadableFilesAreRefusedWithoutWaiting) {
    TSettings s = busySettings();
    EXPECT_FALSE(s.LoadFromXmlFile((dir_ / "missing.xml").string()));
    EXPECT_FALSE(s.LoadFromXmlFile(dir_.path().string())); // a folder
    const std::string fifo = (dir_ / "pipe.xml").string();
    // A named pipe, which would block an ordinary read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(s.LoadFromXmlFile(fifo)); // would block forever if opened for a read
    {
        // Seeking to 17 << 20 (17,825,792) and writing one byte makes a file just over 17 MiB
        // while holding little data; the load must refuse it.
        std::ofstream huge(dir_ / "huge.xml", std::ios::binary);
        huge << doc("");
        huge.seekp(17 << 20);
        huge << ' ';
    }
    EXPECT_FALSE(s.LoadFromXmlFile((dir_ / "huge.xml").string()));
    // None of the refused loads may change the settings.
    expectSameSettings(s, busySettings());
}

TEST_F(XmlSettingsTest, FailedWriteKeepsTheOldFile) {
    ASSERT_TRUE(goldenSettings().SaveToXmlFile(xmlPath()));
    const std::string before = readBytes(xmlPath());
    // Replacing the machine key file with a folder makes password protection fail, and the error
    // text must say "cannot protect".
    std::filesystem::remove(MachineKeyPath());
    std::filesystem::create_directory(MachineKeyPath()); // passwords cannot be protected
    std::string error;
    EXPECT_FALSE(busySettings().SaveToXmlFile(xmlPath(), &error));
    EXPECT_NE(error.find("cannot protect"), std::string::npos) << error;
    // A second failure: the target folder does not exist.
    EXPECT_FALSE(goldenSettings().SaveToXmlFile((dir_ / "no/such/folder/x.xml").string(), &error));
    // Neither failed write may change the old file's bytes.
    EXPECT_EQ(readBytes(xmlPath()), before);
    // No file whose name contains "settings.xml." may remain in the folder after the failures.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("settings.xml."), std::string::npos)
            << "temporary file left: " << entry.path();
    }
}

} // namespace
} // namespace bc::test
