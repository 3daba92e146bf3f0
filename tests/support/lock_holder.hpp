/*
 * Forks a child process that opens a file and takes an exclusive lock on it with flock or fcntl,
 * so tests can meet a lock held by another process; fcntl record locks never conflict within one
 * process. Two pipes coordinate the processes. The child writes '1' or '0' on ready to report the
 * lock, and the parent blocks until that byte arrives. The child then waits on the release pipe
 * until the destructor closes the parent's end, and the destructor then reaps the child.
 */
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bc::test {

// A child process that holds a lock on a file until it is destroyed.
class LockHolder {
public:
    enum Kind { flockLock, fcntlLock };
    LockHolder(const std::filesystem::path& file, Kind kind) {
        int ready[2];
        int release[2];
        // If a pipe cannot be made, the object stays with pid_ -1 and locked() false.
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        // If fork fails, pid_ is -1 and the parent path runs; with ready[1] closed, the read gets
        // end of file and locked_ stays false.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_RDWR);
            bool ok = fd >= 0;
            if (ok && kind == flockLock) {
                ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            } else if (ok) {
                struct flock fl {};
                // l_start and l_len stay zero from the {} initialiser, which locks from the start
                // to the end of the file; F_SETLK fails at once instead of waiting.
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                ok = ::fcntl(fd, F_SETLK, &fl) == 0;
            }
            const char c = ok ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            char dummy;
            (void)!::read(release[0], &dummy, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = '0';
        // Blocks until the child reports; if the child dies first, the read returns 0 and locked_
        // is false.
        locked_ = ::read(ready[0], &c, 1) == 1 && c == '1';
        ::close(ready[0]);
    }
    ~LockHolder() {
        // Closing the write end gives the child end of file, so it exits and its lock goes with
        // it; this must come before waitpid, or the wait would never return.
        if (release_ >= 0) {
            ::close(release_);
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

} // namespace bc::test
