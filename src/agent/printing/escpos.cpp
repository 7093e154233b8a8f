// The ESC/POS path: the receipt image sized for the printer, the byte stream over the
// configured connection, and the test receipt's text.
#include <fmt/format.h>

#include <chrono>

#include "agent/escpos/dial.hpp"
#include "agent/escpos/escpos.hpp"
#include "agent/printing/printing.hpp"
#include "agent/serial/serial.hpp"

namespace kvirn::agent::printing {
namespace {

using namespace std::chrono_literals;

constexpr auto networkWriteTimeout = 60s;

std::string sampleURL() {
    constexpr std::string_view prefix = "https://suf.purs.gov.rs/v/?vl=";
    constexpr std::string_view block = "QTNWUk40SDJBS1ZSTjRIMkFLVlJONEgyQUtWUk40";
    static_assert(prefix.size() == 30 && block.size() == 40);
    std::string url(prefix);
    for (int i = 0; i < 20; ++i) url += block;
    return url;
}

}  // namespace

const std::string& SampleVerificationURL() {
    static const std::string url = sampleURL();
    return url;
}

Result<imaging::NRGBA> escposImage(std::string_view qrText, const config::EscPos& s, receipt::Options o) {
    o.Background = imaging::White;
    o.AdjustQR = false;
    o.QR.reset();
    o.QRDots = 0;
    const int dpi = static_cast<int>(s.DPI), width = static_cast<int>(s.PrintWidth);
    if (!qrText.empty()) {
        auto qr = TRY(receipt::QRImage(qrText, 1));
        if (qr) {
            const int modules = qr->width;
            const int dots = escpos::QRModuleDots(modules, static_cast<double>(s.QRCodeSize), dpi, width);
            escpos::CheckQRSize(modules, dots, dpi);
            o.QR = std::move(*qr);
            o.QRDots = modules * dots;
        }
    }
    o.Scale = 1;
    const imaging::NRGBA first = TRY(receipt::Render(o));
    o.Scale = static_cast<double>(width - 1) / std::max(1, first.width);
    return receipt::Render(o);
}

Result<void> Service::printEscPos(const target& t, std::string_view docName, std::string_view qrText,
                                  receipt::Options o) const {
    const config::EscPos s = d_.Settings->Get()->Agent.Printer.EscPos;
    const imaging::NRGBA img = TRY(escposImage(qrText, s, std::move(o)));
    const std::vector<uint8_t> bytes = escpos::Image(img, s.Cut);
    return sendEscPos(t, docName, bytes, s);
}

Result<void> Service::sendEscPos(const target& t, std::string_view docName, std::span<const uint8_t> bytes,
                                 const config::EscPos& s) const {
    if (t.connection == "serial") {
        auto port = TRY(serial::Open(t.name, {static_cast<int>(s.BaudRate), s.FlowControl, 0ms}));
        if (auto [n, err] = port->Write(bytes); err) {
            (void)n;  // what went out is not resent
            (void)port->Close();  // the write's failure is the one reported
            return Fail(Wrapf(err, "{}", t.name));
        }
        return port->Close();
    }
    if (t.connection == "network") {
        auto conn = TRY(escpos::Dial(t.name, networkWriteTimeout, d_.Lookup));
        if (auto w = conn->Write(bytes); !w) {
            (void)conn->Close();  // the write's failure is the one reported
            return Fail(Wrapf(w.error(), "{}", t.name));
        }
        return conn->Close();
    }
    return d_.Spooler->PrintRaw(t.name, docName, bytes);
}

std::string testJournal(int rowLength, const config::EscPos& s) {
    std::string out;
    auto line = [&out](std::string_view l) {
        out += l;
        out += '\n';
    };
    line("!{{ПРОБНА ШТАМПА / TEST}}!");
    line("Ћирилица: АБВГДЂЕЖЗИЈКЛЉМЊНОП");
    line("          РСТЋУФХЦЧЏШ абвгдђежз");
    line("          ијклљмњнопрстћуфхцчџш");
    line("Latinica: ČĆŽŠĐ čćžšđ");
    std::string ruler;
    for (int i = 0; i < rowLength; ++i) ruler += static_cast<char>('0' + (i + 1) % 10);
    line(ruler);
    if (s.Connection == "serial")
        line(fmt::format("{} {} {} {}", s.Connection, s.SerialPort, s.BaudRate, s.FlowControl));
    else if (s.Connection == "network")
        line(fmt::format("{} {}", s.Connection, s.Address));
    else
        line(s.Connection);
    line(fmt::format("{} dpi, {} dots", s.DPI, s.PrintWidth));
    if (auto modules = escpos::QRModules(SampleVerificationURL())) {
        const int dpi = static_cast<int>(s.DPI);
        const int dots =
            escpos::QRModuleDots(*modules, static_cast<double>(s.QRCodeSize), dpi, static_cast<int>(s.PrintWidth));
        line(fmt::format("QR: {:.1f} mm (PURS: {}-{} mm)", escpos::QRSizeMM(*modules, dots, dpi), 40, 50));
    }
    line("{{qr-code}}");
    return out;
}

}  // namespace kvirn::agent::printing
