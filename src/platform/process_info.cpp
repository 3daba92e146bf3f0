/*
 * Reads this process's login session id and tests whether a process id exists.
 */
#include "platform/process_info.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <signal.h>
#include <string>

namespace bc {

// Trailing newlines and spaces are dropped first, so "42\n" gives 42, while "", "4x" or an
// overflowing number give kUnsetSessionId.
std::uint32_t parseSessionId(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return kUnsetSessionId;
    }
    return id;
}

std::uint32_t currentSessionId() {
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (!in || !std::getline(in, text)) {
        return kUnsetSessionId;
    }
    return parseSessionId(text);
}

bool processIsAlive(pid_t pid) {
    if (pid <= 0) {
        return false; // kill(0) and kill(-n) address process groups
    }
    const int saved = errno;
    // Signal 0 only checks that the process exists, and EPERM means it exists under another user;
    // errno is restored afterwards.
    const bool alive = kill(pid, 0) == 0 || errno == EPERM;
    errno = saved;
    return alive;
}

} // namespace bc
