#pragma once

#include <chrono>

namespace bc {

// Day count from 1899-12-30 in local time, the time of day as the fraction. This is how every
// date-time is stored and compared in the program.
using TDateTime = double;

inline constexpr double kSecondsPerDay = 86400.0;

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Calendar conversions; no time zone involved.
TDateTime encodeDateTime(const DateTimeParts& parts);
DateTimeParts decodeDateTime(TDateTime value);
// 0 = Sunday ... 6 = Saturday.
int dayOfWeek(TDateTime value);
int daysInMonth(int year, int month);

// Conversions between the system clock and local date-times.
TDateTime toDateTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point fromDateTime(TDateTime value);

inline constexpr TDateTime secondsToDays(double seconds) { return seconds / kSecondsPerDay; }

} // namespace bc
