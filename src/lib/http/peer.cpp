/*
 * Turns socket addresses into text and into the key that a host's shares count under. Both
 * conversions reduce an IPv4-mapped IPv6 address to plain IPv4, so a client gets the same key
 * whether it arrives on a dual-stack or an IPv4 socket.
 */
#include "lib/http/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace kvirn::http {

std::string PeerAddress::Text() const {
    if (ip.empty()) return "";
    return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

PeerAddress AddressOf(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    PeerAddress a;
    if (ss.ss_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
        a.port = ntohs(s4->sin_port);
        a.loopback = (ntohl(s4->sin_addr.s_addr) >> 24) == 127;
    } else if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.port = ntohs(s6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, s6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        } else {
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
            a.v6 = true;
            a.loopback = IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr);
        }
    }
    // For any other family buf is still all zeros, so ip is empty and so is Text().
    a.ip = buf;
    return a;
}

std::string HostKey(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    char buf[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return buf;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return "127.0.0.1";
    // Clears the lower 64 bits: 2001:db8:1:2:a:b:c:d gives 2001:db8:1:2::/64, and so does each
    // other address in that prefix.
    std::memset(v6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf) + "/64";
}

}  // namespace kvirn::http
