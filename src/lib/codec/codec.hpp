// Base64 (standard padded, URL-safe unpadded) and hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::codec {

using Bytes = std::vector<uint8_t>;

std::string Base64(std::span<const uint8_t> data);
std::string Base64(std::string_view data);
// Strict: CR and LF skipped; groups of four; '=' only as final padding;
// any other character fails with "illegal base64 data at input byte N".
Result<Bytes> DecodeBase64(std::string_view s);

std::string Base64URL(std::span<const uint8_t> data);
// URL-safe alphabet without padding; '=', '+' and '/' fail.
Result<Bytes> DecodeBase64URL(std::string_view s);

// Upper-case pairs without separators.
std::string HexUpper(std::span<const uint8_t> data);
std::string HexLower(std::span<const uint8_t> data);
// Upper-case pairs separated by blanks ("88 13 04 00").
std::string HexSpaced(std::span<const uint8_t> data);
// Either case, an even number of digits.
Result<Bytes> DecodeHex(std::string_view s);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kvirn::codec
