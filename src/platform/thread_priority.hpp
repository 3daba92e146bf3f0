#pragma once

namespace bc {

enum class TThreadPriority {
    Normal, // unchanged
    Lower,  // nice 5
    Idle,   // nice 19 with best-effort I/O priority 7
};

// Applies to the calling thread only. SCHED_IDLE and the idle I/O class are avoided on
// purpose: under steady load they can starve a thread forever.
void setCurrentThreadPriority(TThreadPriority priority);

} // namespace bc
