// How reports add up invoice copies: the four reported (invoice type, transaction type)
// pairs, seeding a summary with zero entries, one pair's summary and the report's total.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

using Pair = std::pair<model::InvoiceType, model::TransactionType>;

// The pairs that reports sum up, in report order.
inline constexpr std::array<Pair, 4> reportedTypes = {{
    {model::InvoiceType::Normal, model::TransactionType::Sale},
    {model::InvoiceType::Normal, model::TransactionType::Refund},
    {model::InvoiceType::Advance, model::TransactionType::Sale},
    {model::InvoiceType::Advance, model::TransactionType::Refund},
}};

// A zero tax item for every rate of the group (when the summary has none yet), then a zero
// payment of every payment type (when it has none yet).
void Seed(model::Summary& s, const std::optional<model::TaxGroup>& group);

// The summary of the copies of one pair; none when no copy is of that pair. Payments beyond
// the total count as change given back in cash.
Result<std::optional<model::TransactionTypeSummary>> SummaryOf(std::span<const model::InvoiceComplete> copies,
                                                               Pair pair,
                                                               const std::optional<model::TaxGroup>& group);

// Sets the report's per-type entries (the present ones, in order) and its total: sales
// added, refunds subtracted.
void Build(model::Report& r, std::vector<std::optional<model::TransactionTypeSummary>> summaries,
           const std::optional<model::TaxGroup>& group);

}  // namespace kvirn::esdc::report
