/*
 * Turns TZ rule texts and TZif data into zones and answers two questions about them: which offset
 * holds at an instant, and which instant a wall clock means. Parsing does the validation, so the
 * lookups can index and search the tables without further checks. A zone lookup uses the
 * transition table first and hands instants from the last transition on to the footer rule, if
 * there is one. The wall-clock conversion is built on that lookup and compares neighbouring
 * periods.
 */
#include "model/tzif.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/text/text.hpp"
#include "model/civil.hpp"
#include "model/cursor.hpp"

namespace kvirn::model {
namespace {

// Subtracts without signed overflow, which would be undefined. A positive b can only overflow
// downwards and a negative b only upwards, which picks the end to stop at.
int64_t SatSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kBeginningOfTime : kEndOfTime;
    return r;
}

// Reads the parts of a POSIX TZ text from left to right.
class TZScanner : public Cursor {
public:
    using Cursor::Cursor;

    // An unquoted name of letters, or <...> of letters, digits, '+' and '-'.
    bool Name(std::string& out) {
        // The three-character minimum counts only what is between the brackets, so <+3> is refused
        // and <+03> accepted.
        if (Eat('<')) {
            out.assign(TakeWhile([](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-'; }));
            return Eat('>') && out.size() >= 3;
        }
        out.assign(TakeWhile([](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }));
        return out.size() >= 3;
    }

    // Takes one to three digits with a value from 0 to max and leaves out untouched on failure.
    // Callers whose field starts at 1 test the lower bound themselves.
    bool Number(int& out, int max) {
        int64_t v = 0;
        const int n = Run(3, v);
        if (n < 1 || n > 3 || v > max) return false;
        out = static_cast<int>(v);
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds, hours up to maxHours.
    bool Clock(int32_t& out, int maxHours) {
        int sign = 1;
        if (Eat('-')) sign = -1;
        else Eat('+');
        int h = 0, m = 0, sec = 0;
        if (!Number(h, maxHours)) return false;
        if (Eat(':')) {
            if (!Number(m, 59)) return false;
            if (Eat(':') && !Number(sec, 59)) return false;
        }
        // The sign covers minutes and seconds too: -3:30 gives -(3 * 3600 + 30 * 60) = -12600.
        out = sign * (h * 3600 + m * 60 + sec);
        return true;
    }

    // Tells an explicit summer offset from the comma that opens the rules.
    bool StartsClock() const { return Peek() == '+' || Peek() == '-' || IsDigit(Peek()); }
};

}  // namespace

Result<PosixTZ> PosixTZ::Parse(std::string_view tz) {
    auto bad = [&] { return Fail(Errorf("tzif: invalid TZ rule {}", text::Quote(tz))); };
    PosixTZ z;
    TZScanner sc(tz);
    int32_t west = 0;
    if (!sc.Name(z.stdName_) || !sc.Clock(west, 24)) return bad();
    // POSIX offsets count west of UTC as positive, the opposite of stdOffset_: CET-1 reads as
    // -3600 and is stored as 3600.
    z.stdOffset_ = -west;
    if (sc.Done()) return z;

    if (!sc.Name(z.dstName_)) return bad();
    z.hasDst_ = true;
    // Without an explicit offset, summer time is one hour ahead of standard time.
    z.dstOffset_ = z.stdOffset_ + 3600;
    if (sc.StartsClock()) {
        if (!sc.Clock(west, 24)) return bad();
        z.dstOffset_ = -west;
    }
    // Both rules are required once a summer name is given, the start of summer time first.
    for (Rule* r : {&z.start_, &z.end_}) {
        if (!sc.Eat(',')) return bad();
        if (sc.Eat('J')) {
            r->kind = Rule::Julian;
            if (!sc.Number(r->day, 365) || r->day < 1) return bad();
        } else if (sc.Eat('M')) {
            r->kind = Rule::MonthWeekDay;
            if (!sc.Number(r->month, 12) || r->month < 1 || !sc.Eat('.') || !sc.Number(r->week, 5) || r->week < 1 ||
                !sc.Eat('.') || !sc.Number(r->day, 6))
                return bad();
        } else {
            r->kind = Rule::ZeroBased;
            if (!sc.Number(r->day, 365)) return bad();
        }
        // Without a slash the time keeps its default of 7200, which is 02:00.
        if (sc.Eat('/') && !sc.Clock(r->time, 167)) return bad();
    }
    if (!sc.Done()) return bad();
    return z;
}

// Counts days to the local date, adds the local rule time and subtracts the offset still in force.
// For M3.5.0 in 2024 with offset 3600 that is 31 March 02:00 local, or 01:00 UTC.
int64_t PosixTZ::FireTime(const Rule& r, int64_t year, int32_t offsetBefore) {
    int64_t days = 0;
    switch (r.kind) {
        case Rule::Julian:  // 1..365, 29 February never counted
            // Day 60 must be 1 March in every year, so from there on a leap year adds one day.
            days = DaysFromCivil(year, 1, 1) + r.day - 1 + (IsLeapYear(year) && r.day >= 60);
            break;
        case Rule::ZeroBased:
            days = DaysFromCivil(year, 1, 1) + r.day;
            break;
        case Rule::MonthWeekDay: {
            const int64_t first = DaysFromCivil(year, r.month, 1);
            // Finds the first such weekday, then adds whole weeks. For M2.5.0 in 2023, 1 February
            // is a Wednesday (3): 1 + (0 - 3 + 7) % 7 + 28 = 33, which the loop brings back to 26.
            int day = 1 + (r.day - WeekdayFromDays(first) + 7) % 7 + 7 * (r.week - 1);
            while (day > DaysInMonth(year, r.month)) day -= 7;  // week 5 means the last
            days = first + day - 1;
            break;
        }
    }
    return days * kSecondsPerDay + r.time - offsetBefore;
}

// The abbr of the result is a view into this object's names, so it must not outlive the rule.
ZonePeriod PosixTZ::Lookup(int64_t t) const {
    if (!hasDst_) return {stdOffset_, false, stdName_, kBeginningOfTime, kEndOfTime};
    // Far beyond any calendar the program handles; keeps the arithmetic below in range.
    constexpr int64_t kLimit = int64_t{1} << 60;
    const int64_t tc = std::clamp(t, -kLimit, kLimit);
    const int64_t year = CivilFromSeconds(tc + stdOffset_).year;

    struct Change {
        int64_t when;
        bool dst;
    };
    std::array<Change, 8> ch;
    size_t n = 0;
    // The years around t supply the change before it and the one after it, even when summer time
    // spans the new year. Four years with two changes each fill ch exactly, so a wider loop needs
    // a larger array.
    for (int64_t y = year - 1; y <= year + 2; ++y) {
        ch[n++] = {FireTime(start_, y, stdOffset_), true};
        // Summer time is still in force when the end rule fires, hence dstOffset_.
        ch[n++] = {FireTime(end_, y, dstOffset_), false};
    }
    // In southern zones the end rule fires earlier in the year than the start rule, and the search
    // below needs ascending times.
    std::stable_sort(ch.begin(), ch.end(), [](const Change& a, const Change& b) { return a.when < b.when; });

    auto period = [&](bool dst, int64_t from, int64_t to) {
        return dst ? ZonePeriod{dstOffset_, true, dstName_, from, to} : ZonePeriod{stdOffset_, false, stdName_, from, to};
    };
    // Finds the first change after tc, so a change exactly at tc is already in force.
    auto it = std::upper_bound(ch.begin(), ch.end(), tc, [](int64_t v, const Change& c) { return v < c.when; });
    if (it == ch.begin()) return period(!ch.front().dst, kBeginningOfTime, ch.front().when);
    const Change& cur = *(it - 1);
    return period(cur.dst, cur.when, it == ch.end() ? kEndOfTime : it->when);
}

namespace {

// Big-endian reads with bounds checks.
class Bytes {
public:
    explicit Bytes(std::string_view d) : d_(d) {}
    // Compares with what is left, so a huge n cannot overflow a sum. This relies on i_ never
    // passing the end of d_.
    bool Has(size_t n) const { return n <= d_.size() - i_; }
    bool Skip(size_t n) {
        if (!Has(n)) return false;
        i_ += n;
        return true;
    }
    // The number reads and Take do not check the length; callers must have covered them with Has.
    uint32_t U32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<uint8_t>(d_[i_++]);
        return v;
    }
    int64_t I64() {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = v << 8 | static_cast<uint8_t>(d_[i_++]);
        return static_cast<int64_t>(v);
    }
    uint8_t U8() { return static_cast<uint8_t>(d_[i_++]); }
    std::string_view Take(size_t n) {
        auto s = d_.substr(i_, n);
        i_ += n;
        return s;
    }
    std::string_view Rest() const { return d_.substr(i_); }

private:
    std::string_view d_;
    size_t i_ = 0;
};

struct Header {
    char version;
    uint32_t isut, isstd, leap, time, type, chars;
};

bool ReadHeader(Bytes& b, Header& h) {
    // The 44 bytes cover all reads here: 4 of magic, 1 of version, 15 skipped and six counts of 4.
    if (!b.Has(44) || b.Take(4) != "TZif") return false;
    h.version = static_cast<char>(b.U8());
    b.Skip(15);
    h.isut = b.U32();
    h.isstd = b.U32();
    h.leap = b.U32();
    h.time = b.U32();
    h.type = b.U32();
    h.chars = b.U32();
    return true;
}

}  // namespace

Result<Zone> Zone::FromTZif(std::string name, std::string_view data) {
    auto bad = [&](std::string_view why) { return Fail(Errorf("tzif: {}: {}", name, why)); };
    Bytes b(data);
    Header h;
    if (!ReadHeader(b, h)) return bad("not TZif data");
    if (h.version < '2') return bad("version 1 data carries no 64-bit times");
    // Skip the 32-bit block; the second header describes the 64-bit one.
    if (!b.Skip(size_t{h.time} * 5 + size_t{h.type} * 6 + h.chars + size_t{h.leap} * 8 + h.isstd + h.isut))
        return bad("truncated data");
    if (!ReadHeader(b, h) || h.version < '2') return bad("missing 64-bit header");
    // Type indexes are single bytes, so more than 256 types could not be addressed. At least one
    // is needed because Lookup uses type 0 before the first transition.
    if (h.type == 0 || h.type > 256 || h.chars == 0) return bad("no local time types");
    if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) return bad("inconsistent counts");
    if (h.leap != 0) return bad("leap second data is not supported");
    // This one check covers the unchecked reads up to the footer: 8 + 1 bytes per transition and 6
    // per type. It also bounds the reserve below by the size of the data.
    if (!b.Has(size_t{h.time} * 9 + size_t{h.type} * 6 + h.chars + h.isstd + h.isut)) return bad("truncated data");

    Zone z;
    z.when_.reserve(h.time);
    for (uint32_t i = 0; i < h.time; ++i) {
        z.when_.push_back(b.I64());
        // Lookup searches when_ by bisection, so equal or falling times are refused.
        if (i > 0 && z.when_[i] <= z.when_[i - 1]) return bad("transitions out of order");
    }
    for (uint32_t i = 0; i < h.time; ++i) {
        z.types_.push_back(b.U8());
        if (z.types_.back() >= h.type) return bad("bad local time type index");
    }
    struct Raw {
        int32_t off;
        uint8_t dst, abbr;
    };
    std::vector<Raw> raw;
    for (uint32_t i = 0; i < h.type; ++i) {
        const auto off = static_cast<int32_t>(b.U32());
        const uint8_t dst = b.U8(), abbr = b.U8();
        if (off == std::numeric_limits<int32_t>::min() || dst > 1 || abbr >= h.chars) return bad("bad local time type");
        raw.push_back({off, dst, abbr});
    }
    const std::string_view chars = b.Take(h.chars);
    for (const Raw& r : raw) {
        // An abbreviation may start inside another one, so it is cut at the next NUL and copied,
        // which frees the zone from the input buffer.
        const size_t end = chars.find('\0', r.abbr);
        if (end == std::string_view::npos) return bad("unterminated abbreviation");
        z.info_.push_back({r.off, r.dst == 1, std::string(chars.substr(r.abbr, end - r.abbr))});
    }
    b.Skip(h.isstd + h.isut);

    const std::string_view rest = b.Rest();
    if (rest.size() < 2 || rest.front() != '\n') return bad("missing footer");
    const size_t nl = rest.find('\n', 1);
    if (nl == std::string_view::npos) return bad("unterminated footer");
    const std::string_view tz = rest.substr(1, nl - 1);
    // An empty footer is valid: the last type of the table then holds without end.
    if (!tz.empty()) {
        auto rule = PosixTZ::Parse(tz);
        if (!rule) return bad(fmt::format("invalid TZ rule {}", text::Quote(tz)));
        z.footer_ = std::move(*rule);
        z.hasFooter_ = true;
    }
    z.name_ = std::move(name);
    return z;
}

Result<Zone> Zone::FromPosixTZ(std::string name, std::string_view tz) {
    Zone z;
    z.name_ = std::move(name);
    z.footer_ = TRY(PosixTZ::Parse(tz));
    // With no transitions and no types, Lookup must go to the footer; Period(0) would index an
    // empty info_.
    z.hasFooter_ = true;
    return z;
}

ZonePeriod Zone::Period(size_t i, int64_t start, int64_t end) const {
    const Type& t = info_[i];
    return {t.offset, t.isDst, t.abbr, start, end};
}

ZonePeriod Zone::Lookup(int64_t t) const {
    if (when_.empty()) return hasFooter_ ? footer_.Lookup(t) : Period(0, kBeginningOfTime, kEndOfTime);
    if (t < when_.front()) return Period(0, kBeginningOfTime, when_.front());
    // t is not before the first transition here, so the subtraction cannot go below 0.
    const size_t i = std::upper_bound(when_.begin(), when_.end(), t) - when_.begin() - 1;
    if (i + 1 < when_.size()) return Period(types_[i], when_[i], when_[i + 1]);
    if (!hasFooter_) return Period(types_[i], when_[i], kEndOfTime);
    ZonePeriod p = footer_.Lookup(t);
    // The rule's period may begin before the last transition, where the table decides.
    p.start = std::max(p.start, when_.back());
    return p;
}

int64_t Zone::FromWall(int64_t wall) const {
    // Reading wall as UTC gives a first guess of the period, which the offset then confirms or
    // moves to a neighbour.
    const ZonePeriod p = Lookup(wall);
    const int64_t t = SatSub(wall, p.offset);
    if (t >= p.start && t < p.end) {
        if (p.end != kEndOfTime) {
            const ZonePeriod next = Lookup(p.end);
            // A repeated time is also valid in the next period, and the later one wins. For
            // EST5EDT, 01:30 on 3 November 2024 fits 05:30 UTC and 06:30 UTC, and 06:30 is
            // returned.
            const int64_t later = SatSub(wall, next.offset);
            if (later >= next.start && later < next.end) return later;
        }
        return t;
    }
    if (t < p.start) {
        // Either valid in the period before, or skipped: both take the earlier offset.
        return SatSub(wall, Lookup(p.start - 1).offset);
    }
    // Reached mostly west of UTC. For EST5EDT, 02:30 on 10 March 2024 gives t = 07:30 UTC, past
    // the change at 07:00; the new offset gives 06:30, before it, so t stands.
    const ZonePeriod next = Lookup(p.end);
    const int64_t tn = SatSub(wall, next.offset);
    return tn >= next.start ? tn : t;  // skipped at p.end: the offset before the change
}

}  // namespace kvirn::model
