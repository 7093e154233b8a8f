// The A4 documents: invoices and reports as page markup from a template (built in or a file
// named in the settings), rendered by the layout engine into 300-dpi gray pages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "model/civil.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::agent::a4 {

using decimal::Decimal;

// Words and number and date formats of the documents (the journal texts of one language).
class Texts {
public:
    virtual ~Texts() = default;
    virtual std::string Amount(const Decimal& d) const = 0;
    // The clock reading as it stands, with the journal's date-time pattern.
    virtual std::string DateTime(const model::CivilTime& t) const = 0;
    // The text of the key, or the key itself when there is none.
    virtual std::string Msg(std::string_view key) const = 0;
    virtual std::string Price(const Decimal& d) const = 0;
    virtual std::string Qty(const Decimal& d) const = 0;
};

// Texts of any type with these five operations.
template <class T>
class TextsOf final : public Texts {
public:
    explicit TextsOf(const T& t) : t_(t) {}
    std::string Amount(const Decimal& d) const override { return t_.Amount(d); }
    std::string DateTime(const model::CivilTime& t) const override { return t_.DateTime(t); }
    std::string Msg(std::string_view key) const override { return t_.Msg(key); }
    std::string Price(const Decimal& d) const override { return t_.Price(d); }
    std::string Qty(const Decimal& d) const override { return t_.Qty(d); }

private:
    const T& t_;
};

struct Line {
    std::string Text;
    bool Emphasized = false;
    bool QR = false;
};

struct Item {
    std::string GTIN, Name, Labels;
    std::optional<Decimal> Quantity, UnitPrice, Total;
};

struct Tax {
    std::string Label, Name;
    Decimal Rate, Amount;
};

struct Payment {
    std::string Type;
    Decimal Amount;
};

struct InvoiceData {
    std::vector<Line> Journal;
    std::string ReceiptFont;
    bool Logo = false;
    bool Fiscal = false;
    bool Refund = false;
    std::string Title, Company, TIN, Store, Address, District;
    std::string Cashier, BuyerID, BuyerCostCenter, POSNumber;
    std::optional<model::LocalDateTime> POSTime;
    std::string RefNumber;
    std::optional<model::LocalDateTime> RefTime;
    std::string SDCNumber, SDCCounter;
    model::LocalDateTime SDCTime;
    std::vector<Item> Items;
    std::vector<Tax> Taxes;
    std::vector<Payment> Payments;
    Decimal Total, TotalTax;
    std::optional<Decimal> Advance, AdvanceTax;
    std::string Preamble, Message;
};

struct ReportTax {
    std::string Label;
    Decimal Rate, Base, Amount;
};

struct Section {
    std::string Title;
    bool Refund = false;
    int64_t InvoiceCount = 0;
    std::vector<Payment> Payments;
    std::vector<ReportTax> Taxes;
    Decimal TotalPayments, TotalTax;
};

struct ReportData {
    std::string Title, Company, TIN, Store, Address, District, UID;
    std::optional<int64_t> Number;
    std::optional<model::LocalDate> Start, End;
    model::LocalDateTime Time;
    Section Total;
    std::vector<Section> PerType;
    std::vector<Line> Journal;
    std::string ReceiptFont;
};

// The journal options that reach the invoice document.
struct Options {
    std::optional<std::string> Preamble, Message;
    std::optional<Decimal> Advance, AdvanceTax;
};

using Pages = std::vector<imaging::Gray>;

// The invoice pages of a caller's request record: Template, Request, Response, Texts (with the
// operations of Texts), Preamble, Message, Advance, AdvanceTax, Logo (a picture, empty for none) and
// FontName.
template <class In>
Result<std::vector<imaging::Gray>> InvoiceFor(const In& in);
// The report pages of a record with Template, Report, FontName and Texts.
template <class In>
Result<std::vector<imaging::Gray>> ReportFor(const In& in);

// An empty template path means the built-in template.
Result<Pages> Invoice(const std::string& path, const model::InvoiceRequestDTO* request,
                      const model::InvoiceResponse* response, const Texts* texts, const Options& options,
                      const imaging::Picture* logo, std::string_view fontName);
Result<Pages> Report(const std::string& path, const model::Report* report, std::string_view fontName,
                     const Texts* texts);

InvoiceData NewInvoiceData(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                           const Texts& texts, const Options& options, bool logo, std::string_view fontName);
ReportData NewReportData(const model::Report& report, std::string_view fontName, const Texts& texts);
Section section(std::string title, bool refund, const model::Summary& summary, const Texts& texts);
std::string sectionTitle(const model::TransactionTypeSummary& entry, const Texts& texts);
std::vector<Line> Lines(std::string_view journal);
std::optional<model::LocalDateTime> parseDT(const model::Text& t);
std::optional<Decimal> decOrNil(const model::Text& t);
// The receipt font name the documents print in.
std::string receiptFont(std::string_view name);

// The page markup escaper: markup characters as references, NUL as U+FFFD, invalid UTF-8 as
// U+FFFD; other characters the markup cannot hold are dropped.
void Escape(std::string& out, std::string_view printed);

// Bounds of one template execution.
inline constexpr size_t maxMarkup = size_t{4} << 20;
inline constexpr uint64_t maxSteps = 10'000'000;

tmpl::Funcs funcs(const Texts& texts);
Result<Pages> render(std::string_view name, const std::string& path, const tmpl::Value& data, const Texts& texts,
                     const std::map<std::string, imaging::Picture>& images, std::string_view qr);

template <class In>
Result<std::vector<imaging::Gray>> InvoiceFor(const In& in) {
    const TextsOf<std::remove_cvref_t<decltype(in.Texts)>> texts(in.Texts);
    const Options o{in.Preamble, in.Message, in.Advance, in.AdvanceTax};
    return Invoice(in.Template, &in.Request, &in.Response, &texts, o, &in.Logo, in.FontName);
}

template <class In>
Result<std::vector<imaging::Gray>> ReportFor(const In& in) {
    const TextsOf<std::remove_cvref_t<decltype(in.Texts)>> texts(in.Texts);
    return Report(in.Template, &in.Report, in.FontName, &texts);
}

}  // namespace kvirn::agent::a4
