// IP addresses, networks and URLs as the settings check them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::config {

// An IPv4 or IPv6 address; an IPv6 address may carry a zone.
struct Addr {
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
    bool is4 = false;
    std::string zone;

    bool Is4In6() const;
    // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
    Addr Unmap() const;
    int BitLen() const { return is4 ? 32 : 128; }
    std::string String() const;
    bool operator==(const Addr&) const = default;
};

// IPv4 in dotted decimal (four parts 0-255 without leading zeros) or IPv6 in any text form,
// with an optional zone after "%".
Result<Addr> ParseAddr(std::string_view s);

// A network: an address masked to its first bits.
struct Prefix {
    Addr addr;
    int bits = 0;

    // Whether a is inside the network (an IPv4-mapped a counts as IPv4; zones are ignored).
    bool Contains(const Addr& a) const;
    std::string String() const;
    bool operator==(const Prefix&) const = default;
};

// "address/bits", masked to the network; no zone, bits in decimal without sign or leading zero.
Result<Prefix> ParsePrefix(std::string_view s);

// A parsed URL. host is the authority without user information, with its port.
struct URL {
    std::string scheme;  // lower case
    std::string opaque;
    std::string user;
    std::string host;
    std::string path;
    std::string rawQuery;
    std::string fragment;

    // The host without port and brackets.
    std::string Hostname() const;
    // The port, or empty.
    std::string Port() const;
};

// Reads a URL reference, absolute or relative, as Go's net/url.Parse does: control bytes, bad
// escapes, a "[" without "]", a non-numeric port and a colon in the first segment of a
// relative reference fail. For checking settings and the panel's Origin; the URLs the device
// requests are parsed by the HTTP client's own parser.
Result<URL> ParseURLReference(std::string_view s);

}  // namespace kvirn::config
