/*
 * Works on UTF-8 text and number texts without any shared mutable state, so every function depends
 * on its arguments alone. The rune-based functions walk a view with DecodeRune and drop the bytes
 * it took; this ends because a non-empty view gives up at least one byte per step. AppendRune is
 * the way back from code points to bytes, and ICU supplies the character classes and case
 * mappings. The parsers return nullopt for text outside their grammar or range, and the formatters
 * build on the shortest digits of std::to_chars or on plain integer arithmetic.
 */
#include "lib/text/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kvirn::text {

Rune DecodeRune(std::string_view s) {
    // Size 0 occurs only here. A loop that removes r.size bytes must test for empty input first,
    // or it would stop advancing.
    if (s.empty()) return {kReplacement, 0, false};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    auto cont = [&](size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // C0 and C1 are left out since they could only encode values below 0x80, which have a one-byte
    // form. C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return {kReplacement, 1, false};
        return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1)) return {kReplacement, 1, false};
        const auto b1 = at(1);
        // After E0 a second byte below A0 would encode a value under 0x800, which is overlong;
        // after ED one above 9F would give a surrogate. Failure takes one byte, so the next call
        // looks at the second byte afresh.
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return {kReplacement, 1, false};
        if (!cont(2)) return {kReplacement, 1, false};
        return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(2) & 0x3F)), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1)) return {kReplacement, 1, false};
        const auto b1 = at(1);
        // The same limits for four bytes: F0 with less than 90 stays under U+10000, and F4 with
        // more than 8F goes past U+10FFFF.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return {kReplacement, 1, false};
        if (!cont(2) || !cont(3)) return {kReplacement, 1, false};
        return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                      (at(3) & 0x3F)),
                4, true};
    }
    return {kReplacement, 1, false};
}

void AppendRune(std::string& out, char32_t cp) {
    // Replaced before the length is chosen, so the branches below see only encodable values and
    // the output stays valid UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string RuneString(char32_t cp) {
    std::string s;
    AppendRune(s, cp);
    return s;
}

std::u32string Runes(std::string_view s) {
    std::u32string out;
    // An upper bound, as each code point takes at least one byte of s.
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        out += r.cp;
        s.remove_prefix(r.size);
    }
    return out;
}

std::string ValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        // Valid sequences are copied as they stand. An invalid byte grows to the three bytes of
        // U+FFFD, so the result can be longer than s.
        if (r.valid)
            out.append(s.substr(0, r.size));
        else
            AppendRune(out, kReplacement);
        s.remove_prefix(r.size);
    }
    return out;
}

bool IsValidUTF8(std::string_view s) {
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

size_t RuneCount(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(DecodeRune(s).size);
        ++n;
    }
    return n;
}

size_t UTF16Len(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        // U+10000 and above need a surrogate pair in UTF-16.
        n += (r.valid && r.cp >= 0x10000) ? 2 : 1;
        s.remove_prefix(r.size);
    }
    return n;
}

bool IsPrint(char32_t cp) {
    // Tested first because the space separators fall to the default below: U+0020 is printable,
    // U+00A0 is not.
    if (cp == U' ') return true;
    // Keeps the value within the code point range before the cast to ICU's signed type.
    if (cp > 0x10FFFF) return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_CONNECTOR_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

bool IsSpace(char32_t cp) { return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp)); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Escapes one valid rune the way Go's quoting does; quote is the delimiter.
void AppendQuotedRune(std::string& out, char32_t r, char quote) {
    // Comes before the IsPrint test, because the delimiter and the backslash are printable and
    // would go out bare. Only the delimiter in use is escaped, so an apostrophe stays plain inside
    // double quotes.
    if (r == static_cast<char32_t>(quote) || r == U'\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (IsPrint(r)) {
        AppendRune(out, r);
        return;
    }
    switch (r) {
        case U'\a': out += "\\a"; return;
        case U'\b': out += "\\b"; return;
        case U'\f': out += "\\f"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\v': out += "\\v"; return;
        default: break;
    }
    if (r < U' ' || r == 0x7F)
        AppendHexEscape(out, 'x', r, 2);
    else if (r < 0x10000)
        AppendHexEscape(out, 'u', r, 4);
    else
        AppendHexEscape(out, 'U', r, 8);
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        // The byte itself is written, not the U+FFFD that DecodeRune reports, so a genuine U+FFFD
        // in s stays distinct from broken input.
        if (!r.valid)
            AppendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
        else
            AppendQuotedRune(out, r.cp, '"');
        s.remove_prefix(r.size);
    }
    out += '"';
    return out;
}

