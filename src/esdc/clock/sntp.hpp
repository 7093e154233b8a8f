// The SNTP client: one request and its reply over UDP, giving the offset of the time server's
// clock against this computer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::esdc::clock {

inline constexpr std::chrono::seconds kExchangeTimeout{10};
inline constexpr std::string_view kNtpPort = "123";

// The time server's address: "name:123", or "[name]:123" when the name holds a ':'.
std::string Address(std::string_view server);

// One exchange with the server on port 123, at most 10 s: time server minus computer clock.
Result<std::chrono::nanoseconds> sntpOffset(const std::string& server);

// One exchange with address ("host:port" or "[v6]:port"); resolving and the exchange each
// take at most timeout. A reply counts only when it comes from the address asked, is 48
// bytes or more, in server mode, of a non-zero stratum and carries the request's transmit
// time as its originate time; others are ignored, and when the time runs out after one,
// the reason it was ignored is the error.
Result<std::chrono::nanoseconds> Exchange(std::string_view address, std::chrono::nanoseconds timeout);

// A 64-bit NTP timestamp: seconds since 1900-01-01 (kept to 32 bits) and a 32-bit fraction.
uint64_t ToNtp(std::chrono::system_clock::time_point t);
// The time of an NTP timestamp in the 136-year era closest to pivot, so that readings after
// the 2036 wrap are not taken for 1900.
std::chrono::system_clock::time_point FromNtp(uint64_t ts, std::chrono::system_clock::time_point pivot);

}  // namespace kvirn::esdc::clock
