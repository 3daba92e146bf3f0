/*
 * Checks the day-count date format used elsewhere: a double counting days from 1899-12-30, with
 * the time of day as the fraction. It also checks day-of-week and month lengths, millisecond round
 * trips through system_clock, and that a ManualClock installed by ScopedClock drives
 * nowDateTime().
 */
#include "platform/clock.hpp"
#include "platform/date_time.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(DateTime, DayCountsFromTheEpochOf1899) {
    EXPECT_DOUBLE_EQ(encodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(encodeDateTime({1900, 1, 1, 0, 0, 0, 0}), 2.0);
    // 2000-01-01 is day 36526, and 18:00 is 0.75 of a day.
    EXPECT_DOUBLE_EQ(encodeDateTime({2000, 1, 1, 18, 0, 0, 0}), 36526.75);
    const DateTimeParts p = decodeDateTime(36526.75);
    EXPECT_EQ(p.year, 2000);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 18);
    EXPECT_EQ(p.minute, 0);
    // The epoch day 0 and 2000-01-01 both give 6, a Saturday.
    EXPECT_EQ(dayOfWeek(0), 6); // a Saturday
    EXPECT_EQ(dayOfWeek(36526.75), 6);
    // 2024 is a leap year; 2100 is divisible by 100 but not 400, so it is not.
    EXPECT_EQ(daysInMonth(2024, 2), 29);
    EXPECT_EQ(daysInMonth(2100, 2), 28);
}

TEST(DateTime, RoundTripsThroughTheSystemClockToTheMillisecond) {
    using namespace std::chrono;
    // The value has a non-zero millisecond part (891), so the double must keep millisecond
    // precision for dates of that size.
    const auto tp = system_clock::time_point(milliseconds(1'781'234'567'891));
    EXPECT_EQ(duration_cast<milliseconds>(fromDateTime(toDateTime(tp)).time_since_epoch()),
              duration_cast<milliseconds>(tp.time_since_epoch()));
}

TEST(Clock, ManualClockDrivesNow) {
    using namespace std::chrono;
    ManualClock clock(system_clock::time_point(seconds(1'700'000'000)));
    ScopedClock scoped(clock);
    const TDateTime before = nowDateTime();
    clock.advance(15s);
    // The difference in days times kSecondsPerDay must be 15 within floating-point error.
    EXPECT_NEAR((nowDateTime() - before) * kSecondsPerDay, 15.0, 1e-3);
}

} // namespace
} // namespace bc
