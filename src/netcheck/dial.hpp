// Plain TCP connection attempts with one deadline that covers name resolution too.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::netcheck {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address; a missing port is defaultPort.
HostPort SplitHostPort(std::string_view address, std::string_view defaultPort);

// Opens a TCP connection to address (as SplitHostPort reads it, port 443 when none is given)
// and closes it at once. Resolution and every connection attempt share the time-out.
Result<void> Dial(std::string_view address, std::chrono::nanoseconds timeout);

}  // namespace kvirn::netcheck
