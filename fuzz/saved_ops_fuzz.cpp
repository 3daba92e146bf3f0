// The saved-operations reader on arbitrary input. Besides not crashing, it checks that:
// - reading in pieces gives the same records as reading the whole text at once;
// - every record read is written back, none left out, and read again unchanged (the writer
//   never produces a line the reader refuses).
#include "engine/saved_ops_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool sameFields(const bc::TBackupOp& a, const bc::TBackupOp& b) {
    return a.OpCode == b.OpCode && a.Reserved == b.Reserved && a.Origin == b.Origin &&
           a.Path == b.Path && a.NewPath == b.NewPath && a.DestRoot == b.DestRoot &&
           a.SourceRoot == b.SourceRoot && a.PreferredPath == b.PreferredPath && a.Size == b.Size;
}

bool sameLists(const bc::TBackupOpList& a, const bc::TBackupOpList& b) {
    if (a.Count() != b.Count()) {
        return false;
    }
    for (int i = 0; i < a.Count(); ++i) {
        if (!sameFields(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bc::TBackupOpList whole;
    const bc::TSavedOpsReadResult result = bc::LoadOpsFromText(whole, text);
    if (result.Loaded != whole.Count()) {
        std::abort();
    }

    // The first byte picks a piece size, so the line splitter meets every boundary.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
    bc::TBackupOpList pieces;
    bc::TSavedOpsReader reader(pieces, 0.0);
    for (std::size_t at = 0; at < size; at += piece) {
        reader.Feed(text.substr(at, piece));
    }
    reader.Finish();
    if (!sameLists(whole, pieces) || reader.Result().Stop != result.Stop ||
        reader.Result().StopLine != result.StopLine) {
        std::abort();
    }

    int leftOut = 0;
    const std::string written = bc::SaveOpsToText(whole, &leftOut);
    bc::TBackupOpList again;
    const bc::TSavedOpsReadResult reread = bc::LoadOpsFromText(again, written);
    if (leftOut != 0 || reread.Stop != bc::TSavedOpsStop::None || !sameLists(whole, again)) {
        std::abort();
    }
    return 0;
}
