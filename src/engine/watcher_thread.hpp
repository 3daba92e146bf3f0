#pragma once

#include "engine/backup_op.hpp"
#include "engine/engine_thread.hpp"
#include "platform/dir_watcher.hpp"

#include <functional>
#include <memory>
#include <string>

namespace bc {

// What a watcher asks of its controller. Both are called on the watcher's own thread.
struct TWatcherEvents {
    // The watcher has failed and leaves: show `message` and switch monitoring off if it is
    // still on.
    std::function<void(const std::string& message)> onFailure;
    // Changes under the source folder were lost: a synchronise of that folder is wanted.
    // Must not wait for the main thread.
    std::function<void(const std::string& sourceRoot)> onLostChanges;
};

using TDirWatcherFactory = std::function<std::unique_ptr<TDirWatcher>()>;

// Watches one source folder of a backup set and posts a raw operation for each change.
class TWatcherThread final : public TEngineThread {
public:
    TWatcherThread(RunId run, std::string watchPath, std::string destRoot, bool preferredPath,
                   std::string ignorePath, TWatcherEvents events,
                   TDirWatcherFactory makeWatcher = {});
    ~TWatcherThread() override { StopAndJoin(); }

    static constexpr const char* kFailureMessage =
        "Error happened in Brindlecove watcher thread\nThis error should not happen - monitor "
        "operation is now turned off.\nMore information is in the log.\n";

    std::string WatchPath;
    std::string DestRoot;
    bool PreferredPath;
    std::string IgnorePath;

protected:
    void Execute(std::stop_token stop) override;

private:
    void handle(const TChangeRecord& record);
    void post(std::int32_t opCode, const std::string& path, const std::string& newPath = {});
    void fail();

    RunId run_;
    TWatcherEvents events_;
    TDirWatcherFactory makeWatcher_;
    std::string oldName_; // kept across reads so a split rename still pairs up
};

} // namespace bc
