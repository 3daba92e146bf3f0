/*
 * Reads the kernel's mount table into TMountEntry records, and mounts or unmounts CIFS shares.
 * ParseMountInfoLine splits a line on single spaces, finds the "-" after the optional fields and
 * decodes the escaped fields; ParseMountInfo applies it line by line. ReadMountInfo rereads a path
 * set by SetMountInfoPath on each call. Otherwise it asks one shared CachedMountTable, which
 * reparses /proc/self/mountinfo only after poll reports a change. SystemMountRunner returns one
 * process-wide SystemRunner.
 */
#include "platform/mounts.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bc {
namespace {

std::mutex gPathMutex;
std::string gMountInfoPath; // empty: the process's own table

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// True only when the whole text is a number that fits T: "12" passes, while "12a", "" and, for an
// unsigned T, "-1" fail.
template <typename T> bool parseNumber(std::string_view text, T& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Runs of spaces are not merged, so "a  b" gives "a", "", "b", and an empty line gives one empty
// field.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos <= line.size()) {
        const std::size_t next = line.find(' ', pos);
        const std::size_t end = next == std::string_view::npos ? line.size() : next;
        fields.push_back(line.substr(pos, end - pos));
        if (next == std::string_view::npos) {
            break;
        }
        pos = next + 1;
    }
    return fields;
}

class SystemRunner final : public IMountRunner {
public:
    int MountCifs(const std::string& source, const std::string& target,
                  const std::string& credentialsFile) override {
        const char* helper = findHelper();
        if (helper == nullptr) {
            return ENOENT;
        }
        const std::string options = "credentials=" + credentialsFile;
        // The password stays in the credentials file: not in the arguments, nor in the
        // environment the helper inherits (it reads PASSWD from there).
        std::vector<std::string> args = {"mount.cifs", source, target, "-o", options};
        // argv points into the strings of args, so args must stay alive until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Passes on the inherited environment minus PASSWD, PASSWD_FILE, PASSWD_FD and USER,
        // reusing environ's own strings.
        std::vector<char*> env;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view var(*e);
            if (!var.starts_with("PASSWD=") && !var.starts_with("PASSWD_FILE=") &&
                !var.starts_with("PASSWD_FD=") && !var.starts_with("USER=")) {
                env.push_back(*e);
            }
        }
        env.push_back(nullptr);
        pid_t pid = 0;
        // The fixed helper path runs with no PATH search and no shell; a nonzero result is already
        // an errno value.
        const int rc = posix_spawn(&pid, helper, nullptr, nullptr, argv.data(), env.data());
        if (rc != 0) {
            return rc;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return 0;
        }
        // mount.cifs reports its reasons on stderr; the exit status says little more.
        return EIO;
    }

    int Unmount(const std::string& target) override {
        if (umount2(target.c_str(), 0) == 0) {
            return 0;
        }
        if (errno != EBUSY) {
            return errno;
        }
        // A busy target is first forced, then detached lazily. When both fail, errno comes from
        // the detach attempt; errors other than EBUSY from the first attempt return at once.
        if (umount2(target.c_str(), MNT_FORCE) == 0 || umount2(target.c_str(), MNT_DETACH) == 0) {
            return 0;
        }
        return errno;
    }

private:
    // The first executable entry of the fixed list wins; PATH is not consulted.
    static const char* findHelper() {
        for (const char* path : {"/usr/sbin/mount.cifs", "/sbin/mount.cifs", "/usr/bin/mount.cifs",
                                 "/bin/mount.cifs"}) {
            if (access(path, X_OK) == 0) {
                return path;
            }
        }
        return nullptr;
    }
};

} // namespace

