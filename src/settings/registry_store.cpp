/*
 * Loads and saves the program's settings as typed values under section keys in the machine hive,
 * through a Reader that falls back to defaults and a Writer that stops at its first failure.
 * Loading first moves settings of earlier versions out of the user hive, then reads the backup
 * sets, the two lists and the options inside one transaction. Saving rewrites every section in one
 * transaction and commits only when each write succeeded. The remaining methods each open the hive
 * on their own to record the update-check time or to keep the error form's DoNotShowAgain bytes.
 */
#include "platform/clock.hpp"
#include "platform/data_protection.hpp"
#include "platform/debug_trace.hpp"
#include "platform/hive.hpp"
#include "platform/program_folder.hpp"
#include "settings/settings.hpp"
#include "settings/value_text.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace bc {
namespace {

// Keys in the user hive: the former one is copied to the current one only while the current one
// does not exist yet.
constexpr const char* kFormerMakerKey = "Software\\Fernhollow";
constexpr const char* kMakerKey = "Software\\Marlowfield";

// Joins a name under the settings root with a backslash, e.g. section("Options") is the root key
// followed by "\Options".
std::string section(std::string_view name) {
    return std::string(kSettingsRootKey) + "\\" + std::string(name);
}

// Set 1 has no number: set 1 lives in "Backup", set 3 in "Backup3".
std::string setSection(int n) {
    return n == 1 ? section("Backup") : section("Backup" + std::to_string(n));
}

// Lists are stored as numbered values counted from 1, e.g. numbered("Loc", 2) is "Loc2".
std::string numbered(const char* prefix, std::size_t n) {
    return prefix + std::to_string(n);
}

// Message form shared by the load, open and update-check failures: the store path, what was tried
// and the status text.
std::string failure(const std::string& path, const std::string& what, HiveStatus status) {
    return "registry store " + path + ": " + what + ": " + hiveStatusText(status);
}

// Reads values with the defaults of a missing value; a value of another type or size than
// expected counts as missing, so odd values never stop the load. The first failure of the
// store itself (busy, damaged) is kept for the caller.
class Reader {
public:
    // A null hive is allowed: every read then gives its fallback, sectionExists answers false and
    // no failure is recorded.
    explicit Reader(THive* hive) : hive_(hive) {}

    std::optional<TRegValue> get(const std::string& key, const char* name) {
        if (!hive_) {
            return std::nullopt;
        }
        TRegValue value;
        const HiveStatus status = hive_->readValue(key, name, value);
        if (status == HiveStatus::Ok) {
            return value;
        }
        // NotFound is an ordinary missing value; any other status is a store failure, and only the
        // first one is kept.
        if (status != HiveStatus::NotFound && failed_ == HiveStatus::Ok) {
            failed_ = status;
        }
        return std::nullopt;
    }

    std::string text(const std::string& key, const char* name, const std::string& fallback) {
        const auto value = get(key, name);
        // When the value is absent or asString yields nothing, the fallback is used.
        const auto text = value ? value->asString() : std::nullopt;
        return text ? *text : fallback;
    }

    // Accepts a DWORD or decimal text, so the "1"/"0" text that Writer::boolean stores reads back;
    // any non-zero number is true.
    bool boolean(const std::string& key, const char* name, bool fallback) {
        const auto value = get(key, name);
        if (!value) {
            return fallback;
        }
        if (const auto dword = value->asDword()) {
            return *dword != 0;
        }
        const auto text = value->asString();
        const auto number = text ? parseDecimal(*text) : std::nullopt;
        return number ? *number != 0 : fallback;
    }

    // A DWORD above INT_MAX wraps through the cast, e.g. 0xFFFFFFFF reads as -1, which is how
    // Writer::integer stores -1.
    int integer(const std::string& key, const char* name, int fallback) {
        const auto value = get(key, name);
        if (!value) {
            return fallback;
        }
        if (const auto dword = value->asDword()) {
            return static_cast<int>(*dword);
        }
        const auto text = value->asString();
        const auto number = text ? parseInt32(*text) : std::nullopt;
        return number ? *number : fallback;
    }

