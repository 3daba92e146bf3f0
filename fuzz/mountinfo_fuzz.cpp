/*
 * Fuzz entry point: parses the input as a mount table, unescapes each parsed mount point and runs
 * the path helpers on the same bytes, discarding every result so that only crashes count.
 */
#include "files/paths.hpp"
#include "files/versions.hpp"
#include "platform/mounts.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The mount table parser and the pure path functions take any bytes without harm.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = bc::ParseMountInfo(text);
    for (const auto& e : entries) {
        (void)bc::UnescapeMountField(e.mountPoint);
    }
    (void)bc::UpperCasePath(text);
    (void)bc::IsExcludedPath(text, {"/.CACHE/", "\\WINDOWS\\TEMP"}, {"TMP", ""});
    (void)bc::IsVersionFile(text);
    // The input is split in two, e.g. for size 7 the first argument gets 3 bytes and the second 4.
    const std::size_t half = size / 2;
    (void)bc::MakeDestPath(text.substr(0, half), text.substr(half), "/backup/", false);
    (void)bc::MakeDestPath(text.substr(0, half), text.substr(half), "/backup/", true);
    (void)bc::FromLongPath(text);
    return 0;
}
