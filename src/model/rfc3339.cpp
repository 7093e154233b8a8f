/*
 * Writes instants as RFC 3339 style text at a given UTC offset and reads such text back strictly.
 * The public formatters are thin choices of separator, precision and zero-offset spelling over one
 * Format, and both parsers share one Parse; the system_clock overloads first convert to Instant.
 * Both directions treat wall time as UTC plus offset: Format adds the offset before splitting into
 * fields, Parse subtracts it after joining them.
 */
#include "model/rfc3339.hpp"

#include <ctime>

#include "lib/text/text.hpp"
#include "model/cursor.hpp"
#include "model/fiscal_zone.hpp"

namespace kvirn::model {
namespace {

// The values are the separator characters themselves, so Format can append them by a cast.
enum class Sep : char { T = 'T', Blank = ' ' };
enum class Zulu { AtZero, Never };

std::string Format(const Instant& t, std::chrono::seconds offset, Sep sep, bool milli, Zulu z) {
    // Shifting the seconds first lets date and clock roll over together: 00:20:30Z at -03:30
    // becomes 20:50:30 of the day before.
    const CivilTime f = CivilFromSeconds(t.Unix() + offset.count(), t.Nanosecond());
    std::string s;
    AppendDate(s, f.year, f.month, f.day);
    s += static_cast<char>(sep);
    AppendClock(s, f.hour, f.minute, f.second);
    if (milli) {
        // Integer division cuts 999,999,900 ns to .999; rounding up would have to carry into the
        // seconds.
        s += fmt::format(".{:03}", f.nanosecond / 1'000'000);  // truncated
    } else {
        AppendFraction(s, f.nanosecond);
    }
    if (offset.count() == 0 && z == Zulu::AtZero) {
        s += 'Z';
    } else {
        AppendOffset(s, offset.count());
    }
    return s;
}

Result<OffsetTime> Parse(std::string_view text, bool seconds) {
    auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time {}", text::Quote(text))); };
    Cursor c(text);
    int64_t y, mo, d, h, mi, s = 0, ns = 0;
    // The month is checked before DaysInMonth is called with it, and the year is needed there for
    // 29 February.
    if (!c.Digits(4, y) || !c.Eat('-') || !c.Digits(2, mo) || mo < 1 || mo > 12 || !c.Eat('-') || !c.Digits(2, d) ||
        d < 1 || d > DaysInMonth(y, static_cast<int>(mo)))
        return bad();
    if (!c.Eat('T') || !c.Digits(2, h) || h > 23 || !c.Eat(':') || !c.Digits(2, mi) || mi > 59) return bad();
    if (seconds) {
        // Second 60 is refused, so a leap second cannot be read.
        if (!c.Eat(':') || !c.Digits(2, s) || s > 59) return bad();
        if (c.Eat('.')) {
            const int n = c.Run(9, ns);
            if (n < 1 || n > 9) return bad();
            // Scales the digits to nanoseconds: for .1, n is 1 and ns is 1, and eight
            // multiplications give 100,000,000.
            for (int k = n; k < 9; ++k) ns *= 10;
        }
    }
    int64_t offset = 0;
    if (!c.Eat('Z')) {
        const int sign = c.Eat('+') ? 1 : c.Eat('-') ? -1 : 0;
        int64_t oh, om;
        if (sign == 0 || !c.Digits(2, oh) || oh > 23 || !c.Eat(':') || !c.Digits(2, om) || om > 59) return bad();
        // The sign covers hours and minutes together: -03:30 is -12,600 s.
        offset = sign * (oh * 3600 + om * 60);
    }
    // Refuses trailing text, such as a blank or [UTC].
    if (!c.Done()) return bad();
    // Joins the fields as if they were UTC, then takes the offset off: 10:20:30+01:00 is the
    // instant 09:20:30Z. Without seconds in the text, s and ns are still 0.
    const TimeValue wall = TimeValue::FromFields(y, mo, d, h, mi, s, ns);
    return OffsetTime{Instant::FromUnix(wall.sec - offset, wall.nsec), std::chrono::seconds(offset)};
}

}  // namespace

std::string OffsetTime::String() const { return FormatRFC3339(instant, offset); }

std::chrono::seconds HostOffset(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // If the time cannot be converted, the host counts as being on UTC.
    if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds(0);
    // Seconds east of UTC, with summer time already included.
    return std::chrono::seconds(tm.tm_gmtoff);
}

std::chrono::seconds FiscalOffset(std::chrono::system_clock::time_point t) { return InstantOf(t).Offset(); }

std::string FormatRFC3339(const Instant& t, std::chrono::seconds offset) {
    return Format(t, offset, Sep::T, false, Zulu::AtZero);
}
std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
    return FormatRFC3339(InstantOf(t), offset);
}
std::string FormatRFC3339Milli(const Instant& t, std::chrono::seconds offset) {
    return Format(t, offset, Sep::T, true, Zulu::AtZero);
}
std::string FormatRFC3339Milli(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
    return FormatRFC3339Milli(InstantOf(t), offset);
}
std::string FormatExchangeLogTime(const Instant& t, std::chrono::seconds offset) {
    return Format(t, offset, Sep::Blank, true, Zulu::Never);
}
std::string FormatExchangeLogTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
    return FormatExchangeLogTime(InstantOf(t), offset);
}

Result<OffsetTime> ParseRFC3339(std::string_view text) { return Parse(text, true); }
// Since the zone must follow the minutes directly, a text with seconds is refused here.
Result<OffsetTime> ParseRFC3339Minutes(std::string_view text) { return Parse(text, false); }

}  // namespace kvirn::model
