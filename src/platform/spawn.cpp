/*
 * Finds programs on PATH and starts detached child processes. spawnDetached builds a SpawnSetup
 * that gives the child /dev/null as input and closes its descriptors above stderr. The setup also
 * clears the child's signal mask, resets its signal actions and starts a new session. Each started
 * pid is kept in gChildren, and ended children are reaped on the next spawn.
 */
#include "platform/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bc {
namespace {

std::mutex gChildrenMutex;
std::vector<pid_t> gChildren; // started and not yet reaped

void reapEnded() {
    // Does not block: a pid leaves the list once it is reaped here, or when ECHILD shows it is no
    // longer a child of this process; running children stay.
    std::erase_if(gChildren, [](pid_t pid) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Owns the spawn attribute objects so every path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int error = 0;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        check(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
        // The child starts with no blocked signals, so it does not inherit the parent's blocked
        // termination signals, and with default actions for all signals.
        check(posix_spawnattr_setsigmask(&attr, &none));
        check(posix_spawnattr_setsigdefault(&attr, &all));
        check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSID));
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Keeps the first failure; later ones are ignored.
    void check(int rc) {
        if (rc != 0 && error == 0) {
            error = rc;
        }
    }
};

} // namespace

std::string findProgram(const std::string& name) {
    const auto isProgram = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) {
        return {};
    }
    // A name that contains a slash is checked as given, without any search.
    if (name.find('/') != std::string::npos) {
        return isProgram(name) ? name : std::string();
    }
    // Example: with PATH "/opt/bin::/usr/bin" and the name "tar", the search tries /opt/bin/tar,
    // skips the empty entry, then tries /usr/bin/tar. An unset or empty PATH uses a fixed list.
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (!dir.empty()) { // an empty entry would mean the current folder: never searched
            const std::string candidate = dir + "/" + name;
            if (isProgram(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        dirs.remove_prefix(colon + 1);
    }
}

int spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
        return EINVAL;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    SpawnSetup setup;
    if (setup.error != 0) {
        return setup.error;
    }
    // The lock covers reaping, spawning and recording, so no other spawn changes gChildren in
    // between.
    std::lock_guard lock(gChildrenMutex);
    reapEnded();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        return rc;
    }
    gChildren.push_back(pid);
    return 0;
}

} // namespace bc
