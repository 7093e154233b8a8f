// The fiscal time types: LocalDateTime (a wall clock without zone), LocalDate (a calendar
// date) and Instant (a point in time written in the fiscal zone in one of three styles),
// with their text and JSON forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "model/civil.hpp"

namespace kvirn::model {

// Seconds from 1970-01-01 to 0001-01-01, the unset time.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// Seconds since 1970-01-01T00:00:00 and nanoseconds on the proleptic Gregorian time line,
// counted either as UTC (an instant) or as wall-clock fields (a local value).
struct TimeValue {
    int64_t sec = kZeroTimeSeconds;
    int32_t nsec = 0;  // 0..999'999'999

    // Fields normalised the way a calendar carries them: month 13 is January of the next
    // year, second 60 the next minute, and so on.
    static TimeValue FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                                int64_t nanosecond);

    bool IsZero() const { return sec == kZeroTimeSeconds && nsec == 0; }
    CivilTime Fields() const { return CivilFromSeconds(sec, nsec); }
    TimeValue Add(std::chrono::nanoseconds d) const;
    // this - o, saturated to the range of nanoseconds.
    std::chrono::nanoseconds Sub(const TimeValue& o) const;
    // Rounded down (or to the nearest, halves up) to a multiple of d since 0001-01-01.
    TimeValue Truncate(std::chrono::nanoseconds d) const;
    TimeValue Round(std::chrono::nanoseconds d) const;

    auto operator<=>(const TimeValue&) const = default;
};

// How an Instant is written. Values other than StyleLocal and StyleUTC write like StyleOffset.
enum TimeStyle : uint8_t {
    StyleOffset = 0,  // wall clock in the fiscal zone and its offset, 2024-03-05T10:20:30+01:00
    StyleLocal = 1,   // wall clock in the fiscal zone, 2024-03-05T10:20:30
    StyleUTC = 2,     // UTC wall clock, 2024-03-05T09:20:30Z
};

class Instant;
class LocalDate;

// A wall-clock date and time without zone; comparing compares wall clocks. The default
// value (0001-01-01T00:00:00) is unset.
class LocalDateTime {
public:
    LocalDateTime() = default;
    static LocalDateTime Of(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0,
                            int64_t second = 0, int64_t nanosecond = 0) {
        return LocalDateTime(TimeValue::FromFields(year, month, day, hour, minute, second, nanosecond));
    }
    explicit LocalDateTime(TimeValue v) : v_(v) {}

    bool IsZero() const { return v_.IsZero(); }
    TimeValue Value() const { return v_; }
    CivilTime Fields() const { return v_.Fields(); }
    int64_t Year() const { return Fields().year; }
    int Month() const { return Fields().month; }
    int Day() const { return Fields().day; }
    int Hour() const { return static_cast<int>(FloorMod(v_.sec, kSecondsPerDay) / 3600); }
    int Minute() const { return static_cast<int>(FloorMod(v_.sec, 3600) / 60); }
    int Second() const { return static_cast<int>(FloorMod(v_.sec, 60)); }
    int Nanosecond() const { return v_.nsec; }
    int Weekday() const;  // 0 = Sunday
    int YearDay() const;  // 1..366
    LocalDate Date() const;

    LocalDateTime Add(std::chrono::nanoseconds d) const { return LocalDateTime(v_.Add(d)); }
    std::chrono::nanoseconds Sub(const LocalDateTime& o) const { return v_.Sub(o.v_); }
    // Calendar arithmetic on the fields, normalised (31 January + 1 month = 3 March).
    LocalDateTime AddDate(int64_t years, int64_t months, int64_t days) const;
    LocalDateTime AddDays(int64_t days) const { return AddDate(0, 0, days); }
    LocalDateTime Truncate(std::chrono::nanoseconds d) const { return LocalDateTime(v_.Truncate(d)); }
    LocalDateTime Round(std::chrono::nanoseconds d) const { return LocalDateTime(v_.Round(d)); }

    // The instant at which clocks in the fiscal zone show these fields.
    Instant AtZone() const;
    // 2024-03-05T10:20:30, with .nnnnnnnnn (trailing zeros removed) when nanoseconds are set.
    std::string String() const;

    auto operator<=>(const LocalDateTime&) const = default;

private:
    TimeValue v_;
};

// A calendar date; its time fields are zero. The default value (0001-01-01) is unset.
class LocalDate {
public:
    LocalDate() = default;
    // Normalised like LocalDateTime::Of.
    static LocalDate Of(int64_t year, int64_t month, int64_t day);

    bool IsZero() const { return v_.IsZero(); }
    TimeValue Value() const { return v_; }
    int64_t Year() const { return Fields().year; }
    int Month() const { return Fields().month; }
    int Day() const { return Fields().day; }
    int Weekday() const;  // 0 = Sunday
    int YearDay() const;  // 1..366
    // Days since 1970-01-01.
    int64_t Days() const { return FloorDiv(v_.sec, kSecondsPerDay); }
    // Whole days from o to this date.
    int64_t DaysSince(const LocalDate& o) const { return Days() - o.Days(); }

    LocalDate AddDate(int64_t years, int64_t months, int64_t days) const;
    LocalDate AddDays(int64_t days) const { return AddDate(0, 0, days); }
    // Midnight of this date.
    LocalDateTime AtStartOfDay() const { return LocalDateTime(v_); }
    // YYYY-MM-DD.
    std::string String() const;

