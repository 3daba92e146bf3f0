#include "engine/single_instance.hpp"

#include "platform/debug_trace.hpp"
#include "platform/program_folder.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace bc {
namespace {

constexpr const char* kMessageName = "MarlowfieldBrindlecoveExe2";
constexpr const char* kStatusBlockName = "MarlowfieldBrindlecoveExe2";
constexpr const char* kSessionBlockName = "MarlowfieldBC2"; // "Global\" has no meaning here

constexpr std::size_t kHwndOffset = 0;
constexpr std::size_t kRunningOffset = 4;
constexpr std::size_t kDestinationOkOffset = 8;

// Others may read the status block (the context menu of another user reads a root
// instance's); the session block is only ever read by our own starts.
constexpr mode_t kStatusBlockMode = 0644;
constexpr mode_t kSessionBlockMode = 0600;

// How long a start that lost the lock waits for the winner to publish its blocks. The winner
// does that right after binding; this only covers two starts at the same moment.
constexpr auto kPublishWait = std::chrono::seconds(2);
constexpr auto kPublishPoll = std::chrono::milliseconds(5);

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// The same folder spelt differently (relative, through a link, trailing "/") names the same
// instance.
std::string canonicalFolder(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) {
        return folder;
    }
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    std::string text = (ec ? absolute : canonical).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string requestPayload(InstanceRequest request) {
    const std::uint32_t raw = htole32(static_cast<std::uint32_t>(request));
    return std::string(reinterpret_cast<const char*>(&raw), sizeof(raw));
}

StatusBlockFields readFields(const SharedMemory& block) {
    StatusBlockFields fields;
    fields.running = block.load(kRunningOffset);
    fields.hwnd = block.load(kHwndOffset);
    fields.destinationOk = block.load(kDestinationOkOffset);
    return fields;
}

bool registeredProcessLives(const StatusBlockFields& fields) {
    return fields.running != 0 && processIsAlive(static_cast<pid_t>(fields.hwnd));
}

void traceFailure(const char* what, const std::string& name) {
    const int error = errno;
    if (DebugTracesOn()) {
        DebugTrace("BC:" + std::string(what) + " " + name + ": " + std::strerror(error));
    }
    errno = error;
}

} // namespace

InstanceNames instanceNames(uid_t uid, const std::string& programFolder) {
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), "-%u-%016llx", static_cast<unsigned>(uid),
                  static_cast<unsigned long long>(fnv1a(canonicalFolder(programFolder))));
    InstanceNames names;
    names.statusBlock = std::string("/") + kStatusBlockName + suffix;
    names.sessionBlock = std::string("/") + kSessionBlockName + suffix;
    names.message = std::string(kMessageName) + suffix;
    names.uid = uid;
    return names;
}

InstanceNames instanceNames() {
    return instanceNames(geteuid(), ProgramFolder());
}

SingleInstance::SingleInstance(InstanceNames names, std::uint32_t sessionId)
    : names_(std::move(names)), sessionId_(sessionId) {}

SingleInstance::~SingleInstance() {
    CloseSharedBlocks();
}

bool SingleInstance::OpenSharedBlocks() {
    if (lock_ || session_) {
        return true;
    }
    if (becomeHolder()) {
        return true;
    }
    if (errno != EADDRINUSE) {
        return false;
    }
    return waitForHolder();
}

// Binds the message name and, with the lock in hand, makes both blocks afresh.
bool SingleInstance::becomeHolder() {
    lock_ = DatagramReceiver::bind(names_.message);
    if (!lock_) {
        if (errno != EADDRINUSE) {
            traceFailure("Could not bind", names_.message);
        }
        return false;
    }
    session_.reset();
    if (createBlocks()) {
        return true;
    }
    const int error = errno;
    CloseSharedBlocks();
    errno = error;
    return false;
}

bool SingleInstance::createBlocks() {
    // Whatever still carries these names was left by an instance that is gone: we hold the
    // lock, so none is running. A name another user placed cannot be removed, and the create
    // below then fails rather than trust it.
    SharedMemory::remove(names_.statusBlock);
    SharedMemory::remove(names_.sessionBlock);

    session_ = SharedMemory::create(names_.sessionBlock, kSessionBlockSize, kSessionBlockMode);
    if (!session_) {
        traceFailure("Could not create", names_.sessionBlock);
        return false;
    }
    session_->store(0, sessionId_);

    status_ = SharedMemory::create(names_.statusBlock, kStatusBlockSize, kStatusBlockMode);
    if (!status_) {
        traceFailure("Could not create", names_.statusBlock);
        return false;
    }
    const StatusBlockFields initial;
    status_->store(kHwndOffset, initial.hwnd);
    status_->store(kDestinationOkOffset, initial.destinationOk);
    status_->store(kRunningOffset, initial.running);
    return true;
}

// Another process holds the lock. Its session block counts once its status block shows it
// registered and alive: before that, the names may still be those a dead instance left.
bool SingleInstance::waitForHolder() {
    const auto deadline = std::chrono::steady_clock::now() + kPublishWait;
    for (;;) {
        auto status = SharedMemory::openReadOnly(names_.statusBlock, kStatusBlockSize, names_.uid);
        if (status && registeredProcessLives(readFields(*status))) {
            session_ =
                SharedMemory::openReadOnly(names_.sessionBlock, kSessionBlockSize, names_.uid);
            if (session_) {
                return true;
            }
        }
        // The holder may have ended meanwhile, leaving the lock to us.
        if (becomeHolder()) {
            return true;
        }
        if (errno != EADDRINUSE) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            DebugTrace("BC:The running instance did not publish its shared blocks");
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(kPublishPoll);
    }
}

