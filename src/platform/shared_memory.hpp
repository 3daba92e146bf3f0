#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace bc {

// A small named POSIX shared-memory object ("/name") mapped into this process. Fields are
// little-endian 32-bit words read and written in place by every process that maps it, so each
// access is one atomic load or store.
class SharedMemory {
public:
    // Creates `name`, which must not exist yet, `size` bytes of zeros with `mode` (whatever the
    // umask), mapped read-write. nullopt with errno set on failure (EEXIST when it exists).
    static std::optional<SharedMemory> create(const std::string& name, std::size_t size,
                                              mode_t mode);
    // Maps an existing object read-only. It must be a regular object of `owner` at least `size`
    // bytes long: an object another user placed under our name is not ours to believe, and a
    // short one would fault when read. nullopt with errno set otherwise (EPERM: wrong owner,
    // EINVAL: too short).
    static std::optional<SharedMemory> openReadOnly(const std::string& name, std::size_t size,
                                                    uid_t owner);
    // Removes the name; processes that have it mapped keep their view. True when the name is
    // gone, also when it did not exist.
    static bool remove(const std::string& name);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // `offset` is a multiple of 4 inside the object.
    std::uint32_t load(std::size_t offset) const;
    void store(std::size_t offset, std::uint32_t value); // read-write mappings only

    std::size_t size() const { return size_; }

private:
    SharedMemory(void* view, std::size_t size, bool writable)
        : view_(view), size_(size), writable_(writable) {}
    void release();

    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = false;
};

} // namespace bc
