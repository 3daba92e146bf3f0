#pragma once

// Helpers for tests that drive the real program: its settings file, starting and stopping it,
// reading its log, and comparing trees of files.

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bc::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SetSpec {
    std::vector<std::string> sources; // folders, each with a trailing "/"
    std::string dest;                 // with a trailing "/"
};

struct TestSettings {
    std::vector<SetSpec> sets;
    bool copyDeletes = true;
    bool renameOptimisation = true;
    bool useVersions = false;
    int versions = 3;
    bool loadSaveDeferred = true;
    double offlineDelaySeconds = 1;
    std::string logType = "All";
};

// One installation of the program: its own program folder and per-user configuration, so
// that tests never share settings, hives or saved operations.
class Installation {
public:
    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const fs::path& root() const { return dir_.path(); }
    fs::path dataDir() const { return dir_ / "data"; }
    fs::path logPath() const { return dataDir() / "Brindlecove.log"; }

    // Writes the settings file and has the program load it (asserted).
    void loadSettings(const TestSettings& wanted);

    // Starts `Brindlecove --data-dir ... --headless --test-timing=short` plus `args`.
    pid_t start(const std::vector<std::string>& args);
    // Waits for the program to end; its exit code, or nullopt after the timeout (it is then
    // killed). A program killed by a signal answers 128 + the signal.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends a signal to the running program.
    void signal(int sig);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Started and not yet ended (a process that ended but was not reaped is not alive).
    bool alive() const;
    // Runs a whole `--sync` to its end (bounded) and answers its exit code.
    std::optional<int> syncOnce(std::chrono::milliseconds timeout = 60s);
    // Stops a monitoring program in order (SIGTERM), bounded.
    std::optional<int> stop(std::chrono::milliseconds timeout = 30s);

    std::string log() const;
    std::string output() const; // standard output and error of every run
    // Log lines that contain `text`.
    int countInLog(const std::string& text) const;
    // Waits until the log holds `text` at least `times` times.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout, int times = 1);

    // Waits until the program's output holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    // CPU time (user + system) the running program has used, in clock ticks.
    long cpuTicks() const;

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
};

// Relative path -> content of every regular file below `root`. Names for which `skip`
// answers true are left out.
using Tree = std::map<std::string, std::string>;
Tree readTree(const fs::path& root, bool skipTemporaries = true, bool skipVersions = true);
// Relative paths of the folders below `root`.
std::vector<std::string> readFolders(const fs::path& root);
bool isVersionName(const std::string& name);   // "name.(3)"
bool isTemporaryName(const std::string& name); // "name.bctmp"

std::string readFile(const fs::path& file);
void writeFile(const fs::path& file, const std::string& content);
// Sets the modification time of `file` to `t` (seconds since the epoch).
void setMTime(const fs::path& file, std::int64_t t);

// Describes the first few differences of two trees, empty when they are equal.
std::string treeDifference(const Tree& expected, const Tree& actual, bool extraAllowed = false);

std::uint64_t contentHash(const std::string& content);

// Runs a shell command; its exit status.
int shell(const std::string& command);
bool isRoot();

} // namespace bc::e2e
