/*
 * Converts between calendar dates and signed day or second counts from 1970-01-01, using
 * whole-number arithmetic. Both date conversions shift the origin to 1 March of year 0 with the
 * same 719468 days, so they must change together. Floor division keeps every remainder
 * non-negative, which lets one formula serve dates before and after 1970.
 */
#include "model/civil.hpp"

namespace kvirn::model {

bool IsLeapYear(int64_t y) { return FloorMod(y, 4) == 0 && (FloorMod(y, 100) != 0 || FloorMod(y, 400) == 0); }

int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Eras of 400 years, each starting on 1 March, so the leap day ends the year.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count with the year before: 1970-01-01 becomes year 1969, era 4, yoe
    // 369, doy 306, and the result is 0.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;                                  // [0, 399]
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
    return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Day 0 was a Thursday, hence the 4; day -1 gives 3, Wednesday.
int WeekdayFromDays(int64_t days) { return static_cast<int>(FloorMod(days + 4, 7)); }

CivilTime CivilFromSeconds(int64_t seconds, int32_t nanosecond) {
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    // Never negative: second -1 is day -1 with rest 86399, so 1969-12-31 23:59:59.
    const int64_t rest = seconds - days * kSecondsPerDay;
    const CivilDate d = CivilFromDays(days);
    return {d.year,
            d.month,
            d.day,
            static_cast<int>(rest / 3600),
            static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60),
            nanosecond};
}

}  // namespace kvirn::model
