/*
 * Queues tasks for the main thread under one mutex. A caller appends a shared Task, notifies
 * queued_ and calls the wake hook outside the lock; RunSync then waits on finished_ until the main
 * thread marks its task done. ServePending moves the whole queue out and runs it without the lock,
 * so work that a task queues waits for the next pass. Close marks waiting tasks done but not ran,
 * which releases their callers with false.
 */
#include "engine/main_thread_dispatcher.hpp"

namespace bc {

bool TMainThreadDispatcher::RunSync(std::function<void()> task) {
    // Running the task at once avoids a deadlock: the main thread cannot wait for itself to serve
    // the queue.
    if (OnMainThread()) {
        task();
        return true;
    }
    // Shared ownership keeps the Task alive for this waiter after ServePending or Close drop it
    // from the queue.
    auto t = std::make_shared<Task>();
    t->fn = std::move(task);
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(t);
        // The hook is copied under the lock and called outside it, so a hook that queues work does
        // not block on mutex_.
        wake = wakeHook_;
    }
    queued_.notify_all();
    if (wake) {
        wake();
    }
    std::unique_lock lock(mutex_);
    // The predicate also covers a task that finished before this wait began, because done is set
    // under the same mutex.
    finished_.wait(lock, [&] { return t->done; });
    return t->ran;
}

void TMainThreadDispatcher::Post(std::function<void()> task) {
    auto t = std::make_shared<Task>();
    t->fn = std::move(task);
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        tasks_.push_back(std::move(t));
        wake = wakeHook_;
    }
    queued_.notify_all();
    if (wake) {
        wake();
    }
}

int TMainThreadDispatcher::ServePending() {
    std::deque<std::shared_ptr<Task>> batch;
    {
        std::lock_guard lock(mutex_);
        // The batch is taken under the lock and run without it, so a task can call Post without
        // deadlock.
        batch.swap(tasks_);
    }
    for (auto& t : batch) {
        t->fn();
        {
            std::lock_guard lock(mutex_);
            t->ran = true;
            t->done = true;
        }
        finished_.notify_all();
    }
    return static_cast<int>(batch.size());
}

bool TMainThreadDispatcher::ServeUntil(const std::function<bool()>& done,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ServePending();
        if (done()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // done is asked again here, so a condition met during the last pass still counts.
            return done();
        }
        std::unique_lock lock(mutex_);
        // Wakes when work arrives, after the poll interval so that done() is checked again, or at
        // the deadline, whichever comes first.
        queued_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(poll, deadline - now),
                         [this] { return !tasks_.empty(); });
    }
}

void TMainThreadDispatcher::SetWakeHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wakeHook_ = std::move(hook);
}

void TMainThreadDispatcher::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& t : tasks_) {
            t->done = true;
        }
        tasks_.clear();
    }
    finished_.notify_all();
}

} // namespace bc
