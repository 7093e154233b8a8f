// A client's address as the server sees it: the IP address (an IPv4-mapped IPv6 one as IPv4),
// its port, and whether it is a loopback address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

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

}  // namespace kvirn::http
