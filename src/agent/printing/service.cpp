// The print service's operations: what each printout is made of and where it goes.
#include <fmt/format.h>

#include <algorithm>

#include "agent/escpos/escpos.hpp"
#include "agent/printing/printing.hpp"
#include "agent/receipt/fonts.hpp"
#include "agent/serial/serial.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::agent::printing {
namespace {

// One image pixel per printer dot, the receipt laid out in points.
constexpr int pointsPerInch = 72;
// Resolution the A4 pages are printed at. Receipts use their own dpi, so changing this value
// doesn't touch them, but a4Dots below must follow it.
constexpr int a4DPI = 300;
// A4 is 210 mm wide, which is about 8.27 inches, and 8.27 * 300 gives roughly 2480 dots. It bounds
// the logo of an A4 invoice.
constexpr int a4Dots = 2480;  // across an A4 page at a4DPI
constexpr std::string_view drawerDoc = "Open drawer";

// Printers through CUPS.
class cups {
public:
    Result<std::vector<printer::Printer>> List() { return printer::List(); }
    std::optional<std::string> Find(std::string_view name) { return printer::Find(name); }
    Result<void> PrintRaw(std::string_view name, std::string_view docName, std::span<const uint8_t> data) {
        return printer::PrintRaw(name, docName, data);
    }
    Result<void> PrintRawPieces(std::string_view name, std::string_view docName, const printer::RawProducer& produce) {
        return printer::PrintRawPieces(name, docName, produce);
    }
    Result<void> PrintBands(std::string_view name, std::string_view docName, const printer::Bands& image,
                            const printer::PrintOptions& o) {
        return printer::PrintBands(name, docName, image, o);
    }
    Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::Gray>& pages,
                             const printer::PrintOptions& o) {
        return printer::PrintImages(name, docName, pages, o);
    }
};

// Null options, a missing identification block and a missing or empty identifier give no barcode.
// Format and position are optional: an identifier "123" on its own becomes {"123", "", ""}.
std::optional<receipt::Barcode> identification(const esdc::journal::JournalOptions* o) {
    if (!o || !o->Identification || !o->Identification->Identifier || o->Identification->Identifier->empty())
        return std::nullopt;
    const esdc::journal::Identification& id = *o->Identification;
    return receipt::Barcode{*id.Identifier, id.Format.value_or(""), id.Position.value_or("")};
}

// Names the print job of a report: number 12 gives "report-12", and a report without a number is
// plain "report".
std::string reportTitle(const model::Report& r) { return r.Number ? fmt::format("report-{}", *r.Number) : "report"; }

// The dots across a receipt of these options as wide as the row length: what its logo is
// drawn within.
int receiptDots(const receipt::Options& o, double scale, int64_t rowLength) {
    // Measures by laying out a throwaway receipt whose journal is one row of zeros in the same
    // font, spacing and margins. The QR code, barcode and real journal of o are left out, so they
    // can't influence the width.
    receipt::Options row;
    // The clamp keeps a bad row length from becoming a huge or empty string: 0 or -5 measures one
    // character, 5000 measures 1000.
    row.Journal = std::string(static_cast<size_t>(std::clamp<int64_t>(rowLength, 1, 1000)), '0');
    row.Font = o.Font;
    row.LineSpacing = o.LineSpacing;
    row.Margins = o.Margins;
    row.Scale = scale;
    auto layout = receipt::NewLayout(std::move(row));
    // A font or layout that can't be built isn't an error here. The logo gets the general maximum
    // width, and the real layout reports the problem when it is made.
    return layout ? layout->Width() : config::receipt::maxImageWidth;
}

// What a queued job holds of its own, near enough: its texts, records and images.
size_t held(const receipt::Options& o) {
    // A rough size is enough, since it is passed to submit as the weight of the job. A logo isn't
    // counted, because the receipt jobs load theirs after they have been queued.
    size_t n = sizeof o + o.Journal.size();
    if (o.QR) n += o.QR->pix.size() + o.QR->palette.size() * sizeof(qrcode::Color);
    if (o.Barcode) n += o.Barcode->Value.size() + o.Barcode->Format.size() + o.Barcode->Position.size();
    return n;
}
template <class T>
size_t held(const T& record) {
    // The length of the record's JSON stands in for its strings and nested values, which sizeof
    // doesn't see.
    return sizeof record + model::Marshal(record).size();
}
// Overload resolution prefers this to the template for invoice requests. It adds the structs of
// the item and payment vectors: three items add 3 * sizeof(ItemDTO) on top of the JSON length.
size_t held(const model::InvoiceRequestDTO& r) {
    return sizeof r + model::Marshal(r).size() + (r.Items ? r.Items->size() * sizeof(model::ItemDTO) : 0) +
           (r.Payment ? r.Payment->size() * sizeof(model::PaymentDTO) : 0);
}

}  // namespace

