// How reports add up invoice copies: the four reported (invoice type, transaction type)
// pairs, seeding a summary with zero entries, one pair's summary and the report's total.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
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

// Adds invoice copies up one at a time, each into the summary of its pair, so a report
// holds one copy at a time however many there are. A pair without copies has no summary;
// payments beyond the total count as change given back in cash.
class Tally {
public:
    explicit Tally(std::optional<model::TaxGroup> group) : group_(std::move(group)) {}
    void Add(const model::InvoiceComplete& copy);
    // The summaries in the order of reportedTypes, or the failure of the first pair in that
    // order that had one.
    Result<std::vector<std::optional<model::TransactionTypeSummary>>> Finish() &&;

private:
    struct Entry {
        std::optional<model::TransactionTypeSummary> sum;
        std::optional<Error> failed;  // adding stopped there
    };
    std::optional<model::TaxGroup> group_;
    std::array<Entry, reportedTypes.size()> entries_;
};

// The sums of copies kept one copy at a time as they are saved: per reported pair the count,
// the payments by type, the change given back and the tax and item totals by label. With a
// tax group whose rates name every label met, and no copy that failed to add, the summaries
// are exactly those a Tally over the same copies gives; otherwise none.
class Running {
public:
    void Add(const model::InvoiceComplete& copy);
    bool Exact(const std::optional<model::TaxGroup>& group) const;
    // The summaries in the order of reportedTypes; Exact(group) must hold.
    std::vector<std::optional<model::TransactionTypeSummary>> Summaries(const std::optional<model::TaxGroup>& group) const;
    // The count of copies added.
    int64_t Count() const;

    // The stored form: one entry per reported pair, in order.
    struct StoredLabel {
        std::string Name;
        std::optional<decimal::Decimal> Tax, Total;
        static const json::RecordTable& JsonTable();
    };
    struct StoredSum {
        int64_t Count = 0;
        std::vector<decimal::Decimal> Paid;
        std::optional<decimal::Decimal> Change;
        std::vector<StoredLabel> Labels;
        bool Failed = false;
        static const json::RecordTable& JsonTable();
    };
    std::vector<StoredSum> Store() const;
    // False (out untouched) for a form that does not fit.
    static bool Load(const std::vector<StoredSum>& stored, Running& out);

private:
    struct Label {
        std::optional<decimal::Decimal> tax;    // of the invoices' tax items
        std::optional<decimal::Decimal> total;  // of the items whose first label it is
    };
    struct Sum {
        Sum() { paid.fill(decimal::Zero); }
        int64_t count = 0;
        std::array<decimal::Decimal, 7> paid;
        std::optional<decimal::Decimal> change;
        std::vector<std::pair<std::string, Label>> labels;
        bool failed = false;
        Label& label(std::string_view name);
    };
    std::array<Sum, reportedTypes.size()> sums_;
};

// Sets the report's per-type entries (the present ones, in order) and its total: sales
// added, refunds subtracted.
void Build(model::Report& r, std::vector<std::optional<model::TransactionTypeSummary>> summaries,
           const std::optional<model::TaxGroup>& group);

}  // namespace kvirn::esdc::report
