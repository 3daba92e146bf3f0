#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace bc {

// What happened to a path under a watched folder.
enum class TChangeAction : int {
    Added = 1,
    Removed = 2,
    Modified = 3,
    OldName = 4, // always directly followed by its NewName in the same batch
    NewName = 5,
};

struct TChangeRecord {
    TChangeAction Action;
    std::string Path;    // relative to the watched folder, no leading "/"
    bool Folder = false; // what the path was when it changed
};

enum class TWatchRead {
    Changes, // the batch holds records
    Lost,    // the system dropped changes; the batch is empty
    Error,   // the watched folder is gone or unreadable; errno-style code given
    Stopped, // a stop was requested
};

// Watches a folder and everything below it. Records arrive in batches; a folder that appears
// is watched at once and what it already holds is reported as added. Symbolic links inside the
// tree are never followed (the root itself may be one).
class TDirWatcher {
public:
    virtual ~TDirWatcher() = default;
    // Opens the watch; false with *error set when the folder cannot be watched.
    virtual bool Open(const std::string& folder, int* error) = 0;
    // Blocks until records, a loss, an error or a stop request.
    virtual TWatchRead Read(std::vector<TChangeRecord>& batch, std::stop_token stop,
                            int* error) = 0;
};

// Reports that happen outside a read (the watch limit was reached). Called from the thread
// that reads; keep it short.
using TWatchWarning = std::function<void(const std::string& message)>;

// A watcher on the process's shared inotify instance.
std::unique_ptr<TDirWatcher> MakeInotifyWatcher(TWatchWarning onWarning = {});

} // namespace bc
