/*
 * Checks the TZ rule parser, the instants at which rules change the offset, the wall-clock
 * conversion and the TZif reader. The rule tests build zones from text alone, while the TZif tests
 * read Europe/Belgrade from the system's zoneinfo directory and fail where it is absent. The
 * refusal tests damage copies of that file one place at a time. Error texts are compared in full,
 * so rewording a message in the parser or reader breaks tests here.
 */
#include "model/tzif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "model/fiscal_time.hpp"
#include "model/fiscal_zone.hpp"

namespace kvirn::model {
namespace {

// A text that does not parse records a failure and yields 0, so the calling test goes on with the
// epoch instead of stopping.
int64_t UTC(const char* text) {
    auto t = ParseInstant(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? t->Unix() : 0;
}

TEST(PosixTZ, Syntax) {
    // Includes the limits that must still pass: rule times of 167 and -167 hours, day 365 counted
    // from zero, and one-digit hours.
    const char* good[] = {
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "<+0330>-3:30",
        "EST5EDT,M3.2.0,M11.1.0",
        "IST-1GMT0,M10.5.0,M3.5.0/1",
        "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
        "XXX-1YYY,J60/0,J300/0",
        "XXX-1YYY,0/0,365/25",
        "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
        "AAA+5:30:15",
        "XXX-1YYY-3:30,M3.5.0/167,M10.5.0/-167",
    };
    for (const char* tz : good) EXPECT_TRUE(PosixTZ::Parse(tz).has_value()) << tz;

    // Many entries sit one step outside a limit, such as month 13, week 6, weekday 7, J366, 168
    // hours or minute 60. Others stop early or leave text over, down to a single trailing blank.
    const char* bad[] = {
        "",
        "CET",
        "CE-1",
        "CET-1CEST",
        "CET-1CEST,M3.5.0",
        "CET-1CEST,M13.5.0,M10.5.0",
        "CET-1CEST,M0.5.0,M10.5.0",
        "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.0.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,M3.5,M10.5.0",
        "CET-1CEST,J0,J300",
        "CET-1CEST,J366,J300",
        "CET-1CEST,366,1",
        "CET-1CEST,M3.5.0/168,M10.5.0",
        "CET-25",
        "CET-1:60",
        "<+03-3",
        "<+3>-3",
        "CET-1 ",
        "CET-1CEST,M3.5.0,M10.5.0/3,",
        "CET-1CEST,M3.5.0,M10.5.0/",
    };
    for (const char* tz : bad) {
        auto r = PosixTZ::Parse(tz);
        EXPECT_FALSE(r.has_value()) << tz;
        if (!r) {
            // The message quotes the whole text, not the part that failed. No entry holds a
            // character that needs escaping, so plain quotes are enough here.
            EXPECT_EQ(r.error().Text(), "tzif: invalid TZ rule \"" + std::string(tz) + "\"");
        }
    }
}

// Offsets just before and at the changes a rule makes; the instants are worked out by hand.
TEST(PosixTZ, Changes) {
    // The field at is the first second of the new offset. In the last case, 02:45 local on 29
    // September less 12:45 is 14:00 UTC on the 28th.
    struct Case {
        const char* tz;
        const char* at;  // UTC
        int32_t before, after;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T01:00:00Z", 3600, 7200},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-27T01:00:00Z", 7200, 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-29T01:00:00Z", 3600, 7200},  // 31 March is a Tuesday
        // Southern hemisphere: summer time over the new year.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-04-06T16:00:00Z", 39600, 36000},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-10-05T16:00:00Z", 36000, 39600},
        // Rule times before midnight and at midnight of the local day.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-03-31T01:00:00Z", -7200, -3600},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2024-10-27T01:00:00Z", -3600, -7200},
        // Negative summer time: "standard" is the summer offset.
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2024-03-31T01:00:00Z", 0, 3600},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2024-10-27T01:00:00Z", 3600, 0},
        // Jn never counts 29 February, n does.
        {"XXX-1YYY,J60/0,J300/0", "2024-02-29T23:00:00Z", 3600, 7200},
        {"XXX-1YYY,59/0,300/0", "2024-02-28T23:00:00Z", 3600, 7200},
        {"XXX-1YYY,59/0,300/0", "2023-02-28T23:00:00Z", 3600, 7200},
        // Week 5 is the last week even in a month with four such weekdays.
        {"CET-1CEST,M2.5.0/0,M10.5.0", "2023-02-25T23:00:00Z", 3600, 7200},
        // An explicit summer offset and minutes in the rule time.
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "2024-09-28T14:00:00Z", 45900, 49500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.at);
        auto z = Zone::FromPosixTZ("test", c.tz);
        ASSERT_TRUE(z.has_value()) << z.error().Text();
        const int64_t t = UTC(c.at);
        // The pair t - 1 and t pins the change to the exact second, and the two checks after it
        // prove that the periods meet there without a gap.
        EXPECT_EQ(z->OffsetAt(t - 1), c.before);
        EXPECT_EQ(z->OffsetAt(t), c.after);
        EXPECT_EQ(z->Lookup(t).start, t);
        EXPECT_EQ(z->Lookup(t - 1).end, t);
    }
    // A rule without a summer part has one offset for all time: 3:30 is 12600 seconds. The
    // abbreviation comes without its angle brackets.
    auto fixed = Zone::FromPosixTZ("test", "<+0330>-3:30");
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->OffsetAt(0), 12600);
    EXPECT_EQ(fixed->Lookup(0).abbr, "+0330");
}

