/*
 * Holds the process-wide clock as an atomic pointer, starting at a static system clock; a null
 * pointer resets to it.
 */
#include "platform/clock.hpp"

namespace bc {
namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gClock{&gSystemClock};
} // namespace

Clock& currentClock() { return *gClock.load(std::memory_order_acquire); }

void setCurrentClock(Clock* clock) {
    gClock.store(clock ? clock : &gSystemClock, std::memory_order_release);
}

} // namespace bc
