#pragma once

#include "engine/engine_display.hpp"
#include "platform/local_datagram.hpp"
#include "platform/process_info.hpp"
#include "platform/shared_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bc {

// The two requests of the registered message (its wParam); other values are ignored.
enum class InstanceRequest : std::uint32_t { ShowMainWindow = 0, StopMonitoring = 1 };

// The names that tie together the processes of one user and one program folder: separate
// installs, --data-dir folders and tests never meet.
struct InstanceNames {
    std::string statusBlock;  // shared memory "/MarlowfieldBrindlecoveExe2-<uid>-<hash>"
    std::string sessionBlock; // shared memory "/MarlowfieldBC2-<uid>-<hash>"
    std::string message;      // abstract socket "MarlowfieldBrindlecoveExe2-<uid>-<hash>"
    uid_t uid = 0;            // whose instance they name; its blocks must belong to this user
};
InstanceNames instanceNames(uid_t uid, const std::string& programFolder);
// This process's user and ProgramFolder().
InstanceNames instanceNames();

// The status block: three little-endian 32-bit fields. `hwnd` holds the registered
// instance's process id, since there is no window handle to post to.
struct StatusBlockFields {
    std::uint32_t hwnd = 0;
    std::uint32_t running = 0;
    std::uint32_t destinationOk = 1;
};
inline constexpr std::size_t kStatusBlockSize = 12;
inline constexpr std::size_t kSessionBlockSize = 4;

// The main program's side. The name of the message socket is the lock of the single instance:
// whoever binds it is the registered instance, the kernel frees it when that process ends
// however it ends, and only its holder creates, writes and removes the blocks. So a crashed
// instance never blocks a new start: the next holder replaces whatever it left behind.
// Everything runs on the main thread.
class SingleInstance {
public:
    explicit SingleInstance(InstanceNames names = instanceNames(),
                            std::uint32_t sessionId = currentSessionId());
    ~SingleInstance(); // CloseSharedBlocks
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock and creates both blocks afresh, or, when another instance holds the
    // lock, waits briefly until it has published them and opens its session block. False
    // when neither works (the program shows "SharedSection Failure").
    bool OpenSharedBlocks();
    // The running instance was started in another login session than ours.
    bool IsOtherSession() const;
    // False: this process is now the registered instance. True: another instance runs and
    // was asked to show itself; the caller ends without touching the blocks.
    bool RegisterOrSignal();
    void ClearRunning();
    void SetDestinationOk(bool ok);
    // Usable or not yet known (OK, NotChecked, Checking) publishes 1, the others 0.
    void SetDestinationOk(TDestinationState state);
    // Releases everything. The registered instance removes both names before it lets go of
    // the lock, so the next start never meets its blocks.
    void CloseSharedBlocks();

    // Requests from the second start and the context-menu program. Poll when RequestFd() is
    // readable (it is -1 unless this is the registered instance); Poll hands each accepted
    // request to the handler and answers how many it handed over. Datagrams from other users
    // and malformed ones are dropped.
    using RequestHandler = std::function<void(InstanceRequest)>;
    void SetRequestHandler(RequestHandler handler) { handler_ = std::move(handler); }
    int RequestFd() const;
    int Poll();

    bool Registered() const { return registered_; }
    const InstanceNames& Names() const { return names_; }

private:
    bool becomeHolder();
    bool createBlocks();
    bool waitForHolder();

    InstanceNames names_;
    std::uint32_t sessionId_;
    std::optional<DatagramReceiver> lock_;
    std::optional<SharedMemory> status_;  // ours, while we hold the lock
    std::optional<SharedMemory> session_; // ours, or the running instance's (read-only)
    RequestHandler handler_;
    bool registered_ = false;
};

// What a start does with the single instance, in order: open the blocks, refuse a start
// from another session, register or signal the running instance.
enum class StartOutcome { First, SignalledOther, SharedSectionFailure, OtherSession };
StartOutcome StartSingleInstance(SingleInstance& instance);

// The message of a refused start. Every outcome but First ends the program with exit code 0;
// SignalledOther ends silently.
struct StartMessage {
    std::string_view caption;
    std::string_view text;
};
std::optional<StartMessage> StartRefusalMessage(StartOutcome outcome);

inline constexpr std::string_view kSharedSectionFailureCaption = "SharedSection Failure";
inline constexpr std::string_view kSharedSectionFailureText =
    "Could not create shared information block.\nThis probably indicates running as a limited "
    "user.\nGiving up now.";
inline constexpr std::string_view kOtherSessionCaption = "Can't run multiple copies";
inline constexpr std::string_view kOtherSessionText =
    "Brindlecove Backup is currently being run\nby a user logged into this machine but in\na "
    "different logon session.\n\nIt is not possible to run another instance\nof Brindlecove "
    "Backup. This instance will now\nterminate.";

// The other programs' side (context-menu program, a second start). Each call opens what it
// needs afresh, so a long-lived caller always sees the instance running now.

// An instance holds the lock, whether or not it has registered yet (--load-settings refuses
// to overwrite the settings of a running instance).
bool InstanceIsRunning(const InstanceNames& names = instanceNames());
// The status block of the running instance; nullopt when none runs (no block, a block whose
// registered process is dead, or one not owned by `names.uid`).
std::optional<StatusBlockFields> ReadStatusBlock(const InstanceNames& names = instanceNames());
// The destination is usable or unknown; true also when no instance runs.
bool IsDestinationOk(const InstanceNames& names = instanceNames());
// Sends a request to the running instance without waiting. False when none received it.
bool SendInstanceRequest(InstanceRequest request, const InstanceNames& names = instanceNames());
// Asks the running instance to stop monitoring (before a file is restored from the backup).
bool PostStopMonitoring(const InstanceNames& names = instanceNames());

} // namespace bc
