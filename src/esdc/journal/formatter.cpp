/*
 * Turns template values into the fixed-width text rows of a journal. NewFormatter parses the
 * patterns of a FormatSpec; the methods then unbox a value with deref, read it as text, number or
 * civil time, and pass it to a pattern or to the padding and wrapping helpers. Widths count
 * characters, not bytes, and a text longer than its row is kept whole unless the method wraps.
 * funcs exposes the methods to templates under fixed names, bound to a shared copy of the
 * formatter.
 */
#include "esdc/journal/formatter.hpp"

#include <array>
#include <memory>

#include "esdc/journal/layout.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::journal {

namespace {

using tmpl::Kind;
using tmpl::Value;

// A pointer is followed one level; an absent or null value stays absent.
Value deref(const Value& v) { return v.Unboxed(); }

// An absent value gives the empty text, so callers that must tell absent from empty, such as
// Layout, have to check before calling this.
std::string textOf(const Value& v) { return tmpl::ToText(deref(v)); }

// An integer becomes a decimal without fraction digits, so 42 prints as "42.00" through Number but
// as "42%" through Rate. Text is not parsed: "12" gives nullopt, and a template has to call dec
// first.
std::optional<decimal::Decimal> numberOf(const Value& v) {
    Value d = deref(v);
    if (d.kind() == Kind::Int) return decimal::New(d.AsInt(), 0);
    if (const auto* dec = d.AsScalar<decimal::Decimal>()) return *dec;
    return std::nullopt;
}

// The fields of a time value in its own zone.
std::optional<model::CivilTime> wallClock(const Value& v) {
    Value d = deref(v);
    // Only an instant styled as UTC is read in UTC; others use their local fields, so one instant
    // can print as 09:05 or 08:05.
    if (const auto* t = d.AsScalar<model::Instant>())
        return t->Style() == model::StyleUTC ? t->Value().Fields() : t->Local().Fields();
    if (const auto* t = d.AsScalar<model::LocalDateTime>()) return t->Fields();
    // A date without a time prints as midnight when the pattern asks for hours.
    if (const auto* t = d.AsScalar<model::LocalDate>()) return t->Value().Fields();
    return std::nullopt;
}

const decimal::Pattern& numberPattern() {
    static const decimal::Pattern p = decimal::MustParsePattern("###,##0.00");
    return p;
}

const model::DatePattern& datePattern() {
    static const model::DatePattern p = MUST(model::ParseDatePattern("dd.MM.yyyy."));
    return p;
}

// Decimal character first, then group. Because these are fixed, Number and Right give "1,234.50"
// even where Amount gives "1.234,50".
constexpr decimal::Symbols kNumberSymbols{U'.', U','};

// The optional integer width argument; anything else leaves the default.
std::optional<long> widthArg(std::span<const Value> args) {
    // The first argument is the value to pad, so the width is the second; later ones are ignored.
    if (args.size() < 2) return std::nullopt;
    Value w = deref(args[1]);
    // A width given as text, such as "3", is not converted, and the caller falls back to the whole
    // row.
    if (w.kind() != Kind::Int) return std::nullopt;
    return static_cast<long>(w.AsInt());
}

// Every line of the text word-wrapped to the row and padded to it; at least one row.
std::vector<std::string> wrapRows(std::string_view s, long row) {
    std::vector<std::string> rows;
    // Line ends are split off first because word wrapping breaks only at blanks and would leave
    // them inside a row.
    for (const auto& line : splitLines(s))
        for (auto& w : wordWrapLines(line, row)) rows.push_back(padRight(w, row));
    return rows;
}

}  // namespace

decimal::Symbols SymbolsFor(const Locale& locale) {
    static constexpr std::array<std::string_view, 16> comma = {"bs", "da", "de", "el", "es", "hr", "id", "it",
                                                               "me", "mk", "nl", "pt", "ro", "sl", "sr", "tr"};
    // The whole lower-cased code is compared, so "SR" matches but "srp" gets the default symbols.
    const std::string lang = text::ToLower(locale.Language);
    for (auto c : comma)
        if (lang == c) return decimal::Symbols{U',', U'.'};
    return decimal::Symbols{U'.', U','};
}