    // Only an eight-byte binary value counts; the bytes are least significant first, so byte 7 is
    // shifted in first and ends highest. 1.0 is stored as 00 00 00 00 00 00 F0 3F. NaN and
    // infinities fall back.
    double number(const std::string& key, const char* name, double fallback) {
        const auto value = get(key, name);
        if (!value || value->type != REG_BINARY || value->data.size() != sizeof(double)) {
            return fallback;
        }
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) {
            bits = bits << 8 | value->data[static_cast<std::size_t>(i)];
        }
        const double result = std::bit_cast<double>(bits);
        return std::isfinite(result) ? result : fallback;
    }

    // Text is taken as is, binary goes through UnprotectData, and any other type or a missing
    // value gives an empty password.
    std::string password(const std::string& key) {
        const auto value = get(key, "ToPassword");
        if (!value) {
            return {};
        }
        if (const auto clear = value->asString()) {
            return *clear; // left by an earlier version; the next save protects it
        }
        std::string plain;
        if (value->type != REG_BINARY || !UnprotectData(value->data, plain)) {
            return {}; // e.g. the hive came from another machine: the user enters it again
        }
        return plain;
    }

    // Values "<prefix>1", "<prefix>2", ... up to the first empty or missing one.
    TStringList list(const std::string& key, const char* prefix) {
        TStringList items;
        for (std::size_t n = 1;; ++n) {
            // An empty text ends the list just as a missing one does, so with Loc1 and Loc3
            // present only Loc1 is read.
            std::string item = text(key, numbered(prefix, n).c_str(), {});
            if (item.empty()) {
                return items;
            }
            items.push_back(std::move(item));
        }
    }

    // Records store failures as get does; NotFound only means the section is absent.
    bool sectionExists(const std::string& key) {
        if (!hive_) {
            return false;
        }
        const HiveStatus status = hive_->keyExists(key);
        if (status != HiveStatus::Ok && status != HiveStatus::NotFound &&
            failed_ == HiveStatus::Ok) {
            failed_ = status;
        }
        return status == HiveStatus::Ok;
    }

    HiveStatus failed() const { return failed_; }

private:
    THive* hive_;
    HiveStatus failed_ = HiveStatus::Ok;
};

// Writes values until the first failure, which it keeps.
class Writer {
public:
    // Holds a reference: the hive must outlive the writer.
    explicit Writer(THive& hive) : hive_(hive) {}

    void put(const std::string& key, const std::string& name, const TRegValue& value) {
        // Once a write has failed, the later ones are skipped, so the kept error names the first
        // failure.
        if (ok()) {
            check(hive_.writeValue(key, name, value), "cannot write " + key + "\\" + name);
        }
    }
    void text(const std::string& key, const std::string& name, std::string_view value) {
        put(key, name, TRegValue::string(value));
    }
    void boolean(const std::string& key, const char* name, bool value) {
        text(key, name, value ? "1" : "0");
    }
    // A REG_SZ value stays text, as another tool wrote it.
    void integer(const std::string& key, const char* name, int value) {
        // A failed read here is not recorded; it simply leads to a DWORD being written.
        TRegValue existing;
        if (hive_.readValue(key, name, existing) == HiveStatus::Ok && existing.type == REG_SZ) {
            text(key, name, std::to_string(value));
        } else {
            put(key, name, TRegValue::dword(static_cast<std::uint32_t>(value)));
        }
    }
    void number(const std::string& key, const char* name, double value) {
        // Bytes least significant first, the order Reader::number puts back together.
        const auto bits = std::bit_cast<std::uint64_t>(value);
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        put(key, name, TRegValue::binary(bytes));
    }
    void password(const std::string& key, const std::string& plain) {
        std::vector<std::uint8_t> blob;
        if (!ok()) {
            return;
        }
        // On failure nothing is written for the password and the writer stops with status Failed
        // and a message naming the machine key path.
        if (!ProtectData(plain, blob)) {
            error_ = "cannot protect the password of " + key + " (machine key " + MachineKeyPath() +
                     " not readable or not creatable)";
            status_ = HiveStatus::Failed;
            return;
        }
        put(key, "ToPassword", TRegValue::binary(blob));
    }
    void removeKey(const std::string& key) {
        if (ok()) {
            // A key that is not there counts as removed, so clearing a section before writing it
            // also works on a fresh store.
            const HiveStatus status = hive_.deleteKey(key);
            check(status == HiveStatus::NotFound ? HiveStatus::Ok : status, "cannot delete " + key);
        }
    }

