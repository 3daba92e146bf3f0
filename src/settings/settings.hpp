#pragma once

#include "platform/date_time.hpp"
#include "settings/relaxed.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

class THive;

inline constexpr int MaxBackupSets = 10;
inline constexpr int MaxSourcePaths = 20;

using TStringList = std::vector<std::string>;

struct TBackupSet {
    bool Enabled = true;
    std::string Name;
    TStringList FromPaths; // source folders, each ending in "/"
    std::string ToLocation;
    bool ToRequireUserPass = false;
    std::string ToUserName;
    std::string ToPassword; // clear text in memory only; both stores hold it protected
    bool TwoWaySync = false;
    bool UsePreferredDestPath = true;

    bool operator==(const TBackupSet&) const = default;
};

enum class TMinType : std::uint8_t { Tray, Ordinary };
enum class TExitType : std::uint8_t { Minimise, Really };

// Values of LogType.
enum TLogType : int { ltNone = 0, ltErrors = 1, ltDeferred = 2, ltAll = 3, ltDebug = 4 };

// Values of ScheduleDay, in the order the setup dialog lists them.
enum TScheduleDay : int {
    sdSunday = 0,
    sdMonday,
    sdTuesday,
    sdWednesday,
    sdThursday,
    sdFriday,
    sdSaturday,
    sdWeekDay,
    sdWeekendDay,
    sdDay,
    sdDayInMonth,
};

// The one settings object of the process. Each member is named after its registry value.
// Scalars are relaxed atomics because engine threads read them while the main thread may
// change one at run time; lists and sets are replaced only while the engine is stopped.
class TSettings {
public:
    std::array<TBackupSet, MaxBackupSets> BackupSets;
    Relaxed<int> BackupSetCount = 1;
    TStringList Exclusions; // upper case
    TStringList Extensions; // upper case, no dot

    Relaxed<bool> CopySystem = true;
    Relaxed<bool> CopyHidden = true;
    Relaxed<bool> CopyDeletes = false;
    Relaxed<bool> RenameOptimisation = false;
    Relaxed<bool> SyncIdentical = false;
    Relaxed<bool> StartMonitor = false;
    Relaxed<bool> StartSync = false;
    Relaxed<bool> StartTray = false;
    Relaxed<bool> StartLongDelay = false;
    Relaxed<TMinType> MinType = TMinType::Tray;
    Relaxed<TExitType> ExitType = TExitType::Minimise;
    Relaxed<bool> TrimLog = true;
    Relaxed<bool> NewLogEachRun = false;
    Relaxed<int> LogType = ltErrors;
    Relaxed<bool> UsePerfCounters = true;
    Relaxed<bool> WarnIfDestFull = true;
    Relaxed<int> WarnIfFullPercentage = 90;
    Relaxed<bool> RequireAckIfDestFull = true;
    Relaxed<bool> UseVersions = false;
    Relaxed<int> Versions = 1;
    Relaxed<bool> Schedule = false;
    Relaxed<int> ScheduleDay = sdDay;
    Relaxed<TDateTime> ScheduleTime = 18.0 / 24.0;
    Relaxed<int> ScheduleDayOfMonth = 1;
    Relaxed<bool> UseVSS = false;
    Relaxed<bool> SlowBigVSS = true;
    Relaxed<bool> VSSVerify = false;
    Relaxed<bool> LoadSaveDeferred = false;
    Relaxed<bool> ShutdownAfterSync = false;
    Relaxed<bool> AutoUpdate = true;
    Relaxed<std::int64_t> HugeFileThreshold = 2'500'000;
    Relaxed<double> HugeFileDelayTime = 3600; // seconds
    Relaxed<double> OfflineDelayTime = 1800;  // seconds

    Relaxed<TDateTime> LastUpdateCheckTime = 0;

    static void SetDefaultExclusions(TStringList& list);
    static void SetDefaultExtensions(TStringList& list);

    // Over the first BackupSetCount sets.
    bool AnySetEnabled() const;
    bool AnyEnabledSetHasSource() const;
    bool AnyEnabledSetHasDestination() const;
    bool AnyEnabledSetTwoWay() const;

    // The sets in use (the first BackupSetCount, clamped to the model's size).
    int setsInUse() const;

    // Registry store: the machine hive, after moving the settings of older versions out of
    // the user hive. A store that cannot be opened or read gives false with the reason in
    // error; the load then leaves the defaults of an empty store in place.
    bool LoadFromRegistry(std::string* error = nullptr);
    // One transaction: on failure the store keeps the settings it held before.
    bool SaveToRegistry(std::string* error = nullptr) const;
    bool RecordUpdateCheck(std::string* error = nullptr);
    // The error dialog's do-not-show-again flags, one byte per message number.
    static bool ReadDoNotShowAgain(std::uint8_t* buffer, std::size_t size);
    static bool WriteDoNotShowAgain(const std::uint8_t* buffer, std::size_t size);
    static bool ClearDoNotShowAgain();
    static bool CopyRegistryTree(THive& source, const std::string& sourceKey, THive& target,
                                 const std::string& targetKey);

    // XML settings file. LoadFromXmlFile changes nothing when it gives false.
    bool LoadFromXmlFile(const std::string& path);
    bool loadFromXmlText(std::string_view text);
    bool SaveToXmlFile(const std::string& path, std::string* error = nullptr) const;
    // The document SaveToXmlFile writes; false when a password cannot be protected.
    bool xmlText(std::string& document, std::string* error = nullptr) const;
    // Registry, then the settings file at SettingsXmlPath().
    bool SaveAll(std::string* error = nullptr) const;
};

// The registry key that holds the settings, in the machine hive.
inline constexpr const char* kSettingsRootKey = "Software\\Marlowfield\\Brindle Cove Copy";
inline constexpr std::size_t kDoNotShowAgainSize = 41; // error messages 0 to 40

// Texts of LogType as stored; an unknown text reads as Debug.
const char* logTypeText(int value);
int logTypeFromText(const std::string& text);

// The scheduled synchronise runs on this calendar day.
bool scheduleRunsOn(int scheduleDay, int scheduleDayOfMonth, TDateTime day);

// The process-wide instance.
TSettings& Settings();

} // namespace bc