std::shared_ptr<Spooler> CupsSpooler() { return std::make_shared<SpoolerOf<cups>>(std::make_shared<cups>()); }

// Settings are required, while a missing spooler is replaced by the CUPS one. The A4 page
// renderers may be absent too; that shows up as an error when an A4 document is printed.
Result<std::unique_ptr<Service>> New(Service::Deps deps) {
    if (!deps.Settings) return Fail(Error::New("printing: no settings"));
    if (!deps.Spooler) deps.Spooler = CupsSpooler();
    return std::unique_ptr<Service>(new Service(std::move(deps)));
}

Service::Service(Deps deps) : d_(std::move(deps)) {}

// Replaces both pointers together. The messages are what texts() hands to the A4 documents, so
// before this call those documents show message keys instead of translated texts.
void Service::Bind(std::shared_ptr<events::Bus> bus, std::shared_ptr<const esdc::journal::Messages> messages) {
    bus_ = std::move(bus);
    messages_ = std::move(messages);
}

// Takes font, spacing and the left and top margins from the agent's printer settings and leaves
// the other two margins at zero. Logo, QR code and barcode are added by the caller where the
// document needs them.
receipt::Options ReceiptOptions(const config::Config& c, std::string journal) {
    const config::AgentPrinter& p = c.Agent.Printer;
    receipt::Options o;
    o.Journal = std::move(journal);
    o.Font = {p.FontName, static_cast<int>(p.FontSize), p.FontBold};
    o.LineSpacing = static_cast<int>(p.LineSpacing);
    o.Margins = {static_cast<int>(p.MarginLeft), static_cast<int>(p.MarginTop), 0, 0};
    return o;
}

// Starts from the receipt options and overrides three things: bold type, the line spacing that
// belongs to the font instead of the configured one, and no top margin. Font size and left margin
// stay as configured.
receipt::Options ReportOptions(const config::Config& c, std::string journal) {
    receipt::Options o = ReceiptOptions(c, std::move(journal));
    const receipt::FontEntry font = receipt::ResolveFont(c.Agent.Printer.FontName);
    o.Font.Bold = true;
    o.LineSpacing = font.LineSpacing;
    o.Margins.Top = 0;
    return o;
}

// Same look as ReportOptions, bold with the font's own spacing, but font, size and margins come
// from the caller, and the top margin is kept.
receipt::Options PanelReportOptions(std::string journal, std::string_view fontName, int fontSize, int marginLeft,
                                    int marginTop) {
    receipt::Options o;
    o.Journal = std::move(journal);
    o.Font = {std::string(fontName), fontSize, true};
    o.LineSpacing = receipt::ResolveFont(fontName).LineSpacing;
    o.Margins = {marginLeft, marginTop, 0, 0};
    return o;
}

Result<void> Service::printReceiptImage(const std::string& printer, std::string_view docName, int dpi,
                                        receipt::Options o) const {
    // The layout is measured in points, so scale is dots per point: 144 dpi gives 2. A dpi of zero
    // or less falls back to 72, scale 1, and this corrected value is also what the spooler
    // receives.
    if (dpi <= 0) dpi = pointsPerInch;
    o.Scale = static_cast<double>(dpi) / pointsPerInch;
    const receipt::Layout layout = TRY(receipt::NewLayout(std::move(o)));
    // The spooler pulls rows through these callbacks instead of getting one finished image. They
    // capture layout by reference, so it has to live until PrintBands returns.
    const printer::Bands bands{layout.Width(), layout.Height(), [&](int y, int n) { return layout.Rows(y, n); },
                               [&](int limit) { return layout.Break(limit); }};
    return d_.Spooler->PrintBands(printer, docName, bands, {0, false, dpi});
}

