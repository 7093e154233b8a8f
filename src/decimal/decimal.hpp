// Exact decimal numbers: an arbitrary-precision unscaled integer and a scale, value
// u × 10^(−scale). The scale is never normalised, so 1.50 and 1.5 compare equal under
// Cmp but are written differently. Every rounding is half away from zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmpxx.h>

#include "lib/error/error.hpp"

namespace kvirn::decimal {

// An immutable value, cheap to copy and safe to share between threads. Values that fit
// a signed 64-bit integer are held inline; larger ones share an immutable GMP integer.
class Decimal {
public:
    // 0 at scale 0.
    constexpr Decimal() = default;

    // A copy of the unscaled integer.
    mpz_class Unscaled() const;
    int32_t Scale() const { return scale_; }
    // -1, 0 or 1.
    int Sign() const;
    // True when the unscaled integer is 0, whatever the scale.
    bool IsZero() const { return !big_ && small_ == 0; }

    // Exact, at the larger of the two scales.
    Decimal Add(const Decimal& o) const;
    Decimal Sub(const Decimal& o) const;
    // Exact, at the sum of the two scales. A sum outside the 32-bit range is a programming
    // error and throws std::logic_error("decimal: scale out of range").
    Decimal Mul(const Decimal& o) const;
    Decimal Neg() const;
    Decimal Abs() const;
    // The quotient at the given scale, rounded half away from zero. A zero divisor is a
    // programming error: it throws std::logic_error("decimal: division by zero").
    Decimal Div(const Decimal& divisor, int32_t scale) const;
    // The value at the new scale: exact upwards, rounded half away from zero downwards.
    Decimal SetScale(int32_t scale) const;
    // -1, 0 or 1 by value, whatever the scales.
    int Cmp(const Decimal& o) const;

    // The integer part, truncated toward zero; empty when it does not fit 64 bits.
    std::optional<int64_t> Int64() const;
    // The nearest double to the canonical text (±inf beyond the double range).
    double Float64() const;

    // Canonical text: exponent form ("1.23E+4", "1E-7") for a negative scale or an
    // adjusted exponent below -6, plain otherwise ("12.50", "0.000001").
    std::string String() const;
    // Plain text, never an exponent: "1000" for 1E+3, "0.0000001" for 1E-7.
    std::string PlainString() const;
    // The JSON form: the canonical text as a bare JSON number.
    std::string MarshalJSON() const { return String(); }

private:
    friend Decimal New(int64_t value, int32_t scale);
    friend struct Access;

    constexpr Decimal(int64_t small, int32_t scale) : small_(small), scale_(scale) {}

    int64_t small_ = 0;                      // the unscaled value when big_ is empty
    std::shared_ptr<const mpz_class> big_;   // set only for values outside int64
    int32_t scale_ = 0;
};

// value × 10^(−scale).
inline Decimal New(int64_t value, int32_t scale) { return Decimal(value, scale); }

// Constants at scale 0. Being inline variables defined in this header, they are
// initialised before any static of a file that includes it.
inline const Decimal Zero = New(0, 0);
inline const Decimal One = New(1, 0);
inline const Decimal Hundred = New(100, 0);

// Reads a decimal literal: optional sign, digits with at most one '.', optional exponent
// ('e' or 'E', a signed 32-bit integer). Errors: "decimal: empty number",
// "decimal: invalid number %q" (also for more than 1,000 digits or an exponent beyond
// ±10,000) and "decimal: scale out of range %q".
Result<Decimal> Parse(std::string_view s);

// Parse for built-in constants only: a bad literal is a programming error that ends the
// program with the parse error's text (MUST).
Decimal MustParse(std::string_view s);

// The JSON reader's hook. `text` is either the raw JSON literal of a non-string value
// (wasString false): trimmed of white space, "null" gives 0 at scale 0 and anything else
// goes to Parse, so only numbers succeed; or the already unescaped content of a JSON
// string (wasString true): trimmed of white space, then Parse ("" fails with
// "decimal: empty number"). Parse errors come back unchanged.
Result<Decimal> UnmarshalJSONText(std::string_view text, bool wasString);

}  // namespace kvirn::decimal

// fmt support: a Decimal formats as its canonical text.
template <>
struct fmt::formatter<kvirn::decimal::Decimal> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const kvirn::decimal::Decimal& d, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(d.String(), ctx);
    }
};
