/*
 * Turns a pattern text into four numbers and writes decimals by them. ParsePattern splits the text
 * at its first point, checks the integer part before the fraction and returns either a filled
 * Pattern or the first error it meets. Format never looks at the text again: it rounds to maxFrac,
 * strips the zeros that carry no value, pads back to the two minimums and then inserts the
 * caller's symbols.
 */
#include "decimal/pattern.hpp"

#include "lib/text/text.hpp"

namespace kvirn::decimal {

Result<Pattern> ParsePattern(std::string_view s) {
    const std::string quoted = text::Quote(s);
    auto unsupported = [&](char32_t c) {
        return Fail(Errorf("invalid number pattern {}: unsupported {}", quoted, text::QuoteRune(c)));
    };

    // Only the first '.' splits the text; a second one lands in the fraction and is reported there
    // as unsupported.
    const size_t point = s.find('.');
    const bool hasPoint = point != std::string_view::npos;
    const std::string_view whole = s.substr(0, point);
    const std::string_view fraction = hasPoint ? s.substr(point + 1) : std::string_view{};
    // "." and ".00" pass because they have a point. Refusing a trailing ',' here also means that
    // group is at least 1 whenever a comma is present, so 0 can mean no grouping.
    if ((whole.empty() && !hasPoint) || (!whole.empty() && whole.back() == ','))
        return Fail(Errorf("invalid number pattern {}", quoted));

    Pattern p;
    p.text = std::string(s);
    bool zeroSeen = false;
    for (size_t i = 0; i < whole.size();) {
        const text::Rune r = text::DecodeRune(whole.substr(i));
        i += static_cast<size_t>(r.size);
        switch (r.cp) {
            case U'#':
                if (zeroSeen) return Fail(Errorf("invalid number pattern {}: '#' after '0'", quoted));
                break;
            case U'0':
                zeroSeen = true;
                ++p.minInt;
                break;
            case U',':
                break;
            default:
                return unsupported(r.cp);
        }
    }
    // Only the last comma counts: "#,##,##0" has 8 characters with that comma at index 4, so group
    // is 8 - 4 - 1 = 3. Bytes equal characters here, since the loop let through nothing but '#',
    // '0' and ','.
    if (size_t comma = whole.rfind(','); comma != std::string_view::npos)
        p.group = static_cast<int>(whole.size() - comma - 1);

    bool hashSeen = false;
    for (size_t i = 0; i < fraction.size();) {
        const text::Rune r = text::DecodeRune(fraction.substr(i));
        i += static_cast<size_t>(r.size);
        switch (r.cp) {
            case U'0':
                if (hashSeen) return Fail(Errorf("invalid number pattern {}: '0' after '#'", quoted));
                ++p.minFrac;
                break;
            case U'#':
                hashSeen = true;
                break;
            default:
                return unsupported(r.cp);
        }
    }
    p.maxFrac = static_cast<int>(fraction.size());
    return p;
}

Pattern MustParsePattern(std::string_view s) { return MUST(ParsePattern(s)); }

std::string Pattern::Format(const Decimal& d, Symbols sym) const {
    // Rounding comes first so that digits and sign both come from the rounded value: -0.004 at two
    // places becomes zero and gets no '-'.
    const Decimal v = d.SetScale(maxFrac);
    const std::string plain = v.Abs().PlainString();
    const size_t point = plain.find('.');
    std::string_view whole(plain);
    std::string_view fraction;
    if (point != std::string::npos) {
        whole = whole.substr(0, point);
        fraction = std::string_view(plain).substr(point + 1);
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);

    // Both parts are now without padding zeros, so "0.50" has left an empty integer part and "5".
    std::string intDigits;
    if (whole.size() < static_cast<size_t>(minInt)) intDigits.append(static_cast<size_t>(minInt) - whole.size(), '0');
    intDigits.append(whole);
    std::string fracDigits(fraction);
    if (fracDigits.size() < static_cast<size_t>(minFrac))
        fracDigits.append(static_cast<size_t>(minFrac) - fracDigits.size(), '0');
    // Nothing is left only when the rounded value is zero and the pattern demands no digits, as
    // "#.##" does.
    if (intDigits.empty() && fracDigits.empty()) return "0";

    std::string out;
    out.reserve(intDigits.size() * 2 + fracDigits.size() + 8);
    if (v.Sign() < 0) out += '-';
    const size_t n = intDigits.size();
    for (size_t i = 0; i < n; ++i) {
        // Separators are placed by the digits still to come: with 7 digits and group 3 they
        // precede i = 1 and i = 4. The i > 0 test prevents a leading one when 6 digits divide
        // evenly. Zeros added for minInt are grouped too.
        if (group > 0 && i > 0 && (n - i) % static_cast<size_t>(group) == 0) text::AppendRune(out, sym.Group);
        out += intDigits[i];
    }
    // The decimal symbol depends on the digits left, not on the pattern: 2.0004 under "#,##0.###"
    // gives "2".
    if (!fracDigits.empty()) {
        text::AppendRune(out, sym.Decimal);
        out += fracDigits;
    }
    return out;
}

}  // namespace kvirn::decimal
