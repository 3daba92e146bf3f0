/*
 * Tests the single-instance start, in which the first start registers, publishes a status block
 * (process id, running flag, destination flag) and a session block, and binds a request socket,
 * while later starts either signal that instance or are refused. Forked children and the Pipe
 * helper let starts run in separate processes and report back one byte at a time. publish() and
 * deadPid() fake the blocks a crashed instance leaves behind. Names come from the effective uid
 * and a fresh temp folder, so each test has its own blocks and socket. TearDown unlinks both
 * blocks, so blocks left by a failed assert or a killed child never reach the next test.
 */
#include "engine/single_instance.hpp"
#include "platform/debug_trace.hpp"
#include "platform/local_datagram.hpp"
#include "platform/shared_memory.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bc {
namespace {

using namespace std::chrono_literals;

// A pipe for one byte at a time between a test and its forked children.
class Pipe {
public:
    // O_CLOEXEC only affects exec; a forked child still holds both ends, so a reader never sees
    // end-of-file and take() relies on its poll timeout instead.
    Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    void put(char c) const { EXPECT_EQ(write(fds_[1], &c, 1), 1); }
    // The next byte, or 0 when none came within `timeoutMs`.
    char take(int timeoutMs = 5000) const {
        pollfd p{fds_[0], POLLIN, 0};
        char c = 0;
        // poll returns 1 only when a byte is ready, so a silent peer yields 0, which compares
        // unequal to every letter the tests expect.
        if (poll(&p, 1, timeoutMs) == 1 && read(fds_[0], &c, 1) == 1) {
            return c;
        }
        return 0;
    }

private:
    int fds_[2] = {-1, -1};
};

// Runs `body` in a forked child, which ends with its result and never returns here.
template <typename F> pid_t forkChild(F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips atexit handlers and stdio flushing, so the child never runs the rest of the
        // test or repeats output buffered before the fork; only the low 8 bits of body's result
        // reach the parent.
        _exit(body());
    }
    EXPECT_GT(pid, 0);
    return pid;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A normal exit gives its status and a killed child gives 128 plus the signal (SIGKILL, 9,
    // gives 137); -1 means waitpid failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitReadable(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

bool shmExists(const std::string& name) {
    // On Linux POSIX shared memory objects appear under /dev/shm, and block names already begin
    // with '/', so the path joins without adding a separator.
    return std::filesystem::exists("/dev/shm" + name);
}

pid_t deadPid() {
    // The child exits at once and is reaped, so the returned pid names no live process, which is
    // how a crashed instance's blocks look.
    const pid_t pid = forkChild([] { return 0; });
    exitCodeOf(pid);
    return pid;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs even after a failed assertion, so a test that stops early still unlinks what it
        // created.
        SharedMemory::remove(names.statusBlock);
        SharedMemory::remove(names.sessionBlock);
    }

    // The blocks an instance publishes, the session block first: its login session, then its
    // process, registered, with the destination flag still 0 (failing).
    struct Blocks {
        std::optional<SharedMemory> session, status;
    };
    // The session block is created first, with mode 0600, and holds the session id at offset 0.
    // The status block, with mode 0644, is made only if that succeeded, so checking .status
    // catches either failure. It gets the pid at offset 0 and 1 (registered) at offset 4, and
    // leaves the destination flag at offset 8 as 0.
    Blocks publish(pid_t pid, std::uint32_t sessionId) {
        Blocks b;
        b.session = SharedMemory::create(names.sessionBlock, kSessionBlockSize, 0600);
        if (b.session) {
            b.session->store(0, sessionId);
            b.status = SharedMemory::create(names.statusBlock, kStatusBlockSize, 0644);
        }
        if (b.status) {
            b.status->store(0, static_cast<std::uint32_t>(pid));
            b.status->store(4, 1);
        }
        return b;
    }

    // An instance that records the requests it is handed.
    std::unique_ptr<SingleInstance> instance(std::uint32_t sessionId = 7) {
        auto result = std::make_unique<SingleInstance>(names, sessionId);
        // The handler only records requests; the tests read them back after Poll(), which is where
        // they appear.
        result->SetRequestHandler([this](InstanceRequest r) { requests.push_back(r); });
        return result;
    }

    test::TempDir dir;
    // Derived from the euid and this test's temp folder, so parallel or leftover runs from other
    // folders use other names.
    InstanceNames names = instanceNames(geteuid(), dir.str());
    std::vector<InstanceRequest> requests;
};

TEST_F(SingleInstanceTest, FirstStartRegistersAndASecondStartSignalsIt) {
    std::vector<std::string> traces;
    std::mutex tracesMutex;
    // The sink appends under a lock and is cleared before traces is searched, so no trace lands in
    // the vector while it is read or after it goes out of scope.
    SetDebugTraceSink([&](std::string_view t) {
        std::lock_guard lock(tracesMutex);
        traces.emplace_back(t);
    });

    auto first = instance();
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);
    EXPECT_TRUE(first->Registered());
    EXPECT_GE(first->RequestFd(), 0);
    const auto fields = ReadStatusBlock(names);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->hwnd, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(fields->running, 1u);
    // A fresh start publishes 1 here, unlike publish(), which leaves the flag 0.
    EXPECT_EQ(fields->destinationOk, 1u);

