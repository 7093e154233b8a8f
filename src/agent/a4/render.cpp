// Template execution for the A4 documents and their rendering into pages.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/a4/a4.hpp"
#include "agent/layout/layout.hpp"
#include "lib/embed/embed.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "model/template_values.hpp"

// Each of these two names has a matching Embedded_ function, which render calls for the template
// text when the caller gives no path.
KVIRN_EMBEDDED(a4_template_invoice)
KVIRN_EMBEDDED(a4_template_report)

namespace kvirn::agent::a4 {

namespace {

using tmpl::TypeOf;
using tmpl::Value;

// Wraps each element together with its type description, keeping the vector's order. The vectors
// passed in belong to the InvoiceData or ReportData local of Invoice or Report, which stays alive
// until render has returned; keep it so, since the values are made as references to objects.
template <class T>
Value ListOf(const std::vector<T>& items, const tmpl::ObjectType& type) {
    tmpl::List l;
    l.reserve(items.size());
    for (const T& i : items) l.push_back(Value::ObjectRef(i, type));
    return Value(std::move(l));
}

// The description is built once, on the first call, and deliberately never deleted, so the
// returned reference stays valid until the process ends. The other type functions below follow the
// same pattern. The quoted strings are the field names a template uses, so renaming one breaks
// templates that read it.
const TypeOf<Line>& LineType() {
    static const auto* t = &(new TypeOf<Line>("a4.Line"))
                                ->Get("Text", [](const Line& l) { return l.Text; })
                                .Get("Emphasized", [](const Line& l) { return l.Emphasized; })
                                .Get("QR", [](const Line& l) { return l.QR; });
    return *t;
}

// Quantity, UnitPrice and Total are optional, so they are wrapped in Value explicitly. That
// carries absence through to Number, which prints it as empty text.
const TypeOf<Item>& ItemType() {
    static const auto* t = &(new TypeOf<Item>("a4.Item"))
                                ->Get("GTIN", [](const Item& i) { return i.GTIN; })
                                .Get("Name", [](const Item& i) { return i.Name; })
                                .Get("Labels", [](const Item& i) { return i.Labels; })
                                .Get("Quantity", [](const Item& i) { return Value(i.Quantity); })
                                .Get("UnitPrice", [](const Item& i) { return Value(i.UnitPrice); })
                                .Get("Total", [](const Item& i) { return Value(i.Total); });
    return *t;
}

const TypeOf<Tax>& TaxType() {
    static const auto* t = &(new TypeOf<Tax>("a4.Tax"))
                                ->Get("Label", [](const Tax& x) { return x.Label; })
                                .Get("Name", [](const Tax& x) { return x.Name; })
                                .Get("Rate", [](const Tax& x) { return x.Rate; })
                                .Get("Amount", [](const Tax& x) { return x.Amount; });
    return *t;
}

// Used for invoice payments and for report sections alike. Type is already the translated text
// from texts.Msg, not an enum name, so a template should not translate it again.
const TypeOf<Payment>& PaymentType() {
    static const auto* t = &(new TypeOf<Payment>("a4.Payment"))
                                ->Get("Type", [](const Payment& p) { return p.Type; })
                                .Get("Amount", [](const Payment& p) { return p.Amount; });
    return *t;
}

const TypeOf<ReportTax>& ReportTaxType() {
    static const auto* t = &(new TypeOf<ReportTax>("a4.ReportTax"))
                                ->Get("Label", [](const ReportTax& x) { return x.Label; })
                                .Get("Rate", [](const ReportTax& x) { return x.Rate; })
                                .Get("Base", [](const ReportTax& x) { return x.Base; })
                                .Get("Amount", [](const ReportTax& x) { return x.Amount; });
    return *t;
}

// The nested lists name their element types here, which is how a template gets from a section down
// to the fields of a payment or tax row.
const TypeOf<Section>& SectionType() {
    static const auto* t = &(new TypeOf<Section>("a4.Section"))
                                ->Get("Title", [](const Section& s) { return s.Title; })
                                .Get("Refund", [](const Section& s) { return s.Refund; })
                                .Get("InvoiceCount", [](const Section& s) { return s.InvoiceCount; })
                                .Get("Payments", [](const Section& s) { return ListOf(s.Payments, PaymentType()); })
                                .Get("Taxes", [](const Section& s) { return ListOf(s.Taxes, ReportTaxType()); })
                                .Get("TotalPayments", [](const Section& s) { return s.TotalPayments; })
                                .Get("TotalTax", [](const Section& s) { return s.TotalTax; });
    return *t;
}

// This is the full set of names an invoice template can read, for the built-in one and for one
// loaded from a path. A new InvoiceData field stays invisible to templates until it gets an entry
// here. Optional fields are wrapped in Value, lists go through ListOf, and the rest are returned
// as they are.
const TypeOf<InvoiceData>& InvoiceType() {
    using D = InvoiceData;
    static const auto* t = &(new TypeOf<D>("a4.InvoiceData"))
                                ->Get("Journal", [](const D& d) { return ListOf(d.Journal, LineType()); })
                                .Get("ReceiptFont", [](const D& d) { return d.ReceiptFont; })
                                .Get("Logo", [](const D& d) { return d.Logo; })
                                .Get("Fiscal", [](const D& d) { return d.Fiscal; })
                                .Get("Refund", [](const D& d) { return d.Refund; })
                                .Get("Title", [](const D& d) { return d.Title; })
                                .Get("Company", [](const D& d) { return d.Company; })
                                .Get("TIN", [](const D& d) { return d.TIN; })
                                .Get("Store", [](const D& d) { return d.Store; })
                                .Get("Address", [](const D& d) { return d.Address; })
                                .Get("District", [](const D& d) { return d.District; })
                                .Get("Cashier", [](const D& d) { return d.Cashier; })
                                .Get("BuyerID", [](const D& d) { return d.BuyerID; })
                                .Get("BuyerCostCenter", [](const D& d) { return d.BuyerCostCenter; })
                                .Get("POSNumber", [](const D& d) { return d.POSNumber; })
                                .Get("POSTime", [](const D& d) { return Value(d.POSTime); })
                                .Get("RefNumber", [](const D& d) { return d.RefNumber; })
                                .Get("RefTime", [](const D& d) { return Value(d.RefTime); })
                                .Get("SDCNumber", [](const D& d) { return d.SDCNumber; })
                                .Get("SDCCounter", [](const D& d) { return d.SDCCounter; })
                                .Get("SDCTime", [](const D& d) { return d.SDCTime; })
                                .Get("Items", [](const D& d) { return ListOf(d.Items, ItemType()); })
                                .Get("Taxes", [](const D& d) { return ListOf(d.Taxes, TaxType()); })
                                .Get("Payments", [](const D& d) { return ListOf(d.Payments, PaymentType()); })
                                .Get("Total", [](const D& d) { return d.Total; })
                                .Get("TotalTax", [](const D& d) { return d.TotalTax; })
                                .Get("Advance", [](const D& d) { return Value(d.Advance); })
                                .Get("AdvanceTax", [](const D& d) { return Value(d.AdvanceTax); })
                                .Get("Preamble", [](const D& d) { return d.Preamble; })
                                .Get("Message", [](const D& d) { return d.Message; });
    return *t;
}

// Total and the PerType entries share SectionType, so a template can print the grand total and
// each transaction type with the same markup. Start and End may be absent, and the date functions
// then print nothing.
const TypeOf<ReportData>& ReportType() {
    using D = ReportData;
    static const auto* t = &(new TypeOf<D>("a4.ReportData"))
                                ->Get("Title", [](const D& d) { return d.Title; })
                                .Get("Company", [](const D& d) { return d.Company; })
                                .Get("TIN", [](const D& d) { return d.TIN; })
                                .Get("Store", [](const D& d) { return d.Store; })
                                .Get("Address", [](const D& d) { return d.Address; })
                                .Get("District", [](const D& d) { return d.District; })
                                .Get("UID", [](const D& d) { return d.UID; })
                                .Get("Number", [](const D& d) { return Value(d.Number); })
                                .Get("Start", [](const D& d) { return Value(d.Start); })
                                .Get("End", [](const D& d) { return Value(d.End); })
                                .Get("Time", [](const D& d) { return d.Time; })
                                .Get("Total", [](const D& d) { return Value::ObjectRef(d.Total, SectionType()); })
                                .Get("PerType", [](const D& d) { return ListOf(d.PerType, SectionType()); })
                                .Get("Journal", [](const D& d) { return ListOf(d.Journal, LineType()); })
                                .Get("ReceiptFont", [](const D& d) { return d.ReceiptFont; });
    return *t;
}

// A number function: the text of a decimal, empty for an absent optional one.
tmpl::FuncBody Number(const Texts& texts, std::string (Texts::*format)(const Decimal&) const) {
    // The member pointer selects the Texts method that does the formatting, so one body serves
    // amount, price and qty. The texts are captured by reference and must outlive the returned
    // function.
    return [&texts, format](std::span<const Value> args) -> Result<Value> {
        const Value& v = args[0];
        // Absence is tested before the type, so a missing quantity gives an empty string and does
        // not end in the "not a number" error.
        if (v.IsBoxed() && v.IsAbsent()) return Value(std::string());
        if (const Decimal* d = v.Unboxed().AsScalar<Decimal>()) return Value((texts.*format)(*d));
        return Fail(Errorf("not a number: {}", v.Unboxed().TypeName()));
    };
}

// The wall-clock reading of a time value.
std::optional<model::LocalDateTime> TimeOf(const Value& v) {
    // A plain date counts as the start of its day and an instant is converted to local time, so
    // the template functions accept all three kinds. Anything else gives nullopt, which the
    // callers report as "not a time".
    const Value u = v.Unboxed();
    if (const auto* t = u.AsScalar<model::LocalDateTime>()) return *t;
    if (const auto* t = u.AsScalar<model::LocalDate>()) return t->AtStartOfDay();
    if (const auto* t = u.AsScalar<model::Instant>()) return t->Local();
    return std::nullopt;
}

}  // namespace

// Cleans a value before escaping it, and appends the result to out without touching what is
// already there. Invalid UTF-8 becomes U+FFFD, and characters that XML markup cannot carry are
// dropped. For example, "a", byte 0x01, "<" comes out as "a&lt;".
void Escape(std::string& out, std::string_view s) {
    std::string kept;
    kept.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const text::Rune r = text::DecodeRune(s.substr(i));
        // Tab, line feed and carriage return are the control characters that markup allows, so
        // they stay. Zero is also exempt from dropping and is left to EscapeHTML.
        if (!r.valid) kept += "\uFFFD";
        else if (!((r.cp < 0x20 && r.cp != 0 && r.cp != '\t' && r.cp != '\n' && r.cp != '\r') || r.cp == 0xFFFE ||
                   r.cp == 0xFFFF))
            kept += s.substr(i, static_cast<size_t>(r.size));  // else the markup cannot hold it
        // Invalid input advances by the decoder's size too, so decoding resumes right after the
        // bad bytes and the valid text behind them is kept.
        i += static_cast<size_t>(r.size);
    }
    tmpl::EscapeHTML(out, kept);
}

