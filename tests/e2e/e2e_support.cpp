/*
 * Drives the program under test as a child process inside a private temporary installation, and
 * gives tests helpers to check the files it leaves. loadSettings writes an XML settings file and
 * runs the program once with --load-settings. start then forks later runs with the data folder,
 * output redirected into one file, and the installation's own configuration and home folders.
 * wait, stop or the destructor reap each run. pid_ is the state those process calls share:
 * positive while a child may be running and reset to -1 once it is reaped, so wait answers nullopt
 * when nothing runs. The log and output helpers reread whole files on each poll, and readTree,
 * treeDifference and the other free functions work on files alone.
 */
#include "e2e_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bc::e2e {

namespace {

// Replaces &, < and > with entities and copies every other byte, including UTF-8 bytes, unchanged,
// so "a&b" becomes "a&amp;b".
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Capitalised True and False, the spelling every boolean in the generated settings file uses.
const char* boolText(bool b) {
    return b ? "True" : "False";
}

} // namespace

Installation::Installation() {
    fs::create_directories(dataDir());
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
}

// Kills with SIGKILL and reaps any child still recorded, so no test leaves a running program or a
// zombie behind.
Installation::~Installation() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Installation::loadSettings(const TestSettings& wanted) {
    std::ostringstream x;
    // The document uses CRLF line endings; only the fields of TestSettings vary, and every other
    // option is written with a fixed value.
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<BrindlecoveBackup2>\r\n  <BackupSets>\r\n";
    int n = 0;
    for (const SetSpec& set : wanted.sets) {
        x << "    <Set>\r\n      <FromLocations>\r\n";
        for (const std::string& from : set.sources) {
            x << "        <Path>" << xmlEscape(from) << "</Path>\r\n";
        }
        // The pre-increment numbers the sets from one, so the second SetSpec is named "Set 2".
        x << "      </FromLocations>\r\n      <Enabled>True</Enabled>\r\n      <Name>Set " << ++n
          << "</Name>\r\n      <ToLocation>" << xmlEscape(set.dest)
          << "</ToLocation>\r\n      <TwoWaySync>False</TwoWaySync>\r\n"
             "      <UsePreferredDestPath>False</UsePreferredDestPath>\r\n    </Set>\r\n";
    }
    x << "  </BackupSets>\r\n  <Exclusions></Exclusions>\r\n  <Options>\r\n"
      << "    <CopySystem>True</CopySystem>\r\n    <CopyHidden>True</CopyHidden>\r\n"
      << "    <CopyDeletes>" << boolText(wanted.copyDeletes) << "</CopyDeletes>\r\n"
      << "    <RenameOptimisation>" << boolText(wanted.renameOptimisation)
      << "</RenameOptimisation>\r\n"
      << "    <SyncIdentical>True</SyncIdentical>\r\n    <StartMonitor>False</StartMonitor>\r\n"
      << "    <StartSync>False</StartSync>\r\n    <TrimLog>False</TrimLog>\r\n"
      << "    <NewLogEachRun>False</NewLogEachRun>\r\n"
      << "    <LogType>" << wanted.logType << "</LogType>\r\n"
      << "    <UsePerfCounters>False</UsePerfCounters>\r\n"
      << "    <WarnIfDestFull>False</WarnIfDestFull>\r\n"
      << "    <UseVersions>" << boolText(wanted.useVersions) << "</UseVersions>\r\n"
      << "    <Versions>" << wanted.versions << "</Versions>\r\n"
      << "    <Schedule>False</Schedule>\r\n    <UseVSS>False</UseVSS>\r\n"
      << "    <LoadSaveDeferred>" << boolText(wanted.loadSaveDeferred) << "</LoadSaveDeferred>\r\n"
      << "    <AutoUpdate>False</AutoUpdate>\r\n"
      << "    <OfflineDelayTime>" << wanted.offlineDelaySeconds << "</OfflineDelayTime>\r\n"
      << "  </Options>\r\n</BrindlecoveBackup2>\r\n";
    const fs::path file = dir_ / "settings.xml";
    writeFile(file, x.str());
    // Forgets any earlier child so the check in start does not report one as running.
    pid_ = -1;
    // An ASSERT in a void function returns from loadSettings on failure, so a failed fork skips
    // the wait.
    ASSERT_GT(start({"--load-settings", file.string()}), 0);
    // A timeout yields nullopt, which never equals 0, so a hung load also fails the assertion
    // below with the program's output attached.
    const auto rc = wait(30s);
    ASSERT_EQ(rc, 0) << output();
}

