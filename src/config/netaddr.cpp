/*
 * Parses and prints IP addresses, network prefixes and URL references. ParseAddr chooses the
 * address family and ParsePrefix builds on it, clearing the host bits so that Contains can compare
 * leading bits. ParseURLReference cuts the text apart in a fixed order, fragment, scheme, query,
 * authority and path, and sends the parts that need it through Unescape. Hostname and Port later
 * split the host it stored. Failures come back as error results, not exceptions.
 */
#include "config/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/text/text.hpp"

namespace kvirn::config {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 turns an ASCII capital into its small letter, so one range covers both cases.
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Valid just for characters IsHex accepts: 'B' becomes 'b', giving 1 + 10 = 11.
int Unhex(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Wants exactly four decimal parts and nothing after them.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t part = 0, i = 0;
    while (part < 4) {
        size_t start = i;
        // At most three digits are read, so v stays below 1000. A fourth digit is left over and
        // fails the dot or end check.
        int v = 0;
        while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
        size_t n = i - start;
        if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<uint8_t>(v);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

Error AddrError(std::string_view s) { return Errorf("invalid IP address {}", text::Quote(s)); }

enum class Mode { Host, Zone, Path, Fragment, User };

// Go's shouldEscape for the modes that validate their bytes.
bool ShouldEscape(char c, Mode mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return false;
    // Host and zone allow extra punctuation, including the colon and brackets that an IPv6 literal
    // with a port needs.
    if (mode == Mode::Host || mode == Mode::Zone) {
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
            case '"':
                return false;
        }
    }
    switch (c) {
        case '-': case '_': case '.': case '~': return false;
    }
    return true;
}

// Percent-decoding; a bad escape fails, and in a host only non-ASCII bytes (and %25) may be
// escaped.
Result<std::string> Unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '%') {
            // Two hex digits must follow the percent sign, so "%4" at the end of the text fails.
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
                return Fail(Errorf("invalid URL escape {}", text::Quote(s.substr(i, 3))));
            }
            // A first digit below 8 means an ASCII byte: "%41" is refused in a host, "%C4" is
            // accepted.
            if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
                return Fail(Errorf("invalid URL escape {}", text::Quote(s.substr(i, 3))));
            }
            out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
            i += 3;
            continue;
        }
        // Raw bytes from 0x80 up pass unchecked, and the other modes copy their bytes as they are.
        if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
            ShouldEscape(c, mode)) {
            return Fail(Errorf("invalid character {} in host name", text::Quote(s.substr(i, 1))));
        }
        out += c;
        ++i;
    }
    return out;
}

// The text includes its colon. A lone ":" is accepted and the number has no upper limit here, so
// ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1)) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

Result<std::string> ParseHost(std::string_view host) {
    if (host.starts_with("[")) {
        size_t i = host.rfind(']');
        if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
        std::string_view colonPort = host.substr(i + 1);
        if (!ValidOptionalPort(colonPort)) {
            return Fail(Errorf("invalid port {} after host", text::Quote(colonPort)));
        }
        // Inside brackets "%25" starts a zone, which may use escapes the host may not, so three
        // pieces are decoded separately. "[fe80::1%25en0]:80" becomes "[fe80::1%en0]:80".
        size_t zone = host.substr(0, i).find("%25");
        if (zone != std::string_view::npos) {
            std::string h1 = TRY(Unescape(host.substr(0, zone), Mode::Host));
            std::string h2 = TRY(Unescape(host.substr(zone, i - zone), Mode::Zone));
            std::string h3 = TRY(Unescape(host.substr(i), Mode::Host));
            return h1 + h2 + h3;
        }
    } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
        std::string_view colonPort = host.substr(i);
        if (!ValidOptionalPort(colonPort)) {
            return Fail(Errorf("invalid port {} after host", text::Quote(colonPort)));
        }
    }
    return Unescape(host, Mode::Host);
}

}  // namespace

bool Addr::Is4In6() const {
    if (is4) return false;
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), prefix, 12) == 0;
}

Addr Addr::Unmap() const {
    if (!Is4In6()) return *this;
    Addr a;
    a.is4 = true;
    std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
    return a;
}

std::string Addr::String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(is4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    std::string out = buf;
    if (!zone.empty()) out += "%" + zone;
    return out;
}