    auto second = instance();
    EXPECT_EQ(StartSingleInstance(*second), StartOutcome::SignalledOther);
    EXPECT_FALSE(second->Registered());
    EXPECT_EQ(second->RequestFd(), -1);
    // A start that handed over to the running instance shows the user nothing.
    EXPECT_FALSE(StartRefusalMessage(StartOutcome::SignalledOther));

    // Waits up to 5 s for the datagram, so Poll() finds it queued instead of returning 0.
    ASSERT_TRUE(waitReadable(first->RequestFd()));
    EXPECT_EQ(first->Poll(), 1);
    EXPECT_EQ(requests, std::vector{InstanceRequest::ShowMainWindow});
    SetDebugTraceSink({});
    EXPECT_NE(std::find(traces.begin(), traces.end(), "BC:Signalling other instance"),
              traces.end());

    // The second start ends without touching what the first published.
    second.reset();
    const auto after = ReadStatusBlock(names);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->hwnd, static_cast<std::uint32_t>(getpid()));
}

TEST_F(SingleInstanceTest, PublishesWhetherTheDestinationIsUsable) {
    auto first = instance();
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);
    // Usable and unusable rows alternate so each row changes the published flag. Only NotAvailable
    // and FailedOrFull publish 0; NotChecked and Checking count as usable.
    const struct {
        TDestinationState state;
        bool usable;
    } cases[] = {
        {TDestinationState::NotAvailable, false}, {TDestinationState::OK, true},
        {TDestinationState::FailedOrFull, false}, {TDestinationState::NotChecked, true},
        {TDestinationState::NotAvailable, false}, {TDestinationState::Checking, true},
    };
    for (const auto& c : cases) {
        first->SetDestinationOk(c.state);
        EXPECT_EQ(IsDestinationOk(names), c.usable) << static_cast<int>(c.state);
        EXPECT_EQ(ReadStatusBlock(names)->destinationOk, c.usable ? 1u : 0u);
    }
}

TEST_F(SingleInstanceTest, HandsOverOnlyWellFormedRequests) {
    auto first = instance();
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);

    EXPECT_TRUE(PostStopMonitoring(names));
    EXPECT_TRUE(SendInstanceRequest(InstanceRequest::ShowMainWindow, names));
    const std::string ignored[] = {
        std::string("\x02\0\0\0", 4),         // an unknown wParam
        std::string("\x01\0\0\0\0\0\0\0", 8), // too long
        std::string("\x01\0", 2),             // too short
        std::string(300, '\x01'),             // longer than any request
        std::string(),
    };
    for (const auto& payload : ignored) {
        // 0 means the send itself succeeded, so any of these left unhandled was dropped by the
        // receiver.
        EXPECT_EQ(sendDatagram(names.message, payload), 0);
    }
    EXPECT_TRUE(PostStopMonitoring(names));

    // Poll() counts only handled requests: two valid ones, five dropped, one valid gives 3,
    // handled in send order. The following Poll() of 0 shows the dropped datagrams were read off
    // the socket, not left queued.
    EXPECT_EQ(first->Poll(), 3);
    EXPECT_EQ(requests,
              (std::vector{InstanceRequest::StopMonitoring, InstanceRequest::ShowMainWindow,
                           InstanceRequest::StopMonitoring}));
    EXPECT_EQ(first->Poll(), 0);
}

