#pragma once

#include "platform/thread_priority.hpp"

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace bc {

// Base of the engine's threads: an owned std::jthread whose Execute loop polls the stop
// token. Nothing is detached; the owner releases the object after the end was reported (or
// the destructor asks it to stop and joins).
class TEngineThread {
public:
    TEngineThread(const char* name, TThreadPriority priority) : name_(name), priority_(priority) {}
    virtual ~TEngineThread() = default;
    TEngineThread(const TEngineThread&) = delete;
    TEngineThread& operator=(const TEngineThread&) = delete;

    // Called on the thread itself as it ends; the owner hands it on to the main thread.
    void SetOnEnd(std::function<void()> onEnd) { onEnd_ = std::move(onEnd); }
    void Start();
    // Safe from any thread, also before Start or from the thread itself.
    void Terminate() { stop_.request_stop(); }
    bool Terminated() const { return stop_.stop_requested(); }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

protected:
    virtual void Execute(std::stop_token stop) = 0;
    // Stops the thread first so that members of a derived class are not destroyed under it.
    void StopAndJoin() {
        stop_.request_stop();
        Join();
    }

private:
    const char* name_;
    TThreadPriority priority_;
    std::function<void()> onEnd_;
    std::atomic<bool> finished_{false};
    std::stop_source stop_;
    std::jthread thread_;
};

} // namespace bc