// Takes the renderer's result as it is, so a failed rendering is passed on here and nothing
// reaches the spooler.
Result<void> Service::printPages(const std::string& printer, std::string_view docName,
                                 Result<std::vector<imaging::Gray>> pages) const {
    if (!pages) return Fail(pages.error());
    return d_.Spooler->PrintImages(printer, docName, *pages, {a4DPI, true, 0});
}

Result<void> Service::printInvoiceA4(const std::string& printer, const model::InvoiceRequestDTO& request,
                                     const model::InvoiceResponse& response,
                                     const std::optional<esdc::journal::JournalOptions>& options) const {
    // Settings are read when the job runs, not when it was queued. A change made in between
    // therefore affects template, logo and font, while the printer name was fixed by PrintInvoice.
    const auto c = d_.Settings->Get();
    imaging::Picture logoImage = logo(*c, a4Dots);
    const std::unique_ptr<Texts> t = TRY(texts(*c));
    if (!d_.InvoicePages) return Fail(Error::New(std::string(errNoA4)));
    // The texts are handed over through the object t owns, so t must outlive the InvoicePages call
    // below.
    const A4Invoice in{
        .Template = d_.Settings->Path(c->Agent.A4InvoiceTemplate),
        .Request = request,
        .Response = response,
        .Texts = *t,
        .Preamble = options ? options->Preamble : std::nullopt,
        .Message = options ? options->Message : std::nullopt,
        .Advance = options ? options->Advance : std::nullopt,
        .AdvanceTax = options ? options->AdvanceTax : std::nullopt,
        .Logo = std::move(logoImage),
        .FontName = c->Agent.Printer.FontName,
    };
    return printPages(printer, response.InvoiceNumber.value_or(""), d_.InvoicePages(in));
}

Result<void> Service::printReportA4(const std::string& printer, const model::Report& report,
                                    std::string_view docName) const {
    const auto c = d_.Settings->Get();
    const std::unique_ptr<Texts> t = TRY(texts(*c));
    // The renderer is an optional dependency, so its absence is turned into an ordinary error
    // before it is called.
    if (!d_.ReportPages) return Fail(Error::New(std::string(errNoA4)));
    const A4Report in{
        .Template = d_.Settings->Path(c->Agent.A4ReportTemplate),
        .Report = report,
        .FontName = c->Agent.Printer.FontName,
        .Texts = *t,
    };
    return printPages(printer, docName, d_.ReportPages(in));
}

// Picks the printer first and returns an error if that fails. Rendering and printing happen in the
// submitted job, so success here means the invoice was queued, not that it came out on paper.
Result<void> Service::PrintInvoice(Request request, const model::InvoiceResponse& response) {
    const std::string doc = response.InvoiceNumber.value_or("");
    const auto c = d_.Settings->Get();
    const esdc::journal::JournalOptions* opts = request.Options;
    auto a4 = [&](std::string printer) {
        // The job outlives this call, so request, response and options are copied rather than
        // referenced. A request without an invoice prints from an empty one.
        model::InvoiceRequestDTO req = request.Invoice ? *request.Invoice : model::InvoiceRequestDTO{};
        std::optional<esdc::journal::JournalOptions> o;
        if (opts) o = *opts;
        // The size is taken before submit is called, because the lambda's captures move from these
        // same objects and the order in which arguments are evaluated isn't fixed.
        const size_t bytes = printer.size() + held(req) + held(response) + (o ? held(*o) : 0);
        submit(doc, bytes, [this, printer = std::move(printer), req = std::move(req), resp = response, o = std::move(o)] {
            return printInvoiceA4(printer, req, resp, o);
        });
    };
    // An A4 printer named in the request wins over the configured receipt printer. A name of
    // nothing but spaces counts as not given.
    if (opts && opts->A4Printer && !text::TrimSpace(*opts->A4Printer).empty()) {
        auto printer = checkPrinter(*opts->A4Printer);
        if (!printer) return Fail(fail(printer.error()));
        a4(std::move(*printer));
        return {};
    }
    auto t = receiptPrinter(*c);
    if (!t) return Fail(fail(t.error()));
    // ESC/POS jobs get this address as text, while other receipt printers get it drawn as a QR
    // image. A missing address becomes an empty string.
    const std::string url = response.VerificationURL.value_or("");
    if (t->kind == StandardA4Printer) {
        a4(t->name);
    } else if (t->kind == EscPosPrinter) {
        // The logo is fetched in the job (decoding it may take a while), not while the caller waits.
        receipt::Options o = ReceiptOptions(*c, response.Journal.value_or(""));
        o.Barcode = identification(opts);
        const size_t bytes = t->name.size() + url.size() + held(o);
        // The lambda is mutable because it sets the logo and then moves the options out, so it can
        // do its work once. It keeps c, and so prints with the settings the printer was chosen by.
        submit(doc, bytes, [this, c, t = *t, doc, url, o = std::move(o)]() mutable {
            o.Logo = logo(*c, static_cast<int>(c->Agent.Printer.EscPos.PrintWidth));
            return printEscPos(t, doc, url, std::move(o));
        });
    } else {
        const config::AgentPrinter& p = c->Agent.Printer;
        receipt::Options o = ReceiptOptions(*c, response.Journal.value_or(""));
        o.AdjustQR = p.QRCodeSize.Auto;
        // With automatic sizing the code is drawn at scale 3 and AdjustQR leaves the final size to
        // the layout; otherwise the configured scale is used.
        auto qr = receipt::QRImage(url, p.QRCodeSize.Auto ? 3 : static_cast<int>(p.QRCodeSize.Scale));
        // A QR failure is logged and the receipt is still printed, without the code. ReceiptPNG
        // treats the same failure as an error.
        if (!qr)
            logging::Error("Failed to generate QR code from InvoiceResponse", {{"err", qr.error()}});
        else
            o.QR = std::move(*qr);
        o.Barcode = identification(opts);
        // Must come before o is moved into the job. The width uses the same dots-per-point ratio
        // as the printed receipt, so at 144 dpi the logo has twice the dots it would have at 72.
        const int logoWidth = receiptDots(o, static_cast<double>(p.DPI) / pointsPerInch, c->Agent.RowLength);
        const size_t bytes = t->name.size() + held(o);
        submit(doc, bytes, [this, c, logoWidth, printer = t->name, doc, dpi = static_cast<int>(p.DPI), o = std::move(o)]() mutable {
            o.Logo = logo(*c, logoWidth);
            return printReceiptImage(printer, doc, dpi, std::move(o));
        });
    }
    return {};
}

