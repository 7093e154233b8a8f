// A client's address as the server sees it: the IP address (an IPv4-mapped IPv6 one as IPv4),
// its port, and whether it is a loopback address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kvirn::http {

struct PeerAddress {
    std::string ip;
    uint16_t port = 0;
    bool v6 = false;
    bool loopback = false;
    // "192.0.2.7:51234", "[::1]:51234"; empty when not known.
    std::string Text() const;
};

PeerAddress AddressOf(const sockaddr_storage& ss);

// The key under which the shares of the host at an IP address count, so that one host has one
// share: an IPv4 address as it is (an IPv4-mapped one as the IPv4 address), an IPv6 one by its
// /64 prefix ("2001:db8:1:2::/64"), ::1 as 127.0.0.1. Anything else as given.
std::string HostKey(std::string_view ip);

}  // namespace kvirn::http
