/*
 * Pins down how the fiscal time types read, write, compare and calculate, mostly with tables of
 * input and expected text. Reading cases feed ParseLocalDateTime, ParseLocalDate, ParseInstant and
 * ScanISO8601 directly, then check the value through String, so a row covers reader and writer
 * together. Zone cases rely on the fiscal zone's real offset changes, among them the 2024 spring
 * gap and autumn overlap. Later tests cover arithmetic, the system clock with its saturation, and
 * the JSON functions, including that a failed read leaves its target alone. SCOPED_TRACE names the
 * failing row in the loops.
 */
#include "model/fiscal_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "model/iso8601.hpp"

namespace kvirn::model {
namespace {

using namespace std::chrono_literals;

// Text read as a LocalDateTime; "" in `want` means refused.
struct LocalCase {
    const char* in;
    // The AtZone table reuses this struct with the text of an Instant here and has no refused
    // rows.
    const char* want;
};

TEST(ParseLocalDateTime, Table) {
    // The rows fix the accepted grammar: seconds are optional, but a fraction needs them and has 1
    // to 9 digits after a point. Fields have fixed widths, years beyond four digits need a sign,
    // and days must exist in their month. Offsets and bracketed zone names must be well formed,
    // yet they leave the wall clock unchanged, even +99:99. White space around the text is
    // refused, since this reader does not trim.
    const LocalCase cases[] = {
        {"2024-03-05T10:20", "2024-03-05T10:20:00"},
        {"2024-03-05t10:20:30", "2024-03-05T10:20:30"},
        {"2024-03-05 10:20:30", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30.123456789", "2024-03-05T10:20:30.123456789"},
        {"2024-03-05T10:20:30.1", "2024-03-05T10:20:30.1"},
        {"2024-03-05T10:20:30.000", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30.1234567890", ""},
        {"2024-03-05T10:20.5", ""},
        {"2024-03-05T10:20:30.", ""},
        {"2024-03-05T10:20:30,5", ""},
        {"2024-03-05T24:00", ""},
        {"2024-03-05T23:60", ""},
        {"2024-03-05T23:59:60", ""},
        {"2024-03-05T1:20", ""},
        {"2024-03-05T10:2", ""},
        {"2023-02-29T00:00", ""},
        {"2024-02-29T00:00", "2024-02-29T00:00:00"},
        {"1900-02-29T00:00", ""},
        {"2000-02-29T00:00", "2000-02-29T00:00:00"},
        {"2024-04-31T00:00", ""},
        {"2024-00-01T00:00", ""},
        {"2024-13-01T00:00", ""},
        {"2024-3-05T10:20", ""},
        {"2024-03-5T10:20", ""},
        {"24-03-05T10:20", ""},
        {"+12024-01-01T00:00", "12024-01-01T00:00:00"},
        {"12024-01-01T00:00", ""},
        {"+2024-01-01T00:00", "2024-01-01T00:00:00"},
        {"-0044-03-15T12:00", "-0044-03-15T12:00:00"},
        {"-0004-02-29T00:00", "-0004-02-29T00:00:00"},
        {"+9999999999-12-31T23:59:59.999999999", "9999999999-12-31T23:59:59.999999999"},
        {"+12345678901-01-01T00:00", ""},
        {"+-2024-01-01T00:00", ""},
        {"2024-03-05T10:20:30+01:00", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30-11:30", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30+99:99", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30+01:00:30", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20+01:00", "2024-03-05T10:20:00"},
        {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30z", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30+0100", ""},
        {"2024-03-05T10:20:30+01", ""},
        {"2024-03-05T10:20:30+01:00:3", ""},
        {"2024-03-05T10:20:30[Europe/Belgrade]", "2024-03-05T10:20:30"},
        {"2024-03-05T10:20:30+01:00[Europe/Belgrade]", "2024-03-05T10:20:30"},
        {"2024-03-05 10:20[]", "2024-03-05T10:20:00"},
        {"2024-03-05T10:20:30[Europe/Belgrade", ""},
        {"2024-03-05T10:20:30[a]x", ""},
        {"2024-03-05T10:20:30Z+01:00", ""},
        {" 2024-03-05T10:20", ""},
        {"2024-03-05T10:20 ", ""},
        {"2024-03-05", ""},
        {"2024-03-05T", ""},
        {"2024-03-05  10:20", ""},
        {"2024-03-05X10:20", ""},
        {"", ""},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseLocalDateTime(c.in);
        if (*c.want == '\0') {
            // The streamed text is evaluated only when the expectation fails, and then the
            // optional holds a value, so the dereference is valid.
            EXPECT_FALSE(got.has_value()) << got->String();
        } else {
            // ASSERT leaves the test at once, so the next line cannot dereference an empty
            // optional; the remaining rows are then not run.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->String(), c.want);
        }
    }
}

// The first moment of year 1 doubles as the unset marker, so reading it succeeds but marshals as
// null. A single nanosecond later is an ordinary value.
TEST(ParseLocalDateTime, UnsetTextIsUnset) {
    auto got = ParseLocalDateTime("0001-01-01T00:00:00");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->IsZero());
    EXPECT_EQ(MarshalJSONString(*got), std::nullopt);
    EXPECT_FALSE(ParseLocalDateTime("0001-01-01T00:00:00.000000001")->IsZero());
}

// Looks at the scanner itself, because the local readers discard the offset. "Z" counts as an
// offset of zero, whereas a bracketed zone name alone counts as none; ParseInstant depends on that
// difference to choose between UTC and the fiscal wall clock.
TEST(ScanISO8601, Offsets) {
    struct Case {
        const char* in;
        bool has;
        // Seconds east of UTC. The sign covers all parts: -01:00:30 is -(3600 + 30) = -3630.
        int64_t offset;
    } cases[] = {
        {"2024-03-05T10:20:30", false, 0},
        {"2024-03-05T10:20:30Z", true, 0},
        {"2024-03-05T10:20:30+01:00", true, 3600},
        {"2024-03-05T10:20:30-01:00", true, -3600},
        {"2024-03-05T10:20:30+01:00:30", true, 3630},
        {"2024-03-05T10:20:30-01:00:30", true, -3630},
        {"2024-03-05T10:20:30+99:99", true, 99 * 3600 + 99 * 60},
        {"2024-03-05T10:20:30[Europe/Belgrade]", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = ScanISO8601(c.in, ScanForm::DateTimeT);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hasOffset, c.has);
        EXPECT_EQ(r->offset, c.offset);
    }
    // Each form accepts its own separator only, which is why ParseLocalDateTime has to try two of
    // them.
    EXPECT_FALSE(ScanISO8601("2024-03-05 10:20:30", ScanForm::DateTimeT));
    EXPECT_FALSE(ScanISO8601("2024-03-05T10:20:30", ScanForm::DateTimeBlank));
}

TEST(ParseLocalDate, Table) {
    // A date must stand alone: a time, an offset or white space after it is refused. Year 0999
    // shows that leading zeros are kept on the way out.
    const LocalCase cases[] = {
        {"2024-03-05", "2024-03-05"},
        {"2024-02-29", "2024-02-29"},
        {"2023-02-29", ""},
        {"+12024-01-01", "12024-01-01"},
        {"12024-01-01", ""},
        {"-0044-03-15", "-0044-03-15"},
        {"0999-12-31", "0999-12-31"},
        {"2024-03-05T00:00", ""},
        {"2024-03-05 ", ""},
        {" 2024-03-05", ""},
        {"2024-03-5", ""},
        {"2024-3-05", ""},
        {"2024-03-05Z", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseLocalDate(c.in);
        if (*c.want == '\0') {
            EXPECT_FALSE(got.has_value()) << got->String();
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->String(), c.want);
        }
    }
}

// Each accepted row is checked twice, as UTC to prove the point in time and in the offset style to
// prove the zone conversion. With +99:99 the offset is 362340 s, or 4 days 4:39, so 5 March
// 10:20:30 goes back to 1 March 05:41:30Z. A bracketed zone name does not influence the result,
// whether or not an offset precedes it.
TEST(ParseInstant, Table) {
    struct Case {
        const char* in;
        const char* utc;     // StyleUTC text, or "" when refused
        const char* shown;   // String() (StyleOffset), or the error text
    } cases[] = {
        {"2024-03-05T10:20:30+01:00", "2024-03-05T09:20:30Z", "2024-03-05T10:20:30+01:00"},
        {"2024-07-01T12:00:00", "2024-07-01T10:00:00Z", "2024-07-01T12:00:00+02:00"},
        {"2024-07-01t12:00:00z", "2024-07-01T12:00:00Z", "2024-07-01T14:00:00+02:00"},
        {" \t2024-03-05T09:20:30.5Z\n", "2024-03-05T09:20:30.5Z", "2024-03-05T10:20:30.5+01:00"},
        {"2024-03-05T10:20:30+01:00:30", "2024-03-05T09:20:00Z", "2024-03-05T10:20:00+01:00"},
        {"2024-03-05T10:20:30-00:30", "2024-03-05T10:50:30Z", "2024-03-05T11:50:30+01:00"},
        {"2024-03-05T10:20:30+99:99", "2024-03-01T05:41:30Z", "2024-03-01T06:41:30+01:00"},
        {"2024-03-05T10:20:30[Europe/Belgrade]", "2024-03-05T09:20:30Z", "2024-03-05T10:20:30+01:00"},
        {"2024-03-05T10:20:30Z[America/New_York]", "2024-03-05T10:20:30Z", "2024-03-05T11:20:30+01:00"},
        // Wall clocks in the fiscal zone: the spring gap and the autumn overlap.
        {"2024-03-31T02:30:00", "2024-03-31T01:30:00Z", "2024-03-31T03:30:00+02:00"},
        {"2024-10-27T02:30:00", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00+01:00"},
        {"2024-10-27T02:30:00+02:00", "2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00"},
        // Before the first transition (local mean time) and beyond the table (the rule).
        {"1850-01-01T00:00:00", "1849-12-31T22:38:00Z", "1850-01-01T00:00:00+01:22"},
        {"2100-07-01T12:00:00", "2100-07-01T10:00:00Z", "2100-07-01T12:00:00+02:00"},
        {"+3000000-01-15T12:00:00", "3000000-01-15T11:00:00Z", "3000000-01-15T12:00:00+01:00"},
        {"2024-03-05 10:20:30", "", "invalid date-time \"2024-03-05 10:20:30\""},
        {"  bad\t", "", "invalid date-time \"bad\""},
        {"null", "", "invalid date-time \"null\""},
        {"2024-03-05T10:20:30\"\x01", "", "invalid date-time \"2024-03-05T10:20:30\\\"\\x01\""},
        {"", "", "invalid date-time \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseInstant(c.in);
        // An empty utc column marks a refused row, whose last column then holds the error text.
        // That text quotes the input after trimming and escapes quotes and control bytes.
        if (*c.utc == '\0') {
            ASSERT_FALSE(got.has_value()) << got->String();
            EXPECT_EQ(got.error().Text(), c.shown);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(got->Style(), StyleOffset);
        EXPECT_EQ(got->WithStyle(StyleUTC).String(), c.utc);
        EXPECT_EQ(got->String(), c.shown);
    }
}

// The same instant is written in each style. The value 7 is not a named style and fits the enum's
// uint8_t; it must be written like StyleOffset and still be reported unchanged by Style. In the
// last row the local date is already in the next year.
TEST(Instant, Styles) {
    struct Case {
        const char* in;
        TimeStyle style;
        const char* want;
    } cases[] = {
        {"2024-03-05T09:20:30.5Z", StyleOffset, "2024-03-05T10:20:30.5+01:00"},
        {"2024-03-05T09:20:30.5Z", StyleLocal, "2024-03-05T10:20:30.5"},
        {"2024-03-05T09:20:30.5Z", StyleUTC, "2024-03-05T09:20:30.5Z"},
        {"2024-03-05T09:20:30.5Z", static_cast<TimeStyle>(7), "2024-03-05T10:20:30.5+01:00"},
        {"2024-07-01T12:00:00", StyleOffset, "2024-07-01T12:00:00+02:00"},
        {"2024-07-01T12:00:00", StyleLocal, "2024-07-01T12:00:00"},
        {"2024-07-01T12:00:00", StyleUTC, "2024-07-01T10:00:00Z"},
        {"2024-12-31T23:30:00Z", StyleLocal, "2025-01-01T00:30:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = ParseInstant(c.in);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->WithStyle(c.style).String(), c.want);
        EXPECT_EQ(t->WithStyle(c.style).Style(), c.style);
        // JSON uses the same text as String, so the style also governs the marshalled form.
        EXPECT_EQ(MarshalJSONString(t->WithStyle(c.style)), c.want);
    }
}

TEST(LocalDateTime, TextForm) {
    // Besides padding and fraction trimming, the last rows check carrying: month -1 of 2024 is
    // November 2023, day 0 of March is 29 February, and nanosecond -1 borrows from the previous
    // day.
    struct Case {
        LocalDateTime v;
        const char* want;
    } cases[] = {
        {LocalDateTime::Of(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30"},
        {LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 500'000'000), "2024-03-05T10:20:30.5"},
        {LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 120'000'000), "2024-03-05T10:20:30.12"},
        {LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 1), "2024-03-05T10:20:30.000000001"},
        {LocalDateTime::Of(999, 1, 2, 3, 4, 5), "0999-01-02T03:04:05"},
        {LocalDateTime::Of(5, 1, 1), "0005-01-01T00:00:00"},
        {LocalDateTime::Of(0, 1, 1), "0000-01-01T00:00:00"},
        {LocalDateTime::Of(-5, 1, 1), "-0005-01-01T00:00:00"},
        {LocalDateTime::Of(-12345, 6, 7), "-12345-06-07T00:00:00"},
        {LocalDateTime::Of(12024, 1, 1), "12024-01-01T00:00:00"},
        {LocalDateTime{}, "0001-01-01T00:00:00"},
        // Out-of-range fields carry over.
        {LocalDateTime::Of(2024, 13, 1), "2025-01-01T00:00:00"},
        {LocalDateTime::Of(2024, 3, 0), "2024-02-29T00:00:00"},
        {LocalDateTime::Of(2024, 1, 1, 25), "2024-01-02T01:00:00"},
        {LocalDateTime::Of(2024, 1, 1, 0, 0, 0, -1), "2023-12-31T23:59:59.999999999"},
        {LocalDateTime::Of(2024, -1, 1), "2023-11-01T00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.v.String(), c.want);
        // Only texts with a four-digit year and no sign take the round trip: 12024 is written
        // without the plus sign that the reader demands. The unset value is left out as well.
        if (c.want[0] != '-' && std::string_view(c.want).find('-') == 4 && !c.v.IsZero()) {
            EXPECT_EQ(ParseLocalDateTime(c.want), c.v);  // four-digit years read back
        }
    }
    EXPECT_EQ(LocalDate::Of(44, 3, 15).String(), "0044-03-15");
    EXPECT_EQ(LocalDate::Of(-44, 3, 15).String(), "-0044-03-15");
    // A negative year of five digits does read back, because its minus sign is the sign the reader
    // needs.
    EXPECT_EQ(ParseLocalDateTime("-12345-06-07T00:00"), LocalDateTime::Of(-12345, 6, 7));
}

TEST(LocalDateTime, Fields) {
    const auto t = LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 5);
    EXPECT_EQ(t.Year(), 2024);
    EXPECT_EQ(t.Month(), 3);
    EXPECT_EQ(t.Day(), 5);
    EXPECT_EQ(t.Hour(), 10);
    EXPECT_EQ(t.Minute(), 20);
    EXPECT_EQ(t.Second(), 30);
    EXPECT_EQ(t.Nanosecond(), 5);
    EXPECT_EQ(t.Weekday(), 2);  // Tuesday
    // 2024 is a leap year: 31 + 29 + 5 = 65.
    EXPECT_EQ(t.YearDay(), 65);
    EXPECT_EQ(t.Date().String(), "2024-03-05");
    EXPECT_EQ(LocalDate::Of(2024, 12, 31).YearDay(), 366);
    EXPECT_EQ(LocalDate::Of(1970, 1, 1).Weekday(), 4);  // Thursday
    // The day count is -1 here, so this checks that weekdays continue correctly below zero.
    EXPECT_EQ(LocalDate::Of(1969, 12, 31).Weekday(), 3);
    // The seconds are negative this far back; a plain remainder would give negative clock fields,
    // so this guards the use of FloorMod and FloorDiv.
    const auto bc = LocalDateTime::Of(-1, 12, 31, 23, 59, 58);  // before the epoch of the count
    EXPECT_EQ(bc.Hour(), 23);
    EXPECT_EQ(bc.Minute(), 59);
    EXPECT_EQ(bc.Second(), 58);
    EXPECT_EQ(bc.Date().String(), "-0001-12-31");
}

TEST(LocalDateTime, ArithmeticAndOrder) {
    const auto a = LocalDateTime::Of(2024, 1, 31, 12, 0, 0);
    EXPECT_EQ(a.AddDate(0, 1, 0).String(), "2024-03-02T12:00:00");
    EXPECT_EQ(a.AddDate(1, 1, 0).String(), "2025-03-03T12:00:00");
    EXPECT_EQ(a.AddDays(-31).String(), "2023-12-31T12:00:00");
    EXPECT_EQ(a.Add(36h + 1ns).String(), "2024-02-02T00:00:00.000000001");
    EXPECT_EQ(a.AddDays(1).Sub(a), 24h);  // wall clocks: always 24 hours
    EXPECT_LT(a, a.Add(1ns));
    EXPECT_GT(LocalDateTime::Of(2024, 1, 1), LocalDateTime{});
    // Exactly half a second rounds up, and one nanosecond less rounds down.
    EXPECT_EQ(LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 500'000'000).Round(1s).String(), "2024-03-05T10:20:31");
    EXPECT_EQ(LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 499'999'999).Round(1s).String(), "2024-03-05T10:20:30");
    EXPECT_EQ(LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 123'456'789).Truncate(1ms).String(),
              "2024-03-05T10:20:30.123");

    const auto d = LocalDate::Of(2024, 3, 1);
    EXPECT_EQ(d.AddDays(-1).String(), "2024-02-29");
    // Month 3 + 12 = 15 carries into March of the next year.
    EXPECT_EQ(d.AddDate(0, 12, 0).String(), "2025-03-01");
    // 365 and not 366, because 29 February 2024 lies before the starting date.
    EXPECT_EQ(LocalDate::Of(2025, 3, 1).DaysSince(d), 365);
    EXPECT_EQ(d.DaysSince(LocalDate::Of(2025, 3, 1)), -365);
    EXPECT_LT(d, d.AddDays(1));
    EXPECT_EQ(d.AtStartOfDay().String(), "2024-03-01T00:00:00");
}

// The spring gap runs from 02:00 up to 03:00 on 31 March 2024. A time inside it is read with the
// offset before the change, so 02:30 is 01:30Z and shows as 03:30+02:00. The autumn hour from
// 02:00 up to 03:00 occurs twice, and the later reading, +01:00, is chosen. The rows just outside
// both ranges fix their borders.
TEST(AtZone, GapAndOverlap) {
    const LocalCase cases[] = {
        {"2024-03-31T01:59:59", "2024-03-31T01:59:59+01:00"},
        {"2024-03-31T02:00:00", "2024-03-31T03:00:00+02:00"},
        {"2024-03-31T02:30:00", "2024-03-31T03:30:00+02:00"},
        {"2024-03-31T02:59:59.999999999", "2024-03-31T03:59:59.999999999+02:00"},
        {"2024-03-31T03:00:00", "2024-03-31T03:00:00+02:00"},
        {"2024-10-27T01:59:59", "2024-10-27T01:59:59+02:00"},
        {"2024-10-27T02:00:00", "2024-10-27T02:00:00+01:00"},
        {"2024-10-27T02:30:00", "2024-10-27T02:30:00+01:00"},
        {"2024-10-27T02:59:59", "2024-10-27T02:59:59+01:00"},
        {"2024-10-27T03:00:00", "2024-10-27T03:00:00+01:00"},
        {"1950-06-01T12:00:00", "1950-06-01T12:00:00+01:00"},  // no summer time that year
        {"2060-03-28T02:30:00", "2060-03-28T03:30:00+02:00"},  // the rule after the table
        {"2060-10-31T02:30:00", "2060-10-31T02:30:00+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto l = ParseLocalDateTime(c.in);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->AtZone().String(), c.want);
        EXPECT_EQ(l->AtZone().Style(), StyleOffset);
    }
    // The second 02:30 of the autumn change lies an hour after the first.
    const auto first = ParseInstant("2024-10-27T02:30:00+02:00").value();
    // The explicit +02:00 reaches the first 02:30, which AtZone does not choose; one elapsed hour
    // later the clocks show 02:30 again.
    EXPECT_EQ(first.Add(1h), ParseLocalDateTime("2024-10-27T02:30:00")->AtZone());
}

// Adding days keeps the wall-clock time and lets the elapsed time vary: 23 hours over the spring
// change and 25 over the autumn one. The row that lands in the gap moves on to 03:30, so 24 hours
// pass after all. Over 200 days from January only the spring change is crossed, hence one hour
// less than 200 * 24.
TEST(Instant, CalendarDaysAcrossChanges) {
    struct Case {
        const char* from;
        int64_t days;
        const char* want;
        std::chrono::hours elapsed;
    } cases[] = {
        {"2024-03-30T12:00:00", 1, "2024-03-31T12:00:00+02:00", 23h},
        {"2024-10-26T12:00:00", 1, "2024-10-27T12:00:00+01:00", 25h},
        {"2024-03-31T12:00:00", -1, "2024-03-30T12:00:00+01:00", -23h},
        {"2024-03-30T02:30:00", 1, "2024-03-31T03:30:00+02:00", 24h},
        {"2024-01-15T08:00:00", 200, "2024-08-02T08:00:00+02:00", 200 * 24h - 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto t = ParseInstant(c.from).value();
        const auto got = t.AddDays(c.days);
        EXPECT_EQ(got.String(), c.want);
        EXPECT_EQ(got.Sub(t), c.elapsed);
    }
    // 10:00 in the fiscal zone is 09:00Z. The month is added to the local clock, giving 2 March
    // 10:00 at +01:00, and the result is still written as UTC.
    const auto jan31 = ParseInstant("2024-01-31T10:00:00").value().WithStyle(StyleUTC);
    EXPECT_EQ(jan31.AddDate(0, 1, 0).String(), "2024-03-02T09:00:00Z");  // style kept
}

TEST(Instant, FieldsOffsetAndOrder) {
    // Late on 31 December in UTC is 00:30 on 1 January in the fiscal zone, so every date field
    // shows whether the conversion took place before the field was read.
    const auto t = ParseInstant("2024-12-31T23:30:00.25Z").value();
    EXPECT_EQ(t.Year(), 2025);
    EXPECT_EQ(t.Month(), 1);
    EXPECT_EQ(t.Day(), 1);
    EXPECT_EQ(t.Hour(), 0);
    EXPECT_EQ(t.Minute(), 30);
    EXPECT_EQ(t.Second(), 0);
    EXPECT_EQ(t.Nanosecond(), 250'000'000);
    EXPECT_EQ(t.Weekday(), 3);
    EXPECT_EQ(t.YearDay(), 1);
    EXPECT_EQ(t.Offset(), 1h);
    EXPECT_EQ(ParseInstant("2024-07-01T00:00:00Z")->Offset(), 2h);
    EXPECT_EQ(LocalOf(t).String(), "2025-01-01T00:30:00.25");
    EXPECT_EQ(DateOf(t).String(), "2025-01-01");
    EXPECT_EQ(DateOf(LocalOf(t)).String(), "2025-01-01");

    // The style does not take part in comparison.
    EXPECT_EQ(t.WithStyle(StyleUTC), t);
    EXPECT_TRUE(t.WithStyle(StyleLocal).Equal(t));
    EXPECT_TRUE(t.Before(t.Add(1ns)));
    EXPECT_TRUE(t.Add(1ns).After(t));
    EXPECT_LT(Instant{}, t);
    EXPECT_EQ(t.Add(90min).Sub(t), 90min);
    // Unlike the arithmetic methods, InstantOf resets the style.
    EXPECT_EQ(InstantOf(t.WithStyle(StyleUTC)).Style(), StyleOffset);

    EXPECT_EQ(t.Round(1s).WithStyle(StyleUTC).String(), "2024-12-31T23:30:00Z");
    // Truncation works on the UTC time line, not on the fiscal day: the result is midnight UTC of
    // 31 December, although the local date is already 1 January.
    EXPECT_EQ(t.Truncate(24h).WithStyle(StyleUTC).String(), "2024-12-31T00:00:00Z");
    EXPECT_EQ(t.Truncate(1s).Style(), StyleOffset);
}

TEST(Instant, SystemClock) {
    using namespace std::chrono;
    const sys_time<nanoseconds> tp = sys_days{2024y / 3 / 5} + 9h + 20min + 30s + 45ms + 7ns;
    // The cast adapts the value to the clock's own tick. The expected 7 ns survive only where
    // system_clock counts in nanoseconds.
    const Instant t = InstantOf(time_point_cast<system_clock::duration>(tp));
    EXPECT_EQ(t.String(), "2024-03-05T10:20:30.045000007+01:00");
    EXPECT_EQ(t.Style(), StyleOffset);
    EXPECT_EQ(t.SysTime(), tp);
    EXPECT_EQ(t.Unix(), 1709630430);
    EXPECT_EQ(t.UnixMilli(), 1709630430045);

    // A time before 1970 with a fraction: it is stored as second -2 plus 500'000'000 ns, and the
    // lines below reach the same instant from milliseconds and from that split.
    const auto before = InstantOf(system_clock::time_point(-1500ms));
    EXPECT_EQ(before.WithStyle(StyleUTC).String(), "1969-12-31T23:59:58.5Z");
    EXPECT_EQ(before.UnixMilli(), -1500);
    EXPECT_EQ(Instant::FromUnixMilli(-1500), before);
    EXPECT_EQ(Instant::FromUnix(-2, 500'000'000), before);

    // Far outside the clock's range the conversion saturates.
    const auto far = ParseInstant("+9999999999-01-01T00:00:00Z").value();
    // The year fits the 64-bit seconds of an Instant but not the clock's ticks, so SysTime has to
    // stop at the limit instead of wrapping.
    EXPECT_EQ(far.SysTime(), system_clock::time_point::max());
    EXPECT_EQ(ParseInstant("-9999999999-01-01T00:00:00Z")->SysTime(), system_clock::time_point::min());

    // Here the offset is given by the caller. With -10 hours, 09:20 falls back to 23:20 of the day
    // before, which the date in the next line shows.
    EXPECT_EQ(LocalOf(system_clock::time_point(tp.time_since_epoch()), 1h).String(), "2024-03-05T10:20:30.045000007");
    EXPECT_EQ(DateOf(system_clock::time_point(tp.time_since_epoch()), -10h).String(), "2024-03-04");
}

TEST(JSON, Forms) {
    EXPECT_EQ(MarshalJSONString(LocalDateTime{}), std::nullopt);
    EXPECT_EQ(MarshalJSONString(LocalDate{}), std::nullopt);
    EXPECT_EQ(MarshalJSONString(Instant{}), std::nullopt);
    // Being unset depends on the point in time alone, so another style still gives null.
    EXPECT_EQ(MarshalJSONString(Instant{}.WithStyle(StyleUTC)), std::nullopt);
    EXPECT_EQ(MarshalJSONString(LocalDateTime::Of(2024, 3, 5, 10, 20, 30, 120'000'000)), "2024-03-05T10:20:30.12");
    EXPECT_EQ(MarshalJSONString(LocalDate::Of(2024, 3, 5)), "2024-03-05");
    EXPECT_EQ(MarshalJSONString(ParseInstant("2024-07-05T10:20:30").value()), "2024-07-05T10:20:30+02:00");
}

TEST(JSON, Reading) {
    // The targets start with recognisable values, so a read that fails or skips can be seen to
    // have left them alone.
    const auto setL = LocalDateTime::Of(2020, 1, 2, 3, 4, 5);
    const auto setD = LocalDate::Of(2020, 1, 2);
    // StyleUTC is chosen because a successful read sets StyleOffset; the style thus tells a
    // replaced value from an untouched one, which comparison cannot do.
    const auto setI = ParseInstant("2020-01-02T03:04:05Z").value().WithStyle(StyleUTC);

    // The three readers differ on the same text. A blank separator suits LocalDateTime alone, and
    // "null" in any letter case is accepted by Instant alone, keeping the old value. With a
    // leading blank it is refused, and the error shows it trimmed.
    struct Case {
        const char* in;
        const char* local;    // LocalDateTime text after reading, or the error
        const char* date;     // LocalDate
        const char* instant;  // Instant (its String), or the error
    } cases[] = {
        {"2024-03-05T10:20:30", "2024-03-05T10:20:30", "invalid date \"2024-03-05T10:20:30\"",
         "2024-03-05T10:20:30+01:00"},
        {"2024-03-05 10:20:30", "2024-03-05T10:20:30", "invalid date \"2024-03-05 10:20:30\"",
         "invalid date-time \"2024-03-05 10:20:30\""},
        {"2024-03-05", "invalid local date-time \"2024-03-05\"", "2024-03-05", "invalid date-time \"2024-03-05\""},
        {"2024-03-05T09:20:30Z", "2024-03-05T09:20:30", "invalid date \"2024-03-05T09:20:30Z\"",
         "2024-03-05T10:20:30+01:00"},
        {"null", "invalid local date-time \"null\"", "invalid date \"null\"", "2020-01-02T03:04:05Z"},
        {"NuLL", "invalid local date-time \"NuLL\"", "invalid date \"NuLL\"", "2020-01-02T03:04:05Z"},
        {" null", "invalid local date-time \" null\"", "invalid date \" null\"", "invalid date-time \"null\""},
        {"", "invalid local date-time \"\"", "invalid date \"\"", "invalid date-time \"\""},
        {"a\"b\\", "invalid local date-time \"a\\\"b\\\\\"", "invalid date \"a\\\"b\\\\\"",
         "invalid date-time \"a\\\"b\\\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        LocalDateTime l = setL;
        auto rl = UnmarshalJSONString(l, c.in);
        // One column serves both outcomes: the new text on success, the error text on failure.
        EXPECT_EQ(rl ? l.String() : rl.error().Text(), c.local);
        if (!rl) {
            EXPECT_EQ(l, setL);
        }

        LocalDate d = setD;
        auto rd = UnmarshalJSONString(d, c.in);
        EXPECT_EQ(rd ? d.String() : rd.error().Text(), c.date);
        if (!rd) {
            EXPECT_EQ(d, setD);
        }

        Instant i = setI;
        auto ri = UnmarshalJSONString(i, c.in);
        EXPECT_EQ(ri ? i.String() : ri.error().Text(), c.instant);
        // The "null" rows succeed without assigning, so i still equals setI and keeps StyleUTC;
        // they must be left out of this check.
        if (ri && i != setI) {
            EXPECT_EQ(i.Style(), StyleOffset);  // a value read has the offset style
        }
        // Equality ignores the style, so the style itself is checked to show that a failed read
        // did not replace the value.
        if (!ri) {
            EXPECT_EQ(i.Style(), StyleUTC);
        }
    }

    // "null" leaves an unset Instant unset, written back as null.
    Instant unset;
    ASSERT_TRUE(UnmarshalJSONString(unset, "null"));
    EXPECT_EQ(MarshalJSONString(unset), std::nullopt);
    // The unset text reads as unset.
    LocalDateTime l = setL;
    // The read must really overwrite the earlier value with the unset one; otherwise the next line
    // would give the 2020 text instead of null.
    ASSERT_TRUE(UnmarshalJSONString(l, "0001-01-01T00:00:00"));
    EXPECT_EQ(MarshalJSONString(l), std::nullopt);
}

}  // namespace
}  // namespace kvirn::model