Result<void> Service::PrintReport(const model::Report& report) {
    const auto c = d_.Settings->Get();
    auto t = receiptPrinter(*c);
    if (!t) return Fail(fail(t.error()));
    const std::string doc = reportTitle(report);
    // An A4 printer gets the report record itself, laid out by the page renderer. The receipt
    // kinds below print the ready-made journal text instead.
    if (t->kind == StandardA4Printer) {
        submit(doc, t->name.size() + held(report),
               [this, printer = t->name, report, doc] { return printReportA4(printer, report, doc); });
        return {};
    }
    receipt::Options o = ReportOptions(*c, report.Journal.value_or(""));
    const size_t bytes = t->name.size() + held(o);
    if (t->kind == EscPosPrinter)
        submit(doc, bytes, [this, t = *t, doc, o = std::move(o)] { return printEscPos(t, doc, "", o); });
    else
        submit(doc, bytes, [this, printer = t->name, doc, o = std::move(o)] {
            // Reports on a generic printer are drawn at 72 dpi, one dot per point, whatever DPI is
            // configured; PrintText and invoices use the configured one.
            return printReceiptImage(printer, doc, pointsPerInch, o);
        });
    return {};
}

// Prints free text as if it were a receipt journal, with no logo, QR code or barcode. For an A4
// printer nothing is queued and the call still succeeds.
Result<void> Service::PrintText(std::string_view text) {
    const auto c = d_.Settings->Get();
    auto t = receiptPrinter(*c);
    if (!t) return Fail(fail(t.error()));
    receipt::Options o = ReceiptOptions(*c, std::string(text));
    const size_t bytes = t->name.size() + held(o);
    if (t->kind == EscPosPrinter)
        submit("text", bytes, [this, t = *t, o = std::move(o)] { return printEscPos(t, "text", "", o); });
    else if (t->kind == GenericPosPrinter)
        submit("text", bytes,
               [this, printer = t->name, dpi = static_cast<int>(c->Agent.Printer.DPI), o = std::move(o)] {
                   return printReceiptImage(printer, "text", dpi, o);
               });
    return {};
}

