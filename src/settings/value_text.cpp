/*
 * Converts settings values to and from their stored text with std::from_chars and std::to_chars,
 * so the process locale never affects the result. Each parser returns an empty optional on
 * malformed input rather than a fallback value, which leaves the choice of a default to the
 * caller. The private helpers trim white space, read fixed-width digit runs and zero-pad numbers.
 * The date texts are built from the DateTimeParts that decodeDateTime gives and are read back
 * through encodeDateTime. parseInt32 is parseDecimal plus a range check.
 */
#include "settings/value_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace bc {
namespace {

// Strips only space, tab, CR and LF from both ends; an all-blank text becomes empty.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Exactly `width` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
    // A text that is too short fails here instead of being read past its end, so optional trailing
    // fields can be probed safely; no sign is accepted, and the callers read at most four digits,
    // so value cannot overflow.
    if (pos + width > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Left-pads with zeros up to width: 7 at width 2 gives "07", and a number longer than width is
// never cut.
void appendPadded(std::string& out, int value, int width) {
    char buffer[16];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (int n = static_cast<int>(end - buffer); n < width; ++n) {
        out.push_back('0');
    }
    out.append(buffer, end);
}

// The day is checked against daysInMonth for that year and month, so a 31st in a 30-day month
// fails.
bool validDate(int year, int month, int day) {
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

} // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    text = trim(text);
    // std::from_chars rejects a leading '+', so it is removed here; "+-5" is refused so that only
    // one sign can appear.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partly numeric text such as "12x" fails because end stops short of the text's end, and a
    // value beyond 64 bits fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseInt32(std::string_view text) {
    const auto value = parseDecimal(text);
    // A value such as 3000000000 parses as 64-bit but is rejected here rather than truncated.
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<double> parseNumber(std::string_view text) {
    // Works on a copy so that commas can become points: "1,5" reads as 1.5.
    std::string clean(trim(text));
    for (char& c : clean) {
        if (c == ',') {
            c = '.';
        }
    }
    std::string_view view = clean;
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    // from_chars accepts "inf" and "nan", and isfinite turns them away.
    if (ec != std::errc() || end != view.data() + view.size() || view.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string numberText(double value) {
    // Zero, including -0.0, and non-finite values are written as "0", so no "-0", "inf" or "nan"
    // reaches a store.
    if (value == 0 || !std::isfinite(value)) {
        return "0";
    }
    char buffer[32];
    // General format with 6 significant digits: 3600 gives "3600", 0.75 gives "0.75" and 1234567
    // gives "1.23457e+06".
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// Writes fixed-width fields and drops milliseconds, so a round trip through parseDateTimeText
// loses them.
std::string dateTimeText(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    std::string out;
    appendPadded(out, p.year, 4);
    out.push_back('-');
    appendPadded(out, p.month, 2);
    out.push_back('-');
    appendPadded(out, p.day, 2);
    out.push_back(' ');
    appendPadded(out, p.hour, 2);
    out.push_back(':');
    appendPadded(out, p.minute, 2);
    out.push_back(':');
    appendPadded(out, p.second, 2);
    return out;
}

std::optional<TDateTime> parseDateTimeText(std::string_view text) {
    // Length and separators are checked first, so every digit read below stays inside the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    DateTimeParts p;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // Every field must be digits and in range, so a 30th of February or hour 24 rejects the whole
    // text.
    if (!year || !month || !day || !hour || !minute || !second || !validDate(*year, *month, *day) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    p.year = *year;
    p.month = *month;
    p.day = *day;
    p.hour = *hour;
    p.minute = *minute;
    p.second = *second;
    return encodeDateTime(p);
}

// A time of exactly midnight is written as the date alone, and any other time adds the T part with
// milliseconds and a Z.
std::string scheduleTimeText(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    std::string out;
    appendPadded(out, p.year, 4);
    out.push_back('-');
    appendPadded(out, p.month, 2);
    out.push_back('-');
    appendPadded(out, p.day, 2);
    if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0) {
        return out;
    }
    out.push_back('T');
    appendPadded(out, p.hour, 2);
    out.push_back(':');
    appendPadded(out, p.minute, 2);
    out.push_back(':');
    appendPadded(out, p.second, 2);
    out.push_back('.');
    appendPadded(out, p.millisecond, 3);
    out.push_back('Z');
    return out;
}

std::optional<TDateTime> parseScheduleTimeText(std::string_view text) {
    // Positions as in yyyy-mm-ddThh:mm:ss.zzz; the date must be a date.
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    if (!year || !month || !day || !validDate(*year, *month, *day)) {
        return std::nullopt;
    }
    // The date fields above are only validated and are never copied into p.
    DateTimeParts p;
    // A time is read only from a text longer than 16 characters; seconds and milliseconds are
    // optional and fall back to 0 when absent or malformed.
    if (text.size() > 16) {
        const auto hour = digits(text, 11, 2);
        const auto minute = digits(text, 14, 2);
        if (!hour || !minute || *hour > 23 || *minute > 59) {
            return std::nullopt;
        }
        p.hour = *hour;
        p.minute = *minute;
        const auto second = digits(text, 17, 2);
        p.second = second && *second <= 59 ? *second : 0;
        const auto ms = digits(text, 20, 3);
        p.millisecond = ms ? *ms : 0;
    }
    return encodeDateTime(p); // on day 0: only the time of day is kept
}

// An empty path stays empty instead of becoming "/", and a path that already ends in '/' is
// returned unchanged.
std::string withTrailingSlash(std::string path) {
    if (!path.empty() && path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

} // namespace bc
