/*
 * Implements the owning operation list and run numbering. Records live behind unique pointers in a
 * vector, so a reference returned by AddNewOp stays valid while the vector grows, until that
 * record is freed or extracted. Searches and prefix edits are linear scans that compare Path only,
 * case-sensitively. Run numbers tag records so that FreeRunsUpTo can drop a stopped run's
 * leftovers in one pass.
 */
#include "engine/backup_op.hpp"

#include <algorithm>
#include <atomic>

#include "platform/clock.hpp"

namespace bc {

// Counting starts at 1, so the default Run of 0 is older than any issued run; relaxed order is
// enough, since fetch_add alone makes each number unique.
RunId NewRunId() {
    static std::atomic<RunId> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

TBackupOpPtr CloneOp(const TBackupOp& op) { return std::make_unique<TBackupOp>(op); }

TBackupOp& TBackupOpList::AddNewOp(std::int32_t opCode, std::int32_t origin, std::string path,
                                   std::string newPath, std::string destRoot,
                                   std::string sourceRoot, std::int64_t size, bool preferredPath,
                                   RunId run) {
    auto op = std::make_unique<TBackupOp>();
    op->OpCode = opCode;
    op->Origin = origin;
    op->Path = std::move(path);
    op->NewPath = std::move(newPath);
    op->DestRoot = std::move(destRoot);
    op->SourceRoot = std::move(sourceRoot);
    op->PreferredPath = preferredPath;
    // The creation time is stamped here; callers cannot pass it.
    op->Stamp = nowDateTime();
    op->Size = size;
    op->Run = run;
    items_.push_back(std::move(op));
    return *items_.back();
}

TBackupOp& TBackupOpList::AddLogMarker(std::int32_t origin, std::string text, RunId run) {
    return AddNewOp(opLogMessage, origin, std::move(text), {}, {}, {}, 0, false, run);
}

TBackupOpPtr TBackupOpList::Extract(int index) {
    // index must be in range; nothing checks it.
    auto it = items_.begin() + index;
    TBackupOpPtr op = std::move(*it);
    items_.erase(it);
    return op;
}

void TBackupOpList::MoveAllTo(TBackupOpList& target) {
    // An empty target simply takes this list's buffer; otherwise the pointers are moved over and
    // the emptied entries cleared.
    if (target.items_.empty()) {
        target.items_.swap(items_);
        return;
    }
    target.items_.reserve(target.items_.size() + items_.size());
    std::move(items_.begin(), items_.end(), std::back_inserter(target.items_));
    items_.clear();
}

void TBackupOpList::FreeAt(int index) { items_.erase(items_.begin() + index); }

int TBackupOpList::FindPath(std::string_view path) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->Path == path) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TBackupOpList::FindCopy(std::string_view path) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->OpCode == opCopy && items_[i]->Path == path) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TBackupOpList::RenamePrefix(std::string_view oldPrefix, std::string_view newPrefix) {
    for (auto& op : items_) {
        // A plain prefix: with old "C:/a" and new "C:/b", "C:/ab/x" becomes "C:/bb/x".
        if (op->Path.starts_with(oldPrefix)) {
            op->Path.replace(0, oldPrefix.size(), newPrefix);
        }
    }
}

void TBackupOpList::RemoveAllUnder(std::string_view prefix) {
    std::erase_if(items_, [prefix](const TBackupOpPtr& op) { return op->Path.starts_with(prefix); });
}

void TBackupOpList::FreeRunsUpTo(RunId run) {
    // Records still carrying Run 0 are freed by any call.
    std::erase_if(items_, [run](const TBackupOpPtr& op) { return op->Run <= run; });
}

} // namespace bc