    bool ok() const { return status_ == HiveStatus::Ok; }
    HiveStatus status() const { return status_; }
    const std::string& error() const { return error_; }

private:
    // Callers invoke it only while ok() holds, so status_ and error_ always describe the first
    // failure.
    void check(HiveStatus status, std::string what) {
        if (status != HiveStatus::Ok) {
            status_ = status;
            error_ = std::move(what) + ": " + hiveStatusText(status);
        }
    }

    THive& hive_;
    HiveStatus status_ = HiveStatus::Ok;
    std::string error_;
};

// Paths gain a trailing slash on load; Enabled and UsePreferredDestPath default to true, the other
// flags to false and the texts to empty.
void readSet(Reader& r, const std::string& key, TBackupSet& set) {
    set.FromPaths = r.list(key, "FromPath");
    for (auto& path : set.FromPaths) {
        path = withTrailingSlash(std::move(path));
    }
    set.Enabled = r.boolean(key, "Enabled", true);
    set.Name = r.text(key, "Name", {});
    set.ToLocation = withTrailingSlash(r.text(key, "ToLocation", {}));
    set.ToRequireUserPass = r.boolean(key, "ToRequireUserPass", false);
    set.ToUserName = r.text(key, "ToUserName", {});
    set.ToPassword = r.password(key);
    set.TwoWaySync = r.boolean(key, "TwoWaySync", false);
    set.UsePreferredDestPath = r.boolean(key, "UsePreferredDestPath", true);
}

// Only writes values: the caller removes the section first, so a shorter FromPath list leaves no
// stale FromPathN that a later load would read.
void writeSet(Writer& w, const std::string& key, const TBackupSet& set) {
    for (std::size_t i = 0; i < set.FromPaths.size(); ++i) {
        w.text(key, numbered("FromPath", i + 1), set.FromPaths[i]);
    }
    w.boolean(key, "Enabled", set.Enabled);
    w.text(key, "Name", set.Name);
    w.text(key, "ToLocation", set.ToLocation);
    w.boolean(key, "ToRequireUserPass", set.ToRequireUserPass);
    w.text(key, "ToUserName", set.ToUserName);
    w.password(key, set.ToPassword);
    w.boolean(key, "TwoWaySync", set.TwoWaySync);
    w.boolean(key, "UsePreferredDestPath", set.UsePreferredDestPath);
}

// True only when both listings succeed and both are empty; a listing failure counts as not empty,
// so the key is kept.
bool isEmptyKey(THive& hive, const std::string& key) {
    std::vector<std::string> keys;
    std::vector<TNamedValue> values;
    return hive.subKeys(key, keys) == HiveStatus::Ok && keys.empty() &&
           hive.values(key, values) == HiveStatus::Ok && values.empty();
}