pid_t Installation::start(const std::vector<std::string>& args) {
    EXPECT_LE(pid_, 0) << "the program is already running";
    // execv does not search PATH, so BC_PROGRAM must be a usable path to the program.
    std::vector<std::string> all{BC_PROGRAM, "--data-dir", dataDir().string()};
    // Only a run whose first argument is --load-settings skips --headless and --test-timing=short;
    // a --load-settings later in args does not count.
    const bool loading = !args.empty() && args[0] == "--load-settings";
    if (!loading) {
        all.emplace_back("--headless");
        all.emplace_back("--test-timing=short");
    }
    all.insert(all.end(), args.begin(), args.end());
    // The paths become strings before the fork, so the child only opens a file, sets its
    // environment and executes.
    const std::string out = (dir_ / "output.txt").string();
    const std::string config = (dir_ / "config").string();
    const std::string home = (dir_ / "home").string();
    // A failed fork leaves pid_ at -1, which callers see as a start result that is not positive.
    pid_ = ::fork();
    if (pid_ == 0) {
        // O_APPEND keeps the output of every run in one file, which output() and waitForOutput
        // read; if the open fails, the child keeps the stdout and stderr it inherited.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_STATE_HOME", config.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        // argv points into the strings of all, which stay alive in the child until execv replaces
        // it; if execv returns, _exit(127) ends the child without running the test process's exit
        // handlers.
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid_;
}

std::optional<int> Installation::wait(std::chrono::milliseconds timeout) {
    // With no child recorded there is nothing to reap, so nullopt comes back at once.
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls without blocking every 5 ms so the deadline can be checked; a child that has
        // already ended is reaped on the first pass.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            break;
        }
        // On timeout the child is killed and reaped with a blocking wait, so it never outlives the
        // call.
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Cleared once reaped, so a second wait answers nullopt and the destructor sends nothing.
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        // Shell convention: a child ended by SIGKILL (9) answers 137.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

void Installation::signal(int sig) {
    // Does nothing when no child is recorded, so the signal never goes to pid 0 or -1, which kill
    // treats as groups of processes.
    if (pid_ > 0) {
        ::kill(pid_, sig);
    }
}

std::optional<int> Installation::syncOnce(std::chrono::milliseconds timeout) {
    // start answers -1 when the fork fails, and then there is nothing to wait for.
    if (start({"--sync"}) <= 0) {
        return std::nullopt;
    }
    return wait(timeout);
}

std::optional<int> Installation::stop(std::chrono::milliseconds timeout) {
    // If the program is still running when the timeout ends, wait kills it and answers nullopt.
    signal(SIGTERM);
    return wait(timeout);
}

std::string Installation::log() const {
    return readFile(logPath());
}

std::string Installation::output() const {
    return readFile(dir_ / "output.txt");
}

int Installation::countInLog(const std::string& text) const {
    // Rereads the whole log on each call.
    const std::string all = log();
    int n = 0;
    // The search resumes one byte after each hit, so occurrences may overlap ("aa" counts twice in
    // "aaa"), and two hits on one line both count.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

bool Installation::waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                              int times) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so text that is already present returns true even
    // with a zero timeout; otherwise it polls every 20 ms.
    while (countInLog(text) < times) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool Installation::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Same scheme as waitForLog, applied to output.txt, which holds every run's output.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool Installation::alive() const {
    if (pid_ <= 0) {
        return false;
    }
    // An unreadable stat file, for example of a process already reaped, reads as empty and gives
    // false.
    const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    // The process name in stat is in parentheses and may itself contain ')', so the last one is
    // searched for; the state letter sits two characters after it.
    const std::size_t close = stat.rfind(')');
    // Z (zombie) and X (dead) count as ended even though the entry still exists.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

long Installation::cpuTicks() const {
    // Parsed the same way as in alive; a missing stat file reads as empty and answers -1.
    const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // The substring starts at the state letter, so the counter i starts at 3 and each token's i is
    // its field number; nothing after field 15 is read.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    // Clock ticks of user plus system time; dividing by sysconf(_SC_CLK_TCK) gives seconds.
    return utime + stime;
}

bool isVersionName(const std::string& name) {
    // Static, so the pattern is compiled once; regex_match needs the whole name to match, so
    // "a.txt.(3)" matches while "a.txt.(x)" and "a.(3).txt" do not.
    static const std::regex version(R"(.*\.\(\d+\)$)");
    return std::regex_match(name, version);
}

bool isTemporaryName(const std::string& name) {
    // A suffix test only: "x.bctmp" counts as temporary, "x.bctmp.old" does not.
    return name.ends_with(".bctmp");
}

Tree readTree(const fs::path& root, bool skipTemporaries, bool skipVersions) {
    Tree tree;
    std::error_code ec;
    // A root that is missing or is not a folder gives an empty tree instead of an exception.
    if (!fs::is_directory(root, ec)) {
        return tree;
    }
    // The non-throwing iterator stops at the first error it reports, so the tree then holds only
    // what was read until then.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The program may be changing the tree meanwhile: nothing here may throw for an entry
        // that has just gone.
        std::error_code kindError;
        if (!it->is_regular_file(kindError)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        // The filters look at the file name only; folders are never skipped, so files below a
        // folder whose name looks like a version are still read.
        if ((skipTemporaries && isTemporaryName(name)) || (skipVersions && isVersionName(name))) {
            continue;
        }
        // Keys are relative to root, so root/src/sub/b.txt is stored as "src/sub/b.txt"; a file
        // that vanishes before readFile is stored with empty content.
        tree[it->path().lexically_relative(root).string()] = readFile(it->path());
    }
    return tree;
}

std::vector<std::string> readFolders(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing root sets ec and gives an empty list; entries come in the iterator's order, which
    // is unspecified.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kindError;
        if (it->is_directory(kindError)) {
            out.push_back(it->path().lexically_relative(root).string());
        }
    }
    return out;
}