bool SingleInstance::IsOtherSession() const {
    if (!session_ || session_->load(0) == sessionId_) {
        return false;
    }
    DebugTrace("BC:Other instance is in another session");
    return true;
}

bool SingleInstance::RegisterOrSignal() {
    if (lock_ && status_) {
        status_->store(kHwndOffset, static_cast<std::uint32_t>(getpid()));
        status_->store(kRunningOffset, 1);
        registered_ = true;
        return false;
    }
    if (!session_) {
        return false; // OpenSharedBlocks did not succeed
    }
    DebugTrace("BC:Signalling other instance");
    // Only the running instance itself can bring its window forward; nothing to wait for.
    const int error = sendDatagram(names_.message, requestPayload(InstanceRequest::ShowMainWindow));
    if (error == ECONNREFUSED && becomeHolder()) {
        // It ended between our check and the signal: we are the instance now.
        return RegisterOrSignal();
    }
    return true;
}

void SingleInstance::ClearRunning() {
    if (registered_ && status_) {
        status_->store(kRunningOffset, 0);
    }
}

void SingleInstance::SetDestinationOk(bool ok) {
    if (status_) {
        status_->store(kDestinationOkOffset, ok ? 1 : 0);
    }
}

void SingleInstance::SetDestinationOk(TDestinationState state) {
    SetDestinationOk(state == TDestinationState::OK || state == TDestinationState::NotChecked ||
                     state == TDestinationState::Checking);
}

void SingleInstance::CloseSharedBlocks() {
    if (lock_) {
        // Names first, lock last: a start that wins the lock after us finds no stale block.
        if (status_) {
            SharedMemory::remove(names_.statusBlock);
        }
        if (session_) {
            SharedMemory::remove(names_.sessionBlock);
        }
    }
    status_.reset();
    session_.reset();
    lock_.reset();
    registered_ = false;
}

int SingleInstance::RequestFd() const {
    return registered_ && lock_ ? lock_->fd() : -1;
}

int SingleInstance::Poll() {
    int handed = 0;
    while (registered_ && lock_) {
        const auto datagram = lock_->receive();
        if (!datagram) {
            break;
        }
        if (!datagram->hasCredentials || datagram->uid != geteuid()) {
            if (DebugTracesOn()) {
                DebugTrace("BC:Refused a request from user " + std::to_string(datagram->uid) +
                           " (process " + std::to_string(datagram->pid) + ")");
            }
            continue;
        }
        std::uint32_t raw = 0;
        if (datagram->truncated || datagram->payload.size() != sizeof(raw)) {
            continue;
        }
        std::memcpy(&raw, datagram->payload.data(), sizeof(raw));
        const std::uint32_t wParam = le32toh(raw);
        if (wParam != static_cast<std::uint32_t>(InstanceRequest::ShowMainWindow) &&
            wParam != static_cast<std::uint32_t>(InstanceRequest::StopMonitoring)) {
            continue;
        }
        ++handed;
        if (handler_) {
            handler_(static_cast<InstanceRequest>(wParam));
        }
    }
    return handed;
}

StartOutcome StartSingleInstance(SingleInstance& instance) {
    if (!instance.OpenSharedBlocks()) {
        return StartOutcome::SharedSectionFailure;
    }
    if (instance.IsOtherSession()) {
        return StartOutcome::OtherSession;
    }
    if (instance.RegisterOrSignal()) {
        return StartOutcome::SignalledOther;
    }
    return StartOutcome::First;
}

std::optional<StartMessage> StartRefusalMessage(StartOutcome outcome) {
    switch (outcome) {
    case StartOutcome::SharedSectionFailure:
        return StartMessage{kSharedSectionFailureCaption, kSharedSectionFailureText};
    case StartOutcome::OtherSession:
        return StartMessage{kOtherSessionCaption, kOtherSessionText};
    case StartOutcome::First:
    case StartOutcome::SignalledOther:
        break;
    }
    return std::nullopt;
}

bool InstanceIsRunning(const InstanceNames& names) {
    return nameIsBound(names.message);
}

std::optional<StatusBlockFields> ReadStatusBlock(const InstanceNames& names) {
    const auto block = SharedMemory::openReadOnly(names.statusBlock, kStatusBlockSize, names.uid);
    if (!block) {
        return std::nullopt;
    }
    const StatusBlockFields fields = readFields(*block);
    if (!registeredProcessLives(fields)) {
        return std::nullopt;
    }
    return fields;
}

bool IsDestinationOk(const InstanceNames& names) {
    const auto fields = ReadStatusBlock(names);
    return !fields || fields->destinationOk != 0;
}

bool SendInstanceRequest(InstanceRequest request, const InstanceNames& names) {
    return sendDatagram(names.message, requestPayload(request)) == 0;
}

bool PostStopMonitoring(const InstanceNames& names) {
    return SendInstanceRequest(InstanceRequest::StopMonitoring, names);
}

} // namespace bc
