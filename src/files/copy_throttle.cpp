/*
 * One atomic function pointer lets SetCopyThrottle install or clear (nullptr) the throttle while
 * copy threads call CopyThrottle.
 */
#include "files/copy_throttle.hpp"

#include <atomic>

namespace bc {
namespace {
std::atomic<TCopyThrottle> gThrottle{nullptr};
} // namespace

void SetCopyThrottle(TCopyThrottle throttle) {
    gThrottle.store(throttle, std::memory_order_release);
}

void CopyThrottle() {
    if (const TCopyThrottle throttle = gThrottle.load(std::memory_order_acquire)) {
        throttle();
    }
}

} // namespace bc
