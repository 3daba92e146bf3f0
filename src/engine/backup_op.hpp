#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/date_time.hpp"

namespace bc {

enum TOpCode : std::int32_t {
    opNone = 0,
    opCreateFolder = 1,
    opErase = 2,
    opForceErase = 3,
    opCopy = 4,
    opReverseCopy = 5,
    opRenameFile = 6,
    opRenameFolder = 7,
    opModify = 8,
    opResumeMonitor = 9,
    opLogMessage = 10,
};

enum TOrigin : std::int32_t {
    originWatch = 0,
    originSync = 1,
};

// Which monitoring or synchronise run a record belongs to. A consumer drops records of older
// runs, so a thread of a stopped run that leaves late never disturbs a newer one.
using RunId = std::uint64_t;

// A fresh run number, unique in the process and increasing.
RunId NewRunId();

// One file operation. Fields in the order of the saved-operations file.
struct TBackupOp {
    std::int32_t OpCode = opNone;
    bool Reserved = false;
    std::int32_t Origin = originWatch;
    std::string Path; // for opLogMessage, the text to log
    std::string NewPath;
    std::string DestRoot;
    std::string SourceRoot;
    bool PreferredPath = true;
    TDateTime Stamp = 0; // creation, or for a builder chain the last change seen
    std::int64_t Size = 0;
    RunId Run = 0;
};

using TBackupOpPtr = std::unique_ptr<TBackupOp>;

TBackupOpPtr CloneOp(const TBackupOp& op);

// An owning list of operations. Removing through FreeAt, FreeAll or RemoveAllUnder frees the
// records; Extract hands one over to a new owner.
class TBackupOpList {
public:
    TBackupOpList() = default;
    TBackupOpList(const TBackupOpList&) = delete;
    TBackupOpList& operator=(const TBackupOpList&) = delete;
    TBackupOpList(TBackupOpList&&) = default;
    TBackupOpList& operator=(TBackupOpList&&) = default;
    ~TBackupOpList() = default;

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    TBackupOp& operator[](int index) { return *items_[static_cast<std::size_t>(index)]; }
    const TBackupOp& operator[](int index) const { return *items_[static_cast<std::size_t>(index)]; }

    void Add(TBackupOpPtr op) { items_.push_back(std::move(op)); }
    TBackupOp& AddNewOp(std::int32_t opCode, std::int32_t origin, std::string path,
                        std::string newPath, std::string destRoot, std::string sourceRoot,
                        std::int64_t size, bool preferredPath, RunId run = 0);
    TBackupOp& AddLogMarker(std::int32_t origin, std::string text, RunId run = 0);

    // Takes the record out without freeing it.
    TBackupOpPtr Extract(int index);
    // Moves every record to the end of target, keeping their order; this list ends empty.
    void MoveAllTo(TBackupOpList& target);
    // Hands every record over at once; this list ends empty.
    std::vector<TBackupOpPtr> ReleaseAll() { return std::exchange(items_, {}); }

    void FreeAll() { items_.clear(); }
    void FreeAt(int index);

    // Exact, case-sensitive comparisons; -1 when nothing matches.
    int FindPath(std::string_view path) const;
    int FindCopy(std::string_view path) const;

    // Plain character prefixes: no check for a separator after the prefix.
    void RenamePrefix(std::string_view oldPrefix, std::string_view newPrefix);
    void RemoveAllUnder(std::string_view prefix);

    // Frees every record of the given run and of older runs; newer runs' records stay.
    void FreeRunsUpTo(RunId run);

private:
    std::vector<TBackupOpPtr> items_;
};

} // namespace bc