// The functions a template can call by name. Most of them hold a reference to texts, so the result
// must not be used after texts is gone; render keeps it local for that reason. The two numbers
// given to Add fix the argument count at one, which is why the bodies read a[0] without checking.
tmpl::Funcs funcs(const Texts& texts) {
    tmpl::Funcs f;
    // The argument is turned into text first, so a template can pass a field as well as a literal
    // key.
    f.Add("msg", 1, 1, [&texts](std::span<const Value> a) -> Result<Value> {
        return Value(texts.Msg(tmpl::ToText(a[0])));
    });
    f.Add("amount", 1, 1, Number(texts, &Texts::Amount));
    f.Add("price", 1, 1, Number(texts, &Texts::Price));
    f.Add("qty", 1, 1, Number(texts, &Texts::Qty));
    f.Add("datetime", 1, 1, [&texts](std::span<const Value> a) -> Result<Value> {
        if (a[0].IsBoxed() && a[0].IsAbsent()) return Value(std::string());
        auto t = TimeOf(a[0]);
        if (!t) return Fail(Errorf("not a time: {}", a[0].Unboxed().TypeName()));
        return Value(texts.DateTime(t->Fields()));
    });
    // The format is fixed and does not consult texts: day 5 of month 3 gives "05.03." followed by
    // the four-digit year and a closing dot. An absent value prints as nothing.
    f.Add("date", 1, 1, [](std::span<const Value> a) -> Result<Value> {
        if (a[0].IsBoxed() && a[0].IsAbsent()) return Value(std::string());
        auto t = TimeOf(a[0]);
        if (!t) return Fail(Errorf("not a time: {}", a[0].Unboxed().TypeName()));
        return Value(fmt::format("{:02}.{:02}.{:04}.", t->Day(), t->Month(), t->Year()));
    });
    return f;
}

