#pragma once

#include <functional>
#include <memory>
#include <string>

namespace bc {

// The snapshot helper's three calls, as the engine uses them. Result 0 means success.
class ISnapshotServer {
public:
    virtual ~ISnapshotServer() = default;
    virtual int InitVSS() = 0;
    // Takes a snapshot of the volume mounted at `volumeRoot`; on success `snapshotRoot` is
    // where the snapshot's copy of that volume can be read.
    virtual int StartSnapshot(const std::string& volumeRoot, std::string& snapshotRoot) = 0;
    virtual int EndSnapshot() = 0;
};

// Makes a connection to the helper; nullptr when it cannot be reached.
using TSnapshotServerFactory = std::function<std::unique_ptr<ISnapshotServer>()>;

} // namespace bc
