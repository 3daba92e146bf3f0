#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace bc {

// Runs engine threads' calls on the main thread while the calling thread waits. The main
// thread serves the queue from its event loop, and keeps serving it during every wait of its
// own, so an engine thread blocked in a call can never hang it.
class TMainThreadDispatcher {
public:
    // The thread that constructs the dispatcher is the main thread.
    TMainThreadDispatcher() : mainThread_(std::this_thread::get_id()) {}
    TMainThreadDispatcher(const TMainThreadDispatcher&) = delete;
    TMainThreadDispatcher& operator=(const TMainThreadDispatcher&) = delete;

    // Runs `task` on the main thread and returns once it has run. On the main thread itself
    // it runs at once. Returns false, without running it, once the dispatcher was closed.
    bool RunSync(std::function<void()> task);
    // Queues `task` for the main thread without waiting.
    void Post(std::function<void()> task);

    // Main thread: runs what is queued now. Returns how many tasks ran.
    int ServePending();
    // Main thread: serves tasks until `done` answers true or the time-out passes; answers
    // `done()` at the end.
    bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // A hook the main loop can use to wake (e.g. a GUI event loop); called after each queueing.
    void SetWakeHook(std::function<void()> hook);

    // At the end of the program: tasks still queued are dropped (their callers are released
    // with false) and later calls are refused.
    void Close();

    bool OnMainThread() const { return std::this_thread::get_id() == mainThread_; }

private:
    struct Task {
        std::function<void()> fn;
        bool done = false;
        bool ran = false;
    };

    std::thread::id mainThread_;
    std::mutex mutex_;
    std::condition_variable queued_;   // main thread waits for work
    std::condition_variable finished_; // callers wait for their task
    std::deque<std::shared_ptr<Task>> tasks_;
    std::function<void()> wakeHook_;
    bool closed_ = false;
};

} // namespace bc
