/*
 * Checks the RFC 3339 writers and readers against tables of texts, and the host and fiscal offsets
 * at a winter and a summer instant. Expected instants are given as UTC text and parsed by a
 * helper, so an offset error shows up as a different instant or text. The host offset test changes
 * the process-wide TZ variable and has to put it back before it ends.
 */
#include "model/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kvirn::model {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

Instant At(const char* utc) { return ParseInstant(utc).value(); }

// Each row gives one instant and offset with the text expected from each of the three formatters.
// The rows cover full, shortened and missing fractions, truncation to .999, offsets with minutes,
// and a negative offset that moves the date back a day.
TEST(RFC3339, Format) {
    struct Case {
        const char* utc;
        seconds offset;
        const char* rfc;
        const char* milli;
        const char* exchange;
    } cases[] = {
        {"2024-03-05T09:20:30.045Z", 1h, "2024-03-05T10:20:30.045+01:00", "2024-03-05T10:20:30.045+01:00",
         "2024-03-05 10:20:30.045+01:00"},
        {"2024-03-05T09:20:30Z", 0s, "2024-03-05T09:20:30Z", "2024-03-05T09:20:30.000Z", "2024-03-05 09:20:30.000+00:00"},
        {"2024-03-05T09:20:30.123456789Z", 2h, "2024-03-05T11:20:30.123456789+02:00", "2024-03-05T11:20:30.123+02:00",
         "2024-03-05 11:20:30.123+02:00"},
        {"2024-03-05T09:20:30.9999999Z", 0s, "2024-03-05T09:20:30.9999999Z", "2024-03-05T09:20:30.999Z",
         "2024-03-05 09:20:30.999+00:00"},
        {"2024-03-05T09:20:30.5Z", -5h, "2024-03-05T04:20:30.5-05:00", "2024-03-05T04:20:30.500-05:00",
         "2024-03-05 04:20:30.500-05:00"},
        {"2024-03-05T00:20:30Z", -(3h + 30min), "2024-03-04T20:50:30-03:30", "2024-03-04T20:50:30.000-03:30",
         "2024-03-04 20:50:30.000-03:30"},
        {"2024-03-05T09:20:30Z", 5h + 45min, "2024-03-05T15:05:30+05:45", "2024-03-05T15:05:30.000+05:45",
         "2024-03-05 15:05:30.000+05:45"},
        {"0001-01-01T00:00:00Z", 0s, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01 00:00:00.000+00:00"},
    };
    // The trace names the failing row by its input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc);
        const Instant t = At(c.utc);
        EXPECT_EQ(FormatRFC3339(t, c.offset), c.rfc);
        EXPECT_EQ(FormatRFC3339Milli(t, c.offset), c.milli);
        EXPECT_EQ(FormatExchangeLogTime(t, c.offset), c.exchange);
        // Leaves out the year 1 row: a system_clock that counts nanoseconds in 64 bits reaches
        // back only to 1677. The later rows must give the same text through both overloads.
        if (t.Unix() > 0) {
            EXPECT_EQ(FormatRFC3339(t.SysTime(), c.offset), c.rfc);
            EXPECT_EQ(FormatRFC3339Milli(t.SysTime(), c.offset), c.milli);
            EXPECT_EQ(FormatExchangeLogTime(t.SysTime(), c.offset), c.exchange);
        }
    }
}

