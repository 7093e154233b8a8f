/*
 * Does the arithmetic, text output and parsing behind the fiscal time types. Arithmetic in
 * nanoseconds widens a TimeValue to one 128-bit count, works there, and comes back through
 * FromWide, which restores the 0..999'999'999 range of nsec and saturates the seconds. Calendar
 * arithmetic goes through FromFields instead, which carries out-of-range months, days and clock
 * fields. Instants hold UTC and become wall clocks by adding the fiscal zone's offset; wall clocks
 * become instants through AtZone. Readers take scanned fields from ScanISO8601, and the JSON
 * functions wrap the readers and String.
 */
#include "model/fiscal_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "lib/text/text.hpp"
#include "model/fiscal_zone.hpp"
#include "model/iso8601.hpp"

namespace kvirn::model {
namespace {

using i128 = __int128;
using std::chrono::nanoseconds;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Saturates instead of wrapping: the distance between two time values can be far larger than
// 64-bit nanoseconds hold.
int64_t Clamp64(i128 v) { return v > kInt64Max ? kInt64Max : v < kInt64Min ? kInt64Min : static_cast<int64_t>(v); }

// Nanoseconds since 1970 as one wide number.
i128 Wide(const TimeValue& v) { return static_cast<i128>(v.sec) * kNanosPerSecond + v.nsec; }

// Division truncates toward zero, so a negative remainder borrows one second to keep nsec
// non-negative. For -1 ns, s is 0 and r is -1, which become second -1 and 999'999'999 ns.
TimeValue FromWide(i128 ns) {
    i128 s = ns / kNanosPerSecond, r = ns % kNanosPerSecond;
    if (r < 0) {
        r += kNanosPerSecond;
        --s;
    }
    // Out-of-range seconds go to the last or first representable value, nanoseconds included, so
    // that order is kept at both ends.
    if (s > kInt64Max) return {kInt64Max, 999'999'999};
    if (s < kInt64Min) return {kInt64Min, 0};
    return {static_cast<int64_t>(s), static_cast<int32_t>(r)};
}

// Remainder of v since 0001-01-01 modulo d (d > 0), never negative.
i128 SinceZeroMod(const TimeValue& v, int64_t d) {
    // kZeroTimeSeconds is negative, so this adds the distance from year 1 to 1970. The anchor
    // matters for steps that do not divide it evenly, such as seven days: those multiples fall on
    // Mondays, as 0001-01-01 was one.
    const i128 since = Wide(v) - static_cast<i128>(kZeroTimeSeconds) * kNanosPerSecond;
    i128 r = since % d;
    if (r < 0) r += d;
    return r;
}

void AppendLocal(std::string& out, const TimeValue& v) {
    const CivilTime f = v.Fields();
    AppendDate(out, f.year, f.month, f.day);
    out += 'T';
    AppendClock(out, f.hour, f.minute, f.second);
    AppendFraction(out, f.nanosecond);
}

}  // namespace

TimeValue TimeValue::FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                int64_t second, int64_t nanosecond) {
    // Months carry into years; everything below a month is linear.
    const int64_t m0 = month - 1;
    // Floor division carries months both ways: month 13 gives m0 = 12, hence January a year later,
    // and month -1 gives m0 = -2, hence November a year earlier.
    const i128 y = static_cast<i128>(year) + FloorDiv(m0, 12);
    const int m = static_cast<int>(FloorMod(m0, 12)) + 1;
    // Years this far out are beyond int64 seconds anyway; FromWide saturates them.
    constexpr i128 kYearLimit = i128{1} << 40;
    // 2^40 years is about 3.5e19 seconds, beyond the 9.2e18 of int64, so the clamp does not alter
    // the saturated result while it keeps the day count within range.
    const auto yc = static_cast<int64_t>(std::clamp(y, -kYearLimit, kYearLimit));
    // Counting from the first of the month lets day 0 mean the last day of the month before.
    const i128 days = static_cast<i128>(DaysFromCivil(yc, m, 1)) + day - 1;
    const i128 secs = days * kSecondsPerDay + static_cast<i128>(hour) * 3600 + static_cast<i128>(minute) * 60 + second;
    return FromWide(secs * kNanosPerSecond + nanosecond);
}

TimeValue TimeValue::Add(nanoseconds d) const { return FromWide(Wide(*this) + d.count()); }

nanoseconds TimeValue::Sub(const TimeValue& o) const { return nanoseconds(Clamp64(Wide(*this) - Wide(o))); }

// A step of zero or less returns the value unchanged, which also keeps zero away from the modulo
// in SinceZeroMod.
TimeValue TimeValue::Truncate(nanoseconds d) const {
    if (d.count() <= 0) return *this;
    return FromWide(Wide(*this) - SinceZeroMod(*this, d.count()));
}

