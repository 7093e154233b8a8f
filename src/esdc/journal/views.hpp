// The read-only objects journal templates see: the signed invoice, the POS receipt and the
// report. Their method names are what custom templates call, so they are kept exactly;
// every list method builds new views on each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "esdc/journal/invoice.hpp"
#include "esdc/journal/messages.hpp"
#include "lib/json/json.hpp"
#include "lib/tmpl/value.hpp"
#include "model/template_values.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::journal {

using decimal::Decimal;
using OptText = std::optional<std::string>;

// A barcode the POS service prints on the receipt.
struct Identification {
    std::optional<std::string> Identifier;
    std::optional<std::string> Format;
    std::optional<std::string> Position;

    static const json::RecordTable& JsonTable();
};

// The "journalOptions" of a POS invoice request; every field optional. The journal reads
// Preamble, Message, Advance and AdvanceTax; the rest is the POS service's printing.
struct JournalOptions {
    std::optional<bool> Print;
    std::optional<std::string> Preamble;
    std::optional<std::string> Message;
    std::optional<Decimal> Advance;
    std::optional<Decimal> AdvanceTax;
    std::optional<std::string> A4Printer;
    std::optional<journal::Identification> Identification;

    static const json::RecordTable& JsonTable();
};

class ItemView {
public:
    ItemView(OptText gtin, OptText name, Decimal qty, Decimal price, Decimal amount, std::vector<std::string> labels)
        : gtin_(std::move(gtin)), name_(std::move(name)), qty_(std::move(qty)), price_(std::move(price)),
          amount_(std::move(amount)), labels_(std::move(labels)) {}

    const OptText& GTIN() const { return gtin_; }
    const OptText& Name() const { return name_; }
    const Decimal& Quantity() const { return qty_; }
    const Decimal& Price() const { return price_; }  // the unit price
    const Decimal& Amount() const { return amount_; }
    const std::vector<std::string>& Labels() const { return labels_; }

private:
    OptText gtin_, name_;
    Decimal qty_, price_, amount_;
    std::vector<std::string> labels_;
};

class PaymentView {
public:
    PaymentView(model::PaymentType type, std::optional<Decimal> amount) : type_(type), amount_(std::move(amount)) {}
    // The payment type's name, a text key.
    std::string Type() const { return model::String(type_); }
    const std::optional<Decimal>& Amount() const { return amount_; }

private:
    model::PaymentType type_;
    std::optional<Decimal> amount_;
};

class TaxView {
public:
    explicit TaxView(const model::InvoiceTaxItem& t) : t_(&t) {}
    const std::string& Label() const { return t_->Label; }
    const OptText& Name() const { return t_->CategoryName; }
    const Decimal& Rate() const { return t_->Rate; }
    const Decimal& Amount() const { return t_->Amount; }

private:
    const model::InvoiceTaxItem* t_;
};

// Over an Invoice record, which outlives the view.
class InvoiceView {
public:
    explicit InvoiceView(const Invoice& inv) : inv_(&inv) {}

    bool IsFiscalInvoice() const;
    const std::string& TIN() const { return inv_->TIN; }
    const OptText& Company() const { return inv_->Subject.BusinessName; }
    const OptText& Store() const { return inv_->Subject.LocationName; }
    const OptText& Address() const { return inv_->Subject.Address; }
    const OptText& District() const { return inv_->Subject.City; }
    OptText BuyerID() const;
    OptText BuyerCostCenterID() const;
    const OptText& Cashier() const { return inv_->Request.Cashier; }
    OptText PosNumber() const;
    const std::optional<model::LocalDateTime>& PosDateTime() const { return inv_->Request.DateAndTimeOfIssue; }
    OptText ReferentDocumentNumber() const;
    const std::optional<model::LocalDateTime>& ReferentDocumentDT() const { return inv_->Request.ReferentDocumentDT; }
    std::string InvoiceType() const { return model::String(inv_->InvoiceType); }
    std::string TransactionType() const { return model::String(inv_->TransactionType); }
    const std::string& TransactionTypeExt() const { return inv_->TransactionTypeExt; }
    const Decimal& Amount() const { return inv_->Amount; }
    model::LocalDateTime SdcDateTime() const { return model::LocalOf(inv_->SdcDateTime); }
    const std::string& SdcNumber() const { return inv_->SdcNumber; }
    const std::string& SdcCounter() const { return inv_->SdcCounter; }
    std::string Sign() const;
    std::vector<PaymentView> Payments() const;
    std::vector<ItemView> Items() const;
    std::vector<TaxView> TaxItems() const;
    Decimal TotalTax() const;
    Decimal TotalPayments() const;

private:
    const Invoice* inv_;
};

// Over a POS request as received, its journal options (may be null) and the E-SDC's answer;
// all three outlive the view.
class AgentView {
public:
    AgentView(const model::InvoiceRequestDTO& req, const JournalOptions* opts, const model::InvoiceResponse& resp)
        : req_(&req), opts_(opts), resp_(&resp) {}