// Runs the whole chain: choose the template source, parse it, execute it over data, and lay the
// markup out as pages. A non-empty path wins over the built-in templates, and without one any name
// other than "invoice" selects the report.
Result<Pages> render(std::string_view name, const std::string& path, const Value& data, const Texts& texts,
                     const std::map<std::string, imaging::Picture>& images, std::string_view qr) {
    // The label goes in front of parse, execution and layout errors, so the message tells whether
    // a built-in template or a file was at fault. For a file it becomes the path, but only once
    // the read has succeeded; a read error is passed on without it.
    std::string label = fmt::format("built-in {} template", name);
    std::string source;
    if (!path.empty()) {
        source = TRY(fsx::ReadFile(path));
        label = path;
    } else if (name == "invoice") {
        source = std::string(Embedded_a4_template_invoice());
    } else {
        source = std::string(Embedded_a4_template_report());
    }
    const tmpl::Funcs fs = funcs(texts);
    auto t = tmpl::Template::Parse(std::string(name), source, fs);
    if (!t) return Fail(Wrap(t.error(), label));
    // The same function set is used for parsing and for execution. Escape is handed over here to
    // treat the values put into the markup, along with the limits maxMarkup and maxSteps.
    auto markup = t->Execute(data, fs, tmpl::Options{&Escape, maxMarkup, maxSteps});
    if (!markup) return Fail(Wrap(markup.error(), label));
    auto pages = layout::Render(*markup, images, qr);
    if (!pages) return Fail(Wrap(pages.error(), label));
    // Dereferencing the result yields an lvalue, so without the move the pages and their pixels
    // would be copied.
    return std::move(*pages);
}

