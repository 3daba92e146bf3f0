/*
 * AtomicFileWriter writes to a mkostemp file beside the target, then fsyncs, closes and renames it
 * into place and fsyncs the folder. Any failure goes through fail, which discards the temporary
 * file and returns the errno code. FileReader opens only regular files and retries reads cut short
 * by signals. writeFileAtomically drives the writer while keeping an existing file's mode, and
 * readWholeFile reads a bounded regular file into a string that is cleared on any status but Ok.
 */
#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bc {

namespace {

// "a/b" gives "a", "/x" gives "/", and "x" gives "."; this is the folder that Commit fsyncs.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {}

AtomicFileWriter::~AtomicFileWriter() {
    Discard();
}

// Discard restores errno itself, so errno is set after it; returning the code lets a caller write
// "return fail(errno)".
int AtomicFileWriter::fail(int error) {
    Discard();
    errno = error;
    return error;
}

int AtomicFileWriter::Open() {
    // A second Open first drops any earlier temporary file, so none is left behind.
    Discard();
    std::string name = path_ + ".tmpXXXXXX";
    // mkostemp fills in the six X characters and creates the file exclusively with mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    fd_ = fd;
    tempPath_ = std::move(name);
    return 0;
}

int AtomicFileWriter::Write(std::string_view data) {
    if (fd_ < 0) {
        errno = EBADF;
        return EBADF;
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int AtomicFileWriter::Commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return EBADF;
    }
    if (::fsync(fd_) != 0) {
        return fail(errno);
    }
    // fd_ is cleared before close, so fail's Discard will not close it again but still unlinks the
    // temporary name.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        return fail(errno);
    }
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        return fail(errno);
    }
    // After the rename the temporary name is gone, so clearing it keeps Discard and the destructor
    // from unlinking whatever later takes that name.
    tempPath_.clear();
    // Makes the rename itself durable; some file systems refuse fsync on a folder.
    const int dir = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder fsync is best effort: its result is ignored and Commit has already succeeded.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

int AtomicFileWriter::SetMode(mode_t mode) {
    if (fd_ < 0) {
        errno = EBADF;
        return EBADF;
    }
    return ::fchmod(fd_, mode) == 0 ? 0 : fail(errno);
}

void AtomicFileWriter::Discard() {
    // errno is saved and restored so that close and unlink during clean-up do not hide the error
    // that caused it.
    const int error = errno;
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    errno = error;
}

FileReader::~FileReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int FileReader::Open(const std::string& path) {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    // A failed fstat reports its own errno; anything but a regular file reports EINVAL.
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return error;
    }
    fd_ = fd;
    return 0;
}

ssize_t FileReader::Read(char* buffer, std::size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        // Only EINTR is retried; other errors and end of file return at once.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error) {
    auto failed = [&](const char* what, int err) {
        if (error) {
            *error = std::string(what) + ": " + std::strerror(err);
        }
        return false;
    };
    // lstat does not follow a link, so a symbolic link at path is refused as not a regular file.
    // All permission bits, including the set-id and sticky bits, are carried over.
    mode_t mode = 0600;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return failed("not a regular file", EINVAL);
        }
        mode = st.st_mode & 07777;
    }
    AtomicFileWriter writer(path);
    if (const int e = writer.Open(); e != 0) {
        return failed("cannot create a temporary file", e);
    }
    if (const int e = writer.Write(content); e != 0) {
        return failed("cannot write", e);
    }
    if (const int e = writer.SetMode(mode); e != 0) {
        return failed("cannot set the mode", e);
    }
    if (const int e = writer.Commit(); e != 0) {
        return failed("cannot flush or rename into place", e);
    }
    return true;
}

ReadFileStatus readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    content.clear();
    // O_NONBLOCK lets a FIFO open without a writer; fstat then rejects it as NotRegular.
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
    // The content is cleared on failure, so a caller never gets a partial file.
    if (status != ReadFileStatus::Ok) {
        content.clear();
    }
    return status;
}

} // namespace bc
