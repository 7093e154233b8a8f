// Name resolution bounded by a deadline, and plain TCP connection attempts with one deadline
// that covers name resolution too.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

struct addrinfo;

namespace kvirn::netcheck {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address; a missing port is defaultPort.
HostPort SplitHostPort(std::string_view address, std::string_view defaultPort);

// One resolved address of a host and port.
struct Endpoint {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The blocking look-up of a name, as getaddrinfo; the list it gives is freed by freeaddrinfo.
using Lookup = std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** res)>;

// Resolves host and port for the socket type (SOCK_STREAM or SOCK_DGRAM) by the deadline:
// numeric hosts at once, names on a resolver thread so that a hanging resolver cannot hold
// the caller past it. A name (with its port and socket type) has one lookup at a time: a call
// while it runs waits for that lookup, so a name that never resolves holds one thread, not one
// per call. Names are looked up by lookup, getaddrinfo when it is empty.
Result<std::vector<Endpoint>> Resolve(const HostPort& hp, int socktype, std::chrono::steady_clock::time_point deadline,
                                      const Lookup& lookup = {});

// Opens a TCP connection to address (as SplitHostPort reads it, port 443 when none is given)
// and closes it at once. Resolution and every connection attempt share the time-out.
Result<void> Dial(std::string_view address, std::chrono::nanoseconds timeout);

}  // namespace kvirn::netcheck
