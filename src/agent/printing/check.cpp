// The settings' check that whatever is accepted prints: sample receipts laid out by the
// renderer exactly as the printer would get them.
#include <fmt/format.h>

#include <algorithm>

#include "agent/printing/printing.hpp"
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
Result<void> receiptPrinterFits(const config::Config& c) {
    const config::AgentPrinter& p = c.Agent.Printer;
    const std::string journal = sampleJournal(c.Agent.RowLength);
    if (p.Type == EscPosPrinter) {
        TRY(escposLayout(SampleVerificationURL(), p.EscPos, ReceiptOptions(c, journal)));
        TRY(escposLayout("", p.EscPos, ReportOptions(c, journal)));
        return {};
    }
    if (p.Type != GenericPosPrinter) return {};
    receipt::Options o = ReceiptOptions(c, journal);
    o.AdjustQR = p.QRCodeSize.Auto;
    o.QR = TRY(receipt::QRImage(SampleVerificationURL(), p.QRCodeSize.Auto ? 3 : static_cast<int>(p.QRCodeSize.Scale)));
    o.Scale = static_cast<double>(p.DPI) / pointsPerInch;
    TRY(fits(std::move(o)));
    return fits(ReportOptions(c, journal));
}

// The panel's reports on a receipt printer, at either row length a report may have.
Result<void> reportPrintingFits(const config::Config& c) {
    const config::ReportPrint& r = c.Reports.Print;
    if (r.Format != "receipt") return {};
    const std::string journal = sampleJournal(std::max(c.Agent.RowLength, c.Journal.RowLength));
    return fits(PanelReportOptions(journal, r.FontName, static_cast<int>(r.FontSize), static_cast<int>(r.MarginLeft),
                                   static_cast<int>(r.MarginTop)));
}

}  // namespace

Result<void> CheckSettings(const config::Config& c) {
    std::vector<std::string> problems;
    if (auto r = receiptPrinterFits(c); !r) problems.push_back(fmt::format("pos.printer: {}", r.error().Text()));
    if (auto r = reportPrintingFits(c); !r) problems.push_back(fmt::format("reports.print: {}", r.error().Text()));
    if (problems.empty()) return {};
    return Fail(Error::New(text::JoinStrings(problems, "\n")));
}

}  // namespace kvirn::agent::printing
