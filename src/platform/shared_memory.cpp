/*
 * Creates, maps and reads small named POSIX shared-memory objects. create makes a new object, sets
 * its mode and size, and maps it read-write. openReadOnly maps an existing object only after
 * checking its type, owner and size. In both cases the descriptor is closed once mapped, and the
 * mapping lives in a move-only SharedMemory until release unmaps it.
 */
#include "platform/shared_memory.hpp"

#include <atomic>
#include <cerrno>
#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bc {
namespace {

// Closes a descriptor without disturbing the errno of the failure being reported.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Points at the 32-bit word that lies `offset` bytes into the mapping.
std::uint32_t* word(void* view, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(static_cast<char*>(view) + offset);
}

} // namespace

std::optional<SharedMemory> SharedMemory::create(const std::string& name, std::size_t size,
                                                 mode_t mode) {
    // O_EXCL makes the call fail with EEXIST rather than reuse an existing object.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::nullopt;
    }
    // The umask must not narrow who may read the object.
    if (fchmod(fd, mode) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int saved = errno;
        close(fd);
        // This call made the object, so a failed setup removes its name again.
        shm_unlink(name.c_str());
        errno = saved;
        return std::nullopt;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int saved = errno;
        close(fd);
        shm_unlink(name.c_str());
        errno = saved;
        return std::nullopt;
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    return SharedMemory(view, size, true);
}

std::optional<SharedMemory> SharedMemory::openReadOnly(const std::string& name, std::size_t size,
                                                       uid_t owner) {
    const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
        closeKeepingErrno(fd);
        errno = EPERM;
        return std::nullopt;
    }
    if (st.st_size < static_cast<off_t>(size)) {
        closeKeepingErrno(fd);
        errno = EINVAL;
        return std::nullopt;
    }
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        closeKeepingErrno(fd);
        return std::nullopt;
    }
    close(fd);
    return SharedMemory(view, size, false);
}

bool SharedMemory::remove(const std::string& name) {
    return shm_unlink(name.c_str()) == 0 || errno == ENOENT;
}

// The moved-from object keeps no view, so its destructor unmaps nothing.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), size_(std::exchange(other.size_, 0)),
      writable_(other.writable_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        release();
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        writable_ = other.writable_;
    }
    return *this;
}

SharedMemory::~SharedMemory() {
    release();
}

void SharedMemory::release() {
    if (view_) {
        munmap(view_, size_);
        view_ = nullptr;
    }
}

std::uint32_t SharedMemory::load(std::size_t offset) const {
    // The mapping starts page-aligned, so an offset that is a multiple of 4 gives an aligned word
    // for atomic_ref. The acquire load pairs with the release in store, and le32toh gives host
    // byte order.
    const std::uint32_t raw = std::atomic_ref(*word(view_, offset)).load(std::memory_order_acquire);
    return le32toh(raw);
}

void SharedMemory::store(std::size_t offset, std::uint32_t value) {
    // On a read-only mapping the store is silently ignored.
    if (writable_) {
        std::atomic_ref(*word(view_, offset)).store(htole32(value), std::memory_order_release);
    }
}

} // namespace bc
