/*
 * Helpers for the comparison benchmarks. They make a scratch folder with mkdtemp and produce
 * repeatable filler data. They wipe and recreate a folder and then call sync. They run an external
 * program through fork, execvp and waitpid.
 */
#include "bench_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace bc::bench {

namespace fs = std::filesystem;

fs::path makeScratchFolder(const std::string& stem) {
    std::string tmpl = "/tmp/" + stem + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

void fillPseudoRandom(std::span<char> block, unsigned& seed) {
    for (char& c : block) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
}

void emptyFolder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::sync();
}

bool runTool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // In the child, a failed exec ends in _exit(127). This keeps the child from running the
    // parent's buffers and exit handlers a second time, and the parent sees a non-zero status and
    // returns false.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace bc::bench
