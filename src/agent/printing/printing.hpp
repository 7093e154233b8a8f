// The print service: the configured printer and its problems, the single print worker with
// its queue bounded in jobs and bytes, the stored logo decoded once per width and shared by
// the jobs, and every printout of the POS service and the web control panel (receipts,
// reports, plain text, the cash drawer, the test receipt, A4 pages).
//
// Printer operations resolve the printer, build the receipt options and queue a job; only
// configuration problems come back to the caller. Printing operations print at once on the
// caller's thread and return configuration problems as localised sentences. Settings are read
// from their snapshot at each call; beside the queue's and the logo cache's, one lock guards the
// verdict on whether the receipt printer's settings can print.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/printer/printer.hpp"
#include "agent/printing/logo.hpp"
#include "agent/printing/queue.hpp"
#include "agent/receipt/receipt.hpp"
#include "config/config.hpp"
#include "decimal/decimal.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/views.hpp"
#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"
#include "model/civil.hpp"
#include "model/records.hpp"
#include "model/report.hpp"
#include "netcheck/dial.hpp"

namespace kvirn::events {
class Bus;
}
namespace kvirn::esdc::journal {
class Messages;
}

namespace kvirn::agent::printing {

// The values of pos.printer.type.
inline constexpr std::string_view GenericPosPrinter = "GenericPosPrinter";
inline constexpr std::string_view StandardA4Printer = "StandardA4Printer";
inline constexpr std::string_view EscPosPrinter = "EscPosPrinter";

// A printer configuration problem: a message key and the values of its "{0}" placeholders.
// Its error text is the key, a blank and the arguments in square brackets.
struct ConfigError {
    std::string key;
    std::vector<std::string> args;
};
Error configError(std::string key, std::vector<std::string> args = {});
// The problem carried along the chain, or nullptr.
const ConfigError* AsConfigError(const Error& e);

// The test receipt's QR text: a verification URL of 830 characters.
const std::string& SampleVerificationURL();

// The parts of a POS invoice request that printing reads; either may be absent.
struct Request {
    const model::InvoiceRequestDTO* Invoice = nullptr;
    const esdc::journal::JournalOptions* Options = nullptr;
};

// The installed printers and their jobs (CUPS unless a test hands in another).
class Spooler {
public:
    virtual ~Spooler() = default;
    virtual Result<std::vector<printer::Printer>> List() = 0;
    virtual std::optional<std::string> Find(std::string_view name) = 0;
    virtual Result<void> PrintRaw(std::string_view name, std::string_view docName, std::span<const uint8_t> data) = 0;
    virtual Result<void> PrintRawPieces(std::string_view name, std::string_view docName,
                                        const printer::RawProducer& produce) = 0;
    virtual Result<void> PrintBands(std::string_view name, std::string_view docName, const printer::Bands& image,
                                    const printer::PrintOptions& o) = 0;
    virtual Result<void> PrintImages(std::string_view name, std::string_view docName,
                                     const std::vector<imaging::Gray>& pages, const printer::PrintOptions& o) = 0;
};

template <class T>
class SpoolerOf final : public Spooler {
public:
    explicit SpoolerOf(std::shared_ptr<T> t) : t_(std::move(t)) {}
    Result<std::vector<printer::Printer>> List() override { return t_->List(); }
    std::optional<std::string> Find(std::string_view name) override { return t_->Find(name); }
    Result<void> PrintRaw(std::string_view name, std::string_view docName, std::span<const uint8_t> data) override {
        return t_->PrintRaw(name, docName, data);
    }
    Result<void> PrintRawPieces(std::string_view name, std::string_view docName,
                                const printer::RawProducer& produce) override {
        return t_->PrintRawPieces(name, docName, produce);
    }
    Result<void> PrintBands(std::string_view name, std::string_view docName, const printer::Bands& image,
                            const printer::PrintOptions& o) override {
        return t_->PrintBands(name, docName, image, o);
    }
    Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::Gray>& pages,
                             const printer::PrintOptions& o) override {
        return t_->PrintImages(name, docName, pages, o);
    }

private:
    std::shared_ptr<T> t_;
};

// The spooler of the installed CUPS printers.
std::shared_ptr<Spooler> CupsSpooler();

