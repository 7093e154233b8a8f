// Report records and the sums a report is built from: by invoice and transaction type, by
// payment type and by tax label. Also the stored copy of a signed invoice that reports
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/json_codecs.hpp"
#include "model/records.hpp"

namespace kvirn::model {

struct SummaryPayment {
    model::PaymentType PaymentType = model::PaymentType::Other;
    Decimal Amount;

    static const json::RecordTable& JsonTable();
};

// The sums of one tax label.
struct SummaryTaxItem {
    Decimal Amount;  // the tax amount
    Decimal Total;   // the totals of the items whose first label is this label
    std::optional<std::string> CategoryName;
    int64_t CategoryOrderID = 0;
    TaxCategoryType CategoryType = TaxCategoryType::TaxOnNet;
    std::string Label;
    Decimal Rate;

    static const json::RecordTable& JsonTable();
};

// Sums of invoices. Tax items are matched by label, payments by type; both lists keep the
// order in which their entries first appeared.
struct Summary {
    int64_t InvoiceCount = 0;
    List<SummaryPayment> Payments;
    List<SummaryTaxItem> TaxItems;

    Decimal TotalTax() const;
    Decimal TotalPayments() const;
    // Adds the amount to the tax item of the label, or appends one with a total of 0.
    void AddInvoiceTax(const InvoiceTaxItem& t);
    // Adds amount and total to the tax item of the label, or appends a copy.
    void AddTax(const SummaryTaxItem& t);
    // Subtracts amount and total from the tax item of the label, if there is one.
    void SubtractTax(const SummaryTaxItem& t);
    // Adds the item's total to the tax item of its first label (upper-cased), if there is
    // one; the total's parse error is returned and nothing changes.
    Result<void> AddItemTotal(const ItemDTO& item);
    // Adds the amount to the payment of the type, or appends a copy.
    void AddPayment(const SummaryPayment& p);
    // Subtracts the amount from the payment of the type, if there is one.
    void SubtractPayment(const SummaryPayment& p);
    // The other's payments, then its tax items, then its invoice count.
    void Merge(const Summary& o);

    static const json::RecordTable& JsonTable();
};

// The sums of one invoice type and transaction type, written as one flat object.
struct TransactionTypeSummary : Summary {
    model::InvoiceType InvoiceType = model::InvoiceType::Normal;
    model::TransactionType TransactionType = model::TransactionType::Sale;

    static const json::RecordTable& JsonTable();
};

// A daily, overview or periodic report. Absent fields are left out of its JSON.
struct Report {
    std::optional<int64_t> Number;
    LocalDateTime DateTime;
    std::optional<Summary> Total;
    List<TransactionTypeSummary> PerTransactionType;
    std::optional<std::string> UID;
    std::optional<std::string> TIN;
    std::optional<std::string> BusinessName;
    std::optional<std::string> LocationName;
    std::optional<std::string> Address;
    std::optional<std::string> District;
    std::optional<std::string> Journal;
    // Memory only.
    std::optional<LocalDate> StartDate;
    std::optional<LocalDate> EndDate;
    std::string Title;

    static const json::RecordTable& JsonTable();
};

// What a report's answer holds at most: its sums, a few per tax label and transaction type,
// its journal and their text.
inline constexpr size_t kReportAnswer = 256 << 10;

// The copy of a signed invoice kept for reports.
struct InvoiceComplete {
    std::optional<InvoiceRequestDTO> Request;  // as received, normalised
    std::optional<InvoiceResponse> Response;

    static const json::RecordTable& JsonTable();
};

}  // namespace kvirn::model