// Settings of earlier versions: first the maker's former key, then the per-user settings,
// both in the user hive. Whatever fails here is tried again at the next start.
void migrateOlderKeys() {
    const std::string userPath = UserHivePath();
    std::error_code ec;
    if (!std::filesystem::exists(userPath, ec)) {
        return; // nothing to move, and no reason to make the file
    }
    std::unique_ptr<THive> user;
    if (THive::open(userPath, THive::Access::ReadWrite, user) != HiveStatus::Ok) {
        return;
    }
    // The copy and the delete share one transaction and it commits only when both succeed, so an
    // existing current key is never overwritten and a failure leaves the former key in place.
    if (user->keyExists(kFormerMakerKey) == HiveStatus::Ok &&
        user->keyExists(kMakerKey) == HiveStatus::NotFound) {
        THive::Transaction tx(*user);
        if (tx.status() == HiveStatus::Ok &&
            TSettings::CopyRegistryTree(*user, kFormerMakerKey, *user, kMakerKey) &&
            user->deleteKey(kFormerMakerKey) == HiveStatus::Ok) {
            tx.commit();
        }
    }
    // Without the settings root in the user hive there are no per-user settings to move.
    if (user->keyExists(kSettingsRootKey) != HiveStatus::Ok) {
        return;
    }
    std::unique_ptr<THive> machine;
    if (THive::open(MachineHivePath(), THive::Access::ReadWrite, machine) != HiveStatus::Ok) {
        return;
    }
    {
        // The machine copy is committed before anything is deleted from the user hive, so a
        // failure leaves the user copy for the next start.
        THive::Transaction tx(*machine);
        if (tx.status() != HiveStatus::Ok ||
            machine->createKey(kSettingsRootKey) != HiveStatus::Ok ||
            !TSettings::CopyRegistryTree(*user, kSettingsRootKey, *machine, kSettingsRootKey) ||
            tx.commit() != HiveStatus::Ok) {
            return;
        }
    }
    // Deletion failures are only traced: the settings already live in the machine hive by now.
    std::vector<std::string> sections;
    user->subKeys(kSettingsRootKey, sections);
    for (const auto& name : sections) {
        if (user->deleteKey(std::string(kSettingsRootKey) + "\\" + name) != HiveStatus::Ok) {
            DebugTrace("BC:Deleting old base key failed.");
        }
    }
    user->deleteKey(kSettingsRootKey);
    // The maker key goes only when nothing else is left under it.
    if (isEmptyKey(*user, kMakerKey)) {
        user->deleteKey(kMakerKey);
    }
}

} // namespace

bool TSettings::CopyRegistryTree(THive& source, const std::string& sourceKey, THive& target,
                                 const std::string& targetKey) {
    // Gather the whole source tree before writing, so a target inside the source cannot
    // make the copy chase its own output.
    struct Node {
        std::string relative;
        std::vector<TNamedValue> values;
    };
    std::vector<Node> nodes;
    // Breadth first from the empty relative path, which stands for sourceKey itself; a child "A"
    // of it is followed by "A\B".
    std::deque<std::string> pending{std::string()};
    while (!pending.empty()) {
        Node node{std::move(pending.front()), {}};
        pending.pop_front();
        const std::string key =
            node.relative.empty() ? sourceKey : sourceKey + "\\" + node.relative;
        std::vector<std::string> children;
        if (source.values(key, node.values) != HiveStatus::Ok ||
            source.subKeys(key, children) != HiveStatus::Ok) {
            // Any listing failure stops the copy before a single write is made.
            return false;
        }
        for (const auto& child : children) {
            pending.push_back(node.relative.empty() ? child : node.relative + "\\" + child);
        }
        nodes.push_back(std::move(node));
    }
    // Parents precede their children in nodes, so each key is created after its parent; a failure
    // here can leave a partial target, and both callers here run the copy inside a transaction.
    for (const auto& node : nodes) {
        const std::string key =
            node.relative.empty() ? targetKey : targetKey + "\\" + node.relative;
        if (target.createKey(key) != HiveStatus::Ok) {
            return false;
        }
        for (const auto& value : node.values) {
            if (target.writeValue(key, value.name, value.value) != HiveStatus::Ok) {
                return false;
            }
        }
    }
    return true;
}