TEST_F(SingleInstanceTest, NormalEndRemovesTheBlocksAndFreesTheName) {
    EXPECT_FALSE(InstanceIsRunning(names));
    auto first = instance();
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);
    EXPECT_TRUE(InstanceIsRunning(names));
    // The flag is now 0, so the true result at the later IsDestinationOk check can come only from
    // the blocks being gone.
    first->SetDestinationOk(false);
    EXPECT_TRUE(shmExists(names.statusBlock));
    EXPECT_TRUE(shmExists(names.sessionBlock));

    // Clearing the running flag alone makes the block unreadable even though it still exists;
    // CloseSharedBlocks() then unlinks both.
    first->ClearRunning();
    EXPECT_FALSE(ReadStatusBlock(names)) << "running cleared";
    first->CloseSharedBlocks();
    EXPECT_FALSE(shmExists(names.statusBlock));
    EXPECT_FALSE(shmExists(names.sessionBlock));
    EXPECT_TRUE(IsDestinationOk(names)) << "no instance: nothing to grey out";
    EXPECT_FALSE(PostStopMonitoring(names)) << "nobody to receive it";
    EXPECT_FALSE(InstanceIsRunning(names));

    // Session 8 differs from the first instance's 7, yet it becomes First because no instance is
    // running any more.
    auto next = instance(8);
    EXPECT_EQ(StartSingleInstance(*next), StartOutcome::First) << "another session is fine now";
    EXPECT_EQ(ReadStatusBlock(names)->destinationOk, 1u);
}

TEST_F(SingleInstanceTest, StartFromAnotherSessionIsRefusedWithoutSignalling) {
    std::vector<std::string> traces;
    std::mutex tracesMutex;
    SetDebugTraceSink([&](std::string_view t) {
        std::lock_guard lock(tracesMutex);
        traces.emplace_back(t);
    });
    auto first = instance(7);
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);

    auto other = instance(8);
    EXPECT_EQ(StartSingleInstance(*other), StartOutcome::OtherSession);
    const auto message = StartRefusalMessage(StartOutcome::OtherSession);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->caption, "Can't run multiple copies");
    other.reset();
    SetDebugTraceSink({});
    EXPECT_NE(std::find(traces.begin(), traces.end(), "BC:Other instance is in another session"),
              traces.end());

    // 0 shows the refused start sent no request to the running instance.
    EXPECT_EQ(first->Poll(), 0);
    EXPECT_TRUE(ReadStatusBlock(names)) << "the refused start left the blocks alone";

    // A start outside any login session is a session of its own too.
    auto unset = instance(kUnsetSessionId);
    EXPECT_EQ(StartSingleInstance(*unset), StartOutcome::OtherSession);
}

TEST_F(SingleInstanceTest, BlocksOfADeadInstanceCountAsFresh) {
    // What a crashed instance of another session leaves: registered, destination failing.
    ASSERT_TRUE(publish(deadPid(), 99).status);
    // A block whose pid is not alive reads as absent, and IsDestinationOk() then reports true
    // despite the 0 flag.
    EXPECT_FALSE(ReadStatusBlock(names));
    EXPECT_TRUE(IsDestinationOk(names));

    auto next = instance(7);
    ASSERT_EQ(StartSingleInstance(*next), StartOutcome::First);
    const auto fields = ReadStatusBlock(names);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->hwnd, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(fields->destinationOk, 1u);
    EXPECT_FALSE(next->IsOtherSession());
}

TEST_F(SingleInstanceTest, AStartWaitsForTheWinnerToReplaceBlocksADeadInstanceLeft) {
    // Stale blocks of a dead instance in another session...
    Blocks stale = publish(deadPid(), 99);
    ASSERT_TRUE(stale.status && stale.session);
    // ...and a winner that holds the lock but has not published its own blocks yet.
    auto winner = DatagramReceiver::bind(names.message);
    ASSERT_TRUE(winner);

    StartOutcome outcome = StartOutcome::First;
    std::thread start([&] {
        auto late = instance(7);
        outcome = StartSingleInstance(*late);
    });
    // Gives the starting thread time to find the stale blocks before they are replaced, so the
    // test goes through its wait rather than a clean start.
    std::this_thread::sleep_for(50ms);
    // The stale blocks are unlinked first so publish() creates fresh ones, carrying this pid and
    // session 7.
    SharedMemory::remove(names.statusBlock);
    SharedMemory::remove(names.sessionBlock);
    Blocks own = publish(getpid(), 7);
    ASSERT_TRUE(own.status && own.session);
    start.join();

    EXPECT_EQ(outcome, StartOutcome::SignalledOther) << "not refused by the dead one's session";
    // After join the request is already queued, so a zero timeout is enough; the winner gets
    // exactly one 4-byte datagram.
    ASSERT_TRUE(waitReadable(winner->fd(), 0));
    EXPECT_EQ(winner->receive()->payload, std::string("\0\0\0\0", 4));
}

