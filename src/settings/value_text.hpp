#pragma once

#include "platform/date_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// Number and date texts of the two settings stores. Never the process locale.

// A whole decimal integer, with an optional sign and white space around it.
std::optional<std::int64_t> parseDecimal(std::string_view text);
std::optional<int> parseInt32(std::string_view text);
// A finite decimal number; "," counts as ".".
std::optional<double> parseNumber(std::string_view text);
// At most 6 significant digits, no trailing zeros, "0" for zero.
std::string numberText(double value);

// "YYYY-MM-DD HH:MM:SS", the date-time text of the registry.
std::string dateTimeText(TDateTime value);
std::optional<TDateTime> parseDateTimeText(std::string_view text);

// The XML form of ScheduleTime: "1899-12-30T18:00:00.000Z", or the date alone at 00:00.
std::string scheduleTimeText(TDateTime value);
// The time of day of such a text.
std::optional<TDateTime> parseScheduleTimeText(std::string_view text);

// Source folders and destinations end in "/".
std::string withTrailingSlash(std::string path);

} // namespace bc
