// Any bytes as a log format or message: formatting never fails and the line written is
// valid UTF-8 on one line per "\n".
#include "log/log.hpp"
#include "log/log_queue.hpp"
#include "log/log_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Log formats are literals in our code; only the values come from outside. A width or
// precision of five digits or more is legal but only makes a string of that size, which here
// would spend the fuzzer's time on memory, not on the code.
bool hugeWidth(std::string_view format) {
    int digits = 0;
    for (const char c : format) {
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits >= 5) {
            return true;
        }
    }
    return false;
}

// Valid UTF-8 is left as it is, so sanitising a written line again changes nothing.
void checkLine(const std::string& text) {
    const std::string line = bc::FormatLogLine("2026-01-01 00:00:00", {"ThCopy    ", text});
    if (bc::SanitizeUtf8(line) != line || line.back() != '\n') {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkLine(bc::detail::FormatLogText("copied %s", input)); // outside text as a value
    if (!hugeWidth(input)) {
        checkLine(bc::detail::FormatLogText(input, "value", 42, std::int64_t{-1}));
    }
    return 0;
}
