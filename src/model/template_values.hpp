// The shared value types (Decimal and the fiscal times) as template values: their names in
// messages, their text forms and their order.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "decimal/decimal.hpp"
#include "lib/tmpl/value.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::tmpl {

namespace detail {
// Maps the result of <=> to the ints -1, 0 and 1 that the Compare functions below return. T needs
// a three-way comparison whose result can be tested against 0; an unordered result, as NaN would
// give, comes out as 0, that is, as equal.
template <class T>
int Order(const T& a, const T& b) {
    const auto o = a <=> b;
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}
}  // namespace detail

// The int of Cmp is passed on unchanged, not reduced to -1, 0 and 1 as Order does for the time
// types.
template <>
struct ScalarTraits<decimal::Decimal> {
    static constexpr std::string_view name = "decimal.Decimal";
    static std::string Text(const decimal::Decimal& d) { return d.String(); }
    static int Compare(const decimal::Decimal& a, const decimal::Decimal& b) { return a.Cmp(b); }
};

// The printed form is whatever String() gives, so a change there also changes the text seen
// through these traits.
template <>
struct ScalarTraits<model::LocalDateTime> {
    static constexpr std::string_view name = "model.LocalDateTime";
    static std::string Text(const model::LocalDateTime& t) { return t.String(); }
    static int Compare(const model::LocalDateTime& a, const model::LocalDateTime& b) { return detail::Order(a, b); }
};

template <>
struct ScalarTraits<model::LocalDate> {
    static constexpr std::string_view name = "model.LocalDate";
    static std::string Text(const model::LocalDate& t) { return t.String(); }
    static int Compare(const model::LocalDate& a, const model::LocalDate& b) { return detail::Order(a, b); }
};

template <>
struct ScalarTraits<model::Instant> {
    static constexpr std::string_view name = "model.Instant";
    static std::string Text(const model::Instant& t) { return t.String(); }
    static int Compare(const model::Instant& a, const model::Instant& b) { return detail::Order(a, b); }
};

}  // namespace kvirn::tmpl
