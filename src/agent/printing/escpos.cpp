// The ESC/POS path: the receipt image sized for the printer, the byte stream over the
// configured connection, and the test receipt's text.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agent/escpos/dial.hpp"
#include "agent/escpos/escpos.hpp"
#include "agent/printing/printing.hpp"
#include "agent/serial/serial.hpp"
#include "logging/log.hpp"

namespace kvirn::agent::printing {
namespace {

using namespace std::chrono_literals;

// Turns a receipt into ESC/POS bytes and sends them to a serial port, a network printer or the
// spooler. printEscPos has escposLayout fit the image to the print width, wraps it in escposJob's
// producer and passes that to sendEscPos, which runs it once the connection is open. Serial and
// network jobs share cutShort_ and printerMu_, both guarded by cutMu_, so a job that follows a
// failed one begins with the reset it owes. testJournal writes the test receipt's text and sizes
// its QR line with the same helpers as the layout.
constexpr auto networkWriteTimeout = 60s;

std::string sampleURL() {
    constexpr std::string_view prefix = "https://suf.purs.gov.rs/v/?vl=";
    constexpr std::string_view block = "QTNWUk40SDJBS1ZSTjRIMkFLVlJONEgyQUtWUk40";
    // Fixes the total length: 30 characters of prefix and 20 blocks of 40 make 830.
    static_assert(prefix.size() == 30 && block.size() == 40);
    std::string url(prefix);
    for (int i = 0; i < 20; ++i) url += block;
    return url;
}

}  // namespace

const std::string& SampleVerificationURL() {
    // Built on the first call, which C++ makes thread-safe, and kept until exit, so the returned
    // reference stays valid.
    static const std::string url = sampleURL();
    return url;
}

Result<receipt::Layout> escposLayout(std::string_view qrText, const config::EscPos& s, receipt::Options o) {
    // Replaces whatever the caller set for the QR code, whose size is worked out below in printer
    // dots. With an empty qrText the code stays unset.
    o.Background = imaging::White;
    o.AdjustQR = false;
    o.QR.reset();
    o.QRDots = 0;
    const int dpi = static_cast<int>(s.DPI), width = static_cast<int>(s.PrintWidth);
    if (!qrText.empty()) {
        // Asked for at size 1, the image is one pixel per module, so its width is the module
        // count.
        auto qr = TRY(receipt::QRImage(qrText, 1));
        if (qr) {
            const int modules = qr->width;
            const int dots = escpos::QRModuleDots(modules, static_cast<double>(s.QRCodeSize), dpi, width);
            escpos::CheckQRSize(modules, dots, dpi);
            o.QR = std::move(*qr);
            o.QRDots = modules * dots;
        }
    }
    // The first layout only measures the receipt at scale 1. It takes a copy of o, which the final
    // layout still needs.
    o.Scale = 1;
    const int unscaled = TRY(receipt::NewLayout(o)).Width();
    // For a print width of 576 and an unscaled width of 250 the scale is 575 / 250 = 2.3. The max
    // avoids dividing by zero for an empty layout.
    o.Scale = static_cast<double>(width - 1) / std::max(1, unscaled);
    return receipt::NewLayout(std::move(o));
}

printer::RawProducer escposJob(const receipt::Layout& receipt, bool cut) {
    // The receipt is captured by reference, so it must outlive the producer; printEscPos keeps it
    // in a local until sendEscPos returns.
    return [&receipt, cut](const printer::RawSink& sink) -> Result<void> {
        escpos::Buffer b;
        b.Init();
        escpos::RasterWriter raster(b);
        for (int y = 0; y < receipt.Height(); y += receipt::bandRows) {
            raster.Rows(receipt.Rows(y, receipt::bandRows));
            // A band may leave nothing in the buffer yet, and then no empty piece is sent.
            if (!b.Bytes().empty()) TRY(sink(b.Take()));
        }
        // The raster has to be ended before the cut or feed, or the printer could read those
        // commands as image data.
        raster.End();
        if (cut)
            b.Cut();
        else
            b.FeedLines(4);
        return sink(b.Take());
    };
}

Result<void> Service::printEscPos(const target& t, std::string_view docName, std::string_view qrText,
                                  receipt::Options o) const {
    // One copy serves the whole job, so layout, cut and connection settings agree even when the
    // settings change meanwhile.
    const config::EscPos s = d_.Settings->Get()->Agent.Printer.EscPos;
    const receipt::Layout receipt = TRY(escposLayout(qrText, s, std::move(o)));
    return sendEscPos(t, docName, escposJob(receipt, s.Cut), s);
}

Result<void> Service::sendEscPos(const target& t, std::string_view docName, const printer::RawProducer& produce,
                                 const config::EscPos& s) const {
    // A failure closes the connection and is the one reported; what went out is not resent.
    // The printer may be left inside a command (the rest of a raster band): its next job
    // first sends enough blank bytes to end any command of the failed one, then ESC @. Jobs
    // to one printer take turns, so a job that goes through clears only the reset it sent.
    const std::string key = t.connection + " " + t.name;
    // Runs the job over an open connection of either kind; write returns an Error that is empty on
    // success.
    auto through = [&](auto& conn, auto write) -> Result<void> {
        // Only the lookup is done under cutMu_, so a slow printer does not hold up jobs to others.
        const size_t pending = [&] {
            std::lock_guard lock(cutMu_);
            auto it = cutShort_.find(key);
            return it == cutShort_.end() ? size_t{0} : it->second;
        }();
        size_t longest = 0;
        auto send = [&](std::span<const uint8_t> piece) -> Result<void> {
            if (Error e = write(piece)) return Fail(Wrapf(e, "{}", t.name));
            return {};
        };
        // Called at once as a lambda so that a failed TRY leaves only this step, and the
        // connection is still closed and the reset recorded below.
        auto sent = [&]() -> Result<void> {
            if (pending > 0) {
                logging::Info("Resetting the printer after a job cut short", {{"printer", t.name}});
                TRY(send(escpos::Resync(pending)));
            }
            return produce([&](std::span<const uint8_t> piece) {
                // Noted before the write, so a piece that fails partway counts too. The reset
                // above bypasses this and does not.
                longest = std::max(longest, piece.size());
                return send(piece);
            });
        }();
        // Closed before the outcome is judged, because a failed close also makes the job a
        // failure.
        auto closed = conn.Close();
        std::lock_guard lock(cutMu_);
        if (sent && closed) {
            cutShort_.erase(key);
            return {};
        }
        // What the reset was for may still be owed: the printer may have taken only part of it.
        const size_t left =
            std::max(pending, std::min(longest, escpos::LongestCommand(static_cast<int>(s.PrintWidth))));
        // With nothing pending, a longest piece of 3000 bytes and a longest command of 5000, 3000
        // are owed; had 4000 been pending, 4000 would stay. Zero means the job failed before
        // offering any bytes, so there is nothing to reset.
        if (left > 0) cutShort_[key] = left;
        return Fail(sent ? Wrapf(closed.error(), "{}", t.name) : sent.error());
    };
    // Spooler jobs take no printer lock and keep no reset record.
    if (t.connection != "serial" && t.connection != "network") return d_.Spooler->PrintRawPieces(t.name, docName, produce);
    std::mutex& one = [&]() -> std::mutex& {
        std::lock_guard lock(cutMu_);
        // Map entries do not move when others are added, so the reference holds after cutMu_ is
        // released, as long as no entry is erased.
        return printerMu_[key];
    }();
    // Held from opening to closing. cutMu_ is taken inside this lock and never held while waiting
    // for it, which rules out a deadlock between the two.
    std::lock_guard job(one);
    if (t.connection == "serial") {
        // When opening fails, through never runs and a reset still owed stays recorded for the
        // next job.
        auto port = TRY(serial::Open(t.name, {static_cast<int>(s.BaudRate), s.FlowControl, 0ms}));
        return through(*port, [&](std::span<const uint8_t> piece) { return port->Write(piece).second; });
    }
    const auto timeout = d_.NetworkWriteTimeout > 0ms ? d_.NetworkWriteTimeout : networkWriteTimeout;
    auto conn = TRY(escpos::Dial(t.name, timeout, d_.Lookup));
    return through(*conn, [&](std::span<const uint8_t> piece) -> Error {
        auto w = conn->Write(piece);
        return w ? Error() : w.error();
    });
}

std::string testJournal(int rowLength, const config::EscPos& s) {
    std::string out;
    auto line = [&out](std::string_view l) {
        out += l;
        out += '\n';
    };
    // The doubled braces are printed as written, because line takes plain text and not a format
    // string.
    line("!{{ПРОБНА ШТАМПА / TEST}}!");
    line("Ћирилица: АБВГДЂЕЖЗИЈКЛЉМЊНОП");
    line("          РСТЋУФХЦЧЏШ абвгдђежз");
    line("          ијклљмњнопрстћуфхцчџш");
    line("Latinica: ČĆŽŠĐ čćžšđ");
    std::string ruler;
    // Digits count columns from 1 and wrap at ten: a rowLength of 12 gives "123456789012".
    for (int i = 0; i < rowLength; ++i) ruler += static_cast<char>('0' + (i + 1) % 10);
    line(ruler);
    if (s.Connection == "serial")
        line(fmt::format("{} {} {} {}", s.Connection, s.SerialPort, s.BaudRate, s.FlowControl));
    else if (s.Connection == "network")
        line(fmt::format("{} {}", s.Connection, s.Address));
    else
        line(s.Connection);
    line(fmt::format("{} dpi, {} dots", s.DPI, s.PrintWidth));
    // The line is left out when the module count cannot be had.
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