std::string readFile(const fs::path& file) {
    // Binary mode, so bytes compare exactly; a file that cannot be opened reads as the empty
    // string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& content) {
    // The throwing overload: if the parent folders cannot be created it raises filesystem_error,
    // and trunc replaces any earlier content.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

void setMTime(const fs::path& file, std::int64_t t) {
    // Sets both the access and modification times to t with zero nanoseconds; flag 0 follows a
    // symbolic link to its target.
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

std::string treeDifference(const Tree& expected, const Tree& actual, bool extraAllowed) {
    std::ostringstream out;
    int shown = 0;
    // Every difference is counted, but only the first ten are printed.
    auto note = [&](const std::string& line) {
        if (++shown <= 10) {
            out << line << "\n";
        }
    };
    for (const auto& [name, content] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) {
            note("missing: " + name);
        } else if (it->second != content) {
            // The actual size comes before the expected one, as in "differs: a.txt (3 bytes, 5
            // expected)".
            note("differs: " + name + " (" + std::to_string(it->second.size()) + " bytes, " +
                 std::to_string(content.size()) + " expected)");
        }
    }
    // Extra entries are listed after all missing and differing ones, each group in key order.
    if (!extraAllowed) {
        for (const auto& [name, content] : actual) {
            if (!expected.contains(name)) {
                note("extra: " + name);
            }
        }
    }
    if (shown > 10) {
        // With 13 differences the text holds ten lines, then "... 3 more".
        out << "... " << shown - 10 << " more\n";
    }
    return out.str();
}

std::uint64_t contentHash(const std::string& content) {
    std::uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (const unsigned char c : content) {
        // The unsigned multiplication wraps modulo 2^64, which the hash depends on and which is
        // well defined for unsigned types.
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // Any status that is not a normal exit, such as a shell killed by a signal or system()
    // answering -1, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isRoot() {
    // Compares the effective user ID, so a setuid run counts as root.
    return ::geteuid() == 0;
}

} // namespace bc::e2e
