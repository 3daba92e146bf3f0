#pragma once

#include "engine/backup_op.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace bc {

// The builder's waiting chains. Kept in creation order, with an index by path so that a
// lookup finds the first chain in creation order for a path without a scan, and prefix
// operations (folder renames and erases) touch only the chains under the prefix.
class TChainList {
public:
    using Seq = std::uint64_t;

    int Count() const { return static_cast<int>(bySeq_.size()); }
    bool Empty() const { return bySeq_.empty(); }

    Seq Append(TBackupOpPtr op);
    // The first chain in creation order whose Path is exactly `path`; nullptr when none.
    TBackupOp* FindFirst(std::string_view path, Seq* seq = nullptr);
    void SetPath(Seq seq, std::string newPath);
    void FreeAt(Seq seq);
    TBackupOpPtr Extract(Seq seq);
    void FreeAll();

    // A path and everything below it as a folder (unlike the plain character prefixes of
    // TBackupOpList, which would also take "dirX" for "dir").
    void RenamePrefix(std::string_view oldPrefix, std::string_view newPrefix);
    void RemoveAllUnder(std::string_view prefix);

    // Visits every chain in creation order; a visitor that moves the record out (leaving the
    // pointer empty) takes it off the list.
    template <typename Visit> void Sweep(Visit&& visit) {
        for (auto it = bySeq_.begin(); it != bySeq_.end();) {
            TBackupOpPtr& op = it->second;
            const std::string path = op->Path;
            visit(op);
            if (!op) {
                unindex(path, it->first);
                it = bySeq_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    void unindex(const std::string& path, Seq seq);

    Seq next_ = 0;
    std::map<Seq, TBackupOpPtr> bySeq_;
    std::map<std::string, std::set<Seq>, std::less<>> byPath_;
};

} // namespace bc