// The wall-clock rule for zones east and west of UTC, and for summer time below standard.
TEST(Zone, FromWall) {
    // The Z in wall only satisfies the parser; the fields are local clock readings. The EST5EDT
    // rows at 00:59:59 and 02:00:00 frame the repeated hour, using the old offset (4 hours) and
    // the new one (5 hours).
    struct Case {
        const char* tz;
        const char* wall;
        const char* want;  // UTC
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-31T02:30:00Z", "2024-03-31T01:30:00Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-27T02:30:00Z", "2024-10-27T01:30:00Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T02:30:00Z", "2024-03-10T07:30:00Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T01:30:00Z", "2024-11-03T06:30:00Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T00:59:59Z", "2024-11-03T04:59:59Z"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T02:00:00Z", "2024-11-03T07:00:00Z"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2024-03-31T01:30:00Z", "2024-03-31T01:30:00Z"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2024-10-27T01:30:00Z", "2024-10-27T01:30:00Z"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-04-07T02:30:00Z", "2024-04-06T16:30:00Z"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-10-06T02:30:00Z", "2024-10-05T16:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.wall);
        auto z = Zone::FromPosixTZ("test", c.tz);
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->FromWall(UTC(c.wall)), UTC(c.want));
    }
}

// A file that cannot be opened yields an empty string, which the size checks in the tests turn
// into a failure.
std::string ReadSystemZone(const std::string& name) {
    std::ifstream f("/usr/share/zoneinfo/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Zone, TZifData) {
    const std::string data = ReadSystemZone("Europe/Belgrade");
    ASSERT_GT(data.size(), 100u);
    auto z = Zone::FromTZif("Europe/Belgrade", data);
    ASSERT_TRUE(z.has_value()) << z.error().Text();

    // Type 0 before the first transition, the table, then the footer rule.
    EXPECT_EQ(z->Lookup(UTC("1800-01-01T00:00:00Z")).offset, 4920);
    EXPECT_EQ(z->Lookup(UTC("1800-01-01T00:00:00Z")).abbr, "LMT");
    EXPECT_EQ(z->Lookup(UTC("1800-01-01T00:00:00Z")).start, kBeginningOfTime);
    EXPECT_EQ(z->Lookup(UTC("1943-07-01T00:00:00Z")).abbr, "CEST");
    EXPECT_EQ(z->Lookup(UTC("2024-01-01T00:00:00Z")).abbr, "CET");
    EXPECT_EQ(z->Lookup(UTC("2200-07-01T00:00:00Z")).abbr, "CEST");
    EXPECT_TRUE(z->Lookup(UTC("2200-07-01T00:00:00Z")).isDst);
    // Shows that the footer rule dates the change itself: 30 March 2200 is the last Sunday of the
    // month, and 02:00 at offset 3600 is 01:00 UTC.
    EXPECT_EQ(z->Lookup(UTC("2200-07-01T00:00:00Z")).start, UTC("2200-03-30T01:00:00Z"));

    // The carried copy is this file.
    const Zone& fiscal = FiscalZone();
    EXPECT_EQ(fiscal.Name(), "Europe/Belgrade");
    // Samples about 3000 instants between 1843 and 2223. The step is some 46.3 days and no whole
    // number of days, so the time of day shifts from sample to sample.
    for (int64_t t = -4'000'000'000; t < 8'000'000'000; t += 3'999'991) {
        ASSERT_EQ(fiscal.OffsetAt(t), z->OffsetAt(t)) << t;
    }
}

TEST(Zone, TZifRefusals) {
    const std::string data = ReadSystemZone("Europe/Belgrade");
    ASSERT_GT(data.size(), 100u);

    // Every cut of the file is refused and never read past its end.
    for (size_t n = 0; n < data.size(); ++n) {
        EXPECT_FALSE(Zone::FromTZif("cut", std::string_view(data).substr(0, n)).has_value()) << n;
    }

    // A failed ASSERT leaves only this lambda, so the later refusals are still tried.
    auto refused = [](std::string d, const char* why) {
        auto z = Zone::FromTZif("x", d);
        ASSERT_FALSE(z.has_value()) << why;
        EXPECT_EQ(z.error().Text(), std::string("tzif: x: ") + why);
    };
    std::string v1 = data;
    // Byte 4 is the version, right after the four-byte magic. Only the first header is changed,
    // and that is enough for the refusal.
    v1[4] = '\0';
    refused(v1, "version 1 data carries no 64-bit times");
    refused("TZjf" + data.substr(4), "not TZif data");

    std::string footer = data;
    // Searches from the end to hit the footer. Replacing one digit keeps the length, so the month
    // range is the only thing wrong.
    const size_t rule = footer.rfind("M10.5.0/3");
    ASSERT_NE(rule, std::string::npos);
    footer[rule + 1] = '9';  // M90.5.0/3
    refused(footer, "invalid TZ rule \"CET-1CEST,M3.5.0,M90.5.0/3\"");

    // The 64-bit block: header, then 8-byte times, then one type index per time.
    const size_t v2 = data.find("TZif", 4);
    // Reads a big-endian count of the second header. The counts start at byte 20, after 4 + 1 + 15
    // bytes, and field follows their order in the header: 3 is the transitions, 4 the types.
    auto count = [&](size_t field) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + v2 + 20 + 4 * field);
        return size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
    };
    const size_t times = count(3);
    ASSERT_GT(times, 2u);
    std::string order = data;
    // The times start after the 44-byte header. Two equal times are enough, as the reader wants
    // them strictly ascending.
    std::copy_n(data.begin() + v2 + 44, 8, order.begin() + v2 + 44 + 8);  // second time = first
    refused(order, "transitions out of order");
    std::string index = data;
    // Type indexes follow the times, 8 bytes each. With n types the highest valid index is n - 1,
    // so n itself must be refused.
    index[v2 + 44 + times * 8] = static_cast<char>(count(4));  // one past the last type
    refused(index, "bad local time type index");
    // Dropping the last byte removes the newline that closes the footer.
    refused(data.substr(0, data.size() - 1), "unterminated footer");
    // Searching from size - 2 passes over the closing newline and finds the opening one. The cut
    // falls just before it, so the data block is complete and nothing follows.
    refused(data.substr(0, data.rfind('\n', data.size() - 2)), "missing footer");
}

}  // namespace
}  // namespace kvirn::model
