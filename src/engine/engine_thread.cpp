/*
 * Starts the engine thread: it is named and prioritised, runs Execute, logs any escaping
 * std::exception, then marks itself finished and calls the end callback.
 */
#include "engine/engine_thread.hpp"

#include "log/log.hpp"
#include "platform/thread_name.hpp"

#include <exception>

namespace bc {

void TEngineThread::Start() {
    thread_ = std::jthread([this, stop = stop_.get_token()] {
        setCurrentThreadName(name_);
        setCurrentThreadPriority(priority_);
        try {
            Execute(stop);
        } catch (const std::exception& e) {
            LogMessage(lcMainProg, 0, false, "Unexpected error in the %s thread: %s", name_,
                       e.what());
        }
        // Set before onEnd_ runs, so an owner told of the end sees Finished().
        finished_.store(true, std::memory_order_release);
        if (onEnd_) {
            onEnd_();
        }
    });
}

} // namespace bc
