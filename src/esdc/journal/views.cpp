/*
 * Works out what journal templates read from a signed invoice, a POS receipt or a report. ValueOf
 * copies a view into a shared object and pairs it with a table of getters; when a template calls a
 * getter, conv turns the result into a Value and wraps nested views the same way, finding their
 * tables through ViewType. Most views hold pointers into the source records, so these must stay in
 * place until rendering ends. POS fields arrive as text and fall back to a default or to absent
 * when they can't be read. Totals are summed anew from the list methods on each call.
 */
#include "esdc/journal/views.hpp"

#include <memory>

#include "model/json_codecs.hpp"

namespace kvirn::esdc::journal {

using json::Field;
using json::Omit;
using tmpl::Value;

const json::RecordTable& Identification::JsonTable() {
    using R = Identification;
    // Both statics are built once, on the first call, so the returned reference stays valid
    // afterwards.
    static const json::FieldDesc f[] = {
        Field<R, &R::Identifier>("identifier", Omit::Absent),
        Field<R, &R::Format>("format", Omit::Absent),
        Field<R, &R::Position>("position", Omit::Absent),
    };
    static const json::RecordTable t{"journal.Identification", f};
    return t;
}

const json::RecordTable& JournalOptions::JsonTable() {
    using R = JournalOptions;
    // The strings are the JSON keys of the POS request; changing one changes the accepted input,
    // while the C++ member names are free to differ.
    static const json::FieldDesc f[] = {
        Field<R, &R::Print>("print", Omit::Absent),
        Field<R, &R::Preamble>("preamble", Omit::Absent),
        Field<R, &R::Message>("message", Omit::Absent),
        Field<R, &R::Advance>("advance", Omit::Absent),
        Field<R, &R::AdvanceTax>("advanceTax", Omit::Absent),
        Field<R, &R::A4Printer>("a4Printer", Omit::Absent),
        Field<R, &R::Identification>("identification", Omit::Absent),
    };
    static const json::RecordTable t{"journal.JournalOptions", f};
    return t;
}

namespace {

// The remaining types, such as Copy, Training and Proforma, count as not fiscal.
bool isFiscal(model::InvoiceType t) { return t == model::InvoiceType::Normal || t == model::InvoiceType::Advance; }

// A text prefix, needed because the views hand out a refund's amounts without negating them.
std::string sign(model::TransactionType t) { return t == model::TransactionType::Refund ? "-" : ""; }

// Of the typed request: absent when missing or empty.
OptText optional(const OptText& s) {
    // Only zero length counts as empty here: a string of blanks is kept, unlike in textOptional.
    if (!s || s->empty()) return std::nullopt;
    return s;
}

// Of the POS request: trimmed, absent when missing or nothing remains.
OptText textOptional(const model::Text& t) {
    // The trimmed copy is what gets returned, so " 12 " comes out as "12" and "   " as absent.
    model::Text c = t.Trim();
    if (c.Empty()) return std::nullopt;
    return c.S;
}

// Text that doesn't parse gives the same result as missing text: "not a time" is simply absent,
// and the rendering goes on.
std::optional<model::LocalDateTime> localOptional(const model::Text& t) {
    if (t.IsNull()) return std::nullopt;
    return model::ParseLocalDateTime(t.S);
}

// Missing and unreadable numbers both become zero, so a quantity of "abc" prints as zero instead
// of stopping the receipt.
Decimal decimalOrZero(const model::Text& t) {
    if (t.IsNull()) return decimal::Zero;
    auto d = decimal::Parse(t.S);
    return d ? *d : decimal::Zero;
}

// Reads an enumeration from POS text with the given parser. Null or unknown text gives E{}, the
// enumerator with value zero, so the order of the enum decides the default: an invoice type of "9"
// becomes Normal and a transaction type of "7" becomes Sale.
template <class E>
E parseEnum(const model::Text& t, std::optional<E> (*parse)(std::string_view)) {
    if (t.IsNull()) return E{};
    return parse(t.S).value_or(E{});
}

// An empty list sums to zero.
Decimal totalTax(const std::vector<TaxView>& items) {
    Decimal sum = decimal::Zero;
    for (const auto& t : items) sum = sum.Add(t.Amount());
    return sum;
}

// A payment without an amount is skipped rather than making the sum absent: 1.10, none and 2 give
// 3.10.
Decimal totalPayments(const std::vector<PaymentView>& payments) {
    Decimal sum = decimal::Zero;
    for (const auto& p : payments)
        if (p.Amount()) sum = sum.Add(*p.Amount());
    return sum;
}

std::vector<TaxView> taxViews(const model::List<model::InvoiceTaxItem>& items) {
    std::vector<TaxView> out;
    // The loop must go by reference: TaxView stores the address of the item, and a loop copy would
    // be gone after its iteration.
    if (items)
        for (const auto& t : *items) out.emplace_back(t);
    return out;
}

// PaymentRefund and Remaining are exact opposites before this cut, so at most one of them is above
// zero.
Decimal nonNegative(Decimal d) { return d.Sign() < 0 ? decimal::Zero : d; }

// The value carries both the number and the name, which lets a template print it directly or ask
// for its Name.
template <class E>
Value enumValue(E e) {
    return Value::Enum(static_cast<int64_t>(e), std::string(model::Name(e)));
}

// ---- template values ----

const tmpl::ObjectType& itemType();
// Declared ahead because the ViewType specializations call these functions, while their
// definitions use conv, which in turn depends on ViewType.
const tmpl::ObjectType& paymentType();
const tmpl::ObjectType& taxType();
const tmpl::ObjectType& summaryPaymentType();
const tmpl::ObjectType& summaryTaxType();
const tmpl::ObjectType& summaryType();
const tmpl::ObjectType& txSummaryType();

// The getter table of each view type that list methods hand out.
template <class V>
struct ViewType;
// A view type returned by a getter, alone or in a vector, needs an entry here, or conv won't
// accept it as a view. InvoiceView, AgentView and ReportView have none, as ValueOf names their
// tables directly.
#define KVIRN_VIEW_TYPE(V, fn) \
    template <>                \
    struct ViewType<V> {       \
        static const tmpl::ObjectType& get() { return fn(); } \
    }
KVIRN_VIEW_TYPE(ItemView, itemType);
KVIRN_VIEW_TYPE(PaymentView, paymentType);
KVIRN_VIEW_TYPE(TaxView, taxType);
KVIRN_VIEW_TYPE(SummaryPaymentView, summaryPaymentType);
KVIRN_VIEW_TYPE(SummaryTaxView, summaryTaxType);
KVIRN_VIEW_TYPE(SummaryView, summaryType);
KVIRN_VIEW_TYPE(TxSummaryView, txSummaryType);
#undef KVIRN_VIEW_TYPE

// The Value shares ownership of the view itself, but not of the record the view may point into.
template <class V>
Value objectOf(V v) {
    return Value::Object(std::make_shared<const V>(std::move(v)), ViewType<V>::get());
}

// Takes the getter results that convert implicitly to Value, such as strings, decimals and
// optionals, and passes ready Values through unchanged.
Value conv(Value v) { return v; }
Value conv(const std::vector<std::string>& v) { return Value(tmpl::List(v.begin(), v.end())); }
// Without the constraint this template would be an exact match for std::string or Decimal too, and
// win over the conversion to Value above.
template <class V>
    requires requires { ViewType<V>::get(); }
Value conv(const V& v) {
    return objectOf(v);
}
// Each element becomes an object of its own holding a copy of the view, so the list outlives the
// temporary vector the getter returned.
template <class V>
    requires requires { ViewType<V>::get(); }
Value conv(const std::vector<V>& views) {
    tmpl::List out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(objectOf(v));
    return Value(std::move(out));
}

// Needs a type T in scope that names the view. The method name doubles as the template name, so
// renaming a C++ method breaks the custom templates that call it.
#define KVIRN_VIEW_METHOD(name) Get(#name, [](const T& v) { return conv(v.name()); })

template <class T>
struct Table : tmpl::TypeOf<T> {
    using tmpl::TypeOf<T>::TypeOf;
};

const tmpl::ObjectType& itemType() {
    using T = ItemView;
    // The lambdas look up other tables only when a template calls them, so building one table
    // doesn't trigger building another.
    static const auto t = tmpl::TypeOf<T>("journal.ItemView")
                              .KVIRN_VIEW_METHOD(GTIN)
                              .KVIRN_VIEW_METHOD(Name)
                              .KVIRN_VIEW_METHOD(Quantity)
                              .KVIRN_VIEW_METHOD(Price)
                              .KVIRN_VIEW_METHOD(Amount)
                              .KVIRN_VIEW_METHOD(Labels);
    return t;
}

const tmpl::ObjectType& paymentType() {
    using T = PaymentView;
    static const auto t = tmpl::TypeOf<T>("journal.PaymentView").KVIRN_VIEW_METHOD(Type).KVIRN_VIEW_METHOD(Amount);
    return t;
}

const tmpl::ObjectType& taxType() {
    using T = TaxView;
    static const auto t = tmpl::TypeOf<T>("journal.TaxView")
                              .KVIRN_VIEW_METHOD(Label)
                              .KVIRN_VIEW_METHOD(Name)
                              .KVIRN_VIEW_METHOD(Rate)
                              .KVIRN_VIEW_METHOD(Amount);
    return t;
}

const tmpl::ObjectType& summaryPaymentType() {
    using T = SummaryPaymentView;
    static const auto t =
        tmpl::TypeOf<T>("journal.SummaryPaymentView").KVIRN_VIEW_METHOD(PaymentType).KVIRN_VIEW_METHOD(Amount);
    return t;
}

const tmpl::ObjectType& summaryTaxType() {
    using T = SummaryTaxView;
    static const auto t = tmpl::TypeOf<T>("journal.SummaryTaxView")
                              .KVIRN_VIEW_METHOD(Label)
                              .KVIRN_VIEW_METHOD(Rate)
                              .KVIRN_VIEW_METHOD(Amount)
                              .KVIRN_VIEW_METHOD(Total)
                              .KVIRN_VIEW_METHOD(CategoryName)
                              .KVIRN_VIEW_METHOD(CategoryOrderID)
                              .KVIRN_VIEW_METHOD(CategoryType);
    return t;
}

// Starts a table with the getters both summary views share. T must be the type actually stored in
// the object, since the getters take a const T&; that is why the table is built per type and not
// once for SummaryView.
template <class T>
tmpl::TypeOf<T> summaryMethods(std::string name) {
    tmpl::TypeOf<T> t(std::move(name));
    t.KVIRN_VIEW_METHOD(InvoiceCount)
        .KVIRN_VIEW_METHOD(Payments)
        .KVIRN_VIEW_METHOD(TaxItems)
        .KVIRN_VIEW_METHOD(TotalPayments)
        .KVIRN_VIEW_METHOD(TotalTax);
    return t;
}

const tmpl::ObjectType& summaryType() {
    static const auto t = summaryMethods<SummaryView>("journal.SummaryView");
    return t;
}

const tmpl::ObjectType& txSummaryType() {
    using T = TxSummaryView;
    // Adds its own getters to the shared ones, so a template block written for the total also
    // works on a per-type summary.
    static const auto t = summaryMethods<T>("journal.TxSummaryView")
                              .KVIRN_VIEW_METHOD(InvoiceType)
                              .KVIRN_VIEW_METHOD(TransactionType)
                              .KVIRN_VIEW_METHOD(TransactionTypeExt)
                              .KVIRN_VIEW_METHOD(Sign);
    return t;
}

// The methods both invoice views have.
template <class T>
tmpl::TypeOf<T> invoiceMethods(std::string name) {
    // The two views have no common base, only the same method names. Return types may differ, as
    // Amount is a Decimal in one and optional in the other; conv evens this out, so one template
    // can serve both.
    tmpl::TypeOf<T> t(std::move(name));
    t.KVIRN_VIEW_METHOD(IsFiscalInvoice)
        .KVIRN_VIEW_METHOD(TIN)
        .KVIRN_VIEW_METHOD(Company)
        .KVIRN_VIEW_METHOD(Store)
        .KVIRN_VIEW_METHOD(Address)
        .KVIRN_VIEW_METHOD(District)
        .KVIRN_VIEW_METHOD(BuyerID)
        .KVIRN_VIEW_METHOD(BuyerCostCenterID)
        .KVIRN_VIEW_METHOD(Cashier)
        .KVIRN_VIEW_METHOD(PosNumber)
        .KVIRN_VIEW_METHOD(PosDateTime)
        .KVIRN_VIEW_METHOD(ReferentDocumentNumber)
        .KVIRN_VIEW_METHOD(ReferentDocumentDT)
        .KVIRN_VIEW_METHOD(InvoiceType)
        .KVIRN_VIEW_METHOD(TransactionType)
        .KVIRN_VIEW_METHOD(TransactionTypeExt)
        .KVIRN_VIEW_METHOD(Amount)
        .KVIRN_VIEW_METHOD(SdcDateTime)
        .KVIRN_VIEW_METHOD(SdcNumber)
        .KVIRN_VIEW_METHOD(SdcCounter)
        .KVIRN_VIEW_METHOD(Sign)
        .KVIRN_VIEW_METHOD(Payments)
        .KVIRN_VIEW_METHOD(Items)
        .KVIRN_VIEW_METHOD(TaxItems)
        .KVIRN_VIEW_METHOD(TotalTax)
        .KVIRN_VIEW_METHOD(TotalPayments);
    return t;
}

const tmpl::ObjectType& invoiceType() {
    static const auto t = invoiceMethods<InvoiceView>("journal.InvoiceView");
    return t;
}

const tmpl::ObjectType& agentType() {
    using T = AgentView;
    // The names added here exist on the POS receipt only; journal.InvoiceView doesn't offer them.
    static const auto t = invoiceMethods<T>("journal.AgentView")
                              .KVIRN_VIEW_METHOD(Advance)
                              .KVIRN_VIEW_METHOD(AdvanceTax)
                              .KVIRN_VIEW_METHOD(PaymentRefund)
                              .KVIRN_VIEW_METHOD(Remaining)
                              .KVIRN_VIEW_METHOD(IsCoveredByAdvance)
                              .KVIRN_VIEW_METHOD(Message)
                              .KVIRN_VIEW_METHOD(Preamble);
    return t;
}

// SetTexts is left out because it is set-up: it has to run before ValueOf, which copies the view
// together with its texts pointer.
const tmpl::ObjectType& reportType() {
    using T = ReportView;
    static const auto t = tmpl::TypeOf<T>("journal.ReportView")
                              .KVIRN_VIEW_METHOD(Title)
                              .KVIRN_VIEW_METHOD(TIN)
                              .KVIRN_VIEW_METHOD(BusinessName)
                              .KVIRN_VIEW_METHOD(LocationName)
                              .KVIRN_VIEW_METHOD(Address)
                              .KVIRN_VIEW_METHOD(District)
                              .KVIRN_VIEW_METHOD(UID)
                              .KVIRN_VIEW_METHOD(DateTime)
                              .KVIRN_VIEW_METHOD(StartDate)
                              .KVIRN_VIEW_METHOD(EndDate)
                              .KVIRN_VIEW_METHOD(Number)
                              .KVIRN_VIEW_METHOD(Total)
                              .KVIRN_VIEW_METHOD(PerTransactionType);
    return t;
}

#undef KVIRN_VIEW_METHOD

}  // namespace

// ---- InvoiceView ----

bool InvoiceView::IsFiscalInvoice() const { return isFiscal(inv_->InvoiceType); }
// Empty texts turn into absent here and in the three methods below. Cashier is returned as stored,
// so an empty cashier is still present.
OptText InvoiceView::BuyerID() const { return optional(inv_->Request.BuyerID); }
OptText InvoiceView::BuyerCostCenterID() const { return optional(inv_->Request.BuyerCostCenterID); }
OptText InvoiceView::PosNumber() const { return optional(inv_->Request.InvoiceNumber); }
OptText InvoiceView::ReferentDocumentNumber() const { return optional(inv_->Request.ReferentDocumentNumber); }
std::string InvoiceView::Sign() const { return sign(inv_->TransactionType); }

// A missing payment list gives an empty one, and a payment without an amount stays in the list
// with its amount absent.
std::vector<PaymentView> InvoiceView::Payments() const {
    std::vector<PaymentView> out;
    if (inv_->Request.Payment)
        for (const auto& p : *inv_->Request.Payment) out.emplace_back(p.PaymentType, p.Amount);
    return out;
}

// ItemView takes its values by copy, so unlike a TaxView it doesn't depend on the invoice
// afterwards. Missing labels become an empty list.
std::vector<ItemView> InvoiceView::Items() const {
    std::vector<ItemView> out;
    if (inv_->Request.Items)
        for (const auto& i : *inv_->Request.Items)
            out.emplace_back(i.GTIN, i.Name, i.Quantity, i.UnitPrice, i.TotalAmount,
                             i.Labels.value_or(std::vector<std::string>{}));
    return out;
}

// The views point at the elements of the invoice's vector; changing that vector while they are in
// use would leave them dangling.
std::vector<TaxView> InvoiceView::TaxItems() const {
    std::vector<TaxView> out;
    for (const auto& t : inv_->TaxItems) out.emplace_back(t);
    return out;
}

Decimal InvoiceView::TotalTax() const { return totalTax(TaxItems()); }
Decimal InvoiceView::TotalPayments() const { return totalPayments(Payments()); }

// ---- AgentView ----

model::InvoiceType AgentView::invoiceType() const {
    // IsFiscalInvoice and InvoiceType both go through here, so a missing or unknown type is shown
    // as Normal and counts as fiscal.
    return parseEnum<model::InvoiceType>(req_->InvoiceType, &model::ParseInvoiceType);
}
model::TransactionType AgentView::transactionType() const {
    // Unknown text falls back to Sale, which leaves Sign empty.
    return parseEnum<model::TransactionType>(req_->TransactionType, &model::ParseTransactionType);
}

bool AgentView::IsFiscalInvoice() const { return isFiscal(invoiceType()); }
OptText AgentView::BuyerID() const { return textOptional(req_->BuyerID); }
OptText AgentView::BuyerCostCenterID() const { return textOptional(req_->BuyerCostCenterID); }
OptText AgentView::PosNumber() const { return textOptional(req_->InvoiceNumber); }
std::optional<model::LocalDateTime> AgentView::PosDateTime() const { return localOptional(req_->DateAndTimeOfIssue); }
OptText AgentView::ReferentDocumentNumber() const { return textOptional(req_->ReferentDocumentNumber); }
std::optional<model::LocalDateTime> AgentView::ReferentDocumentDT() const {
    return localOptional(req_->ReferentDocumentDT);
}
std::string AgentView::Sign() const { return sign(transactionType()); }

// The type is parsed from text with the usual fallback, while the amount is already a decimal in
// the request and is passed on, absent or not.
std::vector<PaymentView> AgentView::Payments() const {
    std::vector<PaymentView> out;
    if (req_->Payment)
        for (const auto& p : *req_->Payment)
            out.emplace_back(parseEnum<model::PaymentType>(p.PaymentType, &model::ParsePaymentType), p.Amount);
    return out;
}

std::vector<ItemView> AgentView::Items() const {
    std::vector<ItemView> out;
    if (!req_->Items) return out;
    for (const auto& i : *req_->Items) {
        std::vector<std::string> labels;
        // Labels are shown in normalized form, not as sent: "ђ" and "a" come out as "Ђ" and "A".
        if (auto l = i.LabelsNormalized())
            for (auto& t : *l) labels.push_back(std::move(t.S));
        // Ptr keeps an empty text present and turns only a null one into absent, so an empty GTIN
        // differs from a missing one. The numbers fall back to zero.
        out.emplace_back(i.GTIN.Ptr(), i.Name.Ptr(), decimalOrZero(i.Quantity), decimalOrZero(i.UnitPrice),
                         decimalOrZero(i.TotalAmount), std::move(labels));
    }
    return out;
}

// Taxes and the total amount come from the E-SDC's answer, whereas payments and items come from
// the request.
std::vector<TaxView> AgentView::TaxItems() const { return taxViews(resp_->TaxItems); }
Decimal AgentView::TotalTax() const { return totalTax(TaxItems()); }
Decimal AgentView::TotalPayments() const { return totalPayments(Payments()); }

// Null options and options without an advance look the same to the caller: absent.
std::optional<Decimal> AgentView::Advance() const { return opts_ ? opts_->Advance : std::nullopt; }
std::optional<Decimal> AgentView::AdvanceTax() const { return opts_ ? opts_->AdvanceTax : std::nullopt; }
OptText AgentView::Message() const { return opts_ ? opts_->Message : std::nullopt; }
OptText AgentView::Preamble() const { return opts_ ? opts_->Preamble : std::nullopt; }

// Payments plus advance minus total. Paid 100 against 80.50 gives 19.50; paid 50 and 30 with an
// advance of 20 against 100 gives 0. A missing total counts as zero, so a payment of 5 is then
// refunded in full.
Decimal AgentView::PaymentRefund() const {
    const Decimal a = Advance().value_or(decimal::Zero);
    const Decimal t = resp_->TotalAmount.value_or(decimal::Zero);
    return nonNegative(TotalPayments().Add(a).Sub(t));
}

// Total minus payments minus advance: 100 with 10 paid and an advance of 60 leaves 30, and an
// advance of 120 is cut from -20 to 0.
Decimal AgentView::Remaining() const {
    const Decimal a = Advance().value_or(decimal::Zero);
    const Decimal t = resp_->TotalAmount.value_or(decimal::Zero);
    return nonNegative(t.Sub(TotalPayments()).Sub(a));
}

// Payments play no part here. Subtracting and testing for zero ignores the scale, so an advance of
// 100.00 covers a total of 100. A missing advance is never covering, even when the total is
// missing or zero.
bool AgentView::IsCoveredByAdvance() const {
    auto a = Advance();
    if (!a) return false;
    return resp_->TotalAmount.value_or(decimal::Zero).Sub(*a).IsZero();
}

// ---- report views ----

Value SummaryPaymentView::PaymentType() const { return enumValue(p_->PaymentType); }
Value SummaryTaxView::CategoryType() const { return enumValue(t_->CategoryType); }

std::vector<SummaryPaymentView> SummaryView::Payments() const {
    std::vector<SummaryPaymentView> out;
    // A report without this summary passes a null pointer, and the summary's own list may be
    // missing too; either way the result is empty and the totals become zero.
    if (s_ && s_->Payments)
        for (const auto& p : *s_->Payments) out.emplace_back(p);
    return out;
}

std::vector<SummaryTaxView> SummaryView::TaxItems() const {
    std::vector<SummaryTaxView> out;
    if (s_ && s_->TaxItems)
        for (const auto& t : *s_->TaxItems) out.emplace_back(t);
    return out;
}

// Summary amounts are plain decimals, so nothing is skipped here as it is in totalPayments.
Decimal SummaryView::TotalPayments() const {
    Decimal sum = decimal::Zero;
    for (const auto& p : Payments()) sum = sum.Add(p.Amount());
    return sum;
}

Decimal SummaryView::TotalTax() const {
    Decimal sum = decimal::Zero;
    for (const auto& t : TaxItems()) sum = sum.Add(t.Amount());
    return sum;
}

// This s_ is the derived class's own pointer, taken from a reference and so not null; the base
// keeps a separate one that may be null.
Value TxSummaryView::InvoiceType() const { return enumValue(s_->InvoiceType); }
Value TxSummaryView::TransactionType() const { return enumValue(s_->TransactionType); }
std::string TxSummaryView::Sign() const { return sign(s_->TransactionType); }

// Training and Refund give "TR", looked up as "TRX" when texts are bound. Taking one letter works
// only while the names within each enumeration start differently; two types sharing an initial
// would share a heading.
std::string TxSummaryView::TransactionTypeExt() const {
    std::string key;
    key += model::Name(s_->InvoiceType).substr(0, 1);
    key += model::Name(s_->TransactionType).substr(0, 1);
    if (!texts_) return key;
    return texts_->Get(Value(key + "X"));
}

// The texts pointer is handed to each summary as it stands, null if SetTexts was not called.
std::vector<TxSummaryView> ReportView::PerTransactionType() const {
    std::vector<TxSummaryView> out;
    if (r_->PerTransactionType)
        for (const auto& s : *r_->PerTransactionType) out.emplace_back(s, texts_);
    return out;
}

// These three wrap the view by hand because their types have no ViewType entry; SummaryView has
// one and goes through objectOf.
Value ValueOf(const InvoiceView& v) { return Value::Object(std::make_shared<const InvoiceView>(v), invoiceType()); }
Value ValueOf(const AgentView& v) { return Value::Object(std::make_shared<const AgentView>(v), agentType()); }
Value ValueOf(const ReportView& v) { return Value::Object(std::make_shared<const ReportView>(v), reportType()); }
Value ValueOf(const SummaryView& v) { return objectOf(v); }

}  // namespace kvirn::esdc::journal
