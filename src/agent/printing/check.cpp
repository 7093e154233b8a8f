// The settings' check that whatever will print can print: sample receipts laid out by the
// renderer exactly as the printer would get them, and the setting a refusal names.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/printing/printing.hpp"
#include "config/schema.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::printing {
namespace {

constexpr double pointsPerInch = 72;

// A journal as wide as the row length, with the QR code's line.
std::string sampleJournal(int64_t rowLength) {
    std::string ruler;
    for (int64_t i = 0; i < std::clamp<int64_t>(rowLength, 1, 1000); ++i) ruler += static_cast<char>('0' + (i + 1) % 10);
    return "!{{" + ruler + "}}!\n" + ruler + "\n{{qr-code}}\n";
}

Result<void> fits(receipt::Options o) {
    TRY(receipt::NewLayout(std::move(o)));
    return {};
}

// The invoice and the report receipts of the configured receipt printer.
Result<void> receiptsFit(const config::Config& c) {
    const config::AgentPrinter& p = c.Agent.Printer;
    if (p.Type != EscPosPrinter && p.Type != GenericPosPrinter) return {};
    const std::string journal = sampleJournal(c.Agent.RowLength);
    if (p.Type == EscPosPrinter) {
        TRY(escposLayout(SampleVerificationURL(), p.EscPos, ReceiptOptions(c, journal)));
        TRY(escposLayout("", p.EscPos, ReportOptions(c, journal)));
        return {};
    }
    receipt::Options o = ReceiptOptions(c, journal);
    o.AdjustQR = p.QRCodeSize.Auto;
    o.QR = TRY(receipt::QRImage(SampleVerificationURL(), p.QRCodeSize.Auto ? 3 : static_cast<int>(p.QRCodeSize.Scale)));
    o.Scale = static_cast<double>(p.DPI) / pointsPerInch;
    TRY(fits(std::move(o)));
    return fits(ReportOptions(c, journal));
}

// The panel's reports on a receipt printer, at either row length a report may have.
Result<void> reportsFit(const config::Config& c) {
    const config::ReportPrint& r = c.Reports.Print;
    if (r.Format != "receipt") return {};
    const std::string journal = sampleJournal(std::max(c.Agent.RowLength, c.Journal.RowLength));
    return fits(PanelReportOptions(journal, r.FontName, static_cast<int>(r.FontSize), static_cast<int>(r.MarginLeft),
                                   static_cast<int>(r.MarginTop)));
}

struct Layouts {
    std::string_view section;  // named when no one setting is to blame
    Result<void> (*fit)(const config::Config&);
    std::span<const std::string_view> keys;  // the settings the layout reads, the likeliest culprit first
};

constexpr std::array<std::string_view, 12> receiptKeys = {
    "pos.printer.font-size",        "pos.row-length",        "pos.printer.font-name",
    "pos.printer.escpos.print-width", "pos.printer.dpi",     "pos.printer.margin-left",
    "pos.printer.line-spacing",     "pos.printer.margin-top", "pos.printer.font-bold",
    "pos.printer.qr-code-size",     "pos.printer.escpos.dpi", "pos.printer.escpos.qr-code-size",
};
constexpr std::array<std::string_view, 6> reportKeys = {
    "reports.print.font-size",   "pos.row-length",          "journal.row-length",
    "reports.print.font-name",   "reports.print.margin-left", "reports.print.margin-top",
};

const Layouts& layoutsOf(Printout p) {
    static const Layouts receipts{"pos.printer", receiptsFit, receiptKeys};
    static const Layouts reports{"reports.print", reportsFit, reportKeys};
    return p == Printout::Receipts ? receipts : reports;
}

// The first setting that, set back to its value in a reference, lets the printout print.
std::string culprit(const config::Config& c, const Layouts& l, std::initializer_list<const config::Config*> refs) {
    for (const config::Config* ref : refs) {
        for (std::string_view key : l.keys) {
            const config::Field* f = config::FindField(key);
            if (!f || f->Get(c) == f->Get(*ref)) continue;
            config::Config back = c;
            f->Set(back, f->Get(*ref));
            if (l.fit(back)) return std::string(key);
        }
    }
    return std::string(l.section);
}

const config::Config& defaults() {
    static const config::Config d = config::Default();
    return d;
}

}  // namespace

const Unprintable* AsUnprintable(const Error& e) { return e ? e.As<Unprintable>() : nullptr; }

Result<void> CheckPrintout(const config::Config& c, Printout p, const config::Config* saved) {
    const Layouts& l = layoutsOf(p);
    auto r = l.fit(c);
    if (r) return {};
    std::string key = saved ? culprit(c, l, {saved, &defaults()}) : culprit(c, l, {&defaults()});
    return Fail(Error::WithPayload(fmt::format("{}: {}", key, r.error().Text()), Unprintable{key}));
}

std::vector<Printout> WillPrint(const config::Config& c) {
    std::vector<Printout> out;
    if (c.Agent.Enabled && c.Agent.Printer.PrintingEnabled) out.push_back(Printout::Receipts);
    if (c.Reports.Enabled && c.Reports.Print.Format == "receipt") out.push_back(Printout::Reports);
    return out;
}

Result<void> CheckSettings(const config::Config& changed, const config::Config& current) {
    std::vector<std::string> problems;
    for (Printout p : WillPrint(changed))
        if (auto r = CheckPrintout(changed, p, &current); !r) problems.push_back(r.error().Text());
    if (problems.empty()) return {};
    return Fail(Error::New(text::JoinStrings(problems, "\n")));
}

}  // namespace kvirn::agent::printing
