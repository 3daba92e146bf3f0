/*
 * Implements the locked operation queues: a producer adds a record under the feeder's own lock and
 * sets its auto-reset event, and the consumer takes one run's records in a single holding of the
 * lock and then clears the event. The two queue instances are function-local statics that all
 * threads share.
 */
#include "engine/feeders.hpp"

namespace bc {

void TOpFeeder::PostNew(std::int32_t opCode, std::int32_t origin, std::string path,
                        std::string newPath, std::string destRoot, std::string sourceRoot,
                        std::int64_t size, bool preferredPath, RunId run) {
    std::lock_guard guard(*this);
    AddNewOp(opCode, origin, std::move(path), std::move(newPath), std::move(destRoot),
             std::move(sourceRoot), size, preferredPath, run);
    Signal();
}

void TOpFeeder::TakeAll(TBackupOpList& target, RunId run) {
    std::lock_guard guard(*this);
    // ReleaseAll empties the list first, so newer-run records added back keep their order.
    // Older-run records are neither moved nor added back, so they stay in the released batch.
    for (TBackupOpPtr& op : ReleaseAll()) {
        if (op->Run == run) {
            target.Add(std::move(op));
        } else if (op->Run > run) {
            Add(std::move(op)); // a newer run's record stays for its own consumer
        }
    }
    // The event is cleared while the lock is still held, so a post that comes after this take sets
    // it again.
    ResetSignal();
}

void TOpFeeder::DiscardRun(RunId run) {
    std::lock_guard guard(*this);
    FreeRunsUpTo(run);
}

void TCopyAndUpdateFeeder::Post(TBackupOpPtr op) {
    std::lock_guard guard(*this);
    Add(std::move(op));
    Signal();
}

// Function-local statics: the language makes first creation safe when several threads ask.
TBuildOpsFeeder& BuildOpsFeeder() {
    static TBuildOpsFeeder instance;
    return instance;
}

TCopyAndUpdateFeeder& CopyAndUpdateFeeder() {
    static TCopyAndUpdateFeeder instance;
    return instance;
}

} // namespace bc