Result<Formatter> NewFormatter(const FormatSpec& spec) {
    Formatter f;
    f.symbols = SymbolsFor(spec.Locale);
    f.rowLength = spec.RowLength;
    f.price = TRY(decimal::ParsePattern(spec.Price));
    f.amount = TRY(decimal::ParsePattern(spec.Amount));
    // An empty pattern is a parse error, hence the default is put in before parsing.
    f.qty = TRY(decimal::ParsePattern(spec.Qty.empty() ? std::string_view("#,##0.###") : spec.Qty));
    f.dateTime = TRY(model::ParseDatePattern(spec.DateTime));
    return f;
}

std::string Formatter::Title(const Value& v, const Value& fill) const {
    // The two blanks belong to the centred text: "ab" in a row of 20 takes 4 characters and leaves
    // 8 of fill on each side.
    return center(" " + textOf(v) + " ", rowLength, textOf(fill));
}

std::string Formatter::Center(const Value& v) const {
    std::vector<std::string> lines = wordWrapLines(textOf(v), rowLength);
    for (auto& l : lines) l = center(l, rowLength);
    return text::JoinStrings(lines, "\r\n");
}

std::string Formatter::Line(const Value& v) const { return center(textOf(v), rowLength); }

std::string Formatter::Emp(const Value& v) const {
    // Splitting at the empty separator yields single characters. A blank in the text is one of
    // them, so "ab c" becomes "A b   c".
    return text::JoinStrings(text::Split(capitalize(textOf(v)), ""), " ");
}

std::string Formatter::Right(const Value& v, std::optional<long> width) const {
    // The first test only picks the form; padding never shortens, so a text wider than the width
    // comes back whole.
    std::string s = numberOf(v) ? Number(v) : textOf(v);
    return padLeft(s, width.value_or(rowLength));
}

std::string Formatter::Left(const Value& v, std::optional<long> width) const {
    return padRight(textOf(v), width.value_or(rowLength));
}

std::string Formatter::Number(const Value& v) const {
    auto n = numberOf(v);
    return n ? numberPattern().Format(*n, kNumberSymbols) : std::string();
}

std::string Formatter::Integer(const Value& v) const {
    Value d = deref(v);
    return d.kind() == Kind::Int ? std::to_string(d.AsInt()) : std::string();
}

Result<decimal::Decimal> Formatter::Dec(const Value& v) const { return decimal::Parse(textOf(v)); }

std::string Formatter::formatWith(const decimal::Pattern& p, const Value& v) const {
    auto n = numberOf(v);
    return n ? p.Format(*n, symbols) : std::string();
}

std::string Formatter::Price(const Value& v) const { return formatWith(price, v); }
std::string Formatter::Qty(const Value& v) const { return formatWith(qty, v); }
std::string Formatter::Amount(const Value& v) const { return formatWith(amount, v); }

std::string Formatter::Rate(const Value& v) const {
    auto n = numberOf(v);
    // The canonical text keeps trailing zeros and ignores the language: 20.00 gives "20.00%".
    return n ? n->String() + "%" : std::string();
}

std::string Formatter::DateTime(const Value& v) const {
    auto t = wallClock(v);
    return t ? dateTime.Format(*t) : std::string();
}

std::string Formatter::Date(const Value& v) const {
    auto t = wallClock(v);
    return t ? datePattern().Format(*t) : std::string();
}

std::string Formatter::List(const Value& v) const {
    Value d = deref(v);
    if (d.IsAbsent()) return "()";
    if (d.kind() != Kind::List) return "(" + textOf(d) + ")";
    std::vector<std::string> texts;
    for (const auto& item : d.AsList()) texts.push_back(textOf(item));
    return "(" + text::JoinStrings(texts, ",") + ")";
}

std::string Formatter::Separator(const Value& fill) const { return center("", rowLength, textOf(fill)); }

