/*
 * Tests the logger from the text of one line up to whole log sets on disk. The early tests check
 * formatting, levels and routing, mostly with writers in memory; the File and Daily tests write to
 * fresh folders under /tmp and compare what the files hold after rotation, removal and restart.
 * Where time matters it comes from clocks the tests move, and local dates from a zone set by
 * ZoneGuard. The rotation tests cause real failures, such as moved folders, used up descriptors
 * and file flags, watch the writes through Bounds, and rebuild the sequence of numbered lines to
 * find losses, repeats and splits.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/fsx/testing/file_flags.hpp"
#include "logging/capture.hpp"
#include "logging/daily.hpp"
#include "logging/file.hpp"
#include "logging/handler.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"
#include "logging/setup.hpp"

using namespace kvirn;
using namespace kvirn::logging;
using namespace std::chrono;

namespace {

std::string TempDir() {
    // mkdtemp writes the final name into the template, so it has to be a writable array. Each call
    // gives a new folder, so no test sees another's files.
    char tmpl[] = "/tmp/logging_test.XXXXXX";
    return mkdtemp(tmpl);
}

std::string Read(const std::string& path) {
    auto r = fsx::ReadFile(path);
    // A file that cannot be read gives a text no test writes, so a comparison fails with that text
    // shown and needs no separate check.
    return r ? *r : std::string("<missing>");
}

void WriteSized(const std::string& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }

int64_t SizeOf(const std::string& path) {
    struct stat st {};
    // -1 tells a missing file from an empty one, whose size is 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs the body with TZ set to a POSIX zone rule, then restores the host zone.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The value is copied because setenv may invalidate the pointer getenv gave; had_ tells an
        // unset TZ from an empty one, so the destructor can put back either state.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ by itself, so tzset makes the new rule take effect, here
        // and again when the old value is back.
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

system_clock::time_point At(int y, unsigned m, unsigned d, int h, int min, int s, int ms = 0) {
    // The parts are read as UTC, so a test of local time adds the offset itself: 22:59:59 here is
    // 23:59:59 in a zone at +01:00.
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + milliseconds{ms};
}

// Polls until f holds, up to a generous deadline.
template <class F>
bool Eventually(F f) {
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return f();
}

// The line without its "time=... " part.
std::string Body(const std::string& line) {
    // The time form holds no blank, so the first one ends the part that differs from run to run; a
    // line without any is given back whole.
    auto sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace

TEST(LogLine, QuotesWhatWouldBreakTheLine) {
    // Each want is the line after its time. Letters outside ASCII, emoji and a backslash stay
    // bare; an empty text, blanks, '=', quotes, control characters, a no-break space and bytes
    // that are not UTF-8 force quotes. The key "a key" shows that keys follow the same rule as
    // values, and the last rows show how numbers, durations and errors become text.
    struct Case {
        std::string msg;
        std::vector<Attr> attrs;
        std::string want;
    } cases[] = {
        {"Kasa 1", {}, "level=INFO msg=\"Kasa 1\"\n"},
        {"Task scheduler started", {{"tasks", 7}}, "level=INFO msg=\"Task scheduler started\" tasks=7\n"},
        {"m", {{"city", "Čačak"}}, "level=INFO msg=m city=Čačak\n"},
        {"m", {{"k", ""}}, "level=INFO msg=m k=\"\"\n"},
        {"m", {{"err", "a\nb"}}, "level=INFO msg=m err=\"a\\nb\"\n"},
        {"m", {{"warnings", "[card-missing pin-required]"}}, "level=INFO msg=m warnings=\"[card-missing pin-required]\"\n"},
        {"m", {{"path", "C:\\x"}}, "level=INFO msg=m path=C:\\x\n"},
        {"m", {{"q", "a=b"}}, "level=INFO msg=m q=\"a=b\"\n"},
        {"m", {{"q", "say \"hi\""}}, "level=INFO msg=m q=\"say \\\"hi\\\"\"\n"},
        {"m", {{"tab", "a\tb"}}, "level=INFO msg=m tab=\"a\\tb\"\n"},
        {"m", {{"del", "a\x7f"}}, "level=INFO msg=m del=\"a\\x7f\"\n"},
        {"m", {{"nbsp", "a\u00a0b"}}, "level=INFO msg=m nbsp=\"a\\u00a0b\"\n"},
        {"m", {{"bad", "a\xff"}}, "level=INFO msg=m bad=\"a\\xff\"\n"},
        {"m", {{"emoji", "😀"}}, "level=INFO msg=m emoji=😀\n"},
        {"m", {{"a key", "v"}}, "level=INFO msg=m \"a key\"=v\n"},
        {"", {}, "level=INFO msg=\"\"\n"},
        {"m", {{"ok", true}, {"n", -12}, {"f", 2.5}, {"big", 1e6}}, "level=INFO msg=m ok=true n=-12 f=2.5 big=1e+06\n"},
        {"m", {{"d", nanoseconds(1500000)}, {"e", kvirn::Error::New("store: gone")}}, "level=INFO msg=m d=1.5ms e=\"store: gone\"\n"},
    };
    for (const auto& c : cases) {
        Record r{system_clock::now(), Level::Info, c.msg, c.attrs};
        std::string line = FormatRecord(r);
        EXPECT_TRUE(line.starts_with("time=")) << line;
        EXPECT_EQ(Body(line), c.want) << c.msg;
    }
}

TEST(LogLine, TimeIsLocalWithMillisecondsTruncated) {
    // The first row has 123 ms and 999 µs, which must give .123 and not .124. POSIX rules count
    // hours west of Greenwich, so CET-1 lies one hour east. 22:00 UTC in July is midnight of the
    // next day at +02:00, and 03:00 UTC on 1 January is still 22:00 of the old year at -05:00;
    // +05:30 covers an offset that is no whole hour.
    struct Case {
        const char* tz;
        system_clock::time_point t;
        std::string want;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 12, 14, 12, 5, 9, 123) + microseconds(999),
         "2026-12-14T13:05:09.123+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 7, 1, 22, 0, 0), "2026-07-02T00:00:00.000+02:00"},
        {"UTC0", At(2026, 12, 14, 12, 5, 9, 7), "2026-12-14T12:05:09.007Z"},
        {"EST5EDT,M3.2.0,M11.1.0", At(2026, 1, 1, 3, 0, 0), "2025-12-31T22:00:00.000-05:00"},
        {"<+0530>-5:30", At(2026, 1, 1, 0, 0, 0, 999), "2026-01-01T05:30:00.999+05:30"},
    };
    for (const auto& c : cases) {
        ZoneGuard z(c.tz);
        EXPECT_EQ(RecordTime(c.t), c.want) << c.tz;
    }
}

TEST(Levels, ParseAndNames) {
    // Error is also the default passed in, so apart from "ERROR" with its line feed each row that
    // wants it shows a text that is not recognised: "warning" does not count as WARN, a number is
    // no level, and only blanks at the ends are dropped.
    struct Case {
        std::string text;
        Level want;
    } cases[] = {
        {"TRACE", Level::Trace}, {"debug", Level::Debug}, {" info ", Level::Info}, {"Warn", Level::Warn},
        {"ERROR\n", Level::Error}, {"warning", Level::Error}, {"", Level::Error}, {"8", Level::Error},
        {"in fo", Level::Error},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text, Level::Error), c.want) << c.text;

    EXPECT_EQ(LevelName(Level::Trace), "TRACE");
    EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
    EXPECT_EQ(LevelName(Level::Info), "INFO");
    EXPECT_EQ(LevelName(Level::Warn), "WARN");
    EXPECT_EQ(LevelName(Level::Error), "ERROR");
    EXPECT_EQ(LevelName(static_cast<Level>(-12)), "TRACE");
}

TEST(Handler, RoutesByLevelToMainAndSecond) {
    // The second writer admits from WARN whatever level main has, so with main at ERROR a WARN
    // record reaches only the second. Without a second writer main's level alone decides.
    struct Case {
        Level mainLevel;
        bool withSecond;
        Level record;
        bool inMain, inSecond;
    } cases[] = {
        {Level::Error, true, Level::Warn, false, true},   // WARN reaches the errors file whatever the level
        {Level::Error, true, Level::Info, false, false},
        {Level::Error, true, Level::Error, true, true},
        {Level::Info, true, Level::Debug, false, false},
        {Level::Info, true, Level::Info, true, false},
        {Level::Trace, true, Level::Trace, true, false},
        {Level::Trace, false, Level::Warn, true, false},
        {Level::Warn, false, Level::Info, false, false},
    };
    for (const auto& c : cases) {
        auto main = std::make_shared<MemoryWriter>();
        // Made even when it is not handed to the handler, so its emptiness can be checked.
        auto second = std::make_shared<MemoryWriter>();
        auto h = NewHandler(main, c.mainLevel, c.withSecond ? second : nullptr);
        EXPECT_EQ(h->Enabled(c.record), c.inMain || c.inSecond);
        h->Handle(Record{system_clock::now(), c.record, "x", {}});
        EXPECT_EQ(main->Lines().size(), c.inMain ? 1u : 0u) << LevelName(c.mainLevel) << " " << LevelName(c.record);
        EXPECT_EQ(second->Lines().size(), c.inSecond ? 1u : 0u) << LevelName(c.mainLevel) << " " << LevelName(c.record);
        if (c.inMain) {
            EXPECT_NE(main->Lines()[0].find(fmt::format(" level={} ", LevelName(c.record))), std::string::npos);
        }
    }
}

TEST(Handler, DefaultIsStandardErrorAtInfoUntilSet) {
    // null installs the standard error handler, so the result does not hang on what an earlier
    // test set; the handler it replaced is kept and put back at the end.
    auto prev = SetDefault(nullptr);
    EXPECT_TRUE(Enabled(Level::Info));
    EXPECT_FALSE(Enabled(Level::Debug));
    {
        Capture cap(Level::Trace);
        EXPECT_TRUE(Enabled(Level::Trace));
        Trace("APDU Request (SELECT) : 00 A4", {{"n", 1}});
        ASSERT_EQ(cap.Lines().size(), 1u);
        EXPECT_EQ(Body(cap.Lines()[0]), "level=TRACE msg=\"APDU Request (SELECT) : 00 A4\" n=1\n");
    }
    EXPECT_FALSE(Enabled(Level::Debug));
    SetDefault(prev);
}

TEST(Handler, ConsoleCopyGetsTheRecordWhenTheFileFails) {
    struct Broken : Writer {
        Result<size_t> Write(std::string_view) override { return Fail(kvirn::Error::New("write kvirn.log: no space")); }
    };
    auto console = std::make_shared<MemoryWriter>();
    MultiWriter both(std::make_shared<Broken>(), console);
    EXPECT_FALSE(both.Write("line\n"));
    EXPECT_EQ(console->Lines(), std::vector<std::string>{"line\n"});
    auto file = std::make_shared<MemoryWriter>();
    MultiWriter fine(file, console);
    // The count is the length of the text, 2, not the 4 bytes written to both together.
    EXPECT_EQ(fine.Write("x\n").value_or(0), 2u);
    EXPECT_EQ(file->Lines().size(), 1u);
    EXPECT_EQ(console->Lines().size(), 2u);
}

TEST(File, RotatesBeforeTheWriteThatWouldPassTheLimit) {
    const std::string dir = TempDir() + "/log";  // made by the first write
    const std::string path = dir + "/kvirn.log";
    File f(path, 100, 3);
    ASSERT_TRUE(f.Write(std::string(60, 'a')));
    ASSERT_TRUE(f.Write(std::string(40, 'b')));  // exactly 100: stays
    EXPECT_EQ(SizeOf(path), 100);
    EXPECT_FALSE(fsx::Exists(path + ".1"));
    ASSERT_TRUE(f.Write("c"));  // 101 would pass: rotate first
    EXPECT_EQ(Read(path), "c");
    EXPECT_EQ(Read(path + ".1"), std::string(60, 'a') + std::string(40, 'b'));

    // A record longer than the limit rotates the current file and goes whole into a new one.
    ASSERT_TRUE(f.Write(std::string(250, 'L')));
    EXPECT_EQ(Read(path), std::string(250, 'L'));
    EXPECT_EQ(Read(path + ".1"), "c");
    // Two rotations have moved these 100 bytes: first to .1, then on to .2 when the file holding c
    // took that number.
    EXPECT_EQ(Read(path + ".2").size(), 100u);
    // Even an empty open file is rotated by a record over the limit.
    ASSERT_TRUE(f.Write(std::string(10, 'e')));  // rotates: 260 > 100
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(Read(path), std::string(10, 'e'));
}

TEST(File, FirstWriteAfterStartAppendsWithoutTheSizeTest) {
    const std::string dir = TempDir();
    const std::string path = dir + "/kvirn.log";
    // The file on disk is already five times the limit of 100. The write that opens it still
    // appends, giving 506 bytes; the next one compares 506 + 7 with the limit and rotates.
    WriteSized(path, 500);
    {
        File f(path, 100, 10);
        ASSERT_TRUE(f.Write("first\n"));
        EXPECT_EQ(SizeOf(path), 506);
        EXPECT_FALSE(fsx::Exists(path + ".1"));
        ASSERT_TRUE(f.Write("second\n"));  // size counting started from the size on disk
        EXPECT_EQ(Read(path), "second\n");
        EXPECT_EQ(SizeOf(path + ".1"), 506);
    }
    // After Close the next write opens the file again, without rotating.
    File g(path, 5, 10);
    // The file holds the 7 bytes of "second", already over the limit of 5 that g has, yet both
    // writes append, because each of them is the one that opens the file.
    ASSERT_TRUE(g.Write("third\n"));
    ASSERT_TRUE(g.Close());
    ASSERT_TRUE(g.Write("fourth\n"));
    EXPECT_EQ(Read(path), "second\nthird\nfourth\n");
}

TEST(File, ShiftsNumberedCopiesAndDropsTheLast) {
    const std::string dir = TempDir();
    const std::string path = dir + "/kvirn.log";
    // Copies 1..10 exist except 4 and 7.
    for (int n = 1; n <= 10; ++n)
        if (n != 4 && n != 7) std::ofstream(fmt::format("{}.{}", path, n)) << "copy" << n;
    std::ofstream(path) << "current";
    File f(path, 10, 10);
    ASSERT_TRUE(f.Write("x"));      // first write: appends ("currentx", 8 bytes)
    ASSERT_TRUE(f.Write("yyyyy"));  // 13 > 10: rotate
    EXPECT_EQ(Read(path), "yyyyy");
    // The copies move up by one number and the gaps move with them: 4 and 7 were missing before, 5
    // and 8 are missing now. Moving the newest copy first would write it over the next, so the
    // contents are compared copy by copy.
    EXPECT_EQ(Read(path + ".1"), "currentx");
    EXPECT_EQ(Read(path + ".2"), "copy1");
    EXPECT_EQ(Read(path + ".3"), "copy2");
    EXPECT_EQ(Read(path + ".4"), "copy3");
    EXPECT_FALSE(fsx::Exists(path + ".5"));  // copy 4 was missing
    EXPECT_EQ(Read(path + ".6"), "copy5");
    EXPECT_EQ(Read(path + ".7"), "copy6");
    EXPECT_FALSE(fsx::Exists(path + ".8"));
    EXPECT_EQ(Read(path + ".9"), "copy8");
    EXPECT_EQ(Read(path + ".10"), "copy9");  // copy 10 dropped
    EXPECT_FALSE(fsx::Exists(path + ".11"));
}

TEST(File, ConcurrentRecordsAreNeverSplit) {
    const std::string dir = TempDir();
    const std::string path = dir + "/kvirn.log";
    // A record is under 200 bytes, so 3200 of them make less than 640000 bytes and fewer than 200
    // files of 4096. With 1000 copies kept none is dropped, and a record that cannot be found was
    // lost.
    auto f = NewFile(path, 4096, 1000);
    auto h = NewHandler(f, Level::Info);
    constexpr int kThreads = 8, kEach = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The padding of 0 to 49 bytes varies the length of the records, so they meet the
                // end of a file at varying places.
                std::vector<Attr> a{{"thread", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(i % 50), 'p')}};
                h->Handle(Record{system_clock::now(), Level::Info, "Concurrent record", a});
            }
        });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(f->Close());

    std::set<std::string> seen;
    int files = 0;
    auto entries = fsx::ReadDir(dir);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        ++files;
        std::string content = Read(dir + "/" + e.name);
        EXPECT_LE(content.size(), 4096u) << e.name;
        size_t start = 0;
        // Goes from line feed to line feed; start ends up behind the last one, so text after it
        // would be a record without its end.
        for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = content.substr(start, nl - start);
            ASSERT_TRUE(line.starts_with("time=")) << line;
            auto t = line.find(" thread=");
            ASSERT_NE(t, std::string::npos) << line;
            seen.insert(line.substr(t, line.find(" pad=") - t));
        }
        EXPECT_EQ(start, content.size()) << "a record was split in " << e.name;
    }
    EXPECT_GT(files, 1);
    // thread and i together name one record, so 8 * 400 = 3200 different pairs mean that none is
    // missing.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

namespace {

// Holds a time in system_clock's own ticks. The function Fn gives refers back to this object, so
// the clock has to outlive the log that calls it and is declared before the log in the tests.
struct FakeClock {
    std::atomic<int64_t> ns{0};
    void Set(system_clock::time_point t) { ns = t.time_since_epoch().count(); }
    Clock Fn() {
        return [this] { return system_clock::time_point(system_clock::duration(ns.load())); };
    }
};

std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (auto& p : paths) out.push_back(fsx::Base(p));
    return out;
}

}  // namespace

TEST(Daily, NamesTheFileByTheLocalDateOfTheWrite) {
    ZoneGuard z("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::string dir = TempDir() + "/log";
    FakeClock clock;
    Daily d(dir, "errors", 365, 0, clock.Fn());
    EXPECT_TRUE(d.Files().empty());  // the folder does not exist yet

    clock.Set(At(2026, 12, 14, 22, 59, 59));  // 23:59:59 local
    // The clock stood at 1970 when d was made, so the date in the name has to come from the write.
    // The two writes lie two seconds apart on both sides of local midnight, though both are on 14
    // December in UTC.
    ASSERT_TRUE(d.Write("late\n"));
    clock.Set(At(2026, 12, 14, 23, 0, 1));  // 00:00:01 local, the next day
    ASSERT_TRUE(d.Write("after midnight\n"));
    ASSERT_TRUE(d.Write("same day\n"));
    EXPECT_EQ(Names(d.Files()), (std::vector<std::string>{"errors-2026-12-14.log", "errors-2026-12-15.log"}));
    EXPECT_EQ(Read(dir + "/errors-2026-12-14.log"), "late\n");
    EXPECT_EQ(Read(dir + "/errors-2026-12-15.log"), "after midnight\nsame day\n");
}

TEST(Daily, FilesMatchesOnlyThePrefixPattern) {
    const std::string dir = TempDir();
    // The date is matched by shape, four, two and two characters between hyphens, digits or not; č
    // takes two bytes but counts as one character. The month of one digit, the other prefixes and
    // the name without a date are passed over.
    for (const char* n : {"errors-2026-12-14.log", "errors-2025-01-01.log", "errors-abcd-ef-gh.log",
                          "errors-2026-1-14.log", "errors-2026-12-14.log.1", "api-2026-12-14.log", "errors.log",
                          "xerrors-2026-12-14.log", "errors-2026-12-1č.log"})
        std::ofstream(dir + "/" + n) << "x";
    Daily d(dir, "errors", 365, 0, nullptr);
    EXPECT_EQ(Names(d.Files()), (std::vector<std::string>{"errors-2025-01-01.log", "errors-2026-12-14.log.1",
                                                         "errors-2026-12-14.log", "errors-2026-12-1č.log",
                                                         "errors-abcd-ef-gh.log"}));
    EXPECT_EQ(d.Files()[0], dir + "/errors-2025-01-01.log");
    // The parts of a day in the order written, the day's file last; the kept file first.
    for (const char* n : {"errors-2026-12-14.log.2", "errors-2026-12-14.log.10", "errors-2026-12-14.log.01",
                          "errors-2026-12-14.log.", "errors-2026-12-14.log.2x", "errors-kept.log"})
        std::ofstream(dir + "/" + n) << "x";
    // Part numbers are ordered as numbers, so 10 comes after 2. "01", an empty number and "2x" are
    // no part names, and those files are left out of the list.
    EXPECT_EQ(Names(d.Files()), (std::vector<std::string>{"errors-kept.log", "errors-2025-01-01.log",
                                                         "errors-2026-12-14.log.1", "errors-2026-12-14.log.2",
                                                         "errors-2026-12-14.log.10", "errors-2026-12-14.log",
                                                         "errors-2026-12-1č.log", "errors-abcd-ef-gh.log"}));
}

TEST(Daily, RemovesFilesOlderThanTheKeptDays) {
    ZoneGuard z("UTC0");
    const std::string dir = TempDir();
    for (const char* n : {"errors-2025-12-12.log", "errors-2025-12-13.log", "errors-2025-12-14.log",
                          "errors-2026-06-01.log", "api-2020-01-01.log"})
        std::ofstream(dir + "/" + n) << "x";
    FakeClock clock;
    clock.Set(At(2026, 12, 14, 12, 0, 0));
    Daily d(dir, "errors", 365, 0, clock.Fn());
    // 365 days before 14 December 2026 is 14 December 2025. That day is still kept; the 12th and
    // 13th go with the first write.
    ASSERT_TRUE(d.Write("w\n"));
    EXPECT_EQ(Names(d.Files()), (std::vector<std::string>{"errors-2025-12-14.log", "errors-2026-06-01.log",
                                                         "errors-2026-12-14.log"}));
    EXPECT_TRUE(fsx::Exists(dir + "/api-2020-01-01.log"));  // another prefix is left alone

    // Within the day nothing is removed; at the first write of the next day the limit moves.
    clock.Set(At(2026, 12, 14, 23, 0, 0));
    std::ofstream(dir + "/errors-2025-12-01.log") << "x";
    // The date is over a year old, yet the file stays, as the day's first write has already done
    // the removal.
    ASSERT_TRUE(d.Write("w\n"));
    EXPECT_TRUE(fsx::Exists(dir + "/errors-2025-12-01.log"));
    clock.Set(At(2026, 12, 15, 0, 0, 1));
    ASSERT_TRUE(d.Write("w\n"));
    EXPECT_EQ(Names(d.Files()), (std::vector<std::string>{"errors-2026-06-01.log", "errors-2026-12-14.log",
                                                         "errors-2026-12-15.log"}));
    // Across a leap day the calendar is counted, not 365 * 24 hours.
    Daily api(dir, "api", 30, 0, [] { return At(2028, 3, 1, 12, 0, 0); });
    // 2028 has a 29 February, so 30 days before 1 March is 31 January; with 28 days in February it
    // would be the 30th.
    std::ofstream(dir + "/api-2028-01-30.log") << "x";
    std::ofstream(dir + "/api-2028-01-31.log") << "x";
    ASSERT_TRUE(api.Write("w\n"));
    EXPECT_EQ(Names(api.Files()), (std::vector<std::string>{"api-2028-01-31.log", "api-2028-03-01.log"}));
}

TEST(Daily, SizeCapRemovesTheOldestButNeverTheCurrentDay) {
    ZoneGuard z("UTC0");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, size_t>> files;  // existing files and sizes
        std::vector<std::string> want;
    } cases[] = {
        {"new day, two older days of 30 each", {{"errors-2026-12-12.log", 30}, {"errors-2026-12-13.log", 30}},
         {"errors-2026-12-13.log", "errors-2026-12-14.log"}},
        {"restart on a day already at 60, older 10", {{"errors-2026-12-10.log", 10}, {"errors-2026-12-14.log", 60}},
         {"errors-2026-12-14.log"}},
        {"within the cap nothing goes", {{"errors-2026-12-12.log", 20}, {"errors-2026-12-13.log", 20}},
         {"errors-2026-12-12.log", "errors-2026-12-13.log", "errors-2026-12-14.log"}},
        {"exactly at the cap nothing goes", {{"errors-2026-12-12.log", 25}, {"errors-2026-12-13.log", 25}},
         {"errors-2026-12-12.log", "errors-2026-12-13.log", "errors-2026-12-14.log"}},
    };
    for (const auto& c : cases) {
        const std::string dir = TempDir();
        for (const auto& [n, size] : c.files) WriteSized(dir + "/" + n, size);
        Daily d(dir, "errors", 365, 50, [] { return At(2026, 12, 14, 12, 0, 0); });
        // The empty write opens the day's file and starts the removal without adding to the sum.
        // The cap is 50: 30 + 30 passes it and the older day goes; 10 + 60 passes it, the 10 go,
        // and the 60 stay since they are today's; 25 + 25 just fits.
        ASSERT_TRUE(d.Write("")) << c.name;
        EXPECT_EQ(Names(d.Files()), c.want) << c.name;
    }
}

TEST(Daily, UnopenableFolderFailsAndTheNextWriteTriesAgain) {
    const std::string base = TempDir();
    const std::string dir = base + "/log";
    // No folder can be made where a regular file stands, and this holds for root too, so the
    // failure does not depend on who runs the test.
    std::ofstream(dir) << "a file where the folder should be";
    Daily d(dir, "api", 30, 0, nullptr);
    EXPECT_FALSE(d.Write("lost\n"));
    ASSERT_EQ(std::remove(dir.c_str()), 0);
    // The next write tries at once, with no waiting time; "lost" is not kept back for it, so the
    // file holds only the later line.
    ASSERT_TRUE(d.Write("kept\n"));
    ASSERT_EQ(d.Files().size(), 1u);
    EXPECT_EQ(Read(d.Files()[0]), "kept\n");
}

TEST(Setup, WritesTheMainLogAndTheErrorsFile) {
    ZoneGuard z("UTC0");
    const std::string dir = TempDir() + "/log";
    auto prev = Default();
    struct Case {
        // An unknown level text is taken as INFO, and blanks around a known one do not matter. At
        // "error" the main log refuses the warning, which the errors file still takes.
        std::string level;
        bool api;
        bool infoInMain, warnInMain, debugInMain;
    } cases[] = {
        {"error", false, false, false, false},
        {" Info ", true, true, true, false},
        {"nonsense", false, true, true, false},
        {"DEBUG", false, true, true, true},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string d = fmt::format("{}{}", dir, run++);
        auto logs = logging::Setup(Options{c.level, d, false, c.api, [] { return At(2026, 12, 14, 12, 0, 0); }});
        Info("info record", {{"k", "v"}});
        Warn("warn record");
        Debug("debug record");
        logging::Error("error record", {{"err", kvirn::Error::New("boom")}});
        LogWhole(Level::Error, "whole record", {{"response", "{}"}});
        logs.Close();
        // The whole file equals this one line, so the record written whole is the only one that
        // reached errors-kept.log.
        EXPECT_EQ(Body(Read(d + "/errors-kept.log")), "level=ERROR msg=\"whole record\" response={}\n") << c.level;
        std::string main = Read(d + "/kvirn.log");
        std::string errors = Read(d + "/errors-2026-12-14.log");
        EXPECT_EQ(main.find("msg=\"info record\" k=v") != std::string::npos, c.infoInMain) << c.level;
        EXPECT_EQ(main.find("msg=\"warn record\"") != std::string::npos, c.warnInMain) << c.level;
        EXPECT_EQ(main.find("msg=\"debug record\"") != std::string::npos, c.debugInMain) << c.level;
        EXPECT_NE(main.find("level=ERROR msg=\"error record\" err=boom"), std::string::npos) << c.level;
        EXPECT_NE(errors.find("level=WARN msg=\"warn record\""), std::string::npos) << c.level;
        EXPECT_NE(errors.find("msg=\"error record\""), std::string::npos) << c.level;
        EXPECT_EQ(errors.find("info record"), std::string::npos) << c.level;
        EXPECT_EQ(logs.API != nullptr, c.api);
        if (c.api) {
            EXPECT_NE(main.find(fmt::format("msg=\"API exchange log enabled\" dir={}", d)), std::string::npos);
            ASSERT_TRUE(logs.API->Write("exchange\n"));
            EXPECT_EQ(Read(d + "/api-2026-12-14.log"), "exchange\n");
        }
    }
    SetDefault(prev);
}

TEST(Panic, TextsOfCaughtFailures) {
    // CurrentPanic is asked inside the handler, the only place where the thrown value is the
    // current exception. thrown is taken by value, so a string literal arrives as const char* and
    // is thrown as one.
    auto text = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return CurrentPanic();
        }
    };
    // A type with no text of its own: only its type name can tell what was thrown.
    struct Custom {};
    EXPECT_EQ(text(std::runtime_error("disk gone")), "disk gone");
    EXPECT_EQ(text("plain text"), "plain text");
    EXPECT_EQ(text(std::string("a string")), "a string");
    EXPECT_EQ(text(42), "42");
    EXPECT_NE(text(Custom{}).find("Custom"), std::string::npos);
    EXPECT_EQ(PanicText(nullptr), "<nil>");
    EXPECT_FALSE(StackText().empty());
}

namespace kvirn::events {
struct Sample {};
}  // namespace kvirn::events

TEST(Panic, TypeNames) {
    EXPECT_EQ(TypeName<kvirn::events::Sample>(), "events.Sample");
    EXPECT_EQ(TypeName<int>(), "int");
}

TEST(LogLine, LongValuesAreCutToTheLineLimit) {
    const std::string big(100000, 'x');
    const std::string ctl(20000, '\x01');  // quoted four times as long
    const std::string cyr = std::string(5000, 'a') + std::string(10000, '\xd0');  // cut inside would break UTF-8
    struct Case {
        std::string name;
        std::string msg;
        std::vector<Attr> attrs;
        std::vector<std::string> whole;  // texts the line holds as they are
        std::vector<std::string> cut;    // remarks the line holds
    } cases[] = {
        {"one long value", "Bad request", {{"uri", "/api/v3/invoices"}, {"err", big}},
         {"msg=\"Bad request\" uri=/api/v3/invoices err=\"xxx"}, {"more bytes]\"\n"}},
        {"two long values share the room", "m", {{"a", big}, {"b", big}, {"n", 7}},
         {" n=7\n"}, {"a=\"xxx", "b=\"xxx"}},
        {"a short value stays whole beside a long one", "m", {{"short", std::string(300, 's')}, {"long", ctl}},
         {std::string(300, 's')}, {"\\x01[... "}},
        {"a long message", big, {{"k", "v"}}, {" k=v\n"}, {"msg=\"xxx"}},
    };
    for (const auto& c : cases) {
        std::string line = FormatRecord(Record{system_clock::now(), Level::Warn, c.msg, c.attrs});
        EXPECT_LE(line.size(), kLineLimit) << c.name;
        // The limit alone would also hold for a line cut far too short, so fewer than 200 bytes of
        // the 8192 may stay unused.
        EXPECT_GT(line.size(), kLineLimit - 200) << c.name << ": the room is used";
        for (const auto& w : c.whole) EXPECT_NE(line.find(w), std::string::npos) << c.name << ": " << w;
        for (const auto& r : c.cut) EXPECT_NE(line.find(r), std::string::npos) << c.name << ": " << r;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    }
    // The remark counts what was left out; a cut never splits a character.
    std::vector<Attr> one{{"err", big}};
    std::string line = FormatRecord(Record{system_clock::now(), Level::Warn, "m", one});
    // kept counts the x's between the opening quote and the remark, so the remark has to name
    // 100000 - kept bytes.
    size_t x = line.find("err=\"") + 5, kept = line.find('[', x) - x;
    EXPECT_NE(line.find(fmt::format("[... {} more bytes]", big.size() - kept)), std::string::npos) << line;
    std::vector<Attr> utf{{"v", cyr}};
    line = FormatRecord(Record{system_clock::now(), Level::Warn, "m", utf});
    EXPECT_EQ(line.find("\\xd0"), std::string::npos) << "a cut inside a character";
    // A whole record is written as it is.
    line = FormatRecord(Record{system_clock::now(), Level::Error, "Signed invoice not stored", one, "", true});
    EXPECT_GT(line.size(), big.size());
    EXPECT_EQ(line.find("more bytes"), std::string::npos);
}

namespace {

// A steady clock the test moves.
struct Steady {
    // s counts seconds of a made-up steady clock, so a window of a minute ends when a test sets
    // 60. The sweeper looks every 5 ms of real time and notices soon. The function With gives
    // refers to this object, which has to outlive the handler.
    std::atomic<int64_t> s{0};
    Limits With(ratelimit::Options o = Limits{}.Lines) {
        return Limits{o, [this] { return ratelimit::Clock::time_point{} + std::chrono::hours(1000) + seconds(s.load()); },
                      milliseconds(5)};
    }
};

}  // namespace

TEST(Handler, ClientLinesAreWrittenAFewTimesAMinuteWithTheCountOfTheRest) {
    Steady clock;
    auto main = std::make_shared<MemoryWriter>();
    auto errors = std::make_shared<MemoryWriter>();
    auto prev = SetDefault(NewHandler(main, Level::Info, errors, clock.With()));
    auto count = [&](const std::shared_ptr<MemoryWriter>& w, std::string_view part) {
        size_t n = 0;
        for (const auto& l : w->Lines()) n += l.find(part) != std::string::npos;
        return n;
    };
    {
        ClientScope flood("127.0.0.2");
        // Of 50 lines with the same level, message and client 3 pass and 47 are held back; the
        // attributes differ but are no part of the limiter's key.
        for (int i = 0; i < 50; ++i) Warn("Invoice Request validation failed", {{"error", i}});
        for (int i = 0; i < 5; ++i) Warn("Bad request", {{"err", i}});
        for (int i = 0; i < 5; ++i) Info("Request served");  // below WARN: every one
        for (int i = 0; i < 5; ++i) LogLimited(Level::Info, "Invoice not signed: the client has gone", {});
        // Whole records go round the limiter, so all four are written although the same client
        // causes them.
        logging::LogWhole(Level::Error, "Signed invoice not stored", {{"response", "{}"}});
        logging::LogWhole(Level::Error, "Signed invoice not stored", {{"response", "{}"}});
        logging::LogWhole(Level::Error, "Signed invoice not stored", {{"response", "{}"}});
        logging::LogWhole(Level::Error, "Signed invoice not stored", {{"response", "{}"}});
        {
            ClientScope other("127.0.0.1");  // the innermost scope counts
            for (int i = 0; i < 5; ++i) Warn("Invoice Request validation failed", {{"error", i}});
        }
        EXPECT_EQ(CurrentClient(), "127.0.0.2");
    }
    EXPECT_EQ(CurrentClient(), "");
    for (int i = 0; i < 5; ++i) Warn("Time synchronization error");  // no client: every one

    EXPECT_EQ(count(errors, "msg=\"Invoice Request validation failed\""), 6u);
    EXPECT_EQ(count(errors, "msg=\"Bad request\""), 3u);
    EXPECT_EQ(count(main, "msg=\"Request served\""), 5u);
    EXPECT_EQ(count(main, "msg=\"Invoice not signed: the client has gone\""), 3u) << "limited though INFO";
    EXPECT_EQ(count(errors, "the client has gone"), 0u);
    EXPECT_EQ(count(errors, "msg=\"Signed invoice not stored\""), 4u);
    EXPECT_EQ(count(errors, "msg=\"Time synchronization error\""), 5u);
    EXPECT_EQ(count(errors, "suppressed="), 0u) << "no window has ended yet";

    // Once the window has ended, one line per kind and client with the count left out, with
    // no later record to bring it; a new window lets lines through again.
    clock.s = 60;
    // Four kinds held lines back: the failed validation for both clients, the bad request and the
    // INFO line. The main log gets all four counts, the errors writer the three that are WARN.
    ASSERT_TRUE(Eventually([&] { return count(main, "suppressed=") == 4; })) << "the main log gets them too";
    EXPECT_EQ(count(main, "level=INFO msg=\"Invoice not signed: the client has gone\" client=127.0.0.2 suppressed=2\n"), 1u);
    EXPECT_EQ(count(errors, "suppressed="), 3u);
    EXPECT_EQ(count(errors, "msg=\"Invoice Request validation failed\" client=127.0.0.2 suppressed=47\n"), 1u);
    EXPECT_EQ(count(errors, "msg=\"Bad request\" client=127.0.0.2 suppressed=2\n"), 1u);
    EXPECT_EQ(count(errors, "client=127.0.0.1 suppressed=2\n"), 1u);
    ClientScope flood("127.0.0.2");
    Warn("Bad request", {{"err", "again"}});
    EXPECT_EQ(count(errors, "msg=\"Bad request\" err=again"), 1u);
    // The last reference to the test's handler goes here, which joins its sweeper while clock,
    // which the sweeper reads, still exists.
    SetDefault(prev);
}

TEST(Handler, FlushWritesTheCountsOfWindowsStillOpenAndATotalBoundsAllClients) {
    Steady clock;
    auto main = std::make_shared<MemoryWriter>();
    auto h = NewHandler(main, Level::Info, nullptr,
                        clock.With({.PerKey = 2, .Window = std::chrono::minutes(1), .MaxKeys = 4096, .Total = 10}));
    auto prev = SetDefault(h);
    // 40 warnings compete for a total of 10 a window. The first five clients use it up with two
    // lines each; the other 15 lose both of theirs, which makes 30 lines left out in 15 count
    // lines.
    for (int c = 0; c < 20; ++c) {
        ClientScope scope(fmt::format("10.0.0.{}", c));
        Warn("Bad request");
        Warn("Bad request");
    }
    EXPECT_EQ(main->Lines().size(), 10u) << "the total across clients";
    h->Flush();
    auto lines = main->Lines();
    ASSERT_EQ(lines.size(), 10u + 15u);  // the other 15 clients, each with both left out
    uint64_t left = 0;
    for (size_t i = 10; i < lines.size(); ++i) {
        auto at = lines[i].find(" suppressed=");
        ASSERT_NE(at, std::string::npos) << lines[i];
        // 12 is the length of " suppressed=", so the number starts right behind it.
        left += std::stoull(lines[i].substr(at + 12));
    }
    EXPECT_EQ(left, 30u) << "every line left out is counted once";
    h->Flush();
    EXPECT_EQ(main->Lines().size(), 25u) << "counted once only";

    // Left out by the window's total, a line that stands for several is counted as all of them.
    {
        ClientScope scope("10.0.0.99");
        // The 6 says that the record stands for itself and five events before it. When it is held
        // back, its own attribute of 5 is lost with it and the count line gives all 6.
        logging::LogCounted(Level::Warn, "http: request refused: head too large", {{"suppressed", 5}}, 6);
    }
    // The steady clock has not moved, so the window's 10 lines stay used up; the flushes in
    // between have freed none.
    EXPECT_EQ(main->Lines().size(), 25u) << "the window's total is taken";
    h->Flush();
    ASSERT_EQ(main->Lines().size(), 26u);
    EXPECT_NE(main->Lines().back().find("msg=\"http: request refused: head too large\" client=10.0.0.99 suppressed=6\n"),
              std::string::npos)
        << main->Lines().back();
    SetDefault(prev);
}

namespace {

// The files of the folder by inode with their sizes, to see that none ever shrinks.
std::map<ino_t, int64_t> Sizes(const std::string& dir) {
    // Keyed by inode because a rotation renames files: a file is followed from one name to the
    // next.
    std::map<ino_t, int64_t> out;
    auto entries = fsx::ReadDir(dir);
    for (const auto& e : *entries) {
        struct stat st {};
        if (::stat((dir + "/" + e.name).c_str(), &st) == 0) out[st.st_ino] = st.st_size;
    }
    return out;
}

// The set's files read in the order Files gives.
std::string ReadAll(Daily& d) {
    std::string all;
    // The kept file is no part of the sequence that rotation moves along, so its lines would break
    // the order.
    for (const auto& f : d.Files())
        if (!f.ends_with("-kept.log")) all += Read(f);
    return all;
}

// Numbered lines of 100 bytes.
std::string Numbered(int i) { return fmt::format("{:08d}{}\n", i, std::string(91, 'r')); }

}  // namespace

TEST(Daily, RotationKeepsTheCapAndNeverShrinksAFile) {
    ZoneGuard z("UTC0");
    const std::string dir = TempDir();
    const int64_t cap = 100000;  // parts of 10000 bytes
    WriteSized(dir + "/errors-2026-12-12.log", 30000);
    WriteSized(dir + "/errors-2026-12-13.log", 30000);
    FakeClock clock;
    clock.Set(At(2026, 12, 14, 12, 0, 0));
    auto d = std::make_unique<Daily>(dir, "errors", 365, cap, clock.Fn());
    const std::string today = dir + "/errors-2026-12-14.log";
    auto seen = Sizes(dir);
    // i runs on over all calls of write, so a number stands for one line in the whole test, across
    // the restart too.
    int i = 0;
    auto write = [&](int upTo) {
        for (; i < upTo; ++i) {
            ASSERT_TRUE(d->Write(Numbered(i)));
            int64_t total = 0;
            auto now = Sizes(dir);
            for (const auto& [ino, size] : now) {
                total += size;
                if (seen.contains(ino)) {
                    ASSERT_GE(size, seen[ino]) << "a file shrank at line " << i;
                }
            }
            seen = now;
            ASSERT_LE(total, cap) << "after line " << i;
            ASSERT_LE(SizeOf(today), cap / kDailyParts);
        }
    };
    // The older days go first, oldest first, then the day's oldest parts.
    write(500);
    EXPECT_EQ(Names(d->Files()), (std::vector<std::string>{"errors-2026-12-13.log", "errors-2026-12-14.log.1",
                                                          "errors-2026-12-14.log.2", "errors-2026-12-14.log.3",
                                                          "errors-2026-12-14.log.4", "errors-2026-12-14.log.5",
                                                          "errors-2026-12-14.log"}));
    write(5000);
    // What is left: whole lines, the newest ones without a gap, up to the last written.
    std::string all = ReadAll(*d);
    // Each line is 100 bytes, so any rest means a record was cut or something else got in.
    ASSERT_EQ(all.size() % 100, 0u) << "a record was split";
    const int first = std::stoi(all.substr(0, 8));
    // 2 * 100000 / 10 = 20000, so at least 80000 bytes must be left: making room may cost about a
    // part, not the whole history.
    EXPECT_GE(all.size(), static_cast<size_t>(cap - 2 * cap / kDailyParts)) << "no more goes than the cap asks";
    for (size_t at = 0; at < all.size(); at += 100) ASSERT_EQ(all.substr(at, 100), Numbered(first + int(at / 100)));
    EXPECT_TRUE(all.ends_with(Numbered(4999)));
    // After a restart the parts go on from the last number, none written over.
    auto lastPart = [&] {
        const auto names = Names(d->Files());
        // The day's file is last in the list and the newest part just before it. sizeof counts the
        // closing zero, 22 for a name of 21 characters, and so also skips the dot before the
        // number.
        return names.size() < 2 ? 0 : std::stoi(names[names.size() - 2].substr(sizeof("errors-2026-12-14.log")));
    };
    const int before = lastPart();
    // A new object knows nothing of the earlier numbers and has to find the highest one in the
    // folder; starting again at 1 could write over a part.
    d = std::make_unique<Daily>(dir, "errors", 365, cap, clock.Fn());
    write(5200);
    EXPECT_EQ(Names(d->Files()).back(), "errors-2026-12-14.log");
    EXPECT_GT(lastPart(), before);
    all = ReadAll(*d);
    for (size_t at = 0, n = std::stoul(all.substr(0, 8)); at < all.size(); at += 100, ++n)
        ASSERT_EQ(all.substr(at, 100), Numbered(int(n)));
    EXPECT_TRUE(all.ends_with(Numbered(5199)));
}

namespace {

// What a set's files hold, read in the order Files gives (the kept file left out): the
// numbers of the numbered lines and the other lines, each with its place among all.
struct Held {
    std::vector<int> numbered;
    std::vector<std::pair<size_t, std::string>> other;
    size_t lines = 0;
};

void AddHeld(Held& h, const std::vector<std::string>& files) {
    for (const auto& f : files) {
        if (f.ends_with("-kept.log")) continue;
        const std::string content = Read(f);
        // Only text closed by a line feed is taken. lines goes on over all files and calls, so
        // places compare even between a moved folder and the new one.
        for (size_t at = 0, nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1, ++h.lines) {
            const std::string line = content.substr(at, nl + 1 - at);
            // A numbered line is 100 bytes with its line feed and has its first other character at
            // place 8; the log's own lines start with time=.
            if (line.size() == 100 && line.find_first_not_of("0123456789") == 8)
                h.numbered.push_back(std::stoi(line.substr(0, 8)));
            else
                h.other.emplace_back(h.lines, line);
        }
    }
}

void AddHeld(Held& h, const std::string& dir) { AddHeld(h, Daily(dir, "errors", 365, 0, nullptr).Files()); }

// After every write: no file shrank, each of the day's files (or those named so) within its
// part (but for the records written whole), the set of the first folder within its cap.
struct Bounds {
    std::vector<std::string> dirs;
    int64_t cap;
    int64_t whole = 0;  // bytes of records written whole, beyond any cap
    std::map<std::pair<dev_t, ino_t>, int64_t> seen;
    std::string name = "errors-2026-12-14.log";
    int64_t part = cap / kDailyParts;
    std::vector<int> held;  // each file seen, so that a removed one's number is not used again

    ~Bounds() {
        for (int fd : held) ::close(fd);
    }

    void Check(const std::string& when) {
        std::map<std::pair<dev_t, ino_t>, int64_t> now;
        for (const auto& dir : dirs) {
            auto entries = fsx::ReadDir(dir);
            if (!entries) continue;
            int64_t total = 0;
            for (const auto& e : *entries) {
                struct stat st {};
                if (::stat((dir + "/" + e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const auto key = std::pair{st.st_dev, st.st_ino};
                if (seen.contains(key)) {
                    EXPECT_GE(st.st_size, seen[key]) << e.name << " shrank " << when;
                } else if (int fd = ::open((dir + "/" + e.name).c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
                    // An open descriptor keeps the inode in use after the file is removed. Without
                    // it the file system could give the number to a new, shorter file, which would
                    // then look like one that shrank.
                    held.push_back(fd);
                }
                now[key] = st.st_size;
                if (e.name.ends_with("-kept.log")) continue;
                total += st.st_size;
                if (e.name.starts_with(name)) {
                    EXPECT_LE(st.st_size, part + whole) << dir << "/" << e.name << " " << when;
                }
            }
            // The moved folder is out of reach of the log's path, so only the set in the first
            // folder has to keep the cap.
            if (dir == dirs.front()) {
                EXPECT_LE(total, cap + whole) << when;
            }
        }
        seen = std::move(now);
    }
};

// The numbers from..to-1, those in skip left out.
std::vector<int> Range(int from, int to, const std::set<int>& skip = {}) {
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        if (!skip.contains(i)) out.push_back(i);
    return out;
}

size_t CountOf(const Held& h, std::string_view part) {
    size_t n = 0;
    for (const auto& [at, line] : h.other) n += line.find(part) != std::string::npos;
    return n;
}

}  // namespace

namespace {

// kvirn.log's copies that exist, oldest first (copy 0 and those beyond keep included), then
// the file itself.
std::vector<std::string> MainFiles(const std::string& path, int keep) {
    std::vector<std::string> out;
    // The highest number is the oldest copy, so counting down gives the lines in the order
    // written.
    for (int n = keep + 1; n >= 0; --n)
        if (fsx::Exists(fmt::format("{}.{}", path, n))) out.push_back(fmt::format("{}.{}", path, n));
    if (fsx::Exists(path)) out.push_back(path);
    return out;
}

}  // namespace

// A file that cannot be rotated, the day's errors file (Daily) or kvirn.log (File), stops at
// its part or its size: the lines beyond are left out, one line says so, their count comes
// first when lines can be written again (a rotation is tried once a second), and no copy of
// kvirn.log goes meanwhile. One whose name has gone (its folder moved or replaced) stays as it
// is and a new one takes the name; a copy of kvirn.log that cannot be removed keeps its
// number, the next newer one going instead.
TEST(Rotation, AFileThatCannotBeRotatedStaysWithinItsSize) {
    ZoneGuard z("UTC0");
    enum Kind { Errors, Main };
    enum Fault { MovedAway, Replaced, NoDescriptors, OldestStuck, ImmutableFolder, AppendOnlyFile };
    struct Case {
        const char* name;
        Kind kind;
        Fault fault;
        const char* err;  // of the line saying lines are left out; none when nothing is
        bool big;         // a line too long for what is left of the file first: the rest then fit
    } cases[] = {
        {"errors: the folder moved away: a new one is made", Errors, MovedAway, nullptr, false},
        {"errors: the folder replaced by another", Errors, Replaced, nullptr, false},
        {"errors: no descriptor left: the part stays open", Errors, NoDescriptors, "err=\"open ", true},
        {"kvirn.log: the folder moved away: a new one is made", Main, MovedAway, nullptr, false},
        {"kvirn.log: the folder replaced by another", Main, Replaced, nullptr, false},
        {"kvirn.log: no descriptor left: the renamed file stays open", Main, NoDescriptors, "err=\"open ", false},
        // (last: where the file system takes no such flag, they are skipped)
        {"errors: the folder immutable: no rename", Errors, ImmutableFolder, "err=\"rename ", false},
        {"errors: the day's file append-only: no rename", Errors, AppendOnlyFile, "err=\"rename ", true},
        {"kvirn.log: the oldest copy immutable: the next goes instead", Main, OldestStuck, nullptr, false},
        {"kvirn.log: the folder immutable: no rename", Main, ImmutableFolder, "err=\"rename ", false},
        {"kvirn.log: append-only: no rename, no copy goes", Main, AppendOnlyFile, "err=\"rename ", false},
    };
    constexpr int64_t cap = 100000;  // errors: parts of 10000 bytes, 89 lines
    constexpr int64_t max = 10000;   // kvirn.log: 100 lines
    constexpr int keep = 3;
    // The lines written before the fault, before the record written whole, before the fault
    // ends, and in all.
    struct Phases {
        int fault, whole, over, end;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool errors = c.kind == Errors;
        const Phases at = errors ? Phases{200, 400, 450, 600} : Phases{350, 450, 495, 700};
        const std::string base = TempDir(), dir = base + "/log", moved = base + "/moved";
        const std::string path = dir + (errors ? "/errors-2026-12-14.log" : "/kvirn.log");
        FakeClock clock;
        std::unique_ptr<Writer> w;
        if (errors)
            w = std::make_unique<Daily>(dir, "errors", 365, cap, clock.Fn());
        else
            w = std::make_unique<File>(path, max, keep, clock.Fn());
        // kvirn.log: each file within its size but for the line saying lines are left out.
        Bounds bounds = errors ? Bounds{{dir, moved}, cap}
                               : Bounds{.dirs = {dir, moved}, .cap = (keep + 1) * (max + 1024), .name = "kvirn.log",
                                        .part = max + 1024};
        std::set<int> leftOut;
        bool checks = true;
        auto write = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                clock.Set(At(2026, 12, 14, 12, 0, 0) + milliseconds(100) * i);  // a retry every ten lines
                if (!w->Write(Numbered(i))) leftOut.insert(i);
                if (checks) bounds.Check(fmt::format("at line {}", i));
                if (errors) continue;
                // Stray numbers are looked for after each write, as a later rotation could hide
                // them.
                ASSERT_FALSE(fsx::Exists(path + ".0")) << "at line " << i;
                ASSERT_FALSE(fsx::Exists(fmt::format("{}.{}", path, keep + 1))) << "at line " << i;
            }
        };
        write(0, at.fault);  // errors: two parts and the day's file; kvirn.log: three copies and the file
        std::map<std::string, std::string> copies;
        if (!errors)
            for (int n = 1; n <= keep; ++n) copies[fmt::format("{}.{}", path, n)] = Read(fmt::format("{}.{}", path, n));
        std::unique_ptr<fsx::testing::FileFlag> flag;
        std::vector<int> held;
        struct rlimit was {};
        switch (c.fault) {
            case Replaced:
                ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
                ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
                break;
            case MovedAway:
                ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
                break;
            case NoDescriptors: {
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
                struct rlimit low = was;
                // 512 keeps the loop below short. Descriptors already open, the log's own among
                // them, stay usable; only new ones are refused.
                low.rlim_cur = 512;
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
                checks = false;  // the checks need descriptors too; no file shrinks, so the end shows
                break;
            }
            case OldestStuck:
                flag = std::make_unique<fsx::testing::Immutable>(path + ".3");
                break;
            case ImmutableFolder:
                flag = std::make_unique<fsx::testing::Immutable>(dir);
                break;
            case AppendOnlyFile:
                flag = std::make_unique<fsx::testing::AppendOnly>(path);
                break;
        }
        if (flag && !flag->On()) GTEST_SKIP() << "the file system does not take the flag here";
        if (c.big) {
            // 9001 bytes do not fit beside the 22 lines, 2200 bytes, already in a part of 10000,
            // so a rotation is tried and fails. From then on the file is stopped, and lines that
            // would have fitted are refused too. This record is not in leftOut.
            EXPECT_FALSE(w->Write(std::string(9000, 'b') + "\n"));
        }
        write(at.fault, at.whole);
        // A record written whole is never left out.
        const std::string whole = FormatRecord(Record{clock.Fn()(), Level::Error, "Signed invoice not stored",
                                                      std::vector<Attr>{{"response", std::string(3000, 'j')}}, "", true});
        // Success is asserted for kvirn.log only; for the errors set the result is left open here,
        // and the record itself is looked for in the files further down.
        const bool wroteWhole = w->WriteWhole(whole).has_value();
        if (!errors) {
            ASSERT_TRUE(wroteWhole);
        }
        // From here on the limits allow for this one record, as it may be written past them.
        bounds.whole = static_cast<int64_t>(whole.size());
        write(at.whole, at.over);
        const std::set<int> whileStuck = leftOut;
        if (!errors && c.err && c.fault != NoDescriptors) {
            // A rotation that fails may not shift or drop a copy on the way, so the copies are
            // compared with their content from before the fault.
            for (const auto& [p, content] : copies) EXPECT_EQ(Read(p), content) << p << ": no copy goes meanwhile";
        }
        if (c.fault == OldestStuck) {
            EXPECT_EQ(Read(path + ".3"), copies[path + ".3"]) << "the copy that cannot go keeps its number";
        }
        if (flag) flag->Off();
        for (int fd : held) ::close(fd);
        if (c.fault == NoDescriptors) {
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
        }
        checks = true;
        write(at.over, at.end);

        Held h;
        const bool gone = c.fault == Replaced || c.fault == MovedAway;
        if (errors) {
            if (gone) AddHeld(h, moved);
            AddHeld(h, dir);
            // 600 lines and the record written whole stay well below the cap of 100000, so nothing
            // may be missing but the lines that were refused.
            EXPECT_EQ(h.numbered, Range(0, at.end, leftOut)) << "every line written is there once, in order";
        } else {
            if (gone) AddHeld(h, MainFiles(moved + "/kvirn.log", keep));
            AddHeld(h, MainFiles(path, keep));
            ASSERT_FALSE(h.numbered.empty());
            // adjacent_find looks for a number not smaller than the one after it; finding none
            // means that the numbers strictly rise, so no line is doubled or out of order.
            EXPECT_TRUE(std::adjacent_find(h.numbered.begin(), h.numbered.end(), std::greater_equal<>()) ==
                        h.numbered.end())
                << "each line once, in order";
            EXPECT_EQ(h.numbered.back(), at.end - 1);
        }
        EXPECT_EQ(CountOf(h, "msg=\"Signed invoice not stored\""), 1u);
        if (!c.err) {
            EXPECT_TRUE(leftOut.empty());
            // The record written whole is the only other line, so the log has said nothing of
            // lines left out.
            EXPECT_EQ(h.other.size(), 1u) << h.other.back().second;
            if (c.fault == OldestStuck) {
                EXPECT_EQ(Read(path + ".3").find(Numbered(0)), std::string::npos) << "the oldest goes once it can";
                continue;
            }
            // The moved file is written on up to its part size or its size; the new folder goes
            // on from there.
            if (errors) {
                Held before;
                AddHeld(before, moved);
                ASSERT_FALSE(before.numbered.empty());
                EXPECT_GT(before.numbered.back(), 250) << "the open file is written on until its part size";
                // 10000 - 1200 = 8800, and 89 lines are 8900 bytes: the moved file was filled up
                // before the log turned to the new folder.
                EXPECT_GT(SizeOf(moved + "/errors-2026-12-14.log"), cap / kDailyParts - 1200);
            } else {
                EXPECT_EQ(h.numbered, Range(0, at.end));
                EXPECT_EQ(Read(moved + "/kvirn.log"), [] {
                    std::string s;
                    for (int i = 300; i < 400; ++i) s += Numbered(i);
                    return s;
                }());
            }
            continue;
        }
        // Left out: the lines from the file's part size or size until a rotation worked again,
        // tried once a second: not more than a second of them after the fault's end.
        if (!errors) {
            EXPECT_EQ(h.numbered, Range(h.numbered.front(), at.end, leftOut));
            EXPECT_LE(h.numbered.front(), 300) << "no more copies went than a rotation takes";
        }
        ASSERT_FALSE(whileStuck.empty());
        // For a set of different numbers this holds only when they follow one another without a
        // gap.
        EXPECT_EQ(*leftOut.rbegin() - *leftOut.begin() + 1, static_cast<int>(leftOut.size())) << "one run";
        if (!errors) {
            // Three copies and the open file of 100 lines each hold 0 to 399, so 400 is the first
            // that does not fit.
            EXPECT_EQ(*leftOut.begin(), 400) << "stopped at the file's size";
            EXPECT_GE(*leftOut.rbegin(), at.over) << "retried once a second, not at every line";
        } else if (c.big) {
            EXPECT_EQ(*whileStuck.begin(), at.fault) << "a file that has stopped takes no line, however short";
        } else {
            EXPECT_GT(*whileStuck.begin(), 250) << "stopped at the part size";
            // Three parts of 89 lines are 267, which lies between the two bounds.
            EXPECT_LT(*whileStuck.begin(), 300);
        }
        EXPECT_LT(*leftOut.rbegin(), at.over + 10) << "a rotation within a second of the fault's end";
        size_t count;  // the place of the line with the count
        if (errors) {
            ASSERT_EQ(CountOf(h, "msg=\"Log file not rotated: lines are left out\""), 1u);
            // c.big adds 1 for the long record, which the log counted but leftOut does not hold.
            ASSERT_EQ(CountOf(h, fmt::format("msg=\"Log file written again: lines were left out\" suppressed={}\n",
                                             leftOut.size() + c.big)),
                      1u);
            EXPECT_EQ(h.other.size(), 3u);
            const auto& said = h.other[0].first < h.other[1].first ? h.other[0] : h.other[1];
            EXPECT_NE(said.second.find(c.err), std::string::npos) << said.second;
            count = h.other.size() - 1;
        } else {
            ASSERT_EQ(h.other.size(), 3u);
            EXPECT_NE(h.other[0].second.find("msg=\"Log file not rotated: lines are left out\" path=" + path + " " + c.err),
                      std::string::npos)
                << h.other[0].second;
            EXPECT_NE(h.other[2].second.find(fmt::format(
                          "msg=\"Log file written again: lines were left out\" suppressed={}\n", leftOut.size())),
                      std::string::npos)
                << h.other[2].second;
            count = 2;
        }
        // The count is the first line written again, just after the last one before.
        EXPECT_NE(h.other[count].second.find("written again"), std::string::npos);
        // first is the place among all lines. Taking off the other lines before this one gives its
        // place among the numbered ones, where the next number is the first written after the
        // fault.
        const size_t next = h.other[count].first - count;  // among the numbered lines
        EXPECT_EQ(h.numbered[next], *leftOut.rbegin() + 1) << "the count first, then the next line";
        EXPECT_EQ(h.numbered[next - 1], *leftOut.begin() - 1);
    }
}

// A file that cannot be removed stays counted as it is and is tried again; the next oldest go
// instead, the day's new parts kept within the cap. When nothing can make room, lines are
// left out, with a line saying so and their count once room returns.
TEST(Daily, AFileThatCannotBeRemovedStaysCounted) {
    ZoneGuard z("UTC0");
    enum Stuck { Oldest, BothOlder, Folder };
    struct Case {
        const char* name;
        int64_t older;     // the size of each of the two older days' files
        Stuck stuck;       // what cannot be removed
        int during, after;  // the lines written while it cannot, and after
        const char* said;  // the line saying lines are left out, if any
    } cases[] = {
        {"the oldest day's file kept: the next goes, today's parts go on", 20000, Oldest, 1500, 300, nullptr},
        {"the folder immutable: the older days go once it is not, not today's parts", 40000, Folder, 300, 300,
         "msg=\"Log file not rotated: lines are left out\""},
        {"the older days fill the cap: lines left out until they go", 46000, BothOlder, 300, 300,
         "msg=\"Log file not removed: lines are left out\" path="},
    };
    constexpr int64_t cap = 100000;
    // The cap is 100000. Two older files of 20000 leave room for parts of today, more once one of
    // them goes. Two of 40000 leave 20000, so in the second case it is the rename that stops the
    // log, not the cap. Two of 46000 leave 8000, less than one part of 10000, so the third case
    // runs into the cap.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = TempDir();
        const std::string old1 = dir + "/errors-2026-12-12.log", old2 = dir + "/errors-2026-12-13.log";
        WriteSized(old1, static_cast<size_t>(c.older));
        WriteSized(old2, static_cast<size_t>(c.older));
        FakeClock clock;
        Daily d(dir, "errors", 365, cap, clock.Fn());
        Bounds bounds{{dir}, cap};
        std::set<int> leftOut;
        auto write = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                clock.Set(At(2026, 12, 14, 12, 0, 0) + milliseconds(100) * i);
                if (!d.Write(Numbered(i))) leftOut.insert(i);
                bounds.Check(fmt::format("at line {}", i));
            }
        };
        write(0, 50);  // the day's file made
        std::vector<std::unique_ptr<fsx::testing::Immutable>> flags;
        const std::vector<std::string> stuck = c.stuck == Folder   ? std::vector{dir}
                                               : c.stuck == Oldest ? std::vector{old1}
                                                                   : std::vector{old1, old2};
        for (const auto& path : stuck) {
            // An immutable file cannot be removed even by root until the flag is taken off.
            flags.push_back(std::make_unique<fsx::testing::Immutable>(path));
            if (!flags.back()->On()) GTEST_SKIP() << "the file system does not take the immutable attribute here";
        }
        write(50, c.during);
        EXPECT_TRUE(fsx::Exists(old1)) << "not removed while it cannot be";
        EXPECT_EQ(fsx::Exists(old2), c.stuck != Oldest) << "the next oldest goes instead";
        const auto parts = [&] {
            int n = 0;
            for (const auto& f : Names(d.Files())) n += f.starts_with("errors-2026-12-14.log.");
            return n;
        };
        if (!c.said) {
            // The stuck 20000 leave 80000 of the cap, eight parts of 10000 with the open file as
            // one of them, so about seven closed parts can stay.
            EXPECT_GE(parts(), 7) << "the day's parts are kept beside the older files: " << ::testing::PrintToString(Names(d.Files()));
            EXPECT_TRUE(leftOut.empty());
        }
        const int partsBefore = parts();
        flags.clear();
        write(c.during, c.during + c.after);
        EXPECT_FALSE(fsx::Exists(old1)) << "the oldest goes first once it can";
        if (c.stuck != Oldest) {
            // Older days go before any part of today, so .1 is still there after room was made.
            EXPECT_TRUE(fsx::Exists(dir + "/errors-2026-12-14.log.1")) << "not the day's first part";
        }
        EXPECT_GE(parts(), partsBefore);
        if (c.stuck == Oldest) {
            int64_t total = 0;
            for (const auto& f : d.Files()) total += SizeOf(f);
            EXPECT_GE(total, cap - 2 * cap / kDailyParts) << "the cap is used, not emptied";
        }

        Held h;
        AddHeld(h, dir);
        ASSERT_FALSE(h.numbered.empty());
        EXPECT_EQ(h.numbered, Range(h.numbered.front(), c.during + c.after, leftOut));
        EXPECT_EQ(h.numbered.front() == 0, c.stuck != Oldest) << "only the first case writes past the cap";
        if (!c.said) {
            EXPECT_TRUE(h.other.empty());
            continue;
        }
        ASSERT_FALSE(leftOut.empty());
        EXPECT_EQ(*leftOut.rbegin() - *leftOut.begin() + 1, static_cast<int>(leftOut.size())) << "one run";
        EXPECT_LT(*leftOut.rbegin(), c.during + 10);
        ASSERT_EQ(h.other.size(), 2u);
        EXPECT_NE(h.other[0].second.find(c.said), std::string::npos) << h.other[0].second;
        if (c.stuck == BothOlder) {
            // Names the file whose removal failed; the text stops before the last digit of the
            // day, so either of the two older files matches.
            EXPECT_NE(h.other[0].second.find(" err=\"remove " + dir + "/errors-2026-12-1"), std::string::npos);
        }
        EXPECT_NE(h.other[1].second.find(fmt::format("msg=\"Log file written again: lines were left out\" suppressed={}\n",
                                                     leftOut.size())),
                  std::string::npos)
            << h.other[1].second;
    }
}

TEST(Daily, WholeRecordsSurviveEveryCap) {
    ZoneGuard z("UTC0");
    const std::string dir = TempDir();
    FakeClock clock;
    clock.Set(At(2026, 12, 14, 12, 0, 0));
    auto errors = NewDaily(dir, "errors", 365, 20000, clock.Fn());
    auto main = std::make_shared<MemoryWriter>();
    auto h = NewHandler(main, Level::Info, errors);
    auto prev = SetDefault(h);
    const std::string response(3000, 'j');
    for (int i = 0; i < 3; ++i)
        LogWhole(Level::Error, "Signed invoice not stored", {{"invoice", i}, {"response", response}});
    // A flood after them: many rotations, over several days.
    for (int i = 0; i < 3000; ++i) {
        // The clock moves on at i = 999, 1999 and 2999, to 15, 16 and 17 December, so the flood
        // spreads over four days.
        if (i % 1000 == 999) clock.Set(At(2026, 12, 15 + i / 1000, 12, 0, 0));
        // No ClientScope is open, so the limiter lets each line through: 3000 lines of over 70
        // bytes are more than ten times the cap of 20000.
        Warn("Time synchronization error", {{"n", i}});
    }
    SetDefault(prev);
    EXPECT_EQ(ReadAll(*errors).find("invoice=0"), std::string::npos) << "the flood rotated them out of the day's files";
    const auto files = errors->Files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), dir + "/errors-kept.log") << "listed for the local audit copy";
    const std::string kept = Read(files.front());
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(kept.find(fmt::format("msg=\"Signed invoice not stored\" invoice={} response={}\n", i, response)),
                  std::string::npos)
            << i;
    EXPECT_EQ(kept.find("Time synchronization error"), std::string::npos) << "only what is written whole";
}

TEST(Handler, ACountLeftOutIsWrittenWhenItsWindowEndsWithoutALaterLine) {
    Steady clock;
    auto errors = std::make_shared<MemoryWriter>();
    auto h = NewHandler(std::make_shared<MemoryWriter>(), Level::Info, errors, clock.With());
    auto prev = SetDefault(h);
    {
        ClientScope flood("192.0.2.9");
        // 3 of the 10 lines are written at once and 7 are owed.
        for (int i = 0; i < 10; ++i) Warn("Bad request");
    }
    auto suppressed = [&] {
        size_t n = 0;
        for (const auto& l : errors->Lines()) n += l.ends_with("msg=\"Bad request\" client=192.0.2.9 suppressed=7\n");
        return n;
    };
    clock.s = 59;
    EXPECT_EQ(suppressed(), 0u);
    // The window began at 0 and lasts 60 seconds, so 59 is still inside it. Nothing is logged
    // after this, so the count can only come from the sweeper's thread.
    clock.s = 60;
    EXPECT_TRUE(Eventually([&] { return suppressed() == 1; }));
    h->Flush();  // the sweeper is joined; nothing is written twice
    EXPECT_EQ(suppressed(), 1u);
    // Three lines let through and one count make 4; a second count from Flush would make 5.
    EXPECT_EQ(errors->Lines().size(), 4u);
    SetDefault(prev);
}

TEST(Setup, CloseWritesTheCountsStillOwed) {
    ZoneGuard z("UTC0");
    const std::string dir = TempDir() + "/log";
    auto prev = Default();
    auto logs = logging::Setup(Options{"info", dir, false, false, [] { return At(2026, 12, 14, 12, 0, 0); }});
    {
        ClientScope client("192.0.2.7");
        for (int i = 0; i < 10; ++i) Warn("Notification stream refused", {{"err", "too many streams"}});
    }
    // The earlier handler is back before Close, so no other record goes to logs that are being
    // closed.
    SetDefault(prev);
    // No minute of real time passes in this test, so the window is still open and the 10 - 3 = 7
    // lines owed can only come out through Close, which has to write them while the files can
    // still take lines.
    logs.Close();
    for (const auto& path : {dir + "/kvirn.log", dir + "/errors-2026-12-14.log"}) {
        std::string content = Read(path);
        // The count line has the level of the lines it stands for, WARN, so both files get it.
        EXPECT_NE(content.find("msg=\"Notification stream refused\" client=192.0.2.7 suppressed=7\n"), std::string::npos)
            << path << ":\n" << content;
    }
}
