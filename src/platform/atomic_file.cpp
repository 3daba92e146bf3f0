#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace bc {
namespace {

void setError(std::string* error, const char* what, int err) {
    if (error) {
        *error = std::string(what) + ": " + std::strerror(err);
    }
}

} // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error) {
    mode_t mode = 0600;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            setError(error, "not a regular file", EINVAL);
            return false;
        }
        mode = st.st_mode & 07777;
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot create a temporary file", errno);
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    int err = 0;
    while (left > 0 && err == 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    const char* step = "cannot write";
    if (err == 0 && ::fchmod(fd, mode) != 0) {
        err = errno;
        step = "cannot set the mode";
    }
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
        step = "cannot flush";
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "cannot close";
    }
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        step = "cannot rename into place";
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        setError(error, step, err);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

ReadFileStatus readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadFileStatus::NotFound
                                                   : ReadFileStatus::Failed;
    }
    struct stat st {};
    ReadFileStatus status = ReadFileStatus::Ok;
    if (::fstat(fd, &st) != 0) {
        status = ReadFileStatus::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        status = ReadFileStatus::NotRegular;
    } else if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        status = ReadFileStatus::TooLarge;
    }
    char buffer[65536];
    while (status == ReadFileStatus::Ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            status = ReadFileStatus::Failed;
        } else if (n == 0) {
            break;
        } else if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            status = ReadFileStatus::TooLarge; // it grew while being read
        } else {
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (status != ReadFileStatus::Ok) {
        content.clear();
    }
    return status;
}

} // namespace bc
