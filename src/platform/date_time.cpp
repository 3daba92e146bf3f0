/*
 * Converts between calendar parts and the day-count TDateTime through a days-since-1970 count
 * shifted by the day number of 1899-12-30. decodeDateTime rounds to the millisecond and carries
 * into the next day when needed. toDateTime and fromDateTime pass through the C library's local
 * time, so they depend on the process time zone.
 */
#include "platform/date_time.hpp"

#include <cmath>
#include <ctime>

namespace bc {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so February 29 is the last day of its year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 is 0, January 1 is 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& year, int& month, int& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// The serial-zero offset: 1900-01-01 12:00 encodes as 2 days plus 0.5, giving 2.5.
constexpr long long kEpochOffsetDays = daysFromCivil(1899, 12, 30);

} // namespace

TDateTime encodeDateTime(const DateTimeParts& p) {
    const long long days = daysFromCivil(p.year, static_cast<unsigned>(p.month),
                                         static_cast<unsigned>(p.day)) -
                           kEpochOffsetDays;
    const double secs = p.hour * 3600.0 + p.minute * 60.0 + p.second + p.millisecond / 1000.0;
    return static_cast<double>(days) + secs / kSecondsPerDay;
}

DateTimeParts decodeDateTime(TDateTime value) {
    DateTimeParts p;
    double whole = std::floor(value);
    // Round to the millisecond so that 18:00 stored as a fraction decodes as 18:00:00.000.
    long long ms = std::llround((value - whole) * kSecondsPerDay * 1000.0);
    // Rounding can reach a full day: a fraction of 0.999999999 gives 86,400,000 ms, which becomes
    // 00:00:00.000 of the next day.
    if (ms >= 86'400'000) {
        ms -= 86'400'000;
        whole += 1;
    }
    civilFromDays(static_cast<long long>(whole) + kEpochOffsetDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3'600'000);
    p.minute = static_cast<int>(ms / 60'000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.millisecond = static_cast<int>(ms % 1000);
    return p;
}

int dayOfWeek(TDateTime value) {
    // Day 0 (1899-12-30) was a Saturday.
    const long long days = static_cast<long long>(std::floor(value));
    // Day 0 gives (0 + 6) % 7 = 6, Saturday. Day -1 gives ((5 % 7) + 7) % 7 = 5, so negative days
    // stay in range.
    return static_cast<int>(((days + 6) % 7 + 7) % 7);
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Leap years follow the Gregorian rule: 2000 has 29 days in February, 1900 has 28.
    return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

TDateTime toDateTime(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
    // Divides rounding down for times before 1970: -1 ms gives secs = -1, so the millisecond below
    // is 999, not -1.
    std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    DateTimeParts p;
    p.year = local.tm_year + 1900;
    p.month = local.tm_mon + 1;
    p.day = local.tm_mday;
    p.hour = local.tm_hour;
    p.minute = local.tm_min;
    p.second = local.tm_sec;
    p.millisecond = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    return encodeDateTime(p);
}

std::chrono::system_clock::time_point fromDateTime(TDateTime value) {
    const DateTimeParts p = decodeDateTime(value);
    std::tm local{};
    local.tm_year = p.year - 1900;
    local.tm_mon = p.month - 1;
    local.tm_mday = p.day;
    local.tm_hour = p.hour;
    local.tm_min = p.minute;
    local.tm_sec = p.second;
    // -1 lets mktime work out whether daylight saving time applies to that local time.
    local.tm_isdst = -1;
    const std::time_t secs = mktime(&local);
    // The milliseconds are added outside mktime, which works in whole seconds.
    return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(p.millisecond);
}

} // namespace bc
