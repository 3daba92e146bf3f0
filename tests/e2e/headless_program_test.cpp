// The real program, headless, on temporary folders: each test has its own --data-dir.

#include "support/scoped_tmpfs.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared so the test's own environment can be copied into each spawned child.
extern char** environ;

namespace bc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with its output in files.
class Child {
public:
    // argv and envp point into strings owned by args and env, which stay alive until the
    // posix_spawn call below has used them.
    Child(const std::vector<std::string>& args, const fs::path& outDir,
          const std::vector<std::string>& extraEnv = {}, bool pipeStdin = false) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // The child's environment is the test's own, followed by the extraEnv entries.
        for (char** e = environ; *e; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // The static counter gives each Child in the test process its own pair of files, such as
        // out0.stdout and out0.stderr, then out1.stdout and out1.stderr.
        out_ = outDir / ("out" + std::to_string(counter_++));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // posix_spawn opens these files in the child with O_TRUNC, so each one holds only this
        // child's output.
        posix_spawn_file_actions_addopen(&actions, 1, (out_.string() + ".stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (out_.string() + ".stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in[2] = {-1, -1};
        // The pipe is made only on request and only if pipe succeeds; otherwise stdin_ stays -1
        // and the child inherits the test's stdin.
        if (pipeStdin && pipe(in) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            // The child keeps only the read end, so closing stdin_ in the parent gives it end of
            // file.
            posix_spawn_file_actions_addclose(&actions, in[1]);
        }
        // posix_spawn does not search PATH, so argv[0] must be a path to the program.
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its read end and keeps the write end for send.
        if (in[0] >= 0) {
            close(in[0]);
            stdin_ = in[1];
        }
    }
    ~Child() {
        // Closing the pipe first lets a child that reads stdin see end of file; a child not yet
        // reaped is then killed and reaped.
        if (stdin_ >= 0) {
            close(stdin_);
        }
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code, or -1 on a time-out (the process is then killed).
    int wait(std::chrono::milliseconds limit = 60s) {
        // Polls every 10 ms with WNOHANG; a child ended by a signal answers 128 plus the signal
        // number, so SIGTERM (15) gives 143.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Marks the child as reaped so the destructor does not signal a pid that may since belong
        // to another process.
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { kill(pid_, sig); }
    void send(const std::string& line) {
        // Writes the line plus one newline, line.size() + 1 bytes; the number of bytes written is
        // ignored.
        [[maybe_unused]] auto n = write(stdin_, (line + "\n").data(), line.size() + 1);
    }
    // Reads the whole file again on each call, so it holds what the child has written so far.
    std::string output(const char* which = "stdout") const {
        std::ifstream in(out_.string() + "." + which);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s,
                       const char* which = "stdout") const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The text is checked before the deadline, so text that is already present returns true at
        // once.
        while (output(which).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
    fs::path out_;
    // Shared by every Child in the test process, so file names never repeat within one run.
    static inline int counter_ = 0;
};

class HeadlessProgramTest : public ::testing::Test {
protected:
    // Each test starts with a.txt at the top of the source, b.txt in a subfolder, and an empty
    // destination.
    void SetUp() override {
        data_ = root_.path() / "data";
        src_ = root_.path() / "src";
        dest_ = root_.path() / "dest";
        fs::create_directories(src_ / "sub");
        fs::create_directories(dest_);
        std::ofstream(src_ / "a.txt") << "A";
        std::ofstream(src_ / "sub/b.txt") << "B";
    }

    void loadSettings(const fs::path& dest, const std::string& options = {}) {
        const fs::path xml = root_.path() / "settings.xml";
        // The trailing "/" marks both paths as folders; options goes into Options unescaped, so
        // callers pass ready-made XML.
        std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           << "<BrindlecoveBackup2><BackupSets><Set><FromLocations><Path>"
                           << src_.string() << "/</Path></FromLocations>"
                           << "<Enabled>True</Enabled><Name>Backup Set 1</Name><ToLocation>"
                           << dest.string() << "/</ToLocation>"
                           << "<UsePreferredDestPath>False</UsePreferredDestPath></Set>"
                           << "</BackupSets><Options><LogType>All</LogType>" << options
                           << "</Options></BrindlecoveBackup2>\n";
        // The load runs without --headless; its stderr is shown if it does not exit 0.
        Child load(program({"--load-settings", xml.string()}), root_.path());
        ASSERT_EQ(load.wait(), 0) << load.output("stderr");
    }
    std::vector<std::string> program(std::vector<std::string> args) const {
        // Every run gets the fixture's own data folder, so tests share no settings or log.
        args.insert(args.begin(), {BC_PROGRAM, "--data-dir", data_.string()});
        return args;
    }
    std::string log() const {
        std::ifstream in(data_ / "Brindlecove.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool eventually(const std::function<bool()>& cond,
                           std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Checks cond every 10 ms until it holds or the limit passes.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    test::TempDir root_;
    fs::path data_, src_, dest_;
};

TEST_F(HeadlessProgramTest, SynchroniseAloneBringsTheDestinationUpToDateAndExitsZero) {
    loadSettings(dest_);
    // Loading stores the settings as BC_Backup_Settings.xml in the data folder.
    EXPECT_TRUE(fs::exists(data_ / "BC_Backup_Settings.xml"));
    Child run(program({"--headless", "--sync", "--test-timing=short"}), root_.path());
    EXPECT_EQ(run.wait(), 0) << run.output("stderr");
    // The last element of the source folder is kept under the destination, so src/a.txt lands at
    // dest/src/a.txt.
    EXPECT_TRUE(fs::exists(dest_ / "src/a.txt"));
    EXPECT_TRUE(fs::exists(dest_ / "src/sub/b.txt"));
    EXPECT_NE(log().find("Total files copied during this backup session: 2"), std::string::npos);
}

TEST_F(HeadlessProgramTest, CommandLineAndRefusedStartsExitTwo) {
    // The destination folder is never created, so the sync below is refused.
    loadSettings(root_.path() / "missing");
    Child sync(program({"--headless", "--sync", "--test-timing=short"}), root_.path());
    EXPECT_EQ(sync.wait(), 2);
    EXPECT_NE(sync.output("stderr").find("Error 18"), std::string::npos);
    Child bad(program({"--no-such-option"}), root_.path());
    EXPECT_EQ(bad.wait(), 2);
    // A plain text file given as settings is not XML, and the program refuses it with the same
    // exit code.
    Child notXml(program({"--load-settings", (src_ / "a.txt").string()}), root_.path());
    EXPECT_EQ(notXml.wait(), 2);
}

TEST_F(HeadlessProgramTest, FullDestinationLeavesSavedWorkAndExitsThree) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "mounting needs root";
    }
    const fs::path mnt = root_.path() / "mnt";
    // 64 KiB cannot hold the 200 KiB file written below, so that copy fails for lack of room.
    test::ScopedTmpfs tmpfs(mnt, "64k");
    ASSERT_TRUE(tmpfs.mounted());
    std::ofstream(src_ / "big.bin") << std::string(200 * 1024, 'x');
    // With deferred work saved, the failed copy is left in Brindlecove.saveops.
    loadSettings(mnt, "<LoadSaveDeferred>True</LoadSaveDeferred>");
    Child run(program({"--headless", "--sync", "--test-timing=short"}), root_.path());
    EXPECT_EQ(run.wait(), 3) << run.output("stderr");
    EXPECT_TRUE(fs::exists(data_ / "Brindlecove.saveops"));
    EXPECT_NE(log().find("failed - destination is not writable (off-line or full?). Deferring."),
              std::string::npos);
}

TEST_F(HeadlessProgramTest, MonitoringCopiesAChangeAndASecondStartSignalsTheFirst) {
    loadSettings(dest_);
    Child first(program({"--headless", "--monitor", "--test-timing=short", "--debug"}),
                root_.path());
    // Waiting for "BC:Watching " on stderr ensures the watch exists before new.txt is written.
    ASSERT_TRUE(first.waitForOutput("BC:Watching ", 15s, "stderr")); // the watch is in place
    std::ofstream(src_ / "new.txt") << "N";
    EXPECT_TRUE(eventually([&] { return fs::exists(dest_ / "src/new.txt"); }));

    // A second start on the same data folder exits 0, and the first run reports that it was asked
    // to show its window.
    Child second(program({"--headless"}), root_.path());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(eventually([&] {
        return first.output("stderr").find("asked to show the window") != std::string::npos;
    }));
    // Killed outright, it leaves nothing that stops the next start.
    first.signal(SIGKILL);
    first.wait();
    // SIGKILL allows no orderly shutdown, so this start shows that nothing the killed run left
    // behind blocks monitoring.
    Child again(program({"--headless", "--monitor", "--test-timing=short"}), root_.path());
    EXPECT_TRUE(eventually([&] {
        return again.output("stderr").find("Monitoring and copying changes") != std::string::npos;
    }));
    // SIGTERM ends monitoring in order, with exit 0 and "Closing Program" on stderr.
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_NE(again.output("stderr").find("Closing Program"), std::string::npos);
}

TEST_F(HeadlessProgramTest, SuspendAndResumeThroughLogind) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    // A private session bus; --print-address=1 writes its address into this child's stdout file.
    Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, root_.path());
    ASSERT_TRUE(bus.waitForOutput("unix:"));
    std::string address = bus.output();
    // Keeps only the first line, the address without its newline.
    address.erase(address.find('\n'));
    // The private bus is given as the system bus, through DBUS_SYSTEM_BUS_ADDRESS, to both the
    // login1 stub and the program.
    const std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address};
    // The stdin pipe lets the test send the stub its "sleep" and "wake" commands.
    Child logind({BC_LOGIN1_STUB}, root_.path(), env, true);
    ASSERT_TRUE(logind.waitForOutput("ready"));

    loadSettings(dest_);
    Child app(program({"--headless", "--monitor", "--test-timing=short", "--debug"}), root_.path(),
              env);
    ASSERT_TRUE(logind.waitForOutput("locked")); // a delay lock while the engine runs
    ASSERT_TRUE(app.waitForOutput("BC:Watching ", 15s, "stderr"));
    logind.send("sleep");
    EXPECT_TRUE(logind.waitForOutput("released")); // paused, so sleep may go on
    std::ofstream(src_ / "while-asleep.txt") << "z";
    // Gives the paused program time in which it would otherwise copy the new file, which must
    // still be missing afterwards.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(dest_ / "src/while-asleep.txt"));
    logind.send("wake");
    EXPECT_TRUE(eventually([&] { return fs::exists(dest_ / "src/while-asleep.txt"); }));
    // After the wake, the file has been copied, and the log must also record the pause.
    EXPECT_NE(log().find("PC is being suspended, CopyUpdate paused."), std::string::npos);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
}

} // namespace
} // namespace bc
