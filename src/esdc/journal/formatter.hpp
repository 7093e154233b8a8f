// The journal formatter: row length, number patterns, symbols and date pattern of one
// rendering, and the functions that journal templates call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"
#include "model/date_pattern.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "lib/error/error.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "lib/tmpl/value.hpp"
#include "model/template_values.hpp"

namespace kvirn::esdc::journal {

// The caller's description of a rendering's layout.
struct FormatSpec {
    int RowLength = 0;
    std::string Price;       // number pattern of unit prices
    std::string Qty;         // number pattern of quantities; empty: "#,##0.###"
    std::string Amount;      // number pattern of amounts
    std::string DateTime;    // date pattern of date-times; empty formats every time as ""
    journal::Locale Locale;  // only its language matters here
};

// The decimal and group characters of a language: "," and "." for bs, da, de, el, es, hr,
// id, it, me, mk, nl, pt, ro, sl, sr and tr (any case), "." and "," for every other.
decimal::Symbols SymbolsFor(const Locale& locale);

// Built from a FormatSpec and not changed afterwards; one per rendering. A default-built
// formatter has zero values (row 0, empty patterns).
//
// Every function takes template values: a boxed value (a pointer) is followed one level,
// and values of an unexpected kind give the empty text or their text form, never an error
// (except Layout and Dec).
class Formatter {
public:
    Formatter() = default;

    int RowLength() const { return rowLength; }
    decimal::Symbols Symbols() const { return symbols; }

    // " text " centred to the row with the fill; never wrapped.
    std::string Title(const tmpl::Value& v, const tmpl::Value& fill = "=") const;
    // The text word-wrapped to the row, each line centred with blanks, joined by CR LF.
    std::string Center(const tmpl::Value& v) const;
    // The text centred with blanks to the row; never wrapped.
    std::string Line(const tmpl::Value& v) const;
    // The text capitalised, its characters separated by one blank.
    std::string Emp(const tmpl::Value& v) const;
    // A number in its Number form, else the text; padded on the left to the width (the row
    // when none).
    std::string Right(const tmpl::Value& v, std::optional<long> width = std::nullopt) const;
    // The text (numbers not formatted), padded on the right to the width.
    std::string Left(const tmpl::Value& v, std::optional<long> width = std::nullopt) const;
    // A number with "###,##0.00", "." and ",", whatever the language.
    std::string Number(const tmpl::Value& v) const;
    // An integer's decimal digits; a decimal is not an integer here.
    std::string Integer(const tmpl::Value& v) const;
    // The decimal the text denotes, or the decimal parser's error.
    Result<decimal::Decimal> Dec(const tmpl::Value& v) const;
    // A number with the price, quantity or amount pattern and the language's symbols.
    std::string Price(const tmpl::Value& v) const;
    std::string Qty(const tmpl::Value& v) const;
    std::string Amount(const tmpl::Value& v) const;
    // A number's canonical text followed by "%".
    std::string Rate(const tmpl::Value& v) const;
    // A time value with the date-time pattern, or with "dd.MM.yyyy.".
    std::string DateTime(const tmpl::Value& v) const;
    std::string Date(const tmpl::Value& v) const;
    // "(" the texts joined by "," ")".
    std::string List(const tmpl::Value& v) const;
    // A whole row of the fill.
    std::string Separator(const tmpl::Value& fill) const;
    // Left and right text in one row, or wrapped with the right text ending the last line
    // at the right edge; "layout: missing value" when either is absent.
    Result<std::string> Layout(const tmpl::Value& left, const tmpl::Value& right) const;
    // Every line of the text word-wrapped to the row and padded to exactly one row.
    std::string Wrap(const tmpl::Value& v) const;

    // The template function table, tied to a copy of this formatter and to the texts.
    tmpl::Funcs funcs(const Bound& texts) const;

private:
    friend Result<Formatter> NewFormatter(const FormatSpec& spec);

    std::string formatWith(const decimal::Pattern& p, const tmpl::Value& v) const;

    int rowLength = 0;
    decimal::Symbols symbols;
    decimal::Pattern price;
    decimal::Pattern qty;
    decimal::Pattern amount;
    model::DatePattern dateTime;
};

// The first failing step's error: the price, amount, quantity and date-time patterns are
// parsed in that order.
Result<Formatter> NewFormatter(const FormatSpec& spec);

// The function table of a zero formatter without texts, built once: it gives template
// parsing the names of the functions.
const tmpl::Funcs& ParseFuncs();

}  // namespace kvirn::esdc::journal
