/*
 * Turns amounts, decimals and civil times into display text. Where a configured pattern does not
 * parse, a fixed form or the plain number takes its place, so these functions have no error to
 * report.
 */
#include "ui/web/format.hpp"

#include <fmt/format.h>

#include "model/date_pattern.hpp"

namespace kvirn::ui::web {

namespace {
// Decimal sign first, then group separator: under "###,##0.00" the number 1234.5 becomes 1.234,50.
constexpr decimal::Symbols kSymbols{U',', U'.'};
}

// An array of objects rather than one object, so the order of the rows is kept.
void WriteRows(json::Writer& w, const std::vector<Row>& rows) {
    w.BeginArray();
    for (const auto& [k, v] : rows) {
        w.BeginObject();
        w.Key("key");
        w.String(k);
        w.Key("value");
        w.String(v);
        w.EndObject();
    }
    w.EndArray();
}

decimal::Pattern amountFormat(const config::Config& c) {
    if (auto p = decimal::ParsePattern(c.Journal.Format.Amount)) return *p;
    return decimal::MustParsePattern("###,##0.00");
}

std::string formatDecimal(std::string_view pattern, const decimal::Decimal& d) {
    auto p = decimal::ParsePattern(pattern);
    if (!p) return d.String();
    return p->Format(d, kSymbols);
}

std::string formatAmount(const config::Config& c, const decimal::Decimal& d) {
    return amountFormat(c).Format(d, kSymbols);
}

std::string formatDateTime(const config::Config& c, const model::CivilTime& t) {
    if (auto p = model::ParseDatePattern(c.Journal.Format.DateTime)) return p->Format(t);
    return fmt::format("{:02}.{:02}.{:04}. {:02}:{:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute, t.second);
}

std::string formatDate(const model::CivilTime& t) { return fmt::format("{:02}.{:02}.{:04}.", t.day, t.month, t.year); }

}  // namespace kvirn::ui::web
