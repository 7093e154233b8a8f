// The models of the invoice and report templates.
#include <string>
#include <utility>

#include "agent/a4/a4.hpp"
#include "agent/receipt/fonts.hpp"
#include "agent/receipt/markup.hpp"
#include "lib/text/text.hpp"
#include "model/enums.hpp"

namespace kvirn::agent::a4 {

namespace {

// Turns an absent optional into an empty string, so a template tests these fields for emptiness
// and cannot tell "not sent" from "sent empty".
std::string Or(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace

// Each split journal line gives one Line in the same order, with at most one of the two flags set.
// Emphasis is tested first, so a line matching both tests counts as emphasized. A QR line keeps no
// text, because the code to draw reaches the layout separately as the verification URL.
std::vector<Line> Lines(std::string_view journal) {
    std::vector<Line> out;
    for (const std::string& l : receipt::SplitJournal(journal)) {
        if (receipt::IsEmphasizedLine(l)) out.push_back({receipt::ClearLine(l), true, false});
        else if (receipt::IsQRCodeLine(l)) out.push_back({"", false, true});
        else out.push_back({l, false, false});
    }
    return out;
}

std::optional<model::LocalDateTime> parseDT(const model::Text& t) {
    if (t.IsNull()) return std::nullopt;
    return model::ParseLocalDateTime(t.S);
}

// Absent and unparsable text both end as nullopt, which the template's number functions print as
// nothing. A malformed quantity therefore leaves a blank cell and does not fail the whole invoice.
std::optional<Decimal> decOrNil(const model::Text& t) {
    if (t.IsNull()) return std::nullopt;
    auto d = decimal::Parse(t.Trim().S);
    if (!d) return std::nullopt;
    return *d;
}

// An empty name becomes "IBM Plex" first, and that default goes through the lookup like any other
// name. A name the lookup does not know is replaced by "Monospaced".
std::string receiptFont(std::string_view name) {
    std::string n = name.empty() ? "IBM Plex" : std::string(name);
    return receipt::LookupFont(n) ? n : "Monospaced";
}

// Merges what the till sent (request) with what came back for it (response) into one flat object.
// Absent lists are read as empty ones, and unknown enum texts fall back to a default, so building
// the model reports no error.
InvoiceData NewInvoiceData(const model::InvoiceRequestDTO& req, const model::InvoiceResponse& resp,
                           const Texts& texts, const Options& options, bool logo, std::string_view fontName) {
    InvoiceData d;
    d.Journal = Lines(Or(resp.Journal));
    d.ReceiptFont = receiptFont(fontName);
    d.Logo = logo;
    // A missing or unknown invoice type is taken as Normal, which also makes the document fiscal
    // on the next line.
    const auto type = model::ParseInvoiceType(req.InvoiceType.S).value_or(model::InvoiceType::Normal);
    d.Fiscal = type == model::InvoiceType::Normal || type == model::InvoiceType::Advance;
    d.Refund = model::ParseTransactionType(req.TransactionType.S).value_or(model::TransactionType::Sale) ==
               model::TransactionType::Refund;
    d.Title = texts.Msg(Or(resp.InvoiceCounterExtension));
    d.Company = Or(resp.BusinessName);
    d.TIN = Or(resp.TIN);
    d.Store = Or(resp.LocationName);
    d.Address = Or(resp.Address);
    d.District = Or(resp.District);
    d.Cashier = req.Cashier.Trim().S;
    d.BuyerID = req.BuyerID.Trim().S;
    d.BuyerCostCenter = req.BuyerCostCenterID.Trim().S;
    // Both sides have an InvoiceNumber: the request's becomes POSNumber here, the response's
    // becomes SDCNumber below.
    d.POSNumber = req.InvoiceNumber.Trim().S;
    d.POSTime = parseDT(req.DateAndTimeOfIssue);
    d.RefNumber = req.ReferentDocumentNumber.Trim().S;
    d.RefTime = parseDT(req.ReferentDocumentDT);
    d.SDCNumber = Or(resp.InvoiceNumber);
    d.SDCCounter = Or(resp.InvoiceCounter);
    d.SDCTime = resp.SdcDateTime.Local();
    for (const model::ItemDTO& it : req.Items.value_or(std::vector<model::ItemDTO>{})) {
        std::vector<std::string> labels;
        for (const model::Text& l : it.Labels.value_or(std::vector<model::Text>{})) labels.push_back(text::ToUpper(l.S));
        // Labels are upper-cased and joined without spaces, so "a" and "b" print as "A,B".
        d.Items.push_back(Item{it.GTIN.Trim().S, it.Name.S, text::JoinStrings(labels, ","), decOrNil(it.Quantity),
                               decOrNil(it.UnitPrice), decOrNil(it.TotalAmount)});
    }
    // The tax total is summed here from the response's tax items, 10.00 and 5.50 giving 15.50,
    // whereas Total further down is taken from the response as it stands.
    d.TotalTax = decimal::Zero;
    for (const model::InvoiceTaxItem& t : resp.TaxItems.value_or(std::vector<model::InvoiceTaxItem>{})) {
        d.Taxes.push_back(Tax{t.Label, Or(t.CategoryName), t.Rate, t.Amount});
        d.TotalTax = d.TotalTax.Add(t.Amount);
    }
    for (const model::PaymentDTO& p : req.Payment.value_or(std::vector<model::PaymentDTO>{})) {
        const auto pt = model::ParsePaymentType(p.PaymentType.S).value_or(model::PaymentType::Other);
        d.Payments.push_back(Payment{texts.Msg(model::Name(pt)), p.Amount.value_or(decimal::Zero)});
    }
    d.Total = resp.TotalAmount.value_or(decimal::Zero);
    d.Advance = options.Advance;
    d.AdvanceTax = options.AdvanceTax;
    d.Preamble = options.Preamble.value_or("");
    d.Message = options.Message.value_or("");
    return d;
}

// Serves both the grand total and the per-type sections. The totals start at zero and grow with
// the rows, so a summary without payments or taxes shows zero totals.
Section section(std::string title, bool refund, const model::Summary& s, const Texts& texts) {
    Section out;
    out.Title = std::move(title);
    out.Refund = refund;
    out.InvoiceCount = s.InvoiceCount;
    out.TotalPayments = decimal::Zero;
    out.TotalTax = decimal::Zero;
    for (const model::SummaryPayment& p : s.Payments.value_or(std::vector<model::SummaryPayment>{})) {
        out.Payments.push_back(Payment{texts.Msg(model::Name(p.PaymentType)), p.Amount});
        out.TotalPayments = out.TotalPayments.Add(p.Amount);
    }
    for (const model::SummaryTaxItem& t : s.TaxItems.value_or(std::vector<model::SummaryTaxItem>{})) {
        out.Taxes.push_back(ReportTax{t.Label, t.Rate, t.Total, t.Amount});
        out.TotalTax = out.TotalTax.Add(t.Amount);
    }
    return out;
}

// Builds a key from the first letters of the two enum names and tries it with "X" appended. If
// names begin with N and S, "NSX" is looked up; a real answer is itself a message key and is
// looked up again. An empty answer, or "NSX" echoed back, means no such entry, and "NS" is used.
std::string sectionTitle(const model::TransactionTypeSummary& e, const Texts& texts) {
    std::string key;
    if (auto n = model::Name(e.InvoiceType); !n.empty()) key += n.front();
    if (auto n = model::Name(e.TransactionType); !n.empty()) key += n.front();
    const std::string code = texts.Msg(key + "X");
    if (!code.empty() && code != key + "X") return texts.Msg(code);
    return texts.Msg(key);
}

ReportData NewReportData(const model::Report& r, std::string_view fontName, const Texts& texts) {
    ReportData d;
    d.Title = r.Title;
    d.Company = Or(r.BusinessName);
    d.TIN = Or(r.TIN);
    d.Store = Or(r.LocationName);
    d.Address = Or(r.Address);
    d.District = Or(r.District);
    d.UID = Or(r.UID);
    d.Number = r.Number;
    // The comma keeps both assignments under the condition, so a period with only one end known
    // leaves both fields unset.
    if (r.StartDate && r.EndDate) d.Start = r.StartDate, d.End = r.EndDate;
    d.Time = r.DateTime;
    // The grand total spans all transaction types, so it is not marked as a refund; the sections
    // below take the flag from their own type.
    d.Total = section(texts.Msg("summary"), false, r.Total.value_or(model::Summary{}), texts);
    for (const model::TransactionTypeSummary& e : r.PerTransactionType.value_or(std::vector<model::TransactionTypeSummary>{}))
        d.PerType.push_back(section(sectionTitle(e, texts), e.TransactionType == model::TransactionType::Refund, e, texts));
    d.Journal = Lines(Or(r.Journal));
    d.ReceiptFont = receiptFont(fontName);
    return d;
}

}  // namespace kvirn::agent::a4