Result<Addr> ParseAddr(std::string_view s) {
    size_t mark = s.find_first_of(".:%");
    if (mark == std::string_view::npos || s[mark] == '%') return Fail(AddrError(s));
    Addr a;
    if (s[mark] == '.') {
        auto v4 = ParseIPv4(s);
        if (!v4) return Fail(AddrError(s));
        a.is4 = true;
        std::memcpy(a.bytes.data(), v4->data(), 4);
        return a;
    }
    std::string_view host = s;
    if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        a.zone = std::string(s.substr(pct + 1));
        host = s.substr(0, pct);
        if (a.zone.empty()) return Fail(AddrError(s));
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), a.bytes.data()) != 1) return Fail(AddrError(s));
    return a;
}

bool Prefix::Contains(const Addr& a0) const {
    // Unmapping first lets an IPv4 client seen through an IPv6 socket match an IPv4 network.
    Addr a = a0.Unmap();
    if (a.is4 != addr.is4) return false;
    // Compares from the highest bit of each byte down. With zero bits the loop does not run, and
    // any address of the same family matches.
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a.bytes[byte] >> bit) & 1) != ((addr.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Result<Prefix> ParsePrefix(std::string_view s) {
    size_t slash = s.rfind('/');
    auto bad = [&] { return Fail(Errorf("invalid network {}", text::Quote(s))); };
    if (slash == std::string_view::npos) return bad();
    auto a = ParseAddr(s.substr(0, slash));
    if (!a || !a->zone.empty()) return bad();
    std::string_view bitsText = s.substr(slash + 1);
    // Three digits at most keep the sum below from overflowing, and leading zeros are refused.
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return bad();
    int bits = 0;
    for (char c : bitsText) {
        if (!IsDigit(c)) return bad();
        bits = bits * 10 + (c - '0');
    }
    if (bits > a->BitLen()) return bad();
    Prefix p{*a, bits};
    for (int i = bits; i < 128; ++i) p.addr.bytes[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
    return p;
}

std::string URL::Hostname() const {
    std::string_view h = host;
    if (h.starts_with("[")) {
        size_t i = h.find(']');
        // For "[::1]:80" the bracket is at 4, so three characters from position 1 give "::1".
        return std::string(h.substr(1, i == std::string_view::npos ? h.size() - 1 : i - 1));
    }
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
    return std::string(h);
}

std::string URL::Port() const {
    std::string_view h = host;
    size_t from = 0;
    if (h.starts_with("[")) {
        from = h.find(']');
        if (from == std::string_view::npos) return "";
    }
    size_t colon = h.rfind(':');
    // A colon before the closing bracket belongs to the address: in "[::1]" the last one is at 2,
    // ahead of the bracket at 4, so there is no port.
    if (colon == std::string_view::npos || colon < from || !ValidOptionalPort(h.substr(colon))) return "";
    return std::string(h.substr(colon + 1));
}

Result<URL> ParseURLReference(std::string_view raw) {
    URL u;
    std::string_view s = raw;
    std::string_view frag;
    bool hasFrag = false;
    // Cut first, so that a "?", ":" or "/" inside the fragment does not affect the steps below.
    if (size_t hash = s.find('#'); hash != std::string_view::npos) {
        frag = s.substr(hash + 1);
        s = s.substr(0, hash);
        hasFrag = true;
    }
    // Scans the whole input, including the fragment already cut off.
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return Fail(Error::New("net/url: invalid control character in URL"));
        }
    }
    if (s == "*") {
        u.path = "*";
        return u;
    }
    // The scheme: letters, then letters, digits, "+", "-" or ".", before the first ":".
    std::string_view rest = s;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) continue;
        if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return Fail(Error::New("missing protocol scheme"));
            u.scheme = text::AsciiLower(s.substr(0, i));
            rest = s.substr(i + 1);
        }
        break;
    }
    // A single trailing "?" is dropped and leaves the query empty.
    if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("/")) {
        if (!u.scheme.empty()) {
            // With a scheme but no slash, as in "mailto:x", the remainder is kept undecoded and no
            // host or path is set.
            u.opaque = std::string(rest);
            return u;
        }
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) {
            return Fail(Error::New("first path segment in URL cannot contain colon"));
        }
    }
    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        // The last "@" separates the user part, so an earlier one stays within it.
        size_t at = authority.rfind('@');
        std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
        u.host = TRY(ParseHost(hostPart));
        if (at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            for (char c : user) {
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                          std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
                if (!ok) return Fail(Error::New("net/url: invalid userinfo"));
            }
            u.user = TRY(Unescape(user, Mode::User));
        }
    }
    // Empty when the authority had no slash after it.
    u.path = TRY(Unescape(rest, Mode::Path));
    if (hasFrag) u.fragment = TRY(Unescape(frag, Mode::Fragment));
    return u;
}

}  // namespace kvirn::config
