// Time zone rules read from TZif data (version 2 and later): the 64-bit transition table
// and, after its last transition, the POSIX TZ rule of the footer.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::model {

inline constexpr int64_t kBeginningOfTime = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kEndOfTime = std::numeric_limits<int64_t>::max();

// The local time type in force over [start, end) (Unix seconds; the ends may be open).
struct ZonePeriod {
    int32_t offset = 0;  // seconds east of UTC
    bool isDst = false;
    std::string_view abbr;
    int64_t start = kBeginningOfTime;
    int64_t end = kEndOfTime;
};

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3", with the TZif extensions
// (rule times from -167 to 167 hours).
class PosixTZ {
public:
    static Result<PosixTZ> Parse(std::string_view tz);

    bool HasDst() const { return hasDst_; }
    ZonePeriod Lookup(int64_t unixSeconds) const;

private:
    struct Rule {
        enum Kind : uint8_t { Julian, ZeroBased, MonthWeekDay } kind = MonthWeekDay;
        int day = 0, week = 0, month = 0;
        int32_t time = 7200;  // local seconds after midnight
    };
    // Unix seconds at which the rule fires in the year, given the offset in force before it.
    static int64_t FireTime(const Rule& r, int64_t year, int32_t offsetBefore);

    std::string stdName_, dstName_;
    int32_t stdOffset_ = 0, dstOffset_ = 0;
    bool hasDst_ = false;
    Rule start_, end_;
};

// A zone: its name, its transition table and the rule that continues it.
class Zone {
public:
    static Result<Zone> FromTZif(std::string name, std::string_view data);
    // A zone made of a POSIX TZ rule alone.
    static Result<Zone> FromPosixTZ(std::string name, std::string_view tz);

    const std::string& Name() const { return name_; }
    ZonePeriod Lookup(int64_t unixSeconds) const;
    int32_t OffsetAt(int64_t unixSeconds) const { return Lookup(unixSeconds).offset; }
    // The instant at which clocks here show `wall` (wall-clock fields counted as UTC seconds).
    // A wall clock that a change skips takes the offset in force before the change; one that
    // a change repeats denotes its later occurrence.
    int64_t FromWall(int64_t wall) const;

private:
    struct Type {
        int32_t offset;
        bool isDst;
        std::string abbr;
    };
    ZonePeriod Period(size_t typeIndex, int64_t start, int64_t end) const;

    std::string name_;
    std::vector<int64_t> when_;   // transition instants, ascending
    std::vector<uint8_t> types_;  // type in force from when_[i]
    std::vector<Type> info_;
    bool hasFooter_ = false;
    PosixTZ footer_;
};

}  // namespace kvirn::model