Result<std::string> Formatter::Layout(const Value& left, const Value& right) const {
    // Must come before textOf, which would turn an absent side into an empty text, and an empty
    // side is allowed.
    if (deref(left).IsAbsent() || deref(right).IsAbsent()) return Fail(Error::New("layout: missing value"));
    const std::string l = textOf(left);
    const std::string r = textOf(right);
    const long n = static_cast<long>(text::RuneCount(l) + text::RuneCount(r));
    // Strictly less, so at least one blank parts the texts: 30 and 10 characters in a row of 40 go
    // on to wrapping.
    if (n < rowLength) return l + repeatTo(" ", rowLength - n) + r;
    std::vector<std::string> lines = wrapRows(l + " " + r, rowLength);
    // wrapRows padded this row on the right; that padding has to go before the row can be pushed
    // to the right edge.
    lines.back() = padLeft(text::TrimCtl(lines.back()), rowLength);
    return text::JoinStrings(lines, "\r\n");
}

std::string Formatter::Wrap(const Value& v) const { return text::JoinStrings(wrapRows(textOf(v), rowLength), "\r\n"); }

tmpl::Funcs Formatter::funcs(const Bound& texts) const {
    // The functions share ownership of this copy, so the table may outlive the formatter it came
    // from.
    auto f = std::make_shared<const Formatter>(*this);
    using Args = std::span<const Value>;
    // Adapts a one-value method to a template function. It reads a[0] unchecked and so relies on
    // the minimum of one argument given to Add.
    auto text = [f](std::string (Formatter::*m)(const Value&) const) {
        return [f, m](Args a) -> Result<Value> { return Value(((*f).*m)(a[0])); };
    };
    tmpl::Funcs t;
    t.Add("title", 1, -1,
          [f](Args a) -> Result<Value> { return Value(a.size() > 1 ? f->Title(a[0], a[1]) : f->Title(a[0])); });
    t.Add("center", 1, 1, text(&Formatter::Center));
    t.Add("line", 1, 1, text(&Formatter::Line));
    t.Add("emp", 1, 1, text(&Formatter::Emp));
    t.Add("right", 1, -1, [f](Args a) -> Result<Value> { return Value(f->Right(a[0], widthArg(a))); });
    t.Add("left", 1, -1, [f](Args a) -> Result<Value> { return Value(f->Left(a[0], widthArg(a))); });
    t.Add("number", 1, 1, text(&Formatter::Number));
    t.Add("integer", 1, 1, text(&Formatter::Integer));
    t.Add("dec", 1, 1, [f](Args a) -> Result<Value> { return Value(TRY(f->Dec(a[0]))); });
    t.Add("price", 1, 1, text(&Formatter::Price));
    t.Add("qty", 1, 1, text(&Formatter::Qty));
    t.Add("amount", 1, 1, text(&Formatter::Amount));
    t.Add("rate", 1, 1, text(&Formatter::Rate));
    t.Add("dateTime", 1, 1, text(&Formatter::DateTime));
    t.Add("date", 1, 1, text(&Formatter::Date));
    t.Add("list", 1, 1, text(&Formatter::List));
    t.Add("separator", 1, 1, text(&Formatter::Separator));
    t.Add("layout", 2, 2, [f](Args a) -> Result<Value> { return Value(TRY(f->Layout(a[0], a[1]))); });
    t.Add("wrap", 1, 1, text(&Formatter::Wrap));
    // Holds its own copy of the texts and does not use the formatter; an unknown key gives the
    // empty text.
    t.Add("msg", 1, 1, [texts](Args a) -> Result<Value> { return Value(texts.Get(a[0])); });
    t.Add("concat", 0, -1, [](Args a) -> Result<Value> {
        std::string out;
        for (const auto& v : a) out += textOf(v);
        return Value(std::move(out));
    });
    t.Add("strlen", 1, 1,
          [](Args a) -> Result<Value> { return Value(static_cast<int64_t>(text::RuneCount(textOf(a[0])))); });
    return t;
}

const tmpl::Funcs& ParseFuncs() {
    static const tmpl::Funcs table = Formatter().funcs(Bound());
    return table;
}

}  // namespace kvirn::esdc::journal
