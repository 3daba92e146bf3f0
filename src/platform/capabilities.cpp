/*
 * Reads and changes the calling thread's Linux capability sets through the raw capget and capset
 * system calls, in the version-3 layout of two 32-bit words per set. Each query reads the sets
 * afresh. setEffectiveCapabilities reads all sets, edits only the effective words, then writes
 * them back in one capset.
 */
#include "platform/capabilities.hpp"

#include <cstdint>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bc {
namespace {

// Version 3 describes 64 capabilities in two 32-bit words.
struct CapSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool readCaps(CapSets& sets) {
    return syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool validCap(int cap) {
    // Two words of 32 bits give the range 0 to 63; anything outside it is rejected before any word
    // is indexed.
    return cap >= 0 && cap < 32 * _LINUX_CAPABILITY_U32S_3;
}

std::uint32_t bit(int cap) {
    // Paired with `cap / 32` for the word: cap 33 is word 1, mask 1 << 1.
    return std::uint32_t{1} << (cap % 32);
}

} // namespace

bool hasPermittedCapability(int cap) {
    CapSets sets;
    return validCap(cap) && readCaps(sets) && (sets.data[cap / 32].permitted & bit(cap)) != 0;
}

bool hasEffectiveCapability(int cap) {
    CapSets sets;
    return validCap(cap) && readCaps(sets) && (sets.data[cap / 32].effective & bit(cap)) != 0;
}

bool setEffectiveCapabilities(std::initializer_list<int> caps, bool enable) {
    CapSets sets;
    if (!readCaps(sets)) {
        return false;
    }
    bool allPossible = true;
    for (int cap : caps) {
        if (!validCap(cap)) {
            allPossible = false;
            continue;
        }
        auto& word = sets.data[cap / 32];
        // Lowering needs no permitted check; only raising must find the bit in the permitted word.
        if (!enable) {
            word.effective &= ~bit(cap);
        } else if (word.permitted & bit(cap)) {
            word.effective |= bit(cap);
        } else {
            allPossible = false; // not held: counts as failure, the others are still raised
        }
    }
    // Pid 0 targets the calling thread.
    sets.header.pid = 0;
    if (syscall(SYS_capset, &sets.header, sets.data) != 0) {
        return false;
    }
    return allPossible;
}

} // namespace bc