bool TSettings::LoadFromRegistry(std::string* error) {
    // Runs first so that settings moved from the user hive are seen by this load.
    migrateOlderKeys();

    const std::string path = MachineHivePath();
    std::unique_ptr<THive> hive;
    // A failed open leaves hive null: the Reader then gives defaults and the open status is
    // reported at the end.
    const HiveStatus opened = THive::open(path, THive::Access::ReadWrite, hive);
    // One transaction: the load sees one save, never half of one made meanwhile.
    std::optional<THive::Transaction> tx;
    if (hive) {
        tx.emplace(*hive); // fails on a read-only store; reading goes on without it
        // Result ignored: a store that cannot create the root is still read.
        hive->createKey(kSettingsRootKey);
    }
    Reader r(hive.get());

    // Sets are read consecutively and stop at the first missing section or at MaxBackupSets;
    // Backup, Backup2 and Backup4 give a count of 2.
    BackupSetCount = 0;
    if (r.sectionExists(setSection(1))) {
        readSet(r, setSection(1), BackupSets[0]);
        BackupSetCount = 1;
        for (int n = 2; n <= MaxBackupSets && r.sectionExists(setSection(n)); ++n) {
            readSet(r, setSection(n), BackupSets[static_cast<std::size_t>(n - 1)]);
            BackupSetCount = n;
        }
    }

    Exclusions = r.list(section("Exclusion"), "Loc");
    // An empty list falls back to the defaults, so a list saved empty comes back as the defaults.
    if (Exclusions.empty()) {
        SetDefaultExclusions(Exclusions);
    }
    Extensions = r.list(section("Extension"), "Item");
    if (Extensions.empty()) {
        SetDefaultExtensions(Extensions);
    }

    const std::string options = section("Options");
    CopySystem = r.boolean(options, "CopySystem", true);
    CopyHidden = r.boolean(options, "CopyHidden", true);
    CopyDeletes = r.boolean(options, "CopyDeletes", false);
    RenameOptimisation = r.boolean(options, "RenameOptimisation", false);
    SyncIdentical = r.boolean(options, "SyncIdentical", false);
    StartMonitor = r.boolean(options, "StartMonitor", false);
    StartSync = r.boolean(options, "StartSync", false);
    StartTray = r.boolean(options, "StartTray", false);
    StartLongDelay = r.boolean(options, "StartLongDelay", false);
    // Any text other than "Tray" means Ordinary; likewise any text other than "Minimise" means
    // Really.
    MinType = r.text(section("Minimise"), "MinType", "Tray") == "Tray" ? TMinType::Tray
                                                                       : TMinType::Ordinary;
    ExitType = r.text(section("Exit"), "ExitType", "Minimise") == "Minimise" ? TExitType::Minimise
                                                                             : TExitType::Really;
    TrimLog = r.boolean(options, "TrimLog", true);
    NewLogEachRun = r.boolean(options, "NewLogEachRun", false);
    LogType = logTypeFromText(r.text(section("Logging"), "LogType", "Errors"));
    UsePerfCounters = r.boolean(options, "UsePerfCounters", true);
    WarnIfDestFull = r.boolean(options, "WarnIfDestFull", true);
    WarnIfFullPercentage = r.integer(options, "WarnIfFullPercentage", 90);
    RequireAckIfDestFull = r.boolean(options, "RequireAckIfDestFull", true);
    UseVersions = r.boolean(options, "UseVersions", false);
    Versions = r.integer(options, "Versions", 1);
    Schedule = r.boolean(options, "Schedule", false);
    ScheduleDay = r.integer(options, "ScheduleDay", sdDay);
    const double scheduleTime = r.number(options, "ScheduleTime", 0.75);
    // Only the fraction of a day is kept: a stored 2.75 gives 0.75, and -0.25 gives 0.75 as well,
    // since the floor of -0.25 is -1.
    ScheduleTime = scheduleTime - std::floor(scheduleTime);
    ScheduleDayOfMonth = r.integer(options, "ScheduleDayOfMonth", 1);
    UseVSS = r.boolean(options, "UseVSS", false);
    SlowBigVSS = r.boolean(options, "SlowBigVSS", true);
    VSSVerify = r.boolean(options, "VSSVerify", false);
    LoadSaveDeferred = r.boolean(options, "LoadSaveDeferred", false);
    ShutdownAfterSync = r.boolean(options, "ShutdownAfterSync", false);
    AutoUpdate = r.boolean(options, "AutoUpdate", true);
    HugeFileThreshold = r.integer(options, "HugeFileThreshold", 2'500'000);
    HugeFileDelayTime = r.number(options, "HugeFileDelayTime", 3600);
    OfflineDelayTime = r.number(options, "OfflineDelayTime", 1800);

    const std::string updateCheck = section("LastUpdateCheckTime");
    // A missing section is seeded with the current time, but only where the root key exists; the
    // write's result is ignored.
    if (hive && hive->keyExists(kSettingsRootKey) == HiveStatus::Ok &&
        !r.sectionExists(updateCheck)) {
        hive->writeValue(updateCheck, "Time", TRegValue::string(dateTimeText(nowDateTime())));
    }
    const auto checked = parseDateTimeText(r.text(updateCheck, "Time", {}));
    // A missing or unparsable time reads as now.
    LastUpdateCheckTime = checked ? *checked : nowDateTime();
    // Committed even when loading, because the root key and the seeded update-check time may have
    // been written above.
    if (tx && tx->status() == HiveStatus::Ok) {
        tx->commit();
    }

    // Every field has a value by now, defaults where reads failed, so the settings are usable even
    // when false is returned.
    if (!hive || r.failed() != HiveStatus::Ok) {
        if (error) {
            *error = failure(path, "cannot read the settings", hive ? r.failed() : opened);
        }
        return false;
    }
    return true;
}

