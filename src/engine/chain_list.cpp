/*
 * Keeps chains in two maps held in step: bySeq_ owns each record under an increasing sequence
 * number, which gives creation order, and byPath_ maps each Path to the set of sequences using it.
 * Every method that adds, removes or renames a record updates both maps, and an emptied set is
 * erased from byPath_, so a set that FindFirst finds is never empty. Prefix operations start at
 * the lower_bound of the prefix in byPath_ and stop at the first key that no longer starts with
 * it.
 */
#include "engine/chain_list.hpp"

#include "files/paths.hpp"

#include <utility>
#include <vector>

namespace bc {

TChainList::Seq TChainList::Append(TBackupOpPtr op) {
    const Seq seq = next_++;
    byPath_[op->Path].insert(seq);
    bySeq_.emplace(seq, std::move(op));
    return seq;
}

TBackupOp* TChainList::FindFirst(std::string_view path, Seq* seq) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) {
        return nullptr;
    }
    // The smallest sequence in the set is the oldest chain for this path.
    const Seq first = *it->second.begin();
    if (seq) {
        *seq = first;
    }
    return bySeq_.at(first).get();
}

void TChainList::unindex(const std::string& path, Seq seq) {
    auto it = byPath_.find(path);
    if (it != byPath_.end()) {
        it->second.erase(seq);
        if (it->second.empty()) {
            byPath_.erase(it);
        }
    }
}

void TChainList::SetPath(Seq seq, std::string newPath) {
    TBackupOp& op = *bySeq_.at(seq);
    unindex(op.Path, seq);
    // unindex reads the old op.Path, so the field changes only after the index does.
    byPath_[newPath].insert(seq);
    op.Path = std::move(newPath);
}

TBackupOpPtr TChainList::Extract(Seq seq) {
    auto it = bySeq_.find(seq);
    TBackupOpPtr op = std::move(it->second);
    bySeq_.erase(it);
    unindex(op->Path, seq);
    return op;
}

void TChainList::FreeAt(Seq seq) {
    Extract(seq);
}

void TChainList::FreeAll() {
    bySeq_.clear();
    byPath_.clear();
}

void TChainList::RenamePrefix(std::string_view oldPrefix, std::string_view newPrefix) {
    // Collect first: the new names may sort inside the range being walked.
    std::vector<std::pair<std::string, std::set<Seq>>> moved;
    auto it = byPath_.lower_bound(oldPrefix);
    while (it != byPath_.end() && std::string_view(it->first).starts_with(oldPrefix)) {
        // Skips keys that merely share characters, such as "dirX" under "dir"; the walk goes on,
        // since later keys can still lie under the prefix.
        if (!IsPathWithin(it->first, oldPrefix)) {
            ++it;
            continue;
        }
        moved.emplace_back(std::string(newPrefix) + it->first.substr(oldPrefix.size()),
                           std::move(it->second));
        it = byPath_.erase(it);
    }
    for (auto& [path, seqs] : moved) {
        for (Seq seq : seqs) {
            bySeq_.at(seq)->Path = path;
        }
        // merge joins the sets when the renamed path already had chains of its own.
        byPath_[path].merge(seqs);
    }
}

void TChainList::RemoveAllUnder(std::string_view prefix) {
    auto it = byPath_.lower_bound(prefix);
    while (it != byPath_.end() && std::string_view(it->first).starts_with(prefix)) {
        if (!IsPathWithin(it->first, prefix)) {
            ++it;
            continue;
        }
        // The records are freed through bySeq_ before their index entry is erased.
        for (Seq seq : it->second) {
            bySeq_.erase(seq);
        }
        it = byPath_.erase(it);
    }
}

} // namespace bc
