/*
 * Maps the report records to JSON keys and does the arithmetic of a Summary. Adding looks for an
 * entry by tax label or payment type, changes it in place and appends one when none matches;
 * subtracting and AddItemTotal leave a missing entry missing. The lists are optional, so code that
 * reads them checks for absence first, and only an append creates one. Invoice tax has to go in
 * before item totals, because AddItemTotal posts only to labels already present.
 */
#include "model/report.hpp"

namespace kvirn::model {

using json::Field;
using json::Omit;

const json::RecordTable& SummaryPayment::JsonTable() {
    using R = SummaryPayment;
    // Keys are written in the order of this array. The function-local statics are built once, on
    // the first call, so the returned reference stays valid.
    static const json::FieldDesc f[] = {
        Field<R, &R::PaymentType>("paymentType"),
        Field<R, &R::Amount>("amount"),
    };
    static const json::RecordTable t{"model.SummaryPayment", f};
    return t;
}

const json::RecordTable& SummaryTaxItem::JsonTable() {
    using R = SummaryTaxItem;
    static const json::FieldDesc f[] = {
        Field<R, &R::Amount>("amount"),
        Field<R, &R::Total>("total"),
        Field<R, &R::CategoryName>("categoryName"),
        Field<R, &R::CategoryOrderID>("categoryOrderId"),
        Field<R, &R::CategoryType>("categoryType"),
        Field<R, &R::Label>("label"),
        Field<R, &R::Rate>("rate"),
    };
    static const json::RecordTable t{"model.SummaryTaxItem", f};
    return t;
}

const json::RecordTable& Summary::JsonTable() {
    using R = Summary;
    // No Omit here: an absent list is written as null and a present but empty one as [].
    static const json::FieldDesc f[] = {
        Field<R, &R::InvoiceCount>("invoiceCount"),
        Field<R, &R::Payments>("payments"),
        Field<R, &R::TaxItems>("taxItems"),
    };
    static const json::RecordTable t{"model.Summary", f};
    return t;
}

const json::RecordTable& TransactionTypeSummary::JsonTable() {
    using R = TransactionTypeSummary;
    // EmbedBase puts the keys of Summary into the same object, after the two own keys, instead of
    // nesting them.
    static const json::FieldDesc f[] = {
        Field<R, &R::InvoiceType>("invoiceType"),
        Field<R, &R::TransactionType>("transactionType"),
        json::EmbedBase<R, Summary>(),
    };
    static const json::RecordTable t{"model.TransactionTypeSummary", f};
    return t;
}

const json::RecordTable& Report::JsonTable() {
    using R = Report;
    // Omit::Absent drops a key only when the optional holds nothing, so a Number of 0 is still
    // written. Omit::Empty also drops a list that is present but has no entries. StartDate,
    // EndDate and Title have no entry here, which keeps them out of both writing and reading.
    static const json::FieldDesc f[] = {
        Field<R, &R::Number>("number", Omit::Absent),
        Field<R, &R::DateTime>("dateTime"),
        Field<R, &R::Total>("total", Omit::Absent),
        Field<R, &R::PerTransactionType>("perTransactionType", Omit::Empty),
        Field<R, &R::UID>("uid", Omit::Absent),
        Field<R, &R::TIN>("tin", Omit::Absent),
        Field<R, &R::BusinessName>("businessName", Omit::Absent),
        Field<R, &R::LocationName>("locationName", Omit::Absent),
        Field<R, &R::Address>("address", Omit::Absent),
        Field<R, &R::District>("district", Omit::Absent),
        Field<R, &R::Journal>("journal", Omit::Absent),
    };
    static const json::RecordTable t{"model.Report", f};
    return t;
}

const json::RecordTable& InvoiceComplete::JsonTable() {
    using R = InvoiceComplete;
    static const json::FieldDesc f[] = {
        Field<R, &R::Request>("request"),
        Field<R, &R::Response>("response"),
    };
    static const json::RecordTable t{"model.InvoiceComplete", f};
    return t;
}

namespace {

// Called just before an append, so a list that never receives an entry stays absent.
template <class T>
std::vector<T>& Items(List<T>& l) {
    if (!l) l.emplace();
    return *l;
}

// Compares labels exactly, case included. The pointer leads into the vector and a later push_back
// may invalidate it, so callers use it at once.
SummaryTaxItem* TaxItemOf(List<SummaryTaxItem>& items, std::string_view label) {
    if (!items) return nullptr;
    for (auto& t : *items)
        if (t.Label == label) return &t;
    return nullptr;
}

SummaryPayment* PaymentOf(List<SummaryPayment>& payments, PaymentType type) {
    if (!payments) return nullptr;
    for (auto& p : *payments)
        if (p.PaymentType == type) return &p;
    return nullptr;
}

}  // namespace

// Adds up the tax amounts, not the item totals; an absent list gives 0.
Decimal Summary::TotalTax() const {
    Decimal sum = decimal::Zero;
    if (TaxItems)
        for (const auto& t : *TaxItems) sum = sum.Add(t.Amount);
    return sum;
}

Decimal Summary::TotalPayments() const {
    Decimal sum = decimal::Zero;
    if (Payments)
        for (const auto& p : *Payments) sum = sum.Add(p.Amount);
    return sum;
}

// On a match only the amount changes: A with 1.20 and then A with 0.3 leave one entry of 1.50,
// with the category and rate of the first.
void Summary::AddInvoiceTax(const InvoiceTaxItem& t) {
    if (SummaryTaxItem* e = TaxItemOf(TaxItems, t.Label)) {
        e->Amount = e->Amount.Add(t.Amount);
        return;
    }
    // The total starts at 0 because AddItemTotal fills it from the items.
    Items(TaxItems).push_back(SummaryTaxItem{
        .Amount = t.Amount,
        .Total = decimal::Zero,
        .CategoryName = t.CategoryName,
        .CategoryOrderID = t.CategoryOrderID,
        .CategoryType = t.CategoryType,
        .Label = t.Label,
        .Rate = t.Rate,
    });
}

void Summary::AddTax(const SummaryTaxItem& t) {
    if (SummaryTaxItem* e = TaxItemOf(TaxItems, t.Label)) {
        e->Amount = e->Amount.Add(t.Amount);
        e->Total = e->Total.Add(t.Total);
        return;
    }
    Items(TaxItems).push_back(t);
}

// The entry stays in the list even when its sums reach 0 or go below.
void Summary::SubtractTax(const SummaryTaxItem& t) {
    if (SummaryTaxItem* e = TaxItemOf(TaxItems, t.Label)) {
        e->Amount = e->Amount.Sub(t.Amount);
        e->Total = e->Total.Sub(t.Total);
    }
}

Result<void> Summary::AddItemTotal(const ItemDTO& item) {
    const List<Text> labels = item.LabelsNormalized();
    // An item without labels belongs to no tax item and counts as success.
    if (!labels || labels->empty()) return {};
    // Only the first label counts, so an item with several labels is totalled once. The lookup
    // comes before the parse: a malformed total under an unknown label is no error.
    SummaryTaxItem* e = TaxItemOf(TaxItems, labels->front().S);
    if (!e) return {};
    auto total = decimal::Parse(item.TotalAmount.S);
    if (!total) return Fail(total.error());
    e->Total = e->Total.Add(*total);
    return {};
}

void Summary::AddPayment(const SummaryPayment& p) {
    if (SummaryPayment* e = PaymentOf(Payments, p.PaymentType)) {
        e->Amount = e->Amount.Add(p.Amount);
        return;
    }
    Items(Payments).push_back(p);
}

// Nothing stops at 0: Cash 10 less 10.50 leaves -0.50.
void Summary::SubtractPayment(const SummaryPayment& p) {
    if (SummaryPayment* e = PaymentOf(Payments, p.PaymentType)) e->Amount = e->Amount.Sub(p.Amount);
}

// Goes through the adders, so existing entries keep their place and new types or labels follow:
// Card 1 merged with Cash 10 and Card 5 gives Card 6, then Cash 10.
void Summary::Merge(const Summary& o) {
    if (o.Payments)
        for (const auto& p : *o.Payments) AddPayment(p);
    if (o.TaxItems)
        for (const auto& t : *o.TaxItems) AddTax(t);
    InvoiceCount += o.InvoiceCount;
}

}  // namespace kvirn::model
