// RFC 3339 texts of points in time at an explicit UTC offset (the host's or the fiscal
// zone's), and the strict reader that keeps the offset it read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::model {

// A point in time and the UTC offset it is shown in.
struct OffsetTime {
    Instant instant;
    std::chrono::seconds offset{0};

    // FormatRFC3339 at its own offset.
    std::string String() const;
};

// The host zone's UTC offset at t (localtime_r).
std::chrono::seconds HostOffset(std::chrono::system_clock::time_point t);
// The fiscal zone's UTC offset at t.
std::chrono::seconds FiscalOffset(std::chrono::system_clock::time_point t);

// 2024-03-05T10:20:30.045+01:00: 1 to 9 fraction digits (none when zero), Z at offset 0.
std::string FormatRFC3339(const Instant& t, std::chrono::seconds offset);
std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// Exactly 3 fraction digits, truncated; Z at offset 0.
std::string FormatRFC3339Milli(const Instant& t, std::chrono::seconds offset);
std::string FormatRFC3339Milli(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// 2024-03-05 10:20:30.045+01:00: a blank before the time, 3 digits truncated, always ±hh:mm.
std::string FormatExchangeLogTime(const Instant& t, std::chrono::seconds offset);
std::string FormatExchangeLogTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset);

// YYYY-MM-DDThh:mm:ss[.1-9 digits] then Z or ±hh:mm (hh <= 23, mm <= 59); nothing else.
Result<OffsetTime> ParseRFC3339(std::string_view text);
// YYYY-MM-DDThh:mm then Z or ±hh:mm: the same without seconds.
Result<OffsetTime> ParseRFC3339Minutes(std::string_view text);

}  // namespace kvirn::model