// The accepted rows include the widest offset: 10:20:30.1 at +23:59 is 10:21:30.1Z of the day
// before. The refused ones differ from a valid text by a small change each, such as a lower-case t
// or z, a comma, a tenth fraction digit, hour 24, second 60 or an offset without its colon.
TEST(RFC3339, Parse) {
    struct Case {
        const char* in;
        const char* utc;  // the instant, or "" when refused
        seconds offset;
    } cases[] = {
        {"2024-03-05T10:20:30+01:00", "2024-03-05T09:20:30Z", 1h},
        {"2024-03-05T10:20:30-05:00", "2024-03-05T15:20:30Z", -5h},
        {"2024-03-05T10:20:30.123456789Z", "2024-03-05T10:20:30.123456789Z", 0s},
        {"2024-03-05T10:20:30.1+23:59", "2024-03-04T10:21:30.1Z", 23h + 59min},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0s},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0s},
        {"2024-03-05T10:20:30.1234567890Z", "", 0s},
        {"2024-03-05T10:20:30.Z", "", 0s},
        {"2024-03-05T10:20:30,5Z", "", 0s},
        {"2024-03-05t10:20:30Z", "", 0s},
        {"2024-03-05T10:20:30z", "", 0s},
        {"2024-03-05 10:20:30Z", "", 0s},
        {"2024-03-05T10:20Z", "", 0s},
        {"2024-03-05T10:20:30", "", 0s},
        {"2024-03-05T10:20:30+24:00", "", 0s},
        {"2024-03-05T10:20:30+01:60", "", 0s},
        {"2024-03-05T10:20:30+0100", "", 0s},
        {"2024-03-05T10:20:30+01", "", 0s},
        {"2024-03-05T10:20:30+01:00:00", "", 0s},
        {"2024-03-05T10:20:30Z ", "", 0s},
        {" 2024-03-05T10:20:30Z", "", 0s},
        {"2023-02-29T00:00:00Z", "", 0s},
        {"2024-03-05T24:00:00Z", "", 0s},
        {"2024-03-05T10:20:60Z", "", 0s},
        {"+2024-03-05T10:20:30Z", "", 0s},
        {"12024-03-05T10:20:30Z", "", 0s},
        {"2024-03-05T10:20:30Z[UTC]", "", 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseRFC3339(c.in);
        if (*c.utc == '\0') {
            // ASSERT, because reading the error below needs a failed result.
            ASSERT_FALSE(got.has_value());
            // The message quotes the whole input, blanks included.
            EXPECT_EQ(got.error().Text(), "invalid RFC 3339 time \"" + std::string(c.in) + "\"");
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(got->instant, At(c.utc));
        EXPECT_EQ(got->offset, c.offset);
        // This holds because the accepted rows are spelled as the writer would: no trailing zeros
        // in the fraction, and Z for offset 0. An input ending in +00:00 would come back with Z.
        EXPECT_EQ(got->String(), c.in);  // written back in the offset it was read with
    }
}

// The zone follows the minutes directly, so seconds are refused here although ParseRFC3339
// requires them; a missing zone is refused in both.
TEST(RFC3339, ParseMinutes) {
    auto got = ParseRFC3339Minutes("2025-03-01T10:15+01:00");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->instant, At("2025-03-01T09:15:00Z"));
    EXPECT_EQ(got->offset, 1h);
    EXPECT_TRUE(ParseRFC3339Minutes("2025-03-01T10:15Z").has_value());
    EXPECT_FALSE(ParseRFC3339Minutes("2025-03-01T10:15:30Z").has_value());
    EXPECT_FALSE(ParseRFC3339Minutes("2025-03-01T10:15").has_value());
}

// The host offset follows the process's zone (here set through TZ, read by localtime_r).
TEST(RFC3339, HostOffset) {
    const char* old = std::getenv("TZ");
    // Copies the value, since the pointer from getenv may no longer be valid after setenv. The
    // optional keeps an unset TZ apart from an empty one.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // One instant on each side of the change to summer time, so a fixed offset could not pass.
    const auto winter = At("2024-01-15T12:00:00Z").SysTime(), summer = At("2024-07-15T12:00:00Z").SysTime();

    setenv("TZ", "America/New_York", 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
    tzset();
    // The checks up to the restore use EXPECT: a failed ASSERT would leave the test early, with TZ
    // still changed for the tests that run after it.
    EXPECT_EQ(HostOffset(winter), -5h);
    EXPECT_EQ(HostOffset(summer), -4h);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(HostOffset(summer), 0s);
    // An offset of 0 from the host is written as Z.
    EXPECT_EQ(FormatRFC3339(summer, HostOffset(summer)), "2024-07-15T12:00:00Z");

    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        // TZ was not set before, so it is removed rather than set to an empty value.
        unsetenv("TZ");
    }
    // Needed after the restore too, or the C library could keep using UTC.
    tzset();

    // The fiscal zone's offset does not depend on the host's.
    EXPECT_EQ(FiscalOffset(winter), 1h);
    // One hour more than in January: the fiscal zone has summer time as well.
    EXPECT_EQ(FiscalOffset(summer), 2h);
}

}  // namespace
}  // namespace kvirn::model
