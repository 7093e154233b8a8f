// The fiscal zone and the TZif reader against zdump, which reads the system's tz database.
#include "model/fiscal_zone.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "model/fiscal_time.hpp"

namespace kvirn::model {
namespace {

// One line of `zdump -v`: a UTC second and the local time zdump shows for it.
struct ZdumpLine {
    int64_t utc;
    LocalDateTime local;
    std::string abbr;
    bool isDst;
    int32_t offset;
};

std::vector<ZdumpLine> Zdump(const std::string& zone, int fromYear, int toYear) {
    const std::string cmd = "zdump -v -c" + std::to_string(fromYear) + "," + std::to_string(toYear) + " " + zone;
    std::FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;

    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto when = [](std::istringstream& in) {
        std::string wday, mon, clock;
        int64_t day = 0, year = 0;
        in >> wday >> mon >> day >> clock >> year;
        int month = 0;
        for (int i = 0; i < 12; ++i)
            if (mon == kMonths[i]) month = i + 1;
        int h = 0, m = 0, s = 0;
        std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s);
        return LocalDateTime::Of(year, month, day, h, m, s);
    };

    std::vector<ZdumpLine> lines;
    std::istringstream all(out);
    for (std::string line; std::getline(all, line);) {
        if (line.find(" UT = ") == std::string::npos) continue;  // the "NULL" lines at the ends
        std::istringstream in(line);
        std::string name, ut, eq, isdst, gmtoff;
        in >> name;
        const LocalDateTime utc = when(in);
        in >> ut >> eq;
        ZdumpLine z;
        z.local = when(in);
        in >> z.abbr >> isdst >> gmtoff;
        EXPECT_EQ(ut, "UT") << line;
        z.utc = utc.Value().sec;
        z.isDst = isdst == "isdst=1";
        z.offset = std::stoi(gmtoff.substr(gmtoff.find('=') + 1));
        lines.push_back(z);
    }
    return lines;
}

// zdump lists each change as the second before it and the second it takes effect.
struct Change {
    int64_t at;
    int32_t before, after;
};

std::vector<Change> Changes(const std::vector<ZdumpLine>& lines) {
    std::vector<Change> out;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].utc == lines[i - 1].utc + 1) out.push_back({lines[i].utc, lines[i - 1].offset, lines[i].offset});
    }
    return out;
}

// The zone agrees with every zdump line and follows the wall-clock rule at every change.
void CheckAgainstZdump(const Zone& z, const std::vector<ZdumpLine>& lines) {
    for (const ZdumpLine& l : lines) {
        SCOPED_TRACE(z.Name() + " " + l.local.String() + " " + l.abbr);
        const ZonePeriod p = z.Lookup(l.utc);
        EXPECT_EQ(p.offset, l.offset);
        EXPECT_EQ(p.abbr, l.abbr);
        EXPECT_EQ(p.isDst, l.isDst);
        EXPECT_EQ(l.local.Value().sec, l.utc + l.offset);  // zdump's own arithmetic
    }
    for (const Change& c : Changes(lines)) {
        SCOPED_TRACE(z.Name() + " change at " + std::to_string(c.at));
        EXPECT_EQ(z.OffsetAt(c.at - 1), c.before);
        EXPECT_EQ(z.OffsetAt(c.at), c.after);
        const int64_t lo = c.at + std::min(c.before, c.after), hi = c.at + std::max(c.before, c.after);
        for (int64_t wall : {lo - 1, lo, (lo + hi) / 2, hi - 1, hi}) {
            int64_t want;
            if (wall < lo || wall >= hi) {
                want = wall - (wall < lo ? c.before : c.after);  // not touched by the change
            } else if (c.after > c.before) {
                want = wall - c.before;  // skipped: the offset before the change
            } else {
                want = wall - c.after;  // repeated: the later occurrence
            }
            EXPECT_EQ(z.FromWall(wall), want) << "wall " << wall;
        }
    }
}

TEST(FiscalZone, AgreesWithZdump) {
    const auto lines = Zdump("Europe/Belgrade", 1990, 2041);
    const auto changes = Changes(lines);
    ASSERT_EQ(changes.size(), 2u * 51);  // two a year, 1990 to 2040
    CheckAgainstZdump(FiscalZone(), lines);

    // The text forms and AtZone at each line zdump prints.
    for (const ZdumpLine& l : lines) {
        SCOPED_TRACE(l.local.String());
        const Instant t = Instant::FromUnix(l.utc);
        EXPECT_EQ(t.WithStyle(StyleLocal).String(), l.local.String());
        EXPECT_EQ(t.String(), l.local.String() + (l.offset == 7200 ? "+02:00" : "+01:00"));
        EXPECT_EQ(LocalOf(t), l.local);
        // Back through AtZone: the same instant, or the later one where the hour repeats.
        const Instant back = l.local.AtZone();
        EXPECT_EQ(LocalOf(back), l.local);
        EXPECT_TRUE(back.Unix() == l.utc || (l.isDst && back.Unix() == l.utc + 3600)) << back.String();
    }

    // A sample of instants across the years, UTC to local.
    int64_t checked = 0;
    size_t next = 0;
    int32_t offset = changes.front().before;
    const int64_t end = LocalDateTime::Of(2041, 1, 1).Value().sec;
    for (int64_t t = LocalDateTime::Of(1990, 1, 1).Value().sec; t < end; t += 3 * 3600 + 17 * 60 + 13, ++checked) {
        while (next < changes.size() && changes[next].at <= t) offset = changes[next++].after;
        const Instant i = Instant::FromUnix(t, 250'000'000);
        ASSERT_EQ(i.Offset().count(), offset) << t;
        ASSERT_EQ(i.String(), LocalDateTime(TimeValue{t + offset, 250'000'000}).String() +
                                  (offset == 7200 ? "+02:00" : "+01:00"));
    }
    EXPECT_GT(checked, 100'000);
}

std::string ReadSystemZone(const std::string& name) {
    std::ifstream f("/usr/share/zoneinfo/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The reader and its rule evaluator are general: zones east and west of UTC, in both
// hemispheres, with summer time below standard time, with rule times before midnight, and
// beyond the end of their tables.
TEST(Zone, OtherZonesAgreeWithZdump) {
    for (const char* name : {"Europe/Belgrade", "America/New_York", "Australia/Sydney", "Europe/Dublin",
                             "America/Nuuk", "Pacific/Chatham", "America/Santiago", "Asia/Tehran"}) {
        SCOPED_TRACE(name);
        auto z = Zone::FromTZif(name, ReadSystemZone(name));
        ASSERT_TRUE(z.has_value()) << z.error().Text();
        const auto lines = Zdump(name, 1900, 2100);
        ASSERT_GT(Changes(lines).size(), 10u);
        CheckAgainstZdump(*z, lines);
    }
}

}  // namespace
}  // namespace kvirn::model
