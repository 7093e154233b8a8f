// Finds the end of a run of string bytes that the reader and the writer pass through as
// they are, eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvirn::json::detail {

// A byte that needs no look: ASCII, not a control, not '"' or '\\', and, when html is set,
// not '<', '>' or '&'.
constexpr bool PlainByte(unsigned char b, bool html) {
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
    return !html || (b != '<' && b != '>' && b != '&');
}

// The first index at or after i whose byte is not plain, or s.size().
inline size_t PlainEnd(std::string_view s, size_t i, bool html) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // Sets a byte's high bit when it is >= 0x80, below 0x20 (byte - 0x20 wraps) or equal to
    // c (byte ^ c, less one, wraps). Nothing borrows below the first byte so flagged, so the
    // lowest flag is a true one; flags above it may come from a borrow.
    auto is = [](uint64_t v, unsigned char c) { return (v ^ (kOnes * c)) - kOnes; };
    const size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        uint64_t m = v | (v - kOnes * 0x20) | is(v, '"') | is(v, '\\');
        if (html) m |= is(v, '<') | is(v, '>') | is(v, '&');
        m &= kHigh;
        if (m == 0) continue;
        if constexpr (std::endian::native == std::endian::little)
            return i + static_cast<size_t>(std::countr_zero(m)) / 8;
        break;
    }
    while (i < n && PlainByte(static_cast<unsigned char>(s[i]), html)) ++i;
    return i;
}

}  // namespace kvirn::json::detail