Result<void> Service::OpenDrawer() {
    const auto c = d_.Settings->Get();
    auto t = configuredPrinter(*c);
    if (!t) return Fail(fail(t.error()));
    if (t->kind == EscPosPrinter) {
        // Copies just the ESC/POS settings into the job, and the size passed to submit counts that
        // copy and the printer name.
        submit(std::string(drawerDoc), sizeof(config::EscPos) + t->name.size(), [this, t = *t, s = c->Agent.Printer.EscPos] {
            return sendEscPos(t, drawerDoc, [](const printer::RawSink& sink) { return sink(escpos::DrawerPulse()); }, s);
        });
    } else if (t->kind == GenericPosPrinter) {
        // Here the pulse is sent at once as raw bytes, not through submit. A failure is logged and
        // the caller still gets success.
        if (auto r = d_.Spooler->PrintRaw(t->name, drawerDoc, escpos::DrawerPulse()); !r)
            logging::Warn("Failed to open drawer", {{"err", r.error()}});
    }
    return {};
}

// Renders the receipt in the caller's thread and returns the bytes; no printer is involved. Font
// size and line spacing replace those of AgentDefaults.
Result<std::vector<uint8_t>> Service::ReceiptPNG(Request request, const model::InvoiceResponse& response, int fontSize,
                                                 int lineSpacing) {
    auto qr = TRY(receipt::QRImage(response.VerificationURL.value_or(""), 3));
    receipt::Options o = receipt::AgentDefaults(response.Journal.value_or(""), std::move(qr));
    o.Font.Size = fontSize;
    o.LineSpacing = lineSpacing;
    o.Barcode = identification(request.Options);
    const auto c = d_.Settings->Get();
    // Scale 1 matches one dot per point. The wider of the two row lengths sets the logo's room: 40
    // and 42 give 42.
    o.Logo = logo(*c, receiptDots(o, 1, std::max(c->Agent.RowLength, c->Journal.RowLength)));
    return receipt::RenderPNG(o);
}

std::vector<std::string> Service::FontNames() const { return receipt::FontNames(); }

// Prints before returning, without submit, so the caller sees rendering and spooler errors
// directly. A bad printer name is reported as a user error.
Result<void> Service::PrintReportA4(std::string_view printer, const model::Report& report, std::string_view document) {
    auto name = checkPrinter(printer);
    if (!name) return Fail(userError(name.error()));
    return printReportA4(*name, report, document);
}

// Like PrintReportA4 this prints directly, at 72 dpi, with the look given by the arguments rather
// than by the settings.
Result<void> Service::PrintReportReceipt(std::string_view printer, std::string_view document, std::string_view journal,
                                         std::string_view fontName, int fontSize, int marginLeft, int marginTop) {
    auto name = checkPrinter(printer);
    if (!name) return Fail(userError(name.error()));
    return printReceiptImage(*name, document, pointsPerInch,
                             PanelReportOptions(std::string(journal), fontName, fontSize, marginLeft, marginTop));
}

// The work is in printTest so that its several early exits pass through this one conversion to a
// user error.
Result<void> Service::PrintTest() {
    auto r = printTest();
    if (!r) return Fail(userError(r.error()));
    return {};
}

Result<void> Service::printTest() {
    const auto c = d_.Settings->Get();
    const target t = TRY(receiptPrinter(*c));
    const config::AgentPrinter& p = c->Agent.Printer;
    receipt::Options o = ReceiptOptions(*c, testJournal(static_cast<int>(c->Agent.RowLength), p.EscPos));
    if (t.kind == EscPosPrinter) return printEscPos(t, "test", SampleVerificationURL(), std::move(o));
    if (t.kind == GenericPosPrinter) {
        // A configured scale of 0 is raised to 1. Unlike in PrintInvoice, a QR failure ends the
        // test, so the user learns of it.
        o.QR = TRY(receipt::QRImage(SampleVerificationURL(), std::max<int>(1, static_cast<int>(p.QRCodeSize.Scale))));
        o.AdjustQR = p.QRCodeSize.Auto;
        return printReceiptImage(t.name, "test", static_cast<int>(p.DPI), std::move(o));
    }
    // Reached for A4 printers, which have no test page.
    return Fail(configError("pos.error.test-print-receipt-only"));
}

Result<std::vector<std::string>> Service::Printers() {
    auto list = TRY(d_.Spooler->List());
    std::vector<std::string> names;
    for (printer::Printer& p : list) names.push_back(std::move(p.Name));
    return names;
}

std::vector<std::string> Service::SerialPorts() const { return serial::Ports(); }

}  // namespace kvirn::agent::printing
