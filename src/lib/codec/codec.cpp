/*
 * Turns bytes into base64 or hexadecimal text and back. The public functions are thin wrappers
 * that pick an alphabet or digit set and flags for the shared workers Encode, Decode and Hex;
 * DecodeHex does its own parsing. Both decoders stop at the first illegal input and return a
 * failed Result, without the bytes decoded so far. Nothing is kept between calls.
 */
#include "lib/codec/codec.hpp"

namespace kvirn::codec {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "foo" is 0x666F6F, which
// gives 25, 38, 61, 47 and so "Zm9v" in the standard alphabet. A tail of one or two bytes yields
// two or three characters, filled up with '=' only if pad is set.
std::string Encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
    std::string out((data.size() / 3) * 4, '\0');
    // Room for the tail group is reserved before o is taken, since a reallocation would leave o
    // pointing at freed memory.
    out.reserve((data.size() + 2) / 3 * 4);
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3, o += 4) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        o[0] = alphabet[v >> 18 & 63];
        o[1] = alphabet[v >> 12 & 63];
        o[2] = alphabet[v >> 6 & 63];
        o[3] = alphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2) out += alphabet[v >> 6 & 63];
        if (pad) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

// Returns the 6-bit value of a character, or -1 outside the chosen alphabet; the two alphabets
// differ only in 62 and 63.
int Value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (!url && c == '+') return 62;
    if (!url && c == '/') return 63;
    if (url && c == '-') return 62;
    if (url && c == '_') return 63;
    return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Decodes quantum by quantum; CR and LF are skipped wherever they stand.
Result<Bytes> Decode(std::string_view s, bool url) {
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    size_t i = 0;
    auto skipNewlines = [&] {
        while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
    };
    for (;;) {
        int vals[4];
        size_t n = 0;
        size_t lastPos = s.size();
        while (n < 4) {
            skipNewlines();
            if (i >= s.size()) break;
            const char c = s[i];
            if (c == '=' && !url) {
                // Padding: only in the third or fourth place of a quantum.
                if (n < 2) return Fail(Illegal(i));
                // Kept for input such as "Zg=": the second '=' does not come, so the error names
                // the first one, byte 2.
                const size_t padAt = i;
                ++i;
                if (n == 2) {
                    skipNewlines();
                    if (i >= s.size() || s[i] != '=') return Fail(Illegal(i >= s.size() ? padAt : i));
                    ++i;
                }
                skipNewlines();
                // Only line breaks may follow the padding; "Zg==Zg==" fails at byte 4.
                if (i < s.size()) return Fail(Illegal(i));
                // Two values carry 12 bits and give one byte, three carry 18 and give two; the 4
                // or 2 bits left over are dropped unchecked.
                const uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 |
                                   (n == 3 ? uint32_t(vals[2]) << 6 : 0);
                out.push_back(uint8_t(v >> 16));
                if (n == 3) out.push_back(uint8_t(v >> 8));
                return out;
            }
            const int v = Value(c, url);
            if (v < 0) return Fail(Illegal(i));
            vals[n++] = v;
            lastPos = i;
            ++i;
        }
        if (n == 0) return out;
        if (n < 4) {
            // A short final quantum is allowed only without padding.
            if (!url || n == 1) return Fail(Illegal(url ? lastPos : s.size()));
            const uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 |
                               (n == 3 ? uint32_t(vals[2]) << 6 : 0);
            out.push_back(uint8_t(v >> 16));
            if (n == 3) out.push_back(uint8_t(v >> 8));
            return out;
        }
        const uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 | uint32_t(vals[2]) << 6 |
                           uint32_t(vals[3]);
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
}

std::string Hex(std::span<const uint8_t> data, const char* digits, bool spaced) {
    std::string out;
    out.reserve(data.size() * 3);
    for (size_t i = 0; i < data.size(); ++i) {
        if (spaced && i) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::string Base64(std::span<const uint8_t> data) { return Encode(data, kStd, true); }
std::string Base64(std::string_view data) { return Base64(AsBytes(data)); }
Result<Bytes> DecodeBase64(std::string_view s) { return Decode(s, false); }
std::string Base64URL(std::span<const uint8_t> data) { return Encode(data, kURL, false); }
Result<Bytes> DecodeBase64URL(std::string_view s) { return Decode(s, true); }

std::string HexUpper(std::span<const uint8_t> data) { return Hex(data, "0123456789ABCDEF", false); }
std::string HexLower(std::span<const uint8_t> data) { return Hex(data, "0123456789abcdef", false); }
std::string HexSpaced(std::span<const uint8_t> data) { return Hex(data, "0123456789ABCDEF", true); }

Result<Bytes> DecodeHex(std::string_view s) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        if (hi < 0) return Fail(Errorf("hex: invalid byte 0x{:02X} at input byte {}", uint8_t(s[i]), i));
        // Checked after the high digit, so a lone "g" is reported as an invalid byte and a lone
        // "8" as odd length.
        if (i + 1 >= s.size()) return Fail(Error::New("hex: odd length"));
        const int lo = nibble(s[i + 1]);
        if (lo < 0) return Fail(Errorf("hex: invalid byte 0x{:02X} at input byte {}", uint8_t(s[i + 1]), i + 1));
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

}  // namespace kvirn::codec
