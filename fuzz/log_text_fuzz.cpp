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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text = bc::detail::FormatLogText(input, "value", 42, std::int64_t{-1});
    const std::string line = bc::FormatLogLine("2026-01-01 00:00:00", {"ThCopy    ", text});
    // Valid UTF-8 is left as it is, so sanitising the result again changes nothing.
    if (bc::SanitizeUtf8(line) != line || line.back() != '\n') {
        std::abort();
    }
    return 0;
}