TEST_F(SingleInstanceTest, ASecondStartSeesTheFirstProcessAndItsDeathFreesTheName) {
    Pipe events;
    // The child reports 'r' once registered and 's' once asked to show itself. Exit codes 1 to 3
    // tell a failed start, a 5 s wait without a request, and an unexpected wake from pause apart.
    const pid_t first = forkChild([&] {
        SingleInstance own(names, 7);
        bool shown = false;
        own.SetRequestHandler(
            [&](InstanceRequest r) { shown = shown || r == InstanceRequest::ShowMainWindow; });
        if (StartSingleInstance(own) != StartOutcome::First) {
            return 1;
        }
        events.put('r');
        while (!shown) {
            if (!waitReadable(own.RequestFd())) {
                return 2;
            }
            own.Poll();
        }
        events.put('s');
        pause(); // until killed: a crash leaves everything behind
        return 3;
    });
    ASSERT_EQ(events.take(), 'r');

    const auto fields = ReadStatusBlock(names);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->hwnd, static_cast<std::uint32_t>(first));

    auto second = instance(7);
    EXPECT_EQ(StartSingleInstance(*second), StartOutcome::SignalledOther);
    second.reset();
    EXPECT_EQ(events.take(), 's') << "the first instance was asked to show itself";

    // SIGKILL gives the child no chance to clean up, so its status block stays in /dev/shm but
    // reads as absent because its pid is dead.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(exitCodeOf(first), 128 + SIGKILL);
    EXPECT_TRUE(shmExists(names.statusBlock)) << "a killed instance removes nothing";
    EXPECT_FALSE(InstanceIsRunning(names));
    EXPECT_FALSE(ReadStatusBlock(names));

    // Session 8 differs from the killed instance's 7; the start still wins since the old owner is
    // gone.
    auto third = instance(8);
    EXPECT_EQ(StartSingleInstance(*third), StartOutcome::First);
    EXPECT_EQ(ReadStatusBlock(names)->hwnd, static_cast<std::uint32_t>(getpid()));
}

TEST_F(SingleInstanceTest, StartsAtTheSameMomentMakeExactlyOneInstance) {
    constexpr int kStarts = 3;
    Pipe go, outcomes, done;
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
        children.push_back(forkChild([&] {
            // Each child blocks until it reads one 'g', and the parent writes three, so all starts
            // are released together.
            if (go.take() != 'g') {
                return 100;
            }
            SingleInstance own(names, 7);
            const StartOutcome outcome = StartSingleInstance(own);
            // The outcome is sent as one digit so that sorting the three bytes makes the check
            // independent of which child finished first.
            outcomes.put(static_cast<char>('0' + static_cast<int>(outcome)));
            if (outcome != StartOutcome::First) {
                return 0;
            }
            // Stay the instance until every other start is through, then count its signals.
            if (done.take(20000) != 'd') {
                return 101;
            }
            return own.Poll();
        }));
    }
    for (int i = 0; i < kStarts; ++i) {
        go.put('g');
    }
    std::string seen;
    for (int i = 0; i < kStarts; ++i) {
        // A missing outcome adds a 0 byte after 10 s and fails the comparison instead of hanging.
        seen += outcomes.take(10000);
    }
    std::sort(seen.begin(), seen.end());
    const char first = static_cast<char>('0' + static_cast<int>(StartOutcome::First));
    const char signalled = static_cast<char>('0' + static_cast<int>(StartOutcome::SignalledOther));
    EXPECT_EQ(seen, std::string(1, first) + std::string(kStarts - 1, signalled));
    done.put('d');

    std::vector<int> codes;
    for (const pid_t child : children) {
        codes.push_back(exitCodeOf(child));
    }
    std::sort(codes.begin(), codes.end());
    // With three starts the sorted codes are 0 and 0 from the two signallers and 2 from the
    // instance.
    EXPECT_EQ(codes, (std::vector<int>{0, 0, kStarts - 1})) << "the instance got every signal";
}