// Only a backslash followed by three octal digits is decoded: "a\040b" becomes "a b". Three digits
// can reach 0777 (511), so values above 0377 stay as written, as does a short escape such as a
// trailing "\04".
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool ParseMountInfoLine(std::string_view line, TMountEntry& out) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const auto fields = splitFields(line);
    // id parent major:minor root mount-point options [optional...] - type source super
    if (fields.size() < 10) {
        return false;
    }
    // Optional fields start at index 6, so the search for "-" starts there. In "36 35 98:0 /mnt1
    // /mnt2 rw,noatime master:1 - ext3 /dev/root rw" the separator is field 7, giving type ext3
    // and source /dev/root; ten fields is the least a line can have.
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") {
        ++sep;
    }
    // The separator must be followed by both a type and a source; the super options may be absent.
    if (sep == fields.size() || sep + 2 >= fields.size()) {
        return false;
    }
    TMountEntry e;
    const std::string_view dev = fields[2];
    const std::size_t colon = dev.find(':');
    if (!parseNumber(fields[0], e.mountId) || !parseNumber(fields[1], e.parentId) ||
        colon == std::string_view::npos || !parseNumber(dev.substr(0, colon), e.devMajor) ||
        !parseNumber(dev.substr(colon + 1), e.devMinor)) {
        return false;
    }
    e.root = UnescapeMountField(fields[3]);
    e.mountPoint = UnescapeMountField(fields[4]);
    // The options are copied without unescaping.
    e.options = std::string(fields[5]);
    e.fsType = UnescapeMountField(fields[sep + 1]);
    e.source = UnescapeMountField(fields[sep + 2]);
    if (sep + 3 < fields.size()) {
        e.superOptions = UnescapeMountField(fields[sep + 3]);
    }
    // Only an absolute mount point is kept; on every rejection out is left untouched.
    if (e.mountPoint.empty() || e.mountPoint.front() != '/') {
        return false;
    }
    out = std::move(e);
    return true;
}

// A final line without a newline is still parsed, and a trailing newline adds no empty entry.
std::vector<TMountEntry> ParseMountInfo(std::string_view text) {
    std::vector<TMountEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        TMountEntry e;
        if (ParseMountInfoLine(text.substr(pos, end - pos), e)) {
            entries.push_back(std::move(e));
        }
        pos = end + 1;
    }
    return entries;
}

namespace {

bool readWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return false;
    }
    text = buffer.str();
    return true;
}

// The process's own table, read again only when the kernel reports a change: a poll on the
// open table signals POLLPRI after every mount or unmount. Network locations look it up
// before every file-system call, so reading it each time would cost tens of microseconds.
class CachedMountTable {
public:
    // Opens the table once and keeps it open. A zero-time-out poll tells whether the table
    // changed. It is reparsed then, on the first call, when poll fails, and after a failed reload,
    // since valid_ stays false. Callers get a copy made under the mutex.
    bool read(std::vector<TMountEntry>& out) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) {
            fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                return false;
            }
        }
        pollfd pfd{fd_, POLLPRI, 0};
        const int ready = poll(&pfd, 1, 0);
        if (!valid_ || ready != 0) {
            valid_ = reload();
            if (!valid_) {
                return false;
            }
        }
        out = entries_;
        return true;
    }

private:
    bool reload() {
        // The kept descriptor must be rewound before the table is read again to end of file.
        if (lseek(fd_, 0, SEEK_SET) != 0) {
            return false;
        }
        std::string text;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        entries_ = ParseMountInfo(text);
        return true;
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool valid_ = false;
    std::vector<TMountEntry> entries_;
};

} // namespace

bool ReadMountInfo(std::vector<TMountEntry>& out) {
    // The path is copied under the lock, so SetMountInfoPath may run on another thread meanwhile.
    std::string path;
    {
        std::lock_guard lock(gPathMutex);
        path = gMountInfoPath;
    }
    if (path.empty()) {
        static CachedMountTable table;
        return table.read(out);
    }
    // A set path is reread and reparsed on every call.
    std::string text;
    if (!readWholeFile(path, text)) {
        return false;
    }
    out = ParseMountInfo(text);
    return true;
}

void SetMountInfoPath(const std::string& path) {
    std::lock_guard lock(gPathMutex);
    gMountInfoPath = path;
}

IMountRunner& SystemMountRunner() {
    static SystemRunner runner;
    return runner;
}

} // namespace bc
