// Proleptic Gregorian calendar arithmetic on 64-bit day and second counts, for years far
// outside the range std::chrono covers.
#pragma once

#include <cstdint>

namespace kvirn::model {

inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
    int64_t year = 1;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
};

struct CivilTime {
    int64_t year = 1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
};

bool IsLeapYear(int64_t year);
// Days in the month (1..12) of the year; 0 for a month outside 1..12.
int DaysInMonth(int64_t year, int month);
// Days since 1970-01-01 of a valid date.
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);
// 0 = Sunday .. 6 = Saturday.
int WeekdayFromDays(int64_t days);

// Floor division and the matching non-negative remainder.
constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Fields of seconds since 1970-01-01T00:00:00 read as UTC.
CivilTime CivilFromSeconds(int64_t seconds, int32_t nanosecond = 0);

}  // namespace kvirn::model
