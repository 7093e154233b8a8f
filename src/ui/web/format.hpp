// Amounts, decimals and dates as the panel writes them, and the key/value rows of answers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"
#include "lib/json/writer.hpp"
#include "model/civil.hpp"

namespace kvirn::ui::web {

// A {"key", "value"} row.
using Row = std::pair<std::string, std::string>;
void WriteRows(json::Writer& w, const std::vector<Row>& rows);

// The amount pattern journal.format.amount, or "###,##0.00" when it does not parse.
decimal::Pattern amountFormat(const config::Config& c);
// The number with the pattern text, "," as the decimal and "." as the group separator; the
// number's plain text when the pattern does not parse.
std::string formatDecimal(std::string_view pattern, const decimal::Decimal& d);
std::string formatAmount(const config::Config& c, const decimal::Decimal& d);
// The fields with journal.format.date-time, or as 14.12.2026. 09:05:00 when it does not parse.
std::string formatDateTime(const config::Config& c, const model::CivilTime& t);
// 31.12.2027.
std::string formatDate(const model::CivilTime& t);

}  // namespace kvirn::ui::web