    auto operator<=>(const LocalDate&) const = default;

private:
    friend class LocalDateTime;
    explicit LocalDate(TimeValue v) : v_(v) {}
    CivilTime Fields() const { return v_.Fields(); }
    TimeValue v_;
};

// A point in time with nanosecond precision, shown in the fiscal zone. Its style only
// governs how it is written: comparison looks at the point in time alone. The default value
// (0001-01-01T00:00:00Z) is unset.
class Instant {
public:
    Instant() = default;
    static Instant FromUnix(int64_t seconds, int64_t nanoseconds = 0);
    static Instant FromUnixMilli(int64_t milliseconds);
    // Saturated to the range of system_clock.
    std::chrono::system_clock::time_point SysTime() const;

    bool IsZero() const { return v_.IsZero(); }
    TimeStyle Style() const { return style_; }
    Instant WithStyle(TimeStyle s) const {
        Instant c = *this;
        c.style_ = s;
        return c;
    }
    // The UTC reading.
    TimeValue Value() const { return v_; }
    int64_t Unix() const { return v_.sec; }
    int64_t UnixMilli() const;

    // The fiscal zone's UTC offset at this instant.
    std::chrono::seconds Offset() const;
    // The wall clock in the fiscal zone.
    LocalDateTime Local() const;
    int64_t Year() const { return Local().Year(); }
    int Month() const { return Local().Month(); }
    int Day() const { return Local().Day(); }
    int Hour() const { return Local().Hour(); }
    int Minute() const { return Local().Minute(); }
    int Second() const { return Local().Second(); }
    int Nanosecond() const { return v_.nsec; }
    int Weekday() const { return Local().Weekday(); }
    int YearDay() const { return Local().YearDay(); }

    Instant Add(std::chrono::nanoseconds d) const { return Instant(v_.Add(d), style_); }
    std::chrono::nanoseconds Sub(const Instant& o) const { return v_.Sub(o.v_); }
    // Calendar arithmetic on the fiscal wall clock, then back through AtZone: a day is 23 or
    // 25 hours across a change of offset.
    Instant AddDate(int64_t years, int64_t months, int64_t days) const;
    Instant AddDays(int64_t days) const { return AddDate(0, 0, days); }
    Instant Truncate(std::chrono::nanoseconds d) const { return Instant(v_.Truncate(d), style_); }
    Instant Round(std::chrono::nanoseconds d) const { return Instant(v_.Round(d), style_); }
    bool Before(const Instant& o) const { return v_ < o.v_; }
    bool After(const Instant& o) const { return v_ > o.v_; }
    bool Equal(const Instant& o) const { return v_ == o.v_; }

    // The text in its style.
    std::string String() const;

    friend bool operator==(const Instant& a, const Instant& b) { return a.v_ == b.v_; }
    friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) { return a.v_ <=> b.v_; }

private:
    Instant(TimeValue v, TimeStyle s) : v_(v), style_(s) {}
    TimeValue v_;
    TimeStyle style_ = StyleOffset;
};

// Wall-clock fields of an instant in the fiscal zone (no further conversion).
LocalDateTime LocalOf(const Instant& t);
// Wall-clock fields of a system time at the given UTC offset (such as the host's).
LocalDateTime LocalOf(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);
LocalDate DateOf(const Instant& t);
LocalDate DateOf(const LocalDateTime& t);
LocalDate DateOf(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);
// The same point in time, shown in the fiscal zone with style StyleOffset.
Instant InstantOf(std::chrono::system_clock::time_point t);
Instant InstantOf(const Instant& t);

// Readers of the ISO-8601 forms. The local ones ignore an offset or zone name.
std::optional<LocalDateTime> ParseLocalDateTime(std::string_view text);
std::optional<LocalDate> ParseLocalDate(std::string_view text);
// "invalid date-time %q" on failure.
Result<Instant> ParseInstant(std::string_view text);

// JSON forms. Marshal gives the text of the JSON string, or nullopt (null) when unset.
// Unmarshal receives the content of a JSON string; on failure the value is left as it was.
std::optional<std::string> MarshalJSONString(const LocalDateTime& v);
std::optional<std::string> MarshalJSONString(const LocalDate& v);
std::optional<std::string> MarshalJSONString(const Instant& v);
Result<void> UnmarshalJSONString(LocalDateTime& v, std::string_view s);
Result<void> UnmarshalJSONString(LocalDate& v, std::string_view s);
// The text "null" in any letter case leaves the value as it was.
Result<void> UnmarshalJSONString(Instant& v, std::string_view s);

// Text forms of a time value for other writers: YYYY-MM-DDThh:mm:ss with the year as
// written here, and the fraction of a second.
void AppendDate(std::string& out, int64_t year, int month, int day);
void AppendClock(std::string& out, int hour, int minute, int second);
// "." and 1 to 9 digits, trailing zeros removed; nothing for zero.
void AppendFraction(std::string& out, int32_t nanosecond);
// "+hh:mm" or "-hh:mm"; seconds of the offset are dropped.
void AppendOffset(std::string& out, int64_t offsetSeconds);

}  // namespace kvirn::model