// Words, numbers and dates of the A4 documents, in the locale "sr-Cyrl-RS".
class Texts {
public:
    virtual ~Texts() = default;
    // The journal text of the key; the key itself when there is none or it is empty.
    virtual std::string Msg(std::string_view key) const = 0;
    virtual std::string Amount(const decimal::Decimal& d) const = 0;
    virtual std::string Price(const decimal::Decimal& d) const = 0;
    virtual std::string Qty(const decimal::Decimal& d) const = 0;
    // The time's own clock reading with the journal's date-time pattern.
    virtual std::string DateTime(const model::CivilTime& t) const = 0;
};

// What the A4 documents need to lay out an invoice.
struct A4Invoice {
    std::string Template;  // resolved path of pos.a4-invoice-template; empty: built in
    const model::InvoiceRequestDTO& Request;
    const model::InvoiceResponse& Response;
    const printing::Texts& Texts;
    std::optional<std::string> Preamble, Message;
    std::optional<decimal::Decimal> Advance, AdvanceTax;
    imaging::Picture Logo;
    std::string FontName;  // pos.printer.font-name
};

// What the A4 documents need to lay out a report.
struct A4Report {
    std::string Template;  // resolved path of pos.a4-report-template; empty: built in
    const model::Report& Report;
    std::string FontName;
    const printing::Texts& Texts;
};

// 300-dpi A4 page images, or the layout's error.
using InvoicePages = std::function<Result<std::vector<imaging::Gray>>(const A4Invoice&)>;
using ReportPages = std::function<Result<std::vector<imaging::Gray>>(const A4Report&)>;

// The error of an A4 print without a page renderer.
inline constexpr std::string_view errNoA4 = "printing: A4 pages are not available in this build";

class Service {
public:
    struct Deps {
        std::shared_ptr<config::Settings> Settings;  // required
        std::shared_ptr<printing::Spooler> Spooler;  // none: CupsSpooler()
        printing::InvoicePages InvoicePages;         // none: A4 invoices fail with errNoA4
        printing::ReportPages ReportPages;           // none: A4 reports fail with errNoA4
        netcheck::Lookup Lookup;                     // names of network printers; none: getaddrinfo
        // A network printer that takes no byte for this long fails the job; 0: 60 s.
        std::chrono::milliseconds NetworkWriteTimeout{0};
    };

    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The collaborators that exist once the application does; called once before anything
    // prints. Without a bus nothing is published; without journal texts A4 pages show the keys.
    void Bind(std::shared_ptr<events::Bus> bus, std::shared_ptr<const esdc::journal::Messages> messages);

    // The POS service's printer.
    Result<void> OpenDrawer();
    Result<void> PrintInvoice(Request request, const model::InvoiceResponse& response);
    Result<void> PrintReport(const model::Report& report);
    Result<void> PrintText(std::string_view text);
    Result<std::vector<uint8_t>> ReceiptPNG(Request request, const model::InvoiceResponse& response, int fontSize,
                                            int lineSpacing);

    // The web control panel's printing.
    std::vector<std::string> FontNames() const;
    Result<void> PrintReportA4(std::string_view printer, const model::Report& report, std::string_view document);
    Result<void> PrintReportReceipt(std::string_view printer, std::string_view document, std::string_view journal,
                                    std::string_view fontName, int fontSize, int marginLeft, int marginTop);
    Result<void> PrintTest();
    Result<std::vector<std::string>> Printers();
    std::vector<std::string> SerialPorts() const;
    // The panel's check of a save (CheckSettings).
    Result<void> CheckSettings(const config::Config& changed, const config::Config& current) const;

    // Judges what will print of the current settings, once the device answers: a printout that
    // cannot print is logged at ERROR with its setting's key and raises the failed-print
    // notice; its jobs fail with the same reason until the settings change.
    void CheckAtStart();

