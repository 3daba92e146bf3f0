// The copy engine's side of snapshots: one snapshot serves a batch of copies from one
// volume, from the first copy until the work list runs empty.

#include "engine/copy_and_update_thread.hpp"
#include "files/paths.hpp"
#include "log/log.hpp"
#include "platform/timing.hpp"
#include "platform/volume_info.hpp"
#include "settings/settings.hpp"

#include <thread>

namespace bc {

// Turns snapshots off for the rest of this run, records and shows the error code, and updates the
// display; every later BeginSnapshotBatch then sees UseVSS false and returns early.
void TCopyAndUpdateThread::disableSnapshots(int errorCode) {
    Settings().UseVSS = false; // for this run of the program; the stored setting stays
    ErrorCode = errorCode;
    showError(ErrorCode);
    ui_.Call([](IEngineDisplay& d) { d.ShowSnapshotInUse(); });
}

// Connects to the snapshot helper once, through the factory; with no factory, or when it yields
// nullptr, snapshots are disabled. On both the success and the no-snapshot path SnapshotDrive
// starts at kNoSnapshotDrive.
void TCopyAndUpdateThread::SetUpSnapshots() {
    if (!Settings().UseVSS) {
        SnapshotDrive = kNoSnapshotDrive;
        return;
    }
    LogMessage(lcCopy, 4, false, "Setting up COM and VSS.");
    SnapshotServer = snapshotFactory_ ? snapshotFactory_() : nullptr;
    if (!SnapshotServer) {
        LogMessage(lcCopy, 0, false, "BC:Could not make instance of COM server - VSS disabled");
        disableSnapshots(30);
        return;
    }
    SnapshotDrive = kNoSnapshotDrive;
}

void TCopyAndUpdateThread::BeginSnapshotBatch() {
    if (Settings().UseVSS && SnapshotServer) {
        LogMessage(lcCopy, 4, false, "Initialising VSS.");
        // InitVSS runs at the start of every batch, not once per run.
        if (const int result = SnapshotServer->InitVSS(); result != 0) {
            LogMessage(lcCopy, 0, false,
                       "Could not initialise VSS. Server Returned code %08X. VSS mode is "
                       "disabled.",
                       static_cast<unsigned>(result));
            disableSnapshots(31);
        }
    }
    // Tested again because disableSnapshots above may just have set UseVSS to false.
    if (!Settings().UseVSS || !SnapshotServer) {
        return;
    }
    LogMessage(lcCopy, 4, false, "Starting VSS Batch.");
    if (!IsFixedVolume(SnapshotDrive)) {
        SnapshotPath.clear(); // removable or network volume: read the live files
        return;
    }
    int result = -1;
    // Ten attempts, with a wait only between them: nine waits at most, and none after the tenth
    // failure.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        std::string root;
        result = SnapshotServer->StartSnapshot(SnapshotDrive, root);
        SnapshotPath = root;
        LogMessage(lcCopy, 4, false, "VSS Error code = %d. Snapshot path=%s", result, SnapshotPath);
        if (result == 0) {
            break;
        }
        if (attempt < 10) {
            LogMessage(lcCopy, 4, false, "VSS Start failed. Sleeping and retrying.");
            std::this_thread::sleep_for(timing().snapshotRetryWait);
        }
    }
    if (result != 0) {
        LogMessage(lcCopy, 0, false,
                   "VSS Start Backup failed. Returned code %08X. VSS mode is disabled.",
                   static_cast<unsigned>(result));
        disableSnapshots(32);
        // Cleared so EndSnapshotBatch does not call EndSnapshot for a snapshot that never started.
        SnapshotPath.clear();
    }
}

// Closes the batch. EndSnapshot is called only while SnapshotPath is set, which after
// BeginSnapshotBatch means StartSnapshot succeeded. The reset of path and drive leaves the next
// batch starting clean.
void TCopyAndUpdateThread::EndSnapshotBatch() {
    LogMessage(lcCopy, 4, false, "VSS Stop Batch.");
    if (!SnapshotPath.empty() && SnapshotServer) {
        SnapshotServer->EndSnapshot();
    }
    SnapshotPath.clear();
    SnapshotDrive = kNoSnapshotDrive;
}

} // namespace bc
