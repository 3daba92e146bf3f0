#pragma once

#include "engine/backup_op.hpp"
#include "engine/engine_display.hpp"
#include "engine/engine_thread.hpp"
#include "platform/dir_lister.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bc {

// Attributes of a listed entry with the values of the original product (faHidden, ...):
// read-only = no owner write bit, hidden = name begins with ".", links and devices as such.
std::uint32_t EntryAttributes(std::string_view name, const TEntryInfo& info);
// The synchroniser corrects a destination entry's attributes when hidden, system or
// directory differ while both are folders or both are not. On Linux hidden follows the name
// and system never occurs, so with equal names this never fires.
bool NeedsAttributeCorrection(std::uint32_t sourceAttrs, std::uint32_t destAttrs);

// Brings destinations up to date by walking the source trees (and, for SyncIdentical or
// two-way sets, the destination trees). It only decides: every operation goes into the
// TCopyAndUpdateFeeder for the copy engine's run.
class TSyncThread final : public TEngineThread {
public:
    // `copyRun`: the copy engine run its operations are queued for. `onlySourceFolder`: when
    // not empty, only that source folder is synchronised, in every enabled set that has it
    // (the rescan after lost change notifications).
    TSyncThread(RunId copyRun, TEngineUi ui, std::string onlySourceFolder = {});
    ~TSyncThread() override { StopAndJoin(); }

    // Set before Start: monitoring was stopped for this run and comes back after it.
    bool ResumeMonitorAfter = false;
    // Read by the owner once the thread has ended.
    int FilesSeen = 0;
    bool DestinationFailed = false;

    const std::string& OnlySourceFolder() const { return onlySourceFolder_; }

    static constexpr const char* kEndMarker = "**** END OF FILES COPIED BY SYNC For***";

protected:
    void Execute(std::stop_token stop) override;

private:
    // The folder on the side that is not being listed, looked into entry by entry: open, or
    // the reason it is not (kErrorPathNotFound when it is absent or not a folder).
    struct TOtherSide {
        TDirLister dir;
        int error = 0;
    };
    enum class TCheck { Success, Failure, Skipped };

    void beginSet(const TBackupSet& set);
    void syncRoot(const std::string& sourceRoot);
    void cleanupRoot(const std::string& sourceRoot);
    void syncPass(const std::string& folder, const std::string& sourceSys, TDirLister& source,
                  TOtherSide& dest, const std::string& destSys);
    TCheck check(const std::string& path, const char* name, const TEntryInfo& info,
                 std::uint32_t attrs, const std::string& sourceSys, TOtherSide& dest,
                 const std::string& destSys);
    void cleanupPass(const std::string& folder, const std::string& sourceSys, TOtherSide& source,
                     TDirLister& dest, const std::string& destSys);

    void countFile();
    void showSyncCount();
    int destinationStillThere() const;
    void failDestination(const std::string& destPath, int error);
    void queue(std::int32_t opCode, const std::string& path, std::int64_t size);

    RunId copyRun_;
    TEngineUi ui_;
    std::string onlySourceFolder_;
    const std::string emptyText_; // NewPath of every operation, and the resume marker's texts
    std::stop_token stop_;

    // Of the set being synchronised.
    std::string destRoot_;   // ToLocation
    std::string sourceRoot_; // the FromPaths entry
    bool preferredPath_ = true;
    bool twoWay_ = false;
    std::string destLocationSys_;
    std::optional<TFolderIdentity> destIdentity_; // of destLocationSys_ when the set began
};

} // namespace bc