    bool IsFiscalInvoice() const;
    const OptText& TIN() const { return resp_->TIN; }
    const OptText& Company() const { return resp_->BusinessName; }
    const OptText& Store() const { return resp_->LocationName; }
    const OptText& Address() const { return resp_->Address; }
    const OptText& District() const { return resp_->District; }
    OptText BuyerID() const;
    OptText BuyerCostCenterID() const;
    OptText Cashier() const { return req_->Cashier.Ptr(); }
    OptText PosNumber() const;
    std::optional<model::LocalDateTime> PosDateTime() const;
    OptText ReferentDocumentNumber() const;
    std::optional<model::LocalDateTime> ReferentDocumentDT() const;
    std::string InvoiceType() const { return model::String(invoiceType()); }
    std::string TransactionType() const { return model::String(transactionType()); }
    const OptText& TransactionTypeExt() const { return resp_->InvoiceCounterExtension; }
    const std::optional<Decimal>& Amount() const { return resp_->TotalAmount; }
    model::LocalDateTime SdcDateTime() const { return model::LocalOf(resp_->SdcDateTime); }
    const OptText& SdcNumber() const { return resp_->InvoiceNumber; }
    const OptText& SdcCounter() const { return resp_->InvoiceCounter; }
    std::string Sign() const;
    std::vector<PaymentView> Payments() const;
    std::vector<ItemView> Items() const;
    std::vector<TaxView> TaxItems() const;
    Decimal TotalTax() const;
    Decimal TotalPayments() const;
    std::optional<Decimal> Advance() const;
    std::optional<Decimal> AdvanceTax() const;
    // What the payments exceed the total by after the advance; zero when negative.
    Decimal PaymentRefund() const;
    // What remains to be paid after payments and advance; zero when negative.
    Decimal Remaining() const;
    // An advance is given and equals the total.
    bool IsCoveredByAdvance() const;
    OptText Message() const;
    OptText Preamble() const;

private:
    model::InvoiceType invoiceType() const;
    model::TransactionType transactionType() const;

    const model::InvoiceRequestDTO* req_;
    const JournalOptions* opts_;
    const model::InvoiceResponse* resp_;
};

class SummaryPaymentView {
public:
    explicit SummaryPaymentView(const model::SummaryPayment& p) : p_(&p) {}
    tmpl::Value PaymentType() const;
    const Decimal& Amount() const { return p_->Amount; }

private:
    const model::SummaryPayment* p_;
};

class SummaryTaxView {
public:
    explicit SummaryTaxView(const model::SummaryTaxItem& t) : t_(&t) {}
    const std::string& Label() const { return t_->Label; }
    const Decimal& Rate() const { return t_->Rate; }
    const Decimal& Amount() const { return t_->Amount; }
    const Decimal& Total() const { return t_->Total; }
    const OptText& CategoryName() const { return t_->CategoryName; }
    int64_t CategoryOrderID() const { return t_->CategoryOrderID; }
    tmpl::Value CategoryType() const;

private:
    const model::SummaryTaxItem* t_;
};

// Over a summary that may be absent (null).
class SummaryView {
public:
    explicit SummaryView(const model::Summary* s) : s_(s) {}
    int64_t InvoiceCount() const { return s_ ? s_->InvoiceCount : 0; }
    std::vector<SummaryPaymentView> Payments() const;
    std::vector<SummaryTaxView> TaxItems() const;
    Decimal TotalPayments() const;
    Decimal TotalTax() const;

private:
    const model::Summary* s_;
};

// One per-type summary of a report; texts null when the rendering bound none.
class TxSummaryView : public SummaryView {
public:
    TxSummaryView(const model::TransactionTypeSummary& s, const Bound* texts)
        : SummaryView(&s), s_(&s), texts_(texts) {}
    tmpl::Value InvoiceType() const;
    tmpl::Value TransactionType() const;
    // The text of the key of the two types' initials and "X", or the initials alone
    // without texts.
    std::string TransactionTypeExt() const;
    std::string Sign() const;

private:
    const model::TransactionTypeSummary* s_;
    const Bound* texts_;
};

class ReportView {
public:
    explicit ReportView(const model::Report& r) : r_(&r) {}
    // The texts of the rendering's language; they must outlive the view.
    void SetTexts(const Bound* texts) { texts_ = texts; }

    const std::string& Title() const { return r_->Title; }
    const OptText& TIN() const { return r_->TIN; }
    const OptText& BusinessName() const { return r_->BusinessName; }
    const OptText& LocationName() const { return r_->LocationName; }
    const OptText& Address() const { return r_->Address; }
    const OptText& District() const { return r_->District; }
    const OptText& UID() const { return r_->UID; }
    const model::LocalDateTime& DateTime() const { return r_->DateTime; }
    const std::optional<model::LocalDate>& StartDate() const { return r_->StartDate; }
    const std::optional<model::LocalDate>& EndDate() const { return r_->EndDate; }
    const std::optional<int64_t>& Number() const { return r_->Number; }
    SummaryView Total() const { return SummaryView(r_->Total ? &*r_->Total : nullptr); }
    std::vector<TxSummaryView> PerTransactionType() const;

private:
    const model::Report* r_;
    const Bound* texts_ = nullptr;
};

// Template values of the views: the view is copied into the value; what it refers to must
// outlive the rendering.
tmpl::Value ValueOf(const InvoiceView& v);
tmpl::Value ValueOf(const AgentView& v);
tmpl::Value ValueOf(const ReportView& v);
tmpl::Value ValueOf(const SummaryView& v);

}  // namespace kvirn::esdc::journal
