// Date patterns of journal dates and times, such as "dd.MM.yyyy. HH:mm:ss".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "model/civil.hpp"

namespace kvirn::model {

// One part of a date pattern: a field letter (y M d H m s S) with its width, or a literal
// text (letter 0, width 0).
struct datePart {
    char letter = 0;
    int width = 0;
    std::string text;

    bool operator==(const datePart&) const = default;
};

// A parsed date pattern: an immutable value.
class DatePattern {
public:
    // The pattern text it was parsed from.
    const std::string& String() const { return source_; }
    const std::vector<datePart>& Parts() const { return parts_; }
    // The fields written in order, numbers zero-padded to their width.
    std::string Format(const CivilTime& t) const;

private:
    friend Result<DatePattern> ParseDatePattern(std::string_view text);

    std::string source_;
    std::vector<datePart> parts_;
};

// Errors: "invalid date pattern %q: %q" (a run too wide), "invalid date pattern %q:
// unsupported letter %q" and "invalid date pattern %q: unterminated quote".
Result<DatePattern> ParseDatePattern(std::string_view text);

}  // namespace kvirn::model