TimeValue TimeValue::Round(nanoseconds d) const {
    if (d.count() <= 0) return *this;
    const i128 r = SinceZeroMod(*this, d.count());
    // The strict comparison sends a tie upwards: with a step of 1 s, 30.5 s becomes 31 s and
    // 30.499999999 s becomes 30 s.
    if (r + r < d.count()) return FromWide(Wide(*this) - r);
    return FromWide(Wide(*this) + (d.count() - r));
}

// --- text pieces ---

void AppendDate(std::string& out, int64_t year, int month, int day) {
    if (year < 0) {
        out += '-';
        // The magnitude of the most negative year the calendar reaches fits in uint64.
        fmt::format_to(std::back_inserter(out), "{:04}", static_cast<uint64_t>(-(year + 1)) + 1);
    } else {
        // Four digits are a minimum: year 5 gives 0005, while 12024 is written in full without a
        // plus sign.
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", month, day);
}

void AppendClock(std::string& out, int hour, int minute, int second) {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hour, minute, second);
}

// Digits are filled from the right, so leading zeros survive: 120'000'000 ends as ".12" and 1 as
// ".000000001". The early return for zero guarantees a non-zero digit at which the trimming stops.
void AppendFraction(std::string& out, int32_t ns) {
    if (ns == 0) return;
    char digits[9];
    for (int k = 8; k >= 0; --k) {
        digits[k] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
}

void AppendOffset(std::string& out, int64_t offset) {
    const int64_t minutes = offset / 60;  // seconds are dropped
    // The sign is written apart, so hours and minutes come from the magnitude: -5400 gives 90
    // minutes and "-01:30".
    const int64_t abs = minutes < 0 ? -minutes : minutes;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 60, abs % 60);
}

// --- LocalDateTime ---

int LocalDateTime::Weekday() const { return WeekdayFromDays(FloorDiv(v_.sec, kSecondsPerDay)); }

int LocalDateTime::YearDay() const {
    const int64_t days = FloorDiv(v_.sec, kSecondsPerDay);
    return static_cast<int>(days - DaysFromCivil(CivilFromDays(days).year, 1, 1)) + 1;
}

// Floor division finds the right midnight before 1970 too: second -1 belongs to day -1, which
// starts at -86400.
LocalDate LocalDateTime::Date() const {
    return LocalDate(TimeValue{FloorDiv(v_.sec, kSecondsPerDay) * kSecondsPerDay, 0});
}

// The sums may leave their ranges; Of normalises them, months first. 31 January 2024 plus one
// month is 31 February, which becomes 2 March.
LocalDateTime LocalDateTime::AddDate(int64_t years, int64_t months, int64_t days) const {
    const CivilTime f = Fields();
    return Of(f.year + years, f.month + months, f.day + days, f.hour, f.minute, f.second, f.nanosecond);
}

// FromWall turns wall-clock seconds into UTC seconds; the nanoseconds pass through untouched
// because offsets are whole seconds.
Instant LocalDateTime::AtZone() const { return Instant::FromUnix(FiscalZone().FromWall(v_.sec), v_.nsec); }

std::string LocalDateTime::String() const {
    std::string s;
    AppendLocal(s, v_);
    return s;
}

// --- LocalDate ---

LocalDate LocalDate::Of(int64_t year, int64_t month, int64_t day) {
    return LocalDateTime::Of(year, month, day).Date();
}

int LocalDate::Weekday() const { return WeekdayFromDays(Days()); }

int LocalDate::YearDay() const { return static_cast<int>(Days() - DaysFromCivil(Year(), 1, 1)) + 1; }

LocalDate LocalDate::AddDate(int64_t years, int64_t months, int64_t days) const {
    return AtStartOfDay().AddDate(years, months, days).Date();
}

std::string LocalDate::String() const {
    std::string s;
    const CivilTime f = Fields();
    AppendDate(s, f.year, f.month, f.day);
    return s;
}

// --- Instant ---

Instant Instant::FromUnix(int64_t seconds, int64_t nanoseconds) {
    return Instant(FromWide(static_cast<i128>(seconds) * kNanosPerSecond + nanoseconds), StyleOffset);
}

// Flooring keeps the millisecond part non-negative: -1500 gives second -2 and 500 ms.
Instant Instant::FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000); }

std::chrono::system_clock::time_point Instant::SysTime() const {
    using D = std::chrono::system_clock::duration;
    // The division below needs a whole number of nanoseconds per clock tick.
    static_assert(D::period::num == 1 && kNanosPerSecond % D::period::den == 0);
    const i128 ticks = Wide(v_) / (kNanosPerSecond / D::period::den);
    return std::chrono::system_clock::time_point(D(Clamp64(ticks)));
}

// nsec always counts forward from sec, so the sum also holds before 1970: second -2 with 500 ms
// gives -1500.
int64_t Instant::UnixMilli() const { return Clamp64(static_cast<i128>(v_.sec) * 1000 + v_.nsec / 1'000'000); }