std::string QuoteRune(char32_t cp) {
    // AppendQuotedRune expects a valid code point, so surrogates and values out of range are
    // replaced here.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    std::string out = "'";
    AppendQuotedRune(out, cp, '\'');
    out += '\'';
    return out;
}

std::string_view TrimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        Rune r = DecodeRune(s.substr(start));
        // An invalid byte counts as text and stops the trimming.
        if (!r.valid || !IsSpace(r.cp)) break;
        start += r.size;
    }
    // An ASCII byte is a rune of its own whatever precedes it, so the end is found from the
    // back while the last byte is ASCII; from a byte >= 0x80 on, forward from start.
    size_t end = s.size();
    while (end > start) {
        const auto b = static_cast<unsigned char>(s[end - 1]);
        if (b >= 0x80) break;
        // With an ASCII character last, the end is known without decoding the middle of the text.
        if (!IsSpace(b)) return s.substr(start, end - start);
        --end;
    }
    // What remains ends in a byte >= 0x80, whose rune can't be told from that byte alone, so the
    // runes are walked from start and end is set after each one that isn't space. For "a", NBSP,
    // space: the loop above drops the space, 'a' sets end to 1, NBSP leaves it there, and the
    // result is "a". If all is space, end stays at start and the result is empty.
    const std::string_view head = s.substr(0, end);
    end = start;
    for (size_t i = start; i < head.size();) {
        Rune r = DecodeRune(head.substr(i));
        i += r.size;
        if (!r.valid || !IsSpace(r.cp)) end = i;
    }
    return s.substr(start, end - start);
}

std::string_view TrimCtl(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= 0x20) ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= 0x20) --b;
    return s.substr(a, b - a);
}

namespace {
// Simple folding maps one code point to one, so "ß" does not match "ss".
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

template <class F>
std::string MapRunes(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        // f sees valid code points only. The mapped form may take a different number of bytes, so
        // the reserved size is just a first guess.
        AppendRune(out, r.valid ? f(r.cp) : kReplacement);
        s.remove_prefix(r.size);
    }
    return out;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        Rune ra = DecodeRune(a), rb = DecodeRune(b);
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
        // Equal code points skip the two ICU lookups. Invalid bytes have all become U+FFFD by now
        // and compare equal to each other.
        if (ra.cp == rb.cp) continue;
        if (Fold(ra.cp) != Fold(rb.cp)) return false;
    }
    // The loop ends when either side runs out; what is left on the other makes them unequal.
    return a.empty() && b.empty();
}

char32_t ToUpperRune(char32_t cp) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))); }
char32_t ToLowerRune(char32_t cp) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }
char32_t ToTitleRune(char32_t cp) { return static_cast<char32_t>(u_totitle(static_cast<UChar32>(cp))); }

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }
std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
    // ASCII folding never changes the length, so unequal sizes settle it.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// substr cuts the count to what s has, so a shorter s simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
    // The size test must come first: the subtraction would wrap round for a longer suffix, and
    // substr would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would be found at position 0 forever, so it means one element per rune
    // instead, and no elements for empty s.
    if (sep.empty()) {
        while (!s.empty()) {
            Rune r = DecodeRune(s);
            out.emplace_back(s.substr(0, r.size));
            s.remove_prefix(r.size);
        }
        return out;
    }
    // Here there is always one part more than there are separators: "a,,b" split at "," gives "a",
    // "" and "b", and empty s gives one empty string.
    for (;;) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) {
            out.emplace_back(s);
            return out;
        }
        out.emplace_back(s.substr(0, i));
        s.remove_prefix(i + sep.size());
    }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // A sign alone is no number.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so that INT64_MIN fits.
    int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Tests v * 10 - d against INT64_MIN without computing it; the division rounds toward
        // zero, which gives the lowest v still allowed. At v = -922337203685477580 the digit 8
        // passes and gives exactly INT64_MIN, while for 9 the limit is -922337203685477579 and the
        // text is refused.
        if (v < (INT64_MIN + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        // 2^63 has no positive int64_t, and negating it would overflow.
        if (v == INT64_MIN) return std::nullopt;
        v = -v;
    }
    return v;
}

std::optional<bool> ParseBool(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue)
        if (s == t) return true;
    for (auto f : kFalse)
        if (s == f) return false;
    return std::nullopt;
}

