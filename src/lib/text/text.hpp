// Text helpers with one meaning across the program: quoting as %q, UTF-8 walking,
// lengths, trimming, simple case mapping and number texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding: the code point and the bytes it took. A byte that does not
// start a valid shortest-form sequence gives U+FFFD and one byte (surrogates and values
// above U+10FFFF are invalid).
struct Rune {
    char32_t cp;
    int size;
    bool valid;
};
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 form of cp (an invalid code point becomes U+FFFD).
void AppendRune(std::string& out, char32_t cp);
std::string RuneString(char32_t cp);
// The code points of s, invalid bytes as U+FFFD.
std::u32string Runes(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Number of code points (an invalid byte counts 1).
size_t RuneCount(std::string_view s);
// Number of UTF-16 code units (U+10000 and above count 2, an invalid byte 1).
size_t UTF16Len(std::string_view s);

// Go strconv.Quote: "..." with escapes; non-printable and invalid bytes escaped.
std::string Quote(std::string_view s);
// Go strconv.QuoteRune: 'x'.
std::string QuoteRune(char32_t cp);
// Whether a code point is printable (categories L, M, N, P, S, or U+0020).
bool IsPrint(char32_t cp);
// Unicode White_Space.
bool IsSpace(char32_t cp);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Removes every byte <= 0x20 at both ends (NBSP stays).
std::string_view TrimCtl(std::string_view s);

// Simple case folding comparison, per code point.
bool EqualFold(std::string_view a, std::string_view b);
// Simple per-code-point upper and lower case; invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
char32_t ToUpperRune(char32_t cp);
char32_t ToLowerRune(char32_t cp);
char32_t ToTitleRune(char32_t cp);
// ASCII-only case operations (schemes, header names, hex digits).
std::string AsciiLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Go strconv.ParseInt(s, 10, 64): optional sign, ASCII digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view s);
// Go strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s);
// A finite decimal floating-point text (no Inf, NaN, hex or '_').
std::optional<double> ParseFloat(std::string_view s);

// Shortest round-trip digits without an exponent: 1.0 -> "1", 1e2 -> "100".
std::string PlainFloat(double v);
// Go %v of a float: shortest digits; exponent form ("1e+06") when the exponent is < -4 or >= 6.
std::string FloatText(double v);
// Integer with "," between groups of three digits.
std::string GroupThousands(int64_t v);
// Go time.Duration.String: "2m0s", "1.5ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
// Go %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace kvirn::text
