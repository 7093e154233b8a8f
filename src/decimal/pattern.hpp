// Number patterns such as "#,##0.00" and formatting of a Decimal with them.
#pragma once

#include <string>
#include <string_view>

#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"

namespace kvirn::decimal {

// The decimal and grouping characters a caller formats with.
struct Symbols {
    char32_t Decimal = U'.';
    char32_t Group = U',';
};

// A parsed number pattern: an immutable value.
class Pattern {
public:
    // An empty pattern text that formats like "." (no minimum digits, fraction or grouping).
    Pattern() = default;

    // The pattern text it was parsed from.
    const std::string& String() const { return text; }
    // The value rounded half away from zero to maxFrac places, written with the symbols:
    // grouped integer digits, then the fraction digits beyond minFrac without trailing zeros.
    std::string Format(const Decimal& d, Symbols sym) const;

    int MinInt() const { return minInt; }
    int MinFrac() const { return minFrac; }
    int MaxFrac() const { return maxFrac; }
    int Group() const { return group; }

private:
    friend Result<Pattern> ParsePattern(std::string_view s);

    std::string text;
    int minInt = 0;   // count of '0' before the point
    int minFrac = 0;  // count of '0' after the point
    int maxFrac = 0;  // length of the part after the point
    int group = 0;    // characters after the last ',' of the integer part; 0 = no grouping
};

// Errors: "invalid number pattern %q", "invalid number pattern %q: '#' after '0'",
// "invalid number pattern %q: '0' after '#'" and "invalid number pattern %q: unsupported %q".
Result<Pattern> ParsePattern(std::string_view s);

// ParsePattern for built-in patterns only: an error is a programming error that ends the
// program with its text (MUST).
Pattern MustParsePattern(std::string_view s);

}  // namespace kvirn::decimal