std::optional<double> ParseFloat(std::string_view s) {
    // Grammar: [+-]? (d+ (. d*)? | . d+) ([eE] [+-]? d+)?
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const size_t numStart = i;
    auto digits = [&] {
        size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
        return n;
    };
    size_t intDigits = digits();
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fracDigits = digits();
    }
    // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "."
    // fails.
    if (intDigits + fracDigits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    // The whole text must match the grammar, which also keeps out the "inf" and "nan" that
    // from_chars would take.
    if (i != s.size()) return std::nullopt;
    double v = 0;
    // Starts after the sign, since from_chars does not accept a leading '+'.
    auto body = s.substr(numStart);
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow fails; underflow reads as zero. The magnitude is 10^(lead + exponent),
        // lead being the power of ten of the first significant digit.
        std::string mant;
        size_t k = 0;
        for (; k < body.size() && body[k] != 'e' && body[k] != 'E'; ++k)
            if (body[k] != '.') mant += body[k];
        // Counted over the digits with the point removed, so it covers both sides of it.
        const size_t first = mant.find_first_not_of('0');
        if (first != std::string::npos) {
            long long e = 0;
            if (k < body.size()) {
                auto es = body.substr(k + 1);
                const bool eneg = !es.empty() && es[0] == '-';
                if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
                // Capped so that a very long exponent can't overflow e.
                for (char c : es) e = std::min<long long>(e * 10 + (c - '0'), 1000000000LL);
                if (eneg) e = -e;
            }
            // "0.05e-400" has one integer digit and its first significant digit at index 2, so
            // lead is -2 and the sum -402: underflow, zero. "12e400" has lead 1 and sum 401:
            // overflow, nullopt.
            const long long lead = static_cast<long long>(intDigits) - 1 - static_cast<long long>(first);
            if (lead + e >= 0) return std::nullopt;
        }
        v = 0;
    } else if (ec != std::errc() || p != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

std::string PlainFloat(double v) {
    // Fixed notation can be long: 5e-324 alone takes 326 characters.
    char buf[512];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return FloatText(v);
    return std::string(buf, p);
}

std::string FloatText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char sci[64];
    auto [p, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<size_t>(p - sci));
    const size_t e = s.find('e');
    int exp = 0;
    // The exponent is read back from the scientific text. from_chars refuses '+' for integers, so
    // that sign is skipped, while '-' is kept.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(s);
    // With the exponent between -4 and 5 the fixed form is short and fits.
    char fix[64];
    auto [q, ec2] = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
    (void)ec;
    (void)ec2;
    return std::string(fix, q);
}

std::string GroupThousands(int64_t v) {
    // The sign is taken off the text rather than the number, so INT64_MIN needs no negation.
    std::string digits = std::to_string(v);
    std::string sign;
    if (!digits.empty() && digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes where the digits left are a multiple of three: with 7 digits, before index
        // 1 and index 4, as in 1,234,567.
        if (i && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return sign + out;
}

namespace {
// Writes v / 10^prec as a fraction part, omitting trailing zeros; returns v / 10^prec.
uint64_t FracText(std::string& frac, uint64_t v, int prec) {
    bool print = false;
    std::string digits;
    for (int i = 0; i < prec; ++i) {
        const int d = static_cast<int>(v % 10);
        // Digits come lowest first, and print turns on at the first nonzero one, so only trailing
        // zeros are lost. v = 1500 with prec 3 skips two zeros, stores ".5" and returns 1; v =
        // 3001 keeps its inner zeros as ".001".
        print = print || d != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
        v /= 10;
    }
    frac = digits.empty() ? "" : "." + digits;
    return v;
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    const int64_t n = d.count();
    const bool neg = n < 0;
    // Adding 1 before the negation keeps INT64_MIN in range; the 1 is given back in unsigned
    // arithmetic.
    uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    if (u == 0) return "0s";
    std::string out;
    // Below one second a single unit is used, with prec the number of decimal digits between it
    // and a nanosecond.
    if (u < 1000000000ULL) {
        std::string unit;
        int prec;
        if (u < 1000ULL) {
            prec = 0;
            unit = "ns";
        } else if (u < 1000000ULL) {
            prec = 3;
            unit = "µs";
        } else {
            prec = 6;
            unit = "ms";
        }
        std::string frac;
        u = FracText(frac, u, prec);
        out = std::to_string(u) + frac + unit;
    } else {
        std::string frac;
        // Nine digits take off the nanoseconds and leave whole seconds in u.
        u = FracText(frac, u, 9);
        out = std::to_string(u % 60) + frac + "s";
        u /= 60;
        // Larger units are put in front only when reached, but smaller ones stay even at zero:
        // 3600 seconds read "1h0m0s". Hours are the largest unit and keep growing.
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string ListText(const std::vector<std::string>& items) {
    std::string out = "[";
    out += JoinStrings(items, " ");
    out += ']';
    return out;
}

}  // namespace kvirn::text
