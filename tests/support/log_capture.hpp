#pragma once

#include "log/log_queue.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace bc::test {

// Takes every line queued for the log so far (no writer runs in these tests).
inline std::vector<std::string> takeLogLines() {
    TLogList batch;
    LoggerFeeder().TakeAll(batch);
    std::vector<std::string> lines;
    for (const auto& rec : batch) {
        lines.push_back(rec.Message);
    }
    return lines;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace bc::test
