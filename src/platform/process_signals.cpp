/*
 * Turns termination signals into a readable descriptor and measures the time spent suspended.
 */
#include "platform/process_signals.hpp"

#include <csignal>
#include <ctime>
#include <sys/signalfd.h>
#include <unistd.h>

namespace bc {

int OpenTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The signals are blocked first, so they queue for the descriptor instead of taking effect;
    // threads started later inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int ReadTerminationSignal(int fd) {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return 0;
    }
    return static_cast<int>(info.ssi_signo);
}

std::chrono::milliseconds SuspendedTime() {
    timespec boot{};
    timespec mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Example: a boot time of 1000.5 s and a monotonic time of 940.2 s differ by 60.3 s, giving
    // 60300 ms.
    const auto ns = (boot.tv_sec - mono.tv_sec) * 1'000'000'000LL + (boot.tv_nsec - mono.tv_nsec);
    return std::chrono::milliseconds(ns / 1'000'000);
}

} // namespace bc