// Checks the pointers before anything dereferences them, then builds the model and renders it.
// Request, response and texts are required; the logo may be null, and an empty path means the
// built-in template.
Result<Pages> Invoice(const std::string& path, const model::InvoiceRequestDTO* request,
                      const model::InvoiceResponse* response, const Texts* texts, const Options& options,
                      const imaging::Picture* logo, std::string_view fontName) {
    if (!request || !response) return Fail(Error::New("a4: invoice request and response are required"));
    if (!texts) return Fail(Error::New("a4: texts are required"));
    // An empty picture is treated as no logo, which keeps the Logo flag in the data and the "logo"
    // entry in the image map in step. Otherwise a template could be told of a logo that has no
    // picture to show.
    if (logo && logo->Empty()) logo = nullptr;
    const InvoiceData d = NewInvoiceData(*request, *response, *texts, options, logo != nullptr, fontName);
    // Only the built-in template insists on a journal. A template given by path may lay the
    // invoice out from the other fields, so it is allowed to run without one.
    if (d.Journal.empty() && path.empty()) return Fail(Error::New("a4: the invoice has no receipt text"));
    std::map<std::string, imaging::Picture> images;
    if (logo) images.emplace("logo", *logo);
    // An absent verification URL is passed on as an empty string. The data object is a local here
    // and has to outlive this call, because the value refers to it.
    return render("invoice", path, Value::ObjectRef(d, InvoiceType()), *texts, images,
                  response->VerificationURL.value_or(""));
}

// Unlike Invoice, this passes no images and an empty QR text, and it does not reject a report
// whose journal is empty.
Result<Pages> Report(const std::string& path, const model::Report* report, std::string_view fontName,
                     const Texts* texts) {
    if (!report) return Fail(Error::New("a4: report is required"));
    if (!texts) return Fail(Error::New("a4: texts are required"));
    const ReportData d = NewReportData(*report, fontName, *texts);
    return render("report", path, Value::ObjectRef(d, ReportType()), *texts, {}, "");
}

}  // namespace kvirn::agent::a4