TEST_F(SingleInstanceTest, RequestsFromAnotherUserAreRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    auto first = instance();
    ASSERT_EQ(StartSingleInstance(*first), StartOutcome::First);

    const auto sendAs = [&](uid_t uid) {
        return exitCodeOf(forkChild([&] {
            // setgid comes first because after setuid to a non-root uid the process can no longer
            // change its group. Codes 10 to 12 separate a failed switch, a wrong uid and a failed
            // send.
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) {
                return 10;
            }
            if (getuid() != uid) {
                return 11;
            }
            return SendInstanceRequest(InstanceRequest::StopMonitoring, names) ? 0 : 12;
        }));
    };
    // The datagram reached the socket (the send succeeded) and was dropped there.
    ASSERT_EQ(sendAs(65534), 0);
    // The datagram was queued yet Poll() handles nothing and leaves the socket empty, so the
    // receiver read it and dropped it because of the sender's uid.
    ASSERT_TRUE(waitReadable(first->RequestFd(), 0));
    EXPECT_EQ(first->Poll(), 0);
    EXPECT_FALSE(waitReadable(first->RequestFd(), 0)) << "the refused datagram was consumed";
    EXPECT_TRUE(requests.empty());

    ASSERT_EQ(sendAs(0), 0);
    EXPECT_EQ(first->Poll(), 1);
    EXPECT_EQ(requests, std::vector{InstanceRequest::StopMonitoring});
}

TEST_F(SingleInstanceTest, ABlockOfAnotherUserIsNotBelieved) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a block of another user";
    }
    // O_EXCL ensures the block is made here; its fields are this pid, running 1 and destination 0,
    // and then its owner is changed to another uid.
    const int fd = shm_open(names.statusBlock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    const std::uint32_t fields[3] = {static_cast<std::uint32_t>(getpid()), 1, 0};
    ASSERT_EQ(write(fd, fields, sizeof(fields)), static_cast<ssize_t>(sizeof(fields)));
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);

    EXPECT_FALSE(ReadStatusBlock(names));
    InstanceNames asNobody = names;
    asNobody.uid = 65534;
    // The same bytes are accepted once names.uid matches the block's owner, so the refusal comes
    // from the ownership check, not from the contents.
    EXPECT_TRUE(ReadStatusBlock(asNobody)) << "the same block read as that user's is fine";
}

TEST(InstanceNamesTest, DifferPerUserAndProgramFolder) {
    const InstanceNames base = instanceNames(1000, "/srv/backup/");
    EXPECT_EQ(base.uid, 1000u);
    EXPECT_TRUE(base.statusBlock.starts_with("/MarlowfieldBrindlecoveExe2-1000-"));
    EXPECT_TRUE(base.sessionBlock.starts_with("/MarlowfieldBC2-1000-"));
    EXPECT_TRUE(base.message.starts_with("MarlowfieldBrindlecoveExe2-1000-"));
    // Status block and message name end in the same suffix after the last '-'.
    EXPECT_EQ(base.statusBlock.substr(base.statusBlock.rfind('-')),
              base.message.substr(base.message.rfind('-')));

    // Spellings with or without a trailing slash, with '.', or with '..' that lead to the same
    // folder must give identical names.
    for (const char* same : {"/srv/backup", "/srv/./backup/", "/srv/other/../backup"}) {
        const InstanceNames n = instanceNames(1000, same);
        EXPECT_EQ(n.statusBlock, base.statusBlock) << same;
        EXPECT_EQ(n.sessionBlock, base.sessionBlock) << same;
        EXPECT_EQ(n.message, base.message) << same;
    }
    for (const InstanceNames& n :
         {instanceNames(1001, "/srv/backup/"), instanceNames(1000, "/srv/backup2/")}) {
        EXPECT_NE(n.statusBlock, base.statusBlock);
        EXPECT_NE(n.sessionBlock, base.sessionBlock);
        EXPECT_NE(n.message, base.message);
    }
}

TEST(InstanceNamesTest, InstancesOfDifferentFoldersRunSideBySide) {
    test::TempDir a, b;
    SingleInstance first(instanceNames(geteuid(), a.str()));
    SingleInstance second(instanceNames(geteuid(), b.str()));
    // Different folders give different names, so both starts win.
    EXPECT_EQ(StartSingleInstance(first), StartOutcome::First);
    EXPECT_EQ(StartSingleInstance(second), StartOutcome::First);
}

} // namespace
} // namespace bc
