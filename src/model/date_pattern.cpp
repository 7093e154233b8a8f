/*
 * Turns a date pattern into a list of parts once, then writes any number of times from that list.
 * Parsing does all the checking, so formatting has no error path and relies on the widths parsing
 * let through. A part is either a run of one field letter or literal text, told apart by a letter
 * of 0.
 */
#include "model/date_pattern.hpp"

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::model {

namespace {

// The widest run allowed for a letter, where 0 means no limit. Fractions stop at 9 because a
// nanosecond count has nine digits.
int MaxWidth(char letter) {
    switch (letter) {
        case 'y': return 0;  // any
        case 'S': return 9;
        default: return 2;
    }
}

bool FieldLetter(char c) {
    return c == 'y' || c == 'M' || c == 'd' || c == 'H' || c == 'm' || c == 's' || c == 'S';
}

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The width counts digits only and is a minimum: -5 at width 4 gives "-0005", and 2005 at width 1
// is still "2005".
void Padded(std::string& out, int64_t v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out += '-';
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

}  // namespace

Result<DatePattern> ParseDatePattern(std::string_view text) {
    DatePattern p;
    p.source_ = std::string(text);
    // Extends the last part when it is already literal, so adjacent literals end up as one part:
    // 'at' and the space after it become "at ".
    auto literal = [&](std::string_view s) {
        if (p.parts_.empty() || p.parts_.back().letter != 0) p.parts_.push_back(datePart{});
        p.parts_.back().text += s;
    };
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\'') {
            // Must be tested before a quoted section is opened, since two quotes outside one stand
            // for a single apostrophe.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                literal("'");
                i += 2;
                continue;
            }
            std::string quoted;
            size_t j = i + 1;
            for (;;) {
                if (j >= text.size()) {
                    return Fail(Errorf("invalid date pattern {}: unterminated quote", text::Quote(text)));
                }
                if (text[j] == '\'') {
                    // Inside quotes a doubled quote is an apostrophe and the section goes on; a
                    // single one ends it. So 'it''s' gives it's.
                    if (j + 1 < text.size() && text[j + 1] == '\'') {
                        quoted += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                quoted += text[j++];
            }
            literal(quoted);
            i = j + 1;
            continue;
        }
        if (FieldLetter(c)) {
            size_t j = i;
            while (j < text.size() && text[j] == c) ++j;
            int width = static_cast<int>(j - i);
            int max = MaxWidth(c);
            // MMM has width 3 against a limit of 2 and is refused, while yyyyyy passes because its
            // limit is 0.
            if (max > 0 && width > max) {
                return Fail(Errorf("invalid date pattern {}: {}", text::Quote(text), text::Quote(text.substr(i, j - i))));
            }
            p.parts_.push_back(datePart{c, width, {}});
            i = j;
            continue;
        }
        if (AsciiLetter(c)) {
            return Fail(Errorf("invalid date pattern {}: unsupported letter {}", text::Quote(text),
                               text::QuoteRune(static_cast<char32_t>(c))));
        }
        // Taken byte by byte; the bytes of a multi-byte UTF-8 character join again in the same
        // literal part.
        literal(text.substr(i, 1));
        ++i;
    }
    return p;
}

std::string DatePattern::Format(const CivilTime& t) const {
    std::string out;
    for (const auto& part : parts_) {
        switch (part.letter) {
            case 0: out += part.text; break;
            case 'y':
                if (part.width == 2) {
                    // The remainder takes the sign of the year, so it is made positive: 2005 and
                    // -2005 both give "05".
                    int64_t yy = t.year % 100;
                    Padded(out, yy < 0 ? -yy : yy, 2);
                } else {
                    Padded(out, t.year, part.width);
                }
                break;
            case 'M': Padded(out, t.month, part.width); break;
            case 'd': Padded(out, t.day, part.width); break;
            case 'H': Padded(out, t.hour, part.width); break;
            case 'm': Padded(out, t.minute, part.width); break;
            case 's': Padded(out, t.second, part.width); break;
            // Cuts digits and does not round: 123456789 at width 4 gives "1234". Padding to nine
            // first keeps leading zeros, so 5000000 at width 3 gives "005".
            case 'S': out += fmt::format("{:09d}", t.nanosecond).substr(0, static_cast<size_t>(part.width)); break;
        }
    }
    return out;
}

}  // namespace kvirn::model