bool TSettings::SaveToRegistry(std::string* error) const {
    const std::string path = MachineHivePath();
    std::unique_ptr<THive> hive;
    // Nothing is written when the store cannot be opened or the transaction cannot start.
    if (const HiveStatus opened = THive::open(path, THive::Access::ReadWrite, hive);
        opened != HiveStatus::Ok) {
        if (error) {
            *error = failure(path, "cannot open", opened);
        }
        return false;
    }
    // One transaction: a failure or a crash half-way never leaves the sets half written.
    THive::Transaction tx(*hive);
    if (tx.status() != HiveStatus::Ok) {
        if (error) {
            *error = failure(path, "cannot start writing", tx.status());
        }
        return false;
    }
    Writer w(*hive);
    // Each set's section is cleared before it is written, and the section after the last one in
    // use is removed, so a load, which stops at the first gap, sees exactly count sets; with count
    // 3, Backup4 is removed. Set 1 is written even when no set is in use.
    w.removeKey(setSection(1));
    writeSet(w, setSection(1), BackupSets[0]);
    w.removeKey(setSection(2));
    const int count = setsInUse();
    for (int n = 2; n <= count; ++n) {
        w.removeKey(setSection(n + 1));
        writeSet(w, setSection(n), BackupSets[static_cast<std::size_t>(n - 1)]);
    }

    // Clearing the section first drops items beyond the new list's end.
    w.removeKey(section("Exclusion"));
    for (std::size_t i = 0; i < Exclusions.size(); ++i) {
        w.text(section("Exclusion"), numbered("Loc", i + 1), Exclusions[i]);
    }
    w.removeKey(section("Extension"));
    for (std::size_t i = 0; i < Extensions.size(); ++i) {
        w.text(section("Extension"), numbered("Item", i + 1), Extensions[i]);
    }

    const std::string options = section("Options");
    w.boolean(options, "CopySystem", CopySystem);
    w.boolean(options, "CopyHidden", CopyHidden);
    w.boolean(options, "CopyDeletes", CopyDeletes);
    w.boolean(options, "RenameOptimisation", RenameOptimisation);
    w.boolean(options, "SyncIdentical", SyncIdentical);
    w.boolean(options, "StartMonitor", StartMonitor);
    w.boolean(options, "StartSync", StartSync);
    w.boolean(options, "StartTray", StartTray);
    w.boolean(options, "StartLongDelay", StartLongDelay);
    w.text(section("Minimise"), "MinType", MinType == TMinType::Tray ? "Tray" : "Ordinary");
    w.text(section("Exit"), "ExitType", ExitType == TExitType::Minimise ? "Minimise" : "Really");
    w.boolean(options, "TrimLog", TrimLog);
    w.boolean(options, "NewLogEachRun", NewLogEachRun);
    const int logType = LogType;
    // An out-of-range LogType is saved as "Errors".
    w.text(section("Logging"), "LogType",
           logType >= ltNone && logType <= ltDebug ? logTypeText(logType) : "Errors");
    w.boolean(options, "UsePerfCounters", UsePerfCounters);
    w.boolean(options, "WarnIfDestFull", WarnIfDestFull);
    w.integer(options, "WarnIfFullPercentage", WarnIfFullPercentage);
    w.boolean(options, "RequireAckIfDestFull", RequireAckIfDestFull);
    w.boolean(options, "UseVersions", UseVersions);
    w.integer(options, "Versions", Versions);
    w.boolean(options, "Schedule", Schedule);
    w.integer(options, "ScheduleDay", ScheduleDay);
    w.number(options, "ScheduleTime", ScheduleTime);
    w.integer(options, "ScheduleDayOfMonth", ScheduleDayOfMonth);
    w.boolean(options, "UseVSS", UseVSS);
    w.boolean(options, "SlowBigVSS", SlowBigVSS);
    w.boolean(options, "VSSVerify", VSSVerify);
    w.boolean(options, "LoadSaveDeferred", LoadSaveDeferred);
    w.boolean(options, "ShutdownAfterSync", ShutdownAfterSync);
    w.boolean(options, "AutoUpdate", AutoUpdate);
    // Only the low 32 bits are stored.
    w.integer(options, "HugeFileThreshold",
              static_cast<int>(static_cast<std::uint32_t>(HugeFileThreshold.load())));
    w.number(options, "HugeFileDelayTime", HugeFileDelayTime);
    w.number(options, "OfflineDelayTime", OfflineDelayTime);

    // A Writer failure keeps its own message, which already carries the status text; only a commit
    // failure gets the status appended, hence the w.ok() test.
    HiveStatus status = w.status();
    std::string what = w.error();
    if (status == HiveStatus::Ok) {
        status = tx.commit();
        what = "cannot commit";
    }
    if (status != HiveStatus::Ok) {
        if (error) {
            *error = "registry store " + path + ": " + what +
                     (w.ok() ? std::string(": ") + hiveStatusText(status) : std::string());
        }
        return false;
    }
    return true;
}

