/*
 * Holds the built-in default lists and the LogType name table, runs the scans over the backup
 * sets, and decides whether a schedule day falls on a given date. The four Any* queries share one
 * scan over the first setsInUse() sets and differ only in the test applied to each set. LogType
 * texts convert both ways through one array indexed by the enum value, and an unknown value or
 * text in either direction resolves to Debug. Settings() hands out the single process-wide
 * TSettings, created on its first call.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/date_time.hpp"

namespace bc {
namespace {

// Written with backslashes, the Windows entries match no Linux path; they stay so that lists
// shared with Windows installs read the same. The last two are the Linux ones.
constexpr std::array<std::string_view, 46> kDefaultExclusions = {
    "NTUSER.DAT",
    "\\WINDOWS\\SYSTEM32\\CONFIG",
    "\\WINDOWS\\SYSTEM32\\WBEM\\",
    "\\WINDOWS\\TEMP",
    "\\WINDOWS\\PREFETCH",
    "\\TEMPORARY INTERNET FILES\\",
    "\\COOKIES\\INDEX.DAT",
    "\\GOOGLE DESKTOP\\",
    "\\SYSTEM VOLUME INFORMATION\\",
    "\\APPLICATION DATA\\ADOBE\\",
    "\\APPLICATION DATA\\MACROMEDIA\\FLASH PLAYER\\",
    "\\APPLICATION DATA\\MICROSOFT\\DR WATSON\\",
    "\\APPLICATION DATA\\MICROSOFT\\NETWORK\\DOWNLOADER",
    "\\APPLICATION DATA\\MICROSOFT\\WINDOWS\\USRCLASS.DAT",
    "\\APPLICATION DATA\\MICROSOFT\\MICROSOFT ANTIMALWARE\\",
    "\\APPLICATION DATA\\MICROSOFT\\IDENTITYCRL\\",
    "\\APPLICATION DATA\\MICROSOFT\\LIVE MESH\\",
    "\\APPLICATION DATA\\MICROSOFT\\OFFICE\\",
    "\\APPLICATION DATA\\MOZILLA\\FIREFOX\\",
    "\\APPLICATION DATA\\SYMANTEC",
    "\\APPLICATION DATA\\VMWARE\\",
    "\\APPDATA\\LOCAL\\MICROSOFT\\WINDOWS",
    "\\APPDATA\\LOCAL\\GOOGLE\\CHROME\\USER DATA\\DEFAULT\\CACHE",
    "\\APPDATA\\LOCAL\\MOZILLA\\FIREFOX\\",
    "\\APPDATA\\LOCAL\\TEMP\\",
    "\\APPDATA\\LOCALLOW\\MICROSOFT\\CRYPTNETURLCACHE",
    "\\LOCAL SETTINGS\\HISTORY\\HISTORY.IE5\\",
    "\\LOCAL SETTINGS\\APPLICATION DATA\\GOOGLE\\CHROME",
    "\\LOCAL SETTINGS\\APPLICATION DATA\\GOOGLE\\PICASA2",
    "\\LOCAL SETTINGS\\TEMP\\",
    "\\LOCALS~1\\TEMP\\",
    "\\ALWIL SOFTWARE\\AVAST",
    "\\COMMON FILES\\SYMANTEC",
    "\\SOFTWAREDISTRIBUTION\\",
    "\\TASKS\\GOOGLEUPDATETASK",
    "\\IETLDCACHE\\INDEX.DAT",
    "\\PROGRAM FILES\\ASUS\\PC PROBE",
    "\\PROGRAMDATA\\MICROSOFT\\SEARCH\\DATA",
    "\\PROGRAMDATA\\MICROSOFT\\RAC",
    "\\SYSTEM32\\CATROOT2\\",
    "\\PAGEFILE.SYS",
    "\\HIBERFIL.SYS",
    "\\SCHEDLGU.TXT",
    "\\COOKIES\\",
    "/.CACHE/",
    "/LOST+FOUND/",
};

// Upper case and without a dot, the form TSettings::Extensions keeps.
constexpr std::array<std::string_view, 9> kDefaultExtensions = {
    "LOG", "TMP", "LCK", "LNK", "EDB", "VPU", "VDM", "PIP", "CRMLOG",
};

// Indexed by TLogType, from ltNone at position 0 to ltDebug at 4, so this order must follow the
// enum.
constexpr std::array<const char*, 5> kLogTypeTexts = {"None", "Errors", "Deferred", "All",
                                                      "Debug"};

// Scans only the first setsInUse() sets, so sets past the count are ignored whatever they hold;
// with a count of 0 every query gives false.
template <typename Pred> bool anyInUse(const TSettings& s, Pred pred) {
    const auto* first = s.BackupSets.data();
    return std::any_of(first, first + s.setsInUse(), pred);
}

} // namespace

// Replaces the list's whole content with the defaults rather than adding to it.
void TSettings::SetDefaultExclusions(TStringList& list) {
    list.assign(kDefaultExclusions.begin(), kDefaultExclusions.end());
}

void TSettings::SetDefaultExtensions(TStringList& list) {
    list.assign(kDefaultExtensions.begin(), kDefaultExtensions.end());
}

// A stored count outside the array is pulled into range, so -3 gives 0 and 15 gives 10, and the
// scans never read past BackupSets.
int TSettings::setsInUse() const { return std::clamp(BackupSetCount.load(), 0, MaxBackupSets); }

bool TSettings::AnySetEnabled() const {
    return anyInUse(*this, [](const TBackupSet& s) { return s.Enabled; });
}

bool TSettings::AnyEnabledSetHasSource() const {
    return anyInUse(*this, [](const TBackupSet& s) { return s.Enabled && !s.FromPaths.empty(); });
}

bool TSettings::AnyEnabledSetHasDestination() const {
    return anyInUse(*this,
                    [](const TBackupSet& s) { return s.Enabled && !s.ToLocation.empty(); });
}

bool TSettings::AnyEnabledSetTwoWay() const {
    return anyInUse(*this, [](const TBackupSet& s) { return s.Enabled && s.TwoWaySync; });
}

// Any value outside 0 to 4, for example 7, gives the Debug text.
const char* logTypeText(int value) {
    return value >= 0 && value < static_cast<int>(kLogTypeTexts.size()) ? kLogTypeTexts[value]
                                                                         : kLogTypeTexts[ltDebug];
}

// Matching is exact and case-sensitive: "All" gives 3, while "all" or "errors" fall through to
// ltDebug.
int logTypeFromText(const std::string& text) {
    for (int i = 0; i < static_cast<int>(kLogTypeTexts.size()); ++i) {
        if (text == kLogTypeTexts[i]) {
            return i;
        }
    }
    return ltDebug;
}

// weekday counts from 0 for Sunday, matching sdSunday to sdSaturday, which the default branch
// compares directly.
bool scheduleRunsOn(int scheduleDay, int scheduleDayOfMonth, TDateTime day) {
    const int weekday = dayOfWeek(day);
    switch (scheduleDay) {
    case sdWeekDay:
        return weekday >= 1 && weekday <= 5;
    case sdWeekendDay:
        return weekday == 0 || weekday == 6;
    case sdDay:
        return true;
    case sdDayInMonth:
        // Days 29 to 31 do not occur in every month; such a month has no scheduled run.
        return decodeDateTime(day).day == scheduleDayOfMonth;
    default:
        // ScheduleDay values 0 to 6 each name one weekday.
        return scheduleDay == weekday;
    }
}

// A function-local static, built on the first call with initialization the language makes
// thread-safe, and shared by every later caller.
TSettings& Settings() {
    static TSettings instance;
    return instance;
}

} // namespace bc
