/*
 * Lowers the CPU and I/O priority of the calling thread alone, addressing it by its kernel thread
 * id; every call's result is ignored, so a refused change leaves the thread as it was.
 */
#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bc {
namespace {

constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioWhoProcess = 1; // a thread id names one thread here

} // namespace

void setCurrentThreadPriority(TThreadPriority priority) {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    switch (priority) {
    case TThreadPriority::Normal:
        return;
    case TThreadPriority::Lower:
        setpriority(PRIO_PROCESS, tid, 5);
        return;
    case TThreadPriority::Idle:
        setpriority(PRIO_PROCESS, tid, 19);
        // Class 2 shifted left by 13 is 16384; ORed with level 7 this gives 16391.
        syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                (kIoprioClassBestEffort << kIoprioClassShift) | 7);
        return;
    }
}

} // namespace bc