// The time in memory changes even when storing it fails.
bool TSettings::RecordUpdateCheck(std::string* error) {
    const TDateTime now = nowDateTime();
    LastUpdateCheckTime = now;
    const std::string path = MachineHivePath();
    std::unique_ptr<THive> hive;
    HiveStatus status = THive::open(path, THive::Access::ReadWrite, hive);
    if (status == HiveStatus::Ok) {
        status = hive->writeValue(section("LastUpdateCheckTime"), "Time",
                                  TRegValue::string(dateTimeText(now)));
    }
    if (status != HiveStatus::Ok && error) {
        *error = failure(path, "cannot record the update check", status);
    }
    return status == HiveStatus::Ok;
}

// Copies at most size bytes; a shorter value leaves the rest of buffer untouched, and an empty
// binary value succeeds with nothing copied. Any value that is not binary answers false.
bool TSettings::ReadDoNotShowAgain(std::uint8_t* buffer, std::size_t size) {
    std::unique_ptr<THive> hive;
    TRegValue value;
    if (THive::open(MachineHivePath(), THive::Access::ReadOnly, hive) != HiveStatus::Ok ||
        hive->readValue(section("ErrorForm"), "DoNotShowAgain", value) != HiveStatus::Ok ||
        value.type != REG_BINARY) {
        return false;
    }
    if (!value.data.empty()) {
        std::memcpy(buffer, value.data.data(), std::min(size, value.data.size()));
    }
    return true;
}

// Stores the bytes as one binary value; false when the hive cannot be opened or the write fails.
bool TSettings::WriteDoNotShowAgain(const std::uint8_t* buffer, std::size_t size) {
    std::unique_ptr<THive> hive;
    return THive::open(MachineHivePath(), THive::Access::ReadWrite, hive) == HiveStatus::Ok &&
           hive->writeValue(section("ErrorForm"), "DoNotShowAgain",
                            TRegValue::binary({buffer, size})) == HiveStatus::Ok;
}

bool TSettings::ClearDoNotShowAgain() {
    std::unique_ptr<THive> hive;
    if (THive::open(MachineHivePath(), THive::Access::ReadWrite, hive) != HiveStatus::Ok ||
        hive->createKey(section("ErrorForm")) != HiveStatus::Ok) {
        return false;
    }
    // A value that is already missing counts as cleared.
    const HiveStatus status = hive->deleteValue(section("ErrorForm"), "DoNotShowAgain");
    return status == HiveStatus::Ok || status == HiveStatus::NotFound;
}

} // namespace bc