    // Ends the worker after the job it is printing; jobs still waiting are not printed.
    // Safe to call twice.
    void Stop();

private:
    friend Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);

    struct target {
        std::string kind;
        std::string connection;  // ESC/POS only: "serial", "network" or the spooler
        std::string name;        // printer name, serial port or network address
    };

    Result<target> configuredPrinter(const config::Config& c) const;
    // The configured printer; a receipt printer only when its receipts can print.
    Result<target> receiptPrinter(const config::Config& c) const;
    Result<void> receiptsPrint(const config::Config& c) const;
    Result<std::string> checkPrinter(std::string_view name) const;
    Result<target> escposTarget(const config::Config& c) const;
    Error fail(Error e) const;
    Error userError(Error e) const;
    void notify(std::string_view key, std::vector<std::string> args) const;
    // Queues a job that holds bytes of its own, or reports it as not printed.
    void submit(std::string name, size_t bytes, std::function<Result<void>()> run);
    void work(std::stop_token st);

    // The stored logo for a printout at most width dots across.
    imaging::Picture logo(const config::Config& c, int width) const;
    Result<void> printReceiptImage(const std::string& printer, std::string_view docName, int dpi,
                                   receipt::Options o) const;
    Result<void> printPages(const std::string& printer, std::string_view docName,
                            Result<std::vector<imaging::Gray>> pages) const;
    Result<void> printInvoiceA4(const std::string& printer, const model::InvoiceRequestDTO& request,
                                const model::InvoiceResponse& response,
                                const std::optional<esdc::journal::JournalOptions>& options) const;
    Result<void> printReportA4(const std::string& printer, const model::Report& report,
                               std::string_view docName) const;
    Result<void> printTest();
    Result<std::unique_ptr<Texts>> texts(const config::Config& c) const;
    Result<void> printEscPos(const target& t, std::string_view docName, std::string_view qrText,
                             receipt::Options o) const;
    Result<void> sendEscPos(const target& t, std::string_view docName, const printer::RawProducer& produce,
                            const config::EscPos& settings) const;

    Deps d_;
    // ESC/POS printers that a job left inside a command, by connection and name: the blank
    // bytes their next job sends first. A printer takes one job at a time (the panel's test
    // print beside the print worker's jobs), so what one job leaves owing the next one pays.
    mutable std::mutex cutMu_;
    mutable std::map<std::string, size_t> cutShort_;
    mutable std::map<std::string, std::mutex> printerMu_;
    std::shared_ptr<events::Bus> bus_;
    std::shared_ptr<const esdc::journal::Messages> messages_;

    LogoCache logos_;
    // The receipts' verdict for the POS settings it was judged on.
    mutable std::mutex judgedMu_;
    mutable std::optional<config::Agent> judgedFor_;
    mutable Result<void> judged_;

    std::once_flag once_;
    JobQueue queue_;
    std::jthread worker_;
};

Result<std::unique_ptr<Service>> New(Service::Deps deps);

// The receipt an ESC/POS printer gets: the QR code sized in dots and the receipt scaled to
// just under the print width.
Result<receipt::Layout> escposLayout(std::string_view qrText, const config::EscPos& settings, receipt::Options o);
// The ESC/POS job of a receipt, written a band at a time: Init, the raster, then the cut or
// four lines of feed.
printer::RawProducer escposJob(const receipt::Layout& receipt, bool cut);
// The receipt options of the receipt printer settings, and those of a report printed on it.
receipt::Options ReceiptOptions(const config::Config& c, std::string journal);
receipt::Options ReportOptions(const config::Config& c, std::string journal);
// The options of a report the panel prints on a receipt printer of its choice.
receipt::Options PanelReportOptions(std::string journal, std::string_view fontName, int fontSize, int marginLeft,
                                    int marginTop);
// What the settings' check judges: the receipts of the POS service's receipt printer (invoices,
// its reports, text, the test receipt) and the panel's reports on a receipt printer.
enum class Printout { Receipts, Reports };
// The payload of a printout that cannot print: the key of the setting to blame.
struct Unprintable {
    std::string key;
};
const Unprintable* AsUnprintable(const Error& e);
// Whether the printout can print: samples as wide as the row length laid out as its printer
// would get them. A refusal gives the setting's key and the renderer's words
// ("pos.printer.font-size: receipt: scale 30.3 is out of range (at most 20)"): the first of
// the printout's settings that, set back to its saved value (when given) or its default,
// lets it print; the section when none does alone.
Result<void> CheckPrintout(const config::Config& c, Printout p, const config::Config* saved = nullptr);
// What will print: the receipts when the POS service and its printing are on, the panel's
// reports when they are activated and printed on a receipt printer.
std::vector<Printout> WillPrint(const config::Config& c);
// The check of a save: what will print of the changed settings can print, blamed against the
// current ones; the refusals one a line.
Result<void> CheckSettings(const config::Config& changed, const config::Config& current);
// The text of the test receipt.
std::string testJournal(int rowLength, const config::EscPos& settings);

// The A4 texts of a locale from the journal settings, or the first pattern that does not parse.
Result<std::unique_ptr<Texts>> NewTexts(const config::Journal& journal, const esdc::journal::Messages* messages,
                                        esdc::journal::Locale locale);
// A PNG, JPEG or GIF image, told apart by its first bytes.
Result<imaging::NRGBA> DecodeLogo(std::span<const uint8_t> data);

}  // namespace kvirn::agent::printing
