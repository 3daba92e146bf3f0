#pragma once

#include "engine/backup_op.hpp"
#include "engine/chain_list.hpp"
#include "engine/engine_thread.hpp"

namespace bc {

// Turns the watchers' raw changes into operations worth doing: a file is copied once it has
// been left alone for the quiet period; folder creations, erases and folder renames go on at
// once; file renames and modifications merge into the waiting chains.
class TBuildOperationsThread final : public TEngineThread {
public:
    // `run`: the monitoring run whose raw changes it takes; `copyRun`: the copy engine's run
    // that its operations are meant for.
    TBuildOperationsThread(RunId run, RunId copyRun);
    ~TBuildOperationsThread() override { StopAndJoin(); }

    // The steps of the loop, public so that tests drive them with a manual clock.
    void TakeIncoming();
    void HandleIncoming();
    void IdleSweep();

    TChainList Chains;
    TBackupOpList Incoming;

protected:
    void Execute(std::stop_token stop) override;

private:
    static bool arrivesFromExclusion(TBackupOpPtr& op);
    void handleRename(TBackupOpPtr op);
    void handleModify(TBackupOpPtr op);
    void post(TBackupOpPtr op);
    static bool sameVersionOnDestination(const TBackupOp& chain);

    RunId run_;
    RunId copyRun_;
};

} // namespace bc