std::chrono::seconds Instant::Offset() const { return std::chrono::seconds(FiscalZone().OffsetAt(v_.sec)); }

namespace {
// The result is a wall-clock reading; it must not be used as an instant again without going back
// through the zone.
TimeValue Shifted(const TimeValue& v, int64_t offset) {
    return FromWide(Wide(v) + static_cast<i128>(offset) * kNanosPerSecond);
}
}  // namespace

LocalDateTime Instant::Local() const { return LocalDateTime(Shifted(v_, FiscalZone().OffsetAt(v_.sec))); }

// The detour through Local loses the style, so it is put back at the end.
Instant Instant::AddDate(int64_t years, int64_t months, int64_t days) const {
    return Local().AddDate(years, months, days).AtZone().WithStyle(style_);
}

std::string Instant::String() const {
    std::string s;
    switch (style_) {
        case StyleLocal:
            AppendLocal(s, Local().Value());
            break;
        case StyleUTC:
            AppendLocal(s, v_);
            s += 'Z';
            break;
        default: {
            const int32_t offset = FiscalZone().OffsetAt(v_.sec);
            AppendLocal(s, Shifted(v_, offset));
            AppendOffset(s, offset);
            break;
        }
    }
    return s;
}

// --- conversions ---

LocalDateTime LocalOf(const Instant& t) { return t.Local(); }

// The zone table is not consulted here; the caller's offset alone decides the wall clock.
LocalDateTime LocalOf(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
    const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + utcOffset;
    return LocalDateTime(FromWide(ns.count()));
}

LocalDate DateOf(const Instant& t) { return t.Local().Date(); }
LocalDate DateOf(const LocalDateTime& t) { return t.Date(); }
LocalDate DateOf(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
    return LocalOf(t, utcOffset).Date();
}

Instant InstantOf(std::chrono::system_clock::time_point t) {
    return Instant::FromUnix(0, std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

Instant InstantOf(const Instant& t) { return t.WithStyle(StyleOffset); }

// --- readers ---

std::optional<LocalDateTime> ParseLocalDateTime(std::string_view text) {
    // The scanner accepts one separator per form, so the blank form is a second attempt. An offset
    // in the text is scanned but not applied.
    auto r = ScanISO8601(text, ScanForm::DateTimeT);
    if (!r) r = ScanISO8601(text, ScanForm::DateTimeBlank);
    if (!r) return std::nullopt;
    return LocalDateTime(r->fields);
}

std::optional<LocalDate> ParseLocalDate(std::string_view text) {
    auto r = ScanISO8601(text, ScanForm::Date);
    if (!r) return std::nullopt;
    return LocalDateTime(r->fields).Date();
}

// Outer white space is trimmed first, so the error quotes the trimmed text. A blank between date
// and time is refused, unlike in ParseLocalDateTime.
Result<Instant> ParseInstant(std::string_view text) {
    const std::string_view s = text::TrimSpace(text);
    auto r = ScanISO8601(s, ScanForm::DateTimeT);
    if (!r) return Fail(Errorf("invalid date-time {}", text::Quote(s)));
    // Without an offset the fields are read as a fiscal wall clock; with one, it is subtracted to
    // reach UTC: 10:20:30+01:00 is 09:20:30Z.
    if (!r->hasOffset) return LocalDateTime(r->fields).AtZone();
    return Instant::FromUnix(r->fields.sec - r->offset, r->fields.nsec);
}

// --- JSON ---

std::optional<std::string> MarshalJSONString(const LocalDateTime& v) {
    if (v.IsZero()) return std::nullopt;
    return v.String();
}

std::optional<std::string> MarshalJSONString(const LocalDate& v) {
    if (v.IsZero()) return std::nullopt;
    return v.String();
}

std::optional<std::string> MarshalJSONString(const Instant& v) {
    if (v.IsZero()) return std::nullopt;
    return v.String();
}

Result<void> UnmarshalJSONString(LocalDateTime& v, std::string_view s) {
    auto r = ParseLocalDateTime(s);
    if (!r) return Fail(Errorf("invalid local date-time {}", text::Quote(s)));
    // Assigned only after a successful parse, which keeps the old value on failure.
    v = *r;
    return {};
}

Result<void> UnmarshalJSONString(LocalDate& v, std::string_view s) {
    auto r = ParseLocalDate(s);
    if (!r) return Fail(Errorf("invalid date {}", text::Quote(s)));
    v = *r;
    return {};
}

Result<void> UnmarshalJSONString(Instant& v, std::string_view s) {
    // Compared before any trimming, so " null" with a leading blank goes on to ParseInstant and
    // fails.
    if (text::EqualFold(s, "null")) return {};
    v = TRY(ParseInstant(s)).WithStyle(StyleOffset);
    return {};
}

}  // namespace kvirn::model
