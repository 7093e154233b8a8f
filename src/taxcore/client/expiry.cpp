/*
 * Normalises an expiry text to one RFC 3339 shape, then parses it with seconds or, failing that,
 * without.
 */
#include "taxcore/client/expiry.hpp"

#include <cctype>
#include <string>

#include "lib/text/text.hpp"
#include "model/rfc3339.hpp"

namespace kvirn::taxcore {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Ends in ±hh:mm.
bool HasNumericOffset(std::string_view s) {
    // Guards the substr below, whose start would otherwise wrap around.
    if (s.size() < 6) return false;
    std::string_view t = s.substr(s.size() - 6);
    return (t[0] == '+' || t[0] == '-') && Digit(t[1]) && Digit(t[2]) && t[3] == ':' && Digit(t[4]) && Digit(t[5]);
}

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<model::Instant> ParseExpiresAt(std::string_view text) {
    std::string_view trimmed = text::TrimSpace(text);
    std::string s;
    s.reserve(trimmed.size() + 1);
    for (size_t i = 0; i < trimmed.size();) {
        if (Space(trimmed[i])) {
            s += 'T';
            while (i < trimmed.size() && Space(trimmed[i])) i++;
            continue;
        }
        s += trimmed[i++];
    }
    // A bare "2025-03-01" ends in "-03-01", which has no colon and so is not taken for an offset.
    if (!(s.ends_with('Z') || HasNumericOffset(s))) s += 'Z';
    if (auto t = model::ParseRFC3339(s)) return t->instant;
    auto t = model::ParseRFC3339Minutes(s);
    // The reported error is that of the second, minutes-only attempt.
    if (!t) return Fail(t.error());
    return t->instant;
}

}  // namespace kvirn::taxcore
