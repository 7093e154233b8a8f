/*
 * Drives the print service against an in-memory spooler, and tests on their own the job queue, the
 * logo cache and decoder, the printability checks, the A4 texts and the test receipt. The fixture
 * builds a service over a temporary settings folder; most print calls queue a job, a worker
 * carries it to the fake spooler, and the test compares what was recorded with what the renderer
 * draws by itself. Queued jobs have to be awaited with WaitCalls before the recorded calls are
 * read. Notifications arrive through the event bus and log lines through a capture. Make has to
 * run before the service is used, and a test may run it again to start with a new service, spooler
 * and bus.
 */
#include "agent/printing/printing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/escpos/escpos.hpp"
#include "agent/escpos/testing/decode.hpp"
#include "agent/receipt/fonts.hpp"
#include "config/testing/temp_dir.hpp"
#include "esdc/journal/messages.hpp"
#include "events/bus.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/imaging/testing/encode.hpp"
#include "lib/text/text.hpp"
#include "logging/capture.hpp"

namespace kvirn::agent::printing {
namespace {

using namespace std::chrono_literals;

// Waits for a state with a generous deadline.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds within = 60s) {
    // A steady clock keeps the deadline right when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!pred()) {
        // The deadline is looked at only after the predicate has failed, so a condition that comes
        // true during the last sleep still counts as met.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Installed printers "Kasa" and "A4 Office"; records every job and can hold the worker in one.
class FakeSpooler {
public:
    // One recorded job. Raw jobs fill raw and leave pages empty; image jobs do the reverse and
    // also keep their print options.
    struct Call {
        std::string printer, doc;
        std::vector<uint8_t> raw;
        std::vector<imaging::NRGBA> pages;
        printer::PrintOptions o;
    };

    // These names have to stay the same as those in Find, which does the lookup by itself.
    Result<std::vector<printer::Printer>> List() { return std::vector<printer::Printer>{{"Kasa"}, {"A4 Office"}}; }
    // Returns the installed spelling, not the one asked for: "  kASA " gives "Kasa". A blank or
    // unknown name gives nullopt.
    std::optional<std::string> Find(std::string_view name) {
        for (const char* n : {"Kasa", "A4 Office"})
            if (text::EqualFold(text::TrimSpace(name), n)) return n;
        return std::nullopt;
    }
    // The bytes are copied because the span only borrows them, while the recorded call is read
    // long after the job is over.
    Result<void> PrintRaw(std::string_view name, std::string_view doc, std::span<const uint8_t> data) {
        return record({std::string(name), std::string(doc), {data.begin(), data.end()}, {}, {}});
    }
    // Joins the pieces into one buffer, so tests read a streamed job just like one sent whole. If
    // the producer fails, its error is returned before record is reached: nothing is stored, and a
    // pending Hold or FailNext stays for the next job.
    Result<void> PrintRawPieces(std::string_view name, std::string_view doc, const printer::RawProducer& produce) {
        std::vector<uint8_t> raw;
        TRY(produce([&](std::span<const uint8_t> piece) -> Result<void> {
            raw.insert(raw.end(), piece.begin(), piece.end());
            return {};
        }));
        return record({std::string(name), std::string(doc), std::move(raw), {}, {}});
    }
    // The bands joined into pages of at most maxPageRows rows, each band at most bandRows.
    Result<void> PrintBands(std::string_view name, std::string_view doc, const printer::Bands& image,
                            const printer::PrintOptions& o) {
        // The job is assembled in full before record is called, so a held or failing job has
        // already drawn all of its bands.
        Call c{std::string(name), std::string(doc), {}, {}, o};
        // Cuts the image into pages from the top. With a bound of 1000 rows, an image of 2500
        // would become pages of 1000, 1000 and 500. An image of no height gives a job without
        // pages.
        for (int top = 0; top < image.Height; top += printer::maxPageRows) {
            imaging::NRGBA page = imaging::NRGBA::New(image.Width, std::min(printer::maxPageRows, image.Height - top));
            // The last band of a page is cut to the rows left on that page, so a band never runs
            // over into the next one.
            for (int y = 0; y < page.height; y += printer::bandRows) {
                const imaging::NRGBA band = image.Rows(top + y, std::min(printer::bandRows, page.height - y));
                // A pixel takes four bytes, so row y starts at y * width * 4. The cast comes first
                // so that the product is worked out in the wider type. The copy relies on the band
                // being as wide as the page.
                std::copy(band.pix.begin(), band.pix.end(), page.pix.begin() + static_cast<ptrdiff_t>(y) * page.width * 4);
            }
            c.pages.push_back(std::move(page));
        }
        return record(std::move(c));
    }
    Result<void> PrintImages(std::string_view name, std::string_view doc, const std::vector<imaging::Gray>& pages,
                             const printer::PrintOptions& o) {
        Call c{std::string(name), std::string(doc), {}, {}, o};
        // Keeps just the number and size of the pages; the stored pictures are blank, so tests
        // can't compare A4 pixels through this path.
        for (const imaging::Gray& g : pages) c.pages.push_back(imaging::NRGBA::New(g.width, g.height));
        return record(std::move(c));
    }

    // The next job waits inside the spooler until Release.
    void Hold() {
        // Takes effect on the next job that reaches record; one already recorded is not touched.
        std::lock_guard l(mu_);
        hold_ = true;
    }
    void Release() {
        {
            // The lock is given up before the wake-up call, so the woken worker can take it
            // straight away.
            std::lock_guard l(mu_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    // True only while a job is really waiting inside record. Tests wait for this before they fill
    // the queue, because only then has the first job left it and the free places can be counted
    // exactly.
    bool Holding() {
        std::lock_guard l(mu_);
        return holding_;
    }
    // Arms one failure. The next job to reach record gets this error and the one after it prints
    // normally.
    void FailNext(Error e) {
        std::lock_guard l(mu_);
        fail_ = std::move(e);
    }
    // Returns a copy made under the lock, since the worker may append to the list while the test
    // reads.
    std::vector<Call> Calls() {
        std::lock_guard l(mu_);
        return calls_;
    }
    // Waits for at least n stored jobs. Failed jobs aren't stored, so they don't count here, and a
    // test that needs an exact number has to check the size as well.
    bool WaitCalls(size_t n) {
        return Eventually([&] { return Calls().size() >= n; });
    }

private:
    // The one place where all print paths end. A job first waits out a Hold, then takes a pending
    // failure, and only then is stored, so a failed job never shows in Calls.
    Result<void> record(Call c) {
        std::unique_lock l(mu_);
        if (hold_) {
            holding_ = true;
            // Waiting gives up the mutex, which is what lets Release, Holding and Calls run
            // meanwhile. The condition is tested again after each wake-up, so a spurious one
            // doesn't let the job through.
            cv_.wait(l, [&] { return !hold_; });
            holding_ = false;
        }
        // The exchange hands out the error and leaves an empty one behind, which makes the failure
        // happen once.
        if (fail_) return Fail(std::exchange(fail_, Error()));
        calls_.push_back(std::move(c));
        return {};
    }
    // Guards all the fields below, which the worker and the test's thread share.
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false, holding_ = false;
    Error fail_;
    std::vector<Call> calls_;
};

// Fixed build values for config::Load, shared by the fixture and the test that loads settings
// itself.
buildinfo::Values Build() {
    buildinfo::Values v;
    v.env = "demo";
    v.version = "1.0";
    return v;
}

// Holds one service and everything it talks to. Each test gets a fresh fixture, and so its own
// settings folder.
class Printing : public ::testing::Test {
protected:
    // A service over fresh settings with the change applied.
    void Make(const std::function<void(config::Config&)>& change, InvoicePages invoice = {}, ReportPages report = {}) {
        // The old service goes first, before its settings file is rewritten and its spooler and
        // bus are replaced.
        svc_.reset();
        dir_.Write(config::DefaultFileText());
        auto s = config::Load(dir_.Path(), {}, Build());
        ASSERT_TRUE(s) << s.error().Text();
        settings_ = *s;
        // The change is applied without a printability check, which lets tests set up a printer
        // that cannot print.
        settings_->Apply(change);
        spooler_ = std::make_shared<FakeSpooler>();
        bus_ = events::NewBus();
        {
            // Empties the list so that a second Make in the same test counts notifications from
            // zero.
            std::lock_guard l(mu_);
            notes_.clear();
        }
        // Notifications come from the test's thread when a call is refused and from the worker
        // when a queued job fails, hence the lock.
        bus_->Subscribe<events::Notification>([this](events::Notification n) {
            std::lock_guard l(mu_);
            notes_.push_back(std::move(n));
        });
        // A page renderer left out stays empty; A4PrinterKind relies on this to see a job fail for
        // lack of one.
        auto made = New({.Settings = settings_,
                         .Spooler = std::make_shared<SpoolerOf<FakeSpooler>>(spooler_),
                         .InvoicePages = std::move(invoice),
                         .ReportPages = std::move(report)});
        ASSERT_TRUE(made) << made.error().Text();
        svc_ = std::move(*made);
        // The service first gets the bus here, so without this call the notification checks would
        // have nothing to count.
        svc_->Bind(bus_, esdc::journal::NewMessages(""));
    }
    // A copy taken under the lock, so a test can index it while the worker is still able to add
    // more.
    std::vector<events::Notification> Notes() {
        std::lock_guard l(mu_);
        return notes_;
    }
    // Captures type and name by value, because the returned function is called after the arguments
    // are gone. It can also be called inside a larger change, as Kind("GenericPosPrinter")(c).
    static std::function<void(config::Config&)> Kind(std::string type, std::string name = "Kasa") {
        return [=](config::Config& c) {
            c.Agent.Printer.Type = type;
            c.Agent.Printer.Name = name;
        };
    }
    // The receipt image of the options as the renderer draws it at a resolution.
    static imaging::NRGBA Expected(receipt::Options o, int dpi) {
        // The renderer works in 72 units to the inch: 72 dpi gives a scale of 1 and 203 dpi about
        // 2.82. Any scale already in the options is overwritten.
        o.Scale = dpi / 72.0;
        auto img = receipt::Render(o);
        EXPECT_TRUE(img) << img.error().Text();
        // A failed render has been reported above; the empty picture then makes the caller's
        // comparison fail too, without reading a value that isn't there.
        return img ? *img : imaging::NRGBA{};
    }

    config::testing::TempDir dir_;
    std::shared_ptr<config::Settings> settings_;
    std::shared_ptr<FakeSpooler> spooler_;
    std::shared_ptr<events::Bus> bus_;
    // Guards notes_ alone; the spooler has its own mutex.
    std::mutex mu_;
    std::vector<events::Notification> notes_;
    // Declared last and therefore destroyed first, while the bus, the spooler, the settings and
    // notes_ still exist for any work it has left.
    std::unique_ptr<Service> svc_;
};

// The {{qr-code}} mark is where the receipt takes its QR code. It stays in the text even for
// responses without a verification URL.
const char* kJournal = "============ ФИСКАЛНИ РАЧУН ============\nПИБ: 100000001\nУкупан износ: 100,00\n{{qr-code}}\n";
// Tests read the QR code back from the printed pixels and compare the result with this string.
const char* kURL = "https://suf.purs.gov.rs/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH-l5kBAABq";

// Passing false leaves the verification URL unset, which gives the same receipt without its QR
// code.
model::InvoiceResponse Response(bool url = true) {
    model::InvoiceResponse r;
    r.InvoiceNumber = "KVRN4H2A-KVRN4H2A-12";
    r.Journal = kJournal;
    if (url) r.VerificationURL = kURL;
    return r;
}

// Runs every faulty setting through the four ways of printing and the test print. Each has to fail
// in the caller's hands, before anything reaches the spooler.
TEST_F(Printing, ConfigurationProblems) {
    struct Case {
        std::function<void(config::Config&)> change;
        // The key and args are what a program reads, text is both joined as "key [args]", and
        // sentence is what the panel shows. A name that isn't found is reported as typed: " Nema "
        // keeps its blanks, which is why the sentence has two in a row.
        std::string key;
        std::vector<std::string> args;
        std::string text, sentence;
    } cases[] = {
        {Kind(""), "pos.error.printer-not-set", {}, "pos.error.printer-not-set []", "Štampač nije podešen"},
        {Kind("Thermal"), "pos.error.printer-not-found", {"Thermal"}, "pos.error.printer-not-found [Thermal]",
         "Štampač nije pronađen: Thermal"},
        {Kind("GenericPosPrinter", "   "), "pos.error.printer-not-set", {}, "pos.error.printer-not-set []",
         "Štampač nije podešen"},
        {Kind("StandardA4Printer", " Nema "), "pos.error.printer-not-found", {" Nema "},
         "pos.error.printer-not-found [ Nema ]", "Štampač nije pronađen:  Nema "},
        {[](config::Config& c) {
             // A serial printer needs a port and no printer name. The blank and tab count as no
             // port at all.
             c.Agent.Printer.Type = "EscPosPrinter";
             c.Agent.Printer.EscPos.Connection = "serial";
             c.Agent.Printer.EscPos.SerialPort = " \t";
         },
         "pos.error.printer-port-not-set", {}, "pos.error.printer-port-not-set []", "Serijski port štampača nije podešen"},
        {[](config::Config& c) {
             // The printer name is valid here, yet the blank address alone gives the refusal: a
             // network printer isn't looked up by name.
             c.Agent.Printer.Type = "EscPosPrinter";
             c.Agent.Printer.EscPos.Connection = "network";
             c.Agent.Printer.EscPos.Address = " ";
             c.Agent.Printer.Name = "Kasa";
         },
         "pos.error.printer-not-set", {}, "pos.error.printer-not-set []", "Štampač nije podešen"},
        {[](config::Config& c) {
             // The queue connection is the ESC/POS one that does go by printer name, so an unknown
             // name is refused as for the other kinds.
             c.Agent.Printer.Type = "EscPosPrinter";
             c.Agent.Printer.EscPos.Connection = "queue";
             c.Agent.Printer.Name = "Kasa 2";
         },
         "pos.error.printer-not-found", {"Kasa 2"}, "pos.error.printer-not-found [Kasa 2]",
         "Štampač nije pronađen: Kasa 2"},
    };
    const model::Report report;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        Make(k.change);
        // Opened after Make, so log lines from loading the settings don't enter the counts.
        logging::Capture logs;
        // The result has to carry a ConfigError with key and args, not merely the right text.
        auto check = [&](const Result<void>& r) {
            ASSERT_FALSE(r);
            const ConfigError* c = AsConfigError(r.error());
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->key, k.key);
            EXPECT_EQ(c->args, k.args);
            EXPECT_EQ(r.error().Text(), k.text);
        };
        check(svc_->PrintInvoice({}, Response()));
        // Counted before the other three calls, each of which is refused for the same reason.
        EXPECT_EQ(logs.Count({"WARN", "Checking printer configuration failed", k.key}), 1u);
        auto notes = Notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].Level, events::Level::Error);
        EXPECT_EQ(notes[0].Title, "pos.label");
        EXPECT_EQ(notes[0].Text, k.key);
        EXPECT_EQ(notes[0].Args.size(), k.args.size());
        check(svc_->PrintReport(report));
        check(svc_->PrintText("x\n"));
        check(svc_->OpenDrawer());
        // One notification from the invoice and one each from the report, the text and the drawer.
        EXPECT_EQ(Notes().size(), 4u);

        // The panel gets the sentence and no notification.
        auto test = svc_->PrintTest();
        ASSERT_FALSE(test);
        EXPECT_EQ(test.error().Text(), k.sentence);
        // The test print gives back a plain error with the finished sentence, so there is no key
        // left to look up.
        EXPECT_EQ(AsConfigError(test.error()), nullptr);
        EXPECT_EQ(Notes().size(), 4u);
        EXPECT_TRUE(spooler_->Calls().empty());
    }

    // The panel's own printer names go through the same lookup.
    Make(Kind("GenericPosPrinter"));
    // The configured "Kasa" is installed; the refusal can only come from the name passed in.
    auto r = svc_->PrintReportReceipt("Nema", "report", "x\n", "Consolas", 20, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Štampač nije pronađen: Nema");
    r = svc_->PrintReportA4(" ", report, "report");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Štampač nije podešen");
    // The panel's calls answer with their error alone, as the test print does.
    EXPECT_TRUE(Notes().empty());
}

TEST_F(Printing, PrinterFoundIgnoringCaseAndBlanks) {
    Make(Kind("GenericPosPrinter", "  kASA "));
    ASSERT_TRUE(svc_->PrintText("Hello\n"));
    ASSERT_TRUE(spooler_->WaitCalls(1));
    // The recorded name is the installed spelling, which shows that the service passes on the
    // result of the lookup and not the setting.
    const auto call = spooler_->Calls()[0];
    EXPECT_EQ(call.printer, "Kasa");
    EXPECT_EQ(call.doc, "text");
}

// A printer named in the request goes before the configured one. The renderer notes what it was
// given, so the test can check the input as well as the printed job.
TEST_F(Printing, A4PrinterOfTheRequest) {
    std::mutex mu;
    std::vector<std::string> seen;
    // Runs on the worker and borrows locals of this test, so every job that may call it has to be
    // awaited before the test ends.
    auto pages = [&](const A4Invoice& in) -> Result<std::vector<imaging::Gray>> {
        std::lock_guard l(mu);
        // Joins the input with bars so that one comparison covers it all. An unset preamble or
        // message reads "-" and an unset advance 0.
        seen.push_back(in.Template + "|" + in.Preamble.value_or("-") + "|" + in.Message.value_or("-") + "|" +
                       in.Advance.value_or(decimal::MustParse("0")).String() + "|" + in.FontName + "|" +
                       in.Texts.Msg("no.such.key") + "|" + (in.Logo.Empty() ? "none" : "logo") + "|" +
                       in.Request.Cashier.String());
        // An A4 page at 300 dpi: 210 mm / 25.4 * 300 is about 2480 pixels, and 297 mm gives about
        // 3508. This agrees with the ImageDPI checked below.
        return std::vector<imaging::Gray>{imaging::Gray::New(2480, 3508), imaging::Gray::New(2480, 3508)};
    };
    Make(
        [](config::Config& c) {
            c.Agent.Printer.Type = "GenericPosPrinter";
            c.Agent.Printer.Name = "Kasa";
            // A relative path; the renderer has to receive it joined to the settings folder, as
            // the last check shows.
            c.Agent.A4InvoiceTemplate = "templates/mine.xml";
        },
        pages);
    esdc::journal::JournalOptions opts;
    model::InvoiceRequestDTO req;
    req.Cashier = model::Text::Of("KVRN4H2A");

    // Blank: the configured printer.
    opts.A4Printer = "   ";
    ASSERT_TRUE(svc_->PrintInvoice({&req, &opts}, Response()));
    ASSERT_TRUE(spooler_->WaitCalls(1));
    EXPECT_EQ(spooler_->Calls()[0].printer, "Kasa");
    // A receipt job leaves ImageDPI at 0, while the A4 job below carries 300.
    EXPECT_EQ(spooler_->Calls()[0].o.ImageDPI, 0);

    // A missing printer fails even though the configured one is fine.
    opts.A4Printer = "Nema";
    // Refused at once, so nothing is queued and the next job to arrive is still the second.
    auto r = svc_->PrintInvoice({&req, &opts}, Response());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pos.error.printer-not-found [Nema]");

    // A named one gets the A4 pages whatever the configured kind.
    opts.A4Printer = " a4 office ";
    opts.Preamble = "Dobro došli";
    opts.Advance = decimal::MustParse("12.50");
    ASSERT_TRUE(svc_->PrintInvoice({&req, &opts}, Response()));
    ASSERT_TRUE(spooler_->WaitCalls(2));
    const auto call = spooler_->Calls()[1];
    EXPECT_EQ(call.printer, "A4 Office");
    EXPECT_EQ(call.doc, "KVRN4H2A-KVRN4H2A-12");
    EXPECT_EQ(call.pages.size(), 2u);
    EXPECT_EQ(call.o.ImageDPI, 300);
    EXPECT_TRUE(call.o.A4);
    std::lock_guard l(mu);
    // One entry for three requests: the blank name went to the receipt path and the missing
    // printer stopped before rendering.
    ASSERT_EQ(seen.size(), 1u);
    // The message was never set and shows as "-", and an unknown text key comes back as itself.
    EXPECT_EQ(seen[0], dir_.Path() + "/templates/mine.xml|Dobro došli|-|12.50|Consolas|no.such.key|none|KVRN4H2A");
}

// Parks the worker in one job, fills every place behind it, and then offers one more.
TEST_F(Printing, FullQueueDropsTheNextJobAndKeepsOrder) {
    Make(Kind("GenericPosPrinter"));
    logging::Capture logs;
    spooler_->Hold();
    model::Report report;
    report.Journal = "Izveštaj\n";
    report.Number = 0;
    // Report 0 is the job the worker gets stuck in. Once Holding is true it takes up no place, so
    // exactly queueSize more have to fit.
    ASSERT_TRUE(svc_->PrintReport(report));
    ASSERT_TRUE(Eventually([&] { return spooler_->Holding(); })) << "the worker never reached the printer";
    for (int i = 1; i <= static_cast<int>(queueSize); ++i) {
        report.Number = i;
        ASSERT_TRUE(svc_->PrintReport(report));
    }
    EXPECT_TRUE(Notes().empty());
    report.Number = 99;
    EXPECT_TRUE(svc_->PrintReport(report));  // the caller is not told
    // The log names the dropped document, the one trace of which receipt was lost.
    EXPECT_EQ(logs.Count({"ERROR", "Print queue is full, dropping job", "report-99"}), 1u);
    auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Text, "pos.error.printing-failed");
    EXPECT_EQ(notes[0].Title, "pos.label");

    spooler_->Release();
    // The held job plus a full queue; report 99 is not among them.
    ASSERT_TRUE(spooler_->WaitCalls(queueSize + 1));
    const auto calls = spooler_->Calls();
    // Reports were numbered in the order they were offered, so the place in the list has to equal
    // the number in the name.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].doc, "report-" + std::to_string(i));
    // Nothing else arrives once the queue is empty.
    report.Number = 100;
    // Shows that the queue takes jobs again after it has been full.
    ASSERT_TRUE(svc_->PrintReport(report));
    ASSERT_TRUE(spooler_->WaitCalls(queueSize + 2));
    EXPECT_EQ(spooler_->Calls().back().doc, "report-100");
    EXPECT_EQ(spooler_->Calls().size(), queueSize + 2);
}

// Reports of 16 MiB wait for an A4 printer that holds its first job: three fit in what the
// queue may hold, the fourth is not printed (reported like a full queue), a small one still
// fits, and the waiting ones print in order.
TEST_F(Printing, QueueIsBoundedInBytes) {
    // Counted on the worker's thread, hence atomic.
    std::atomic<int> pages = 0;
    Make(Kind("StandardA4Printer"), {}, [&](const A4Report&) -> Result<std::vector<imaging::Gray>> {
        ++pages;
        return std::vector<imaging::Gray>{imaging::Gray::New(8, 8)};
    });
    logging::Capture logs;
    spooler_->Hold();
    model::Report report;
    report.Number = 0;
    // The small report 0 occupies the printer. It has to be out of the queue before the large ones
    // are offered, or it would count against the bound.
    ASSERT_TRUE(svc_->PrintReport(report));
    ASSERT_TRUE(Eventually([&] { return spooler_->Holding(); })) << "the worker never reached the printer";
    // 16 << 20 is 16777216 bytes. Three of these make 48 MiB and are accepted; a fourth would make
    // 64 MiB and is refused.
    report.Journal = std::string(size_t{16} << 20, 'x');
    for (int i = 1; i <= 4; ++i) {
        report.Number = i;
        ASSERT_TRUE(svc_->PrintReport(report));  // the caller is not told
    }
    EXPECT_EQ(logs.Count({"ERROR", "Print queue is full, dropping job", "report-4"}), 1u);
    // Searched without a document name, so a second drop of any report would show up here.
    EXPECT_EQ(logs.Count({"Print queue is full"}), 1u);
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(Notes()[0].Text, "pos.error.printing-failed");
    report.Journal = "Izveštaj\n";
    // Offered after the refusal, with the three large ones still waiting: a job that was too big
    // doesn't shut the queue to smaller ones.
    report.Number = 5;
    ASSERT_TRUE(svc_->PrintReport(report));

    spooler_->Release();
    ASSERT_TRUE(spooler_->WaitCalls(5));
    std::vector<std::string> docs;
    for (const auto& c : spooler_->Calls()) docs.push_back(c.doc);
    // Report 4 is missing and report 5 follows 3, so the drop leaves the order of the others
    // alone.
    EXPECT_EQ(docs, (std::vector<std::string>{"report-0", "report-1", "report-2", "report-3", "report-5"}));
    EXPECT_EQ(logs.Count({"Print queue is full"}), 1u);
}

// Tests the queue without a service, so sizes can be given as plain numbers and no worker empties
// it meanwhile.
TEST(JobQueue, BoundedInJobsAndBytes) {
    using O = JobQueue::Offered;
    constexpr O Q = O::Queued, F = O::Full;
    // Offered in turn to a queue of 3 jobs and 100 bytes that nothing takes from.
    const struct {
        const char* name;
        // Worked through with the bound of 100: 60 + 40 is exactly 100 and fits, 1 more doesn't.
        // After 60, a job of 41 would make 101 and is refused, but one of 40 still fits. A job of
        // 500 is taken because the queue is empty, as otherwise it could never print; the 1 after
        // it is refused.
        std::vector<size_t> bytes;
        std::vector<O> want;
    } cases[] = {
        {"jobs", {0, 0, 0, 0}, {Q, Q, Q, F}},
        {"bytes to the bound", {60, 40, 1}, {Q, Q, F}},
        {"a refused job leaves room for a smaller one", {60, 41, 40}, {Q, F, Q}},
        {"one beyond the bound while none waits", {500, 1}, {Q, F}},
    };
    for (const auto& c : cases) {
        JobQueue q(3, 100);
        std::vector<O> got;
        // Nothing is taken out between offers, so each answer depends on all the accepted jobs
        // before it.
        for (size_t b : c.bytes) got.push_back(q.Offer({"x", b, {}}));
        EXPECT_EQ(got, c.want) << c.name;
    }

    JobQueue q(3, 100);
    std::stop_source stop;
    ASSERT_EQ(q.Offer({"a", 70, {}}), Q);
    ASSERT_EQ(q.Offer({"b", 30, {}}), Q);
    // 70 + 30 fills the 100 bytes, so this one is refused for its size although only two of the
    // three places are taken.
    EXPECT_EQ(q.Offer({"c", 1, {}}), F);
    EXPECT_EQ(q.Take(stop.get_token())->name, "a");  // what it held is room again
    EXPECT_EQ(q.Bytes(), 30u);
    // With "a" gone 30 bytes remain, and 30 + 70 is again exactly the bound.
    EXPECT_EQ(q.Offer({"c", 70, {}}), Q);
    EXPECT_EQ(q.Take(stop.get_token())->name, "b");
    // Closing throws away the job still waiting, here "c" with its 70 bytes; size and bytes both
    // drop to 0.
    q.Close();
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
    // Closed is told apart from Full: a job of no bytes would fit at any time, so only the closing
    // can refuse it.
    EXPECT_EQ(q.Offer({"d", 0, {}}), O::Closed);
    // Take on a closed queue comes back empty instead of waiting for a job that can't come.
    EXPECT_FALSE(q.Take(stop.get_token()));

    // A worker waiting for a job ends when asked to.
    JobQueue idle;
    // The jthread passes its own stop token to the function and joins at the end of the scope. The
    // queue is declared before it and so outlives it.
    std::jthread worker([&](std::stop_token st) { EXPECT_FALSE(idle.Take(st)); });
    // The stop may come before Take starts waiting or while it waits; it has to end in both cases,
    // or the test would hang in the join.
    worker.request_stop();
}

TEST_F(Printing, FailedJobIsReportedAndTheWorkerGoesOn) {
    Make(Kind("GenericPosPrinter"));
    logging::Capture logs;
    // Hits "one", the first job to reach the spooler.
    spooler_->FailNext(Error::New("printing: WritePrinter: paper jam"));
    ASSERT_TRUE(svc_->PrintText("one\n"));
    ASSERT_TRUE(svc_->PrintText("two\n"));
    // The failed job isn't recorded, so the one call counted here is "two", printed by a worker
    // that survived the failure.
    ASSERT_TRUE(spooler_->WaitCalls(1));
    // The caller was told of success, so the failure can only be seen in the log and in the
    // notification.
    EXPECT_TRUE(Eventually([&] { return logs.Count({"ERROR", "Printing failed", "document=text"}) == 1; }));
    EXPECT_EQ(logs.Count({"Printing failed", "paper jam"}), 1u);
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(Notes()[0].Text, "pos.error.printing-failed");
}

// Receipt work has no meaning on a page printer: text and drawer are accepted without effect, the
// test print is refused, and reports go through the page renderer.
TEST_F(Printing, A4PrinterKind) {
    std::atomic<int> reports = 0;
    Make(Kind("StandardA4Printer", "a4 office"), {}, [&](const A4Report& in) -> Result<std::vector<imaging::Gray>> {
        ++reports;
        // Checked on the worker, inside the renderer: the texts passed along have to be ready to
        // format amounts.
        EXPECT_EQ(in.Texts.Amount(decimal::MustParse("1234.5")), "1.234,50");
        return std::vector<imaging::Gray>{imaging::Gray::New(2480, 3508)};
    });
    logging::Capture logs;
    EXPECT_TRUE(svc_->PrintText("nothing\n"));
    EXPECT_TRUE(svc_->OpenDrawer());
    auto test = svc_->PrintTest();
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().Text(), "Probna štampa je moguća samo na štampaču za isečke");

    model::Report report;
    report.Number = 17;
    ASSERT_TRUE(svc_->PrintReport(report));
    // The text and the drawer were asked for first. Had either been sent, the report would not be
    // the only call.
    ASSERT_TRUE(spooler_->WaitCalls(1));
    auto calls = spooler_->Calls();
    ASSERT_EQ(calls.size(), 1u);  // neither the text nor the drawer printed
    EXPECT_EQ(calls[0].printer, "A4 Office");
    EXPECT_EQ(calls[0].doc, "report-17");
    EXPECT_TRUE(calls[0].o.A4);
    EXPECT_EQ(reports.load(), 1);

    // Without a page renderer the job fails with a clear error.
    ASSERT_TRUE(svc_->PrintInvoice({}, Response()));
    EXPECT_TRUE(Eventually([&] { return logs.Count({"Printing failed", std::string(errNoA4)}) == 1; }));
    EXPECT_EQ(spooler_->Calls().size(), 1u);
}

TEST_F(Printing, DrawerOnAGenericPrinterGoesAtOnce) {
    Make(Kind("GenericPosPrinter"));
    ASSERT_TRUE(svc_->OpenDrawer());
    auto calls = spooler_->Calls();  // no waiting: the caller's thread sent it
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].doc, "Open drawer");
    // Two commands of five bytes that differ in their third byte, 0x30 and 0x31, sent together as
    // one job.
    EXPECT_EQ(calls[0].raw, (std::vector<uint8_t>{0x1B, 0x70, 0x30, 0x32, 0x4B, 0x1B, 0x70, 0x31, 0x32, 0x4B}));

    logging::Capture logs;
    spooler_->FailNext(Error::New("printing: OpenPrinter \"Kasa\": offline"));
    // A drawer that won't open is no error for the caller and raises no notification; it leaves
    // one warning in the log.
    EXPECT_TRUE(svc_->OpenDrawer());
    EXPECT_EQ(logs.Count({"WARN", "Failed to open drawer", "offline"}), 1u);
    EXPECT_TRUE(Notes().empty());
}

// Compares whole pictures with the renderer's own, so any setting that is lost or mixed up on the
// way changes the pixels.
TEST_F(Printing, ReceiptImagesAsDrawn) {
    Make([](config::Config& c) {
        c.Agent.Printer.Type = "GenericPosPrinter";
        c.Agent.Printer.Name = "Kasa";
        c.Agent.Printer.FontName = "Consolas";
        c.Agent.Printer.FontSize = 22;
        c.Agent.Printer.DPI = 203;
        c.Agent.Printer.LineSpacing = 9;
        c.Agent.Printer.MarginLeft = 4;
        c.Agent.Printer.MarginTop = 7;
        c.Agent.Printer.FontBold = false;
        // The 4 is the module scale, the same number the expected QR image is drawn with below.
        c.Agent.Printer.QRCodeSize = {false, 4};
    });
    receipt::Options base;
    base.Font = {"Consolas", 22, false};
    base.LineSpacing = 9;
    // Left 4 and top 7, from the two margin settings; the other two stay 0.
    base.Margins = {4, 7, 0, 0};

    // A report: bold, the font's line spacing, no top margin, at 72 dpi.
    model::Report report;
    report.Journal = "DNEVNI IZVEŠTAJ\nUkupno: 100,00\n";
    ASSERT_TRUE(svc_->PrintReport(report));
    // An invoice without a verification URL: no QR code, at the configured dpi.
    ASSERT_TRUE(svc_->PrintInvoice({}, Response(false)));
    // An invoice with one: the QR code at the module scale.
    ASSERT_TRUE(svc_->PrintInvoice({}, Response(true)));
    ASSERT_TRUE(spooler_->WaitCalls(3));
    const auto calls = spooler_->Calls();

    receipt::Options r = base;
    r.Journal = *report.Journal;
    r.Font.Bold = true;
    // The configured spacing of 9 doesn't apply to reports; with this font they use 5.
    r.LineSpacing = 5;
    r.Margins.Top = 0;
    // The report has no number, so the document name has none either.
    EXPECT_EQ(calls[0].doc, "report");
    EXPECT_EQ(calls[0].o.PrinterDPI, 72);
    ASSERT_EQ(calls[0].pages.size(), 1u);
    EXPECT_EQ(calls[0].pages[0].pix, Expected(r, 72).pix);

    receipt::Options inv = base;
    inv.Journal = kJournal;
    EXPECT_EQ(calls[1].doc, "KVRN4H2A-KVRN4H2A-12");
    EXPECT_EQ(calls[1].o.PrinterDPI, 203);
    // Drawn at a scale of 203 / 72, about 2.82, while the report above used 1.
    EXPECT_EQ(calls[1].pages[0].pix, Expected(inv, 203).pix);

    inv.QR = **receipt::QRImage(kURL, 4);
    const imaging::NRGBA withQR = Expected(inv, 203);
    EXPECT_EQ(calls[2].pages[0].pix, withQR.pix);
    // Guards the comparison itself: two receipts that both lacked the QR code would be equally
    // tall.
    EXPECT_GT(withQR.height, calls[1].pages[0].height);
}

// The bottom rows of a grey image.
imaging::Gray Bottom(const imaging::Gray& g, int rows) {
    // Clamped, so a picture shorter than the wanted rows is returned whole instead of reading
    // before its start.
    rows = std::min(rows, g.height);
    imaging::Gray out = imaging::Gray::New(g.width, rows);
    // Grey pixels take one byte each, so the last rows begin rows * width bytes before the end.
    std::copy(g.pix.end() - static_cast<ptrdiff_t>(rows) * g.width, g.pix.end(), out.pix.begin());
    return out;
}

// A receipt far taller than the one-piece image bound prints whole on a page printer (in
// pages of at most maxPageRows rows) and on an ESC/POS printer, down to its QR code.
TEST_F(Printing, ReceiptsBeyondTheOnePieceBoundPrintWhole) {
    std::string journal;
    // 1200 numbered lines; the count runs from 0 to 96 and starts over, which keeps the column
    // three characters wide.
    for (int i = 0; i < 1200; ++i) journal += fmt::format("{:>4} Hleb beli 500g  1x{:>3}\n", i, i % 97);
    // The code is the last thing on the receipt, so reading it from the bottom rows proves that
    // the end was printed.
    journal += "{{qr-code}}\n";
    model::InvoiceResponse big = Response();
    big.Journal = journal;
    const std::string dir = dir_.Path();

    Make([](config::Config& c) {
        Kind("GenericPosPrinter")(c);
        c.Agent.Printer.DPI = 72;
    });
    ASSERT_TRUE(svc_->PrintInvoice({}, big));
    ASSERT_TRUE(spooler_->WaitCalls(1));
    auto calls = spooler_->Calls();
    ASSERT_GE(calls[0].pages.size(), 2u);
    // Pages of equal width can be put back together by appending their bytes, since rows are
    // stored one after another.
    imaging::NRGBA joined = calls[0].pages[0];
    for (size_t i = 1; i < calls[0].pages.size(); ++i) {
        const imaging::NRGBA& p = calls[0].pages[i];
        ASSERT_EQ(p.width, joined.width);
        EXPECT_LE(p.height, printer::maxPageRows);
        joined.pix.insert(joined.pix.end(), p.pix.begin(), p.pix.end());
        joined.height += p.height;
    }
    // Without this the test could pass on a receipt that fits in one piece.
    EXPECT_GT(joined.height, config::receipt::maxImageHeight);
    EXPECT_EQ(escpos::testing::Zbar(Bottom(imaging::ToGray(joined), 4000), dir + "/pages.png"), kURL);
    EXPECT_TRUE(Notes().empty());

    // Starts again with a new spooler, so the wait below counts from zero.
    Make(Kind("EscPosPrinter"));
    ASSERT_TRUE(svc_->PrintInvoice({}, big));
    ASSERT_TRUE(spooler_->WaitCalls(1));
    calls = spooler_->Calls();
    // The decoder needs the width the job was made for, so it is read from the settings in use.
    const int width = static_cast<int>(settings_->Get()->Agent.Printer.EscPos.PrintWidth);
    const auto d = escpos::testing::Decode(calls[0].raw, width);
    EXPECT_TRUE(d.init);
    EXPECT_TRUE(d.cut);
    EXPECT_GT(d.img.height, config::receipt::maxImageHeight);
    EXPECT_EQ(escpos::testing::Zbar(Bottom(d.img, 4000), dir + "/escpos.png"), kURL);
    EXPECT_TRUE(Notes().empty());
}

// Printer settings that cannot print are refused in the renderer's words, under the key of the
// setting that, set back to its saved value or else its default, lets them print.
TEST(CheckPrintout, RefusesWhatCannotPrintNamingTheSetting) {
    using Set = std::function<void(config::Config&)>;
    // Builds a change to an ESC/POS printer from font size, print width and row length, the three
    // values these cases vary.
    auto escpos = [](int64_t font, int64_t width, int64_t row) -> Set {
        return [=](config::Config& c) {
            c.Agent.Printer.Type = "EscPosPrinter";
            c.Agent.Printer.FontSize = font;
            c.Agent.Printer.EscPos.PrintWidth = width;
            c.Agent.RowLength = row;
        };
    };
    // The same for a page-wise receipt printer, where resolution takes the place of print width.
    auto generic = [](int64_t dpi, int64_t font, int64_t row) -> Set {
        return [=](config::Config& c) {
            c.Agent.Printer.Type = "GenericPosPrinter";
            c.Agent.Printer.DPI = dpi;
            c.Agent.Printer.FontSize = font;
            c.Agent.RowLength = row;
        };
    };
    const Set none = [](config::Config&) {};
    struct Case {
        const char* name;
        Printout printout;
        Set set;
        std::string want;  // the start of the refusal; empty: accepted
        // Blame goes to the one setting whose reset cures the print. With font 40 and 60 a row at
        // 600 dpi, the default font is enough and font-size is named. If 40 was already the saved
        // font, resetting it changes nothing, but going back to 40 a row does, so row-length is
        // named. When no single reset helps, the key is the general "pos.printer".
        Set saved = {};    // the saved settings the change is blamed against; none: the defaults
    } cases[] = {
        {"defaults", Printout::Receipts, none, ""},
        {"report defaults", Printout::Reports, none, ""},
        {"ESC/POS defaults", Printout::Receipts, escpos(22, 576, 40), ""},
        {"ESC/POS font too wide", Printout::Receipts, escpos(500, 576, 40), "pos.printer.font-size: receipt: image of 96"},
        {"ESC/POS scale", Printout::Receipts, escpos(1, 2048, 16), "pos.printer.font-size: receipt: scale "},
        {"ESC/POS font too small for the width", Printout::Receipts, escpos(1, 576, 40),
         "pos.printer.font-size: receipt: scale 30.2"},
        {"ESC/POS font 2", Printout::Receipts, escpos(2, 576, 40), ""},
        {"generic font at 600 dpi", Printout::Receipts, generic(600, 100, 40), "pos.printer.font-size: receipt: image of "},
        {"generic rows at 600 dpi", Printout::Receipts, generic(600, 22, 200), "pos.row-length: receipt: image of "},
        {"generic font and rows", Printout::Receipts, generic(600, 40, 60), "pos.printer.font-size: receipt: image of "},
        {"generic rows, the saved font", Printout::Receipts, generic(600, 40, 60), "pos.row-length: receipt: image of ",
         generic(600, 40, 40)},
        {"no one setting", Printout::Receipts, generic(600, 100, 200), "pos.printer: receipt: image of "},
        {"generic at 203 dpi", Printout::Receipts, generic(203, 22, 40), ""},
        {"A4 printer", Printout::Receipts,
         [](config::Config& c) {
             // A font size refused on a receipt printer is accepted here, because this kind
             // doesn't print receipts in that font.
             c.Agent.Printer.Type = "StandardA4Printer";
             c.Agent.Printer.FontSize = 500;
         },
         ""},
        {"report on a receipt", Printout::Reports,
         [](config::Config& c) {
             c.Reports.Print.Format = "receipt";
             c.Reports.Print.FontSize = 500;
         },
         "reports.print.font-size: receipt: image of "},
        {"report on A4", Printout::Reports,
         [](config::Config& c) {
             // The same font size as in the case before; only the format decides whether it is
             // judged.
             c.Reports.Print.Format = "a4";
             c.Reports.Print.FontSize = 500;
         },
         ""},
    };
    for (const Case& k : cases) {
        config::Config c = config::Default();
        k.set(c);
        // These settings are valid as configuration, so a refusal further down can come only from
        // the printability check.
        ASSERT_TRUE(c.Validate()) << k.name;
        std::optional<config::Config> saved;
        if (k.saved) {
            saved = config::Default();
            k.saved(*saved);
        }
        // A null pointer stands for the defaults as the settings to compare with.
        auto r = CheckPrintout(c, k.printout, saved ? &*saved : nullptr);
        if (k.want.empty()) {
            EXPECT_TRUE(r) << k.name << ": " << r.error().Text();
            continue;
        }
        ASSERT_FALSE(r) << k.name;
        EXPECT_TRUE(r.error().Text().starts_with(k.want)) << k.name << ": " << r.error().Text();
        const Unprintable* u = AsUnprintable(r.error());
        ASSERT_NE(u, nullptr) << k.name;
        // The key is the part of the expected text before its first colon: "pos.row-length:
        // receipt: ..." gives "pos.row-length".
        EXPECT_EQ(k.want.substr(0, k.want.find(':')), u->key) << k.name;
    }
}

// Only what will print is judged: the POS service's receipts when it and its printing are on,
// the panel's reports when they are activated and printed on a receipt printer.
TEST(CheckSettings, JudgesOnlyWhatWillPrint) {
    // The two refusals to expect: font size 1 fails for receipts by its scale, font size 500 fails
    // for reports.
    const std::string receipts = "pos.printer.font-size: receipt: scale ", reports = "reports.print.font-size: ";
    struct Case {
        bool pos, printing, reports;
        const char* format;
        std::vector<std::string> want;  // the refusals' starts, one a line
    } cases[] = {
        {true, true, false, "receipt", {receipts}},
        {true, false, false, "receipt", {}},
        {false, true, false, "receipt", {}},
        {false, false, true, "receipt", {reports}},
        {false, false, true, "a4", {}},
        {true, true, true, "a4", {receipts}},
        {true, true, true, "receipt", {receipts, reports}},
        {false, true, false, "a4", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(fmt::format("pos {} printing {} reports {} {}", k.pos, k.printing, k.reports, k.format));
        config::Config c = config::Default();
        // Both font sizes that can't print are set in every case. The switches and the format
        // alone decide which of them is judged.
        c.Agent.Enabled = k.pos;
        c.Agent.Printer.PrintingEnabled = k.printing;
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.FontSize = 1;
        c.Reports.Enabled = k.reports;
        c.Reports.Print.Format = k.format;
        c.Reports.Print.FontSize = 500;
        auto r = CheckSettings(c, config::Default());
        if (k.want.empty()) {
            EXPECT_TRUE(r) << r.error().Text();
            continue;
        }
        ASSERT_FALSE(r);
        // Several refusals come in one error, one a line, the receipts' before the reports'.
        const std::vector<std::string> lines = text::Split(r.error().Text(), "\n");
        ASSERT_EQ(lines.size(), k.want.size()) << r.error().Text();
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(k.want[i])) << lines[i];
    }
}

// The largest ESC/POS font size the check accepts prints a receipt of the row length; one
// more is refused.
TEST_F(Printing, TheLargestAcceptedFontSizePrints) {
    // Everything but the font size stays at its default, so the search below moves along a single
    // setting.
    auto at = [](int64_t font) {
        config::Config c = config::Default();
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.FontSize = font;
        return c;
    };
    auto prints = [](const config::Config& c) { return CheckPrintout(c, Printout::Receipts).has_value(); };
    // Halves the range while keeping lo accepted and hi refused; the two checks below make sure of
    // that at the start.
    int64_t lo = config::Default().Agent.Printer.FontSize, hi = config::receipt::maxFontSize;  // lo accepted, hi refused
    ASSERT_TRUE(prints(at(lo)));
    ASSERT_FALSE(prints(at(hi)));
    // Stops when the two are neighbours, so lo is accepted and the very next size isn't. Between
    // 22 and 100, say, the first try would be 61.
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        (prints(at(mid)) ? lo : hi) = mid;
    }
    Make([&](config::Config& c) {
        // Replaces the whole configuration, so the printer name has to be set after it.
        c = at(lo);
        c.Agent.Printer.Name = "Kasa";
    });
    // A line of the full row length, so the receipt is as wide as the setting allows.
    std::string journal = std::string(static_cast<size_t>(settings_->Get()->Agent.RowLength), 'W') + "\n{{qr-code}}\n";
    model::InvoiceResponse r = Response();
    r.Journal = journal;
    ASSERT_TRUE(svc_->PrintInvoice({}, r));
    ASSERT_TRUE(spooler_->WaitCalls(1));
    const auto d = escpos::testing::Decode(spooler_->Calls()[0].raw, 576);
    EXPECT_EQ(escpos::testing::Zbar(d.img, dir_.Path() + "/largest.png"), kURL);
    EXPECT_TRUE(Notes().empty());
}

// Loading never judges the printer settings; a save with the check refuses what cannot print
// and leaves the file and the settings as they were, one without it (reports activated) is kept.
TEST(CheckSettings, AtSaveOnly) {
    config::testing::TempDir dir;
    dir.Write(config::DefaultFileText());
    // The overrides make an ESC/POS printer that prints and a report font size that can't, and
    // loading has to accept them all the same.
    auto s = config::Load(dir.Path(), {"pos.printer.type=EscPosPrinter", "pos.printer.printing-enabled=true",
                                       "reports.print.font-size=500"},
                          Build());
    ASSERT_TRUE(s) << s.error().Text();
    // Read after loading, so the comparison shows what the save did and not what loading did.
    const std::string before = *fsx::ReadFile(dir.Path() + "/config/config.yaml");
    // The check is passed to this one save. It refuses font size 1, and nothing may have been
    // written by then.
    auto saved = (*s)->Update([](config::Config& c) { c.Agent.Printer.FontSize = 1; }, CheckSettings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text().substr(0, 40), "pos.printer.font-size: receipt: scale 30") << saved.error().Text();
    EXPECT_EQ(*fsx::ReadFile(dir.Path() + "/config/config.yaml"), before);
    // The settings in memory have to be unchanged too, not just the file.
    EXPECT_EQ((*s)->Get()->Agent.Printer.FontSize, config::Default().Agent.Printer.FontSize);

    // No check is passed, so the report font size of 500 doesn't hold up this save.
    ASSERT_TRUE((*s)->Update([](config::Config& c) { c.Reports.Enabled = true; }));
    EXPECT_TRUE((*s)->Get()->Reports.Enabled);
    // Shows that a successful save does write the file, which gives the unchanged file above its
    // meaning.
    EXPECT_NE(*fsx::ReadFile(dir.Path() + "/config/config.yaml"), before);
}

// Settings that cannot print stop no print but their own: the judgement at start logs the key
// at ERROR and raises the failed-print notice; receipt jobs fail with that reason and print
// nothing, the drawer still opens, and a change that prints is printed.
TEST_F(Printing, SettingsThatCannotPrint) {
    Make([](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.Name = "Kasa";
        c.Agent.Printer.PrintingEnabled = true;
        c.Agent.Printer.FontSize = 1;
    });
    const std::string reason = "pos.printer.font-size: receipt: scale 30.2";
    // Counts only the failed-print notices at error level, by adding up the comparisons as 0 or 1.
    auto failedPrints = [&] {
        size_t n = 0;
        for (const auto& note : Notes()) n += note.Text == "pos.error.printing-failed" && note.Level == events::Level::Error;
        return n;
    };
    {
        // The capture ends with this block, so lines from the later jobs don't mix into it.
        logging::Capture logs;
        svc_->CheckAtStart();
        const auto lines = logs.Find({"ERROR", "Printer settings can't print", "key=pos.printer.font-size"});
        ASSERT_EQ(lines.size(), 1u) << text::JoinStrings(logs.Lines(), "\n");
        EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
        EXPECT_EQ(failedPrints(), 1u);
    }
    const model::Report report;
    const std::function<Result<void>()> jobs[] = {
        [&] { return svc_->PrintInvoice({}, Response()); },
        [&] { return svc_->PrintReport(report); },
        [&] { return svc_->PrintText("Hvala"); },
        [&] { return svc_->PrintTest(); },
    };
    // The refusal comes straight from the call and not from the worker, so the caller learns the
    // reason.
    for (const auto& job : jobs) {
        auto r = job();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with(reason)) << r.error().Text();
    }
    // One from the check at start and one each from the invoice, the report and the text.
    EXPECT_EQ(failedPrints(), 4u);  // the test print answers the panel instead
    ASSERT_TRUE(svc_->OpenDrawer());
    // The drawer is the first job the spooler gets, so none of the four refused ones was sent.
    ASSERT_TRUE(spooler_->WaitCalls(1));
    EXPECT_EQ(spooler_->Calls()[0].doc, "Open drawer");

    // Changed under the running service, without a new Make: settings are read again for the next
    // job.
    settings_->Apply([](config::Config& c) { c.Agent.Printer.FontSize = 22; });
    ASSERT_TRUE(svc_->PrintInvoice({}, Response()));
    ASSERT_TRUE(spooler_->WaitCalls(2));
    const auto d = escpos::testing::Decode(spooler_->Calls()[1].raw, 576);
    EXPECT_EQ(escpos::testing::Zbar(d.img, dir_.Path() + "/fixed.png"), kURL);

    // With printing off the same font size is not judged at start.
    Make([](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.FontSize = 1;
    });
    logging::Capture logs;
    svc_->CheckAtStart();
    EXPECT_EQ(logs.Count({"Printer settings can't print"}), 0u);
    EXPECT_TRUE(Notes().empty());
}

TEST_F(Printing, PanelReportOnAReceiptPrinter) {
    Make(Kind(""));  // the panel names its own printer
    struct Case {
        std::string font;
        // The spacing depends on the font: 2 for NK57, 3 for IBM Plex and for no name, 1 for a
        // font such as Courier.
        int lineSpacing;
    } cases[] = {{"NK57", 2}, {"IBM Plex", 3}, {"", 3}, {"Courier", 1}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        // The blanks and lower case in the name are dealt with by the same lookup as for the
        // configured printer.
        ASSERT_TRUE(svc_->PrintReportReceipt(" a4 office ", "daily", "DNEVNI\n", k.font, 18, 3, 4));
        const auto calls = spooler_->Calls();  // printed at once
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls[i].printer, "A4 Office");
        EXPECT_EQ(calls[i].doc, "daily");
        EXPECT_EQ(calls[i].o.PrinterDPI, 72);
        receipt::Options o;
        o.Journal = "DNEVNI\n";
        // Reports are bold here as well, though the panel passes no such choice.
        o.Font = {k.font, 18, true};
        o.LineSpacing = k.lineSpacing;
        // The 3 and 4 at the end of the call are the left and top margins.
        o.Margins = {3, 4, 0, 0};
        EXPECT_EQ(calls[i].pages[0].pix, Expected(o, 72).pix) << k.font;
    }
}

TEST_F(Printing, ReceiptPNGCarriesTheQRCode) {
    Make(Kind(""));  // no printer needed
    esdc::journal::JournalOptions opts;
    opts.Identification = esdc::journal::Identification{"POS-0042", "code128", std::nullopt};
    // Nothing is printed: the picture is returned to the caller, which is why no printer has to be
    // set. The last argument is the line spacing.
    auto png = svc_->ReceiptPNG({nullptr, &opts}, Response(), 20, 2);
    ASSERT_TRUE(png) << png.error().Text();
    auto img = imaging::DecodePNG(*png);
    ASSERT_TRUE(img) << img.error().Text();
    // The QR code is drawn at module scale 3, and the rest comes from the agent's defaults.
    receipt::Options o = receipt::AgentDefaults(kJournal, **receipt::QRImage(kURL, 3));
    o.LineSpacing = 2;
    o.Barcode = receipt::Barcode{"POS-0042", "code128", ""};
    auto want = receipt::Render(o);
    ASSERT_TRUE(want);
    // The picture survives the PNG step unchanged, so it can be compared pixel by pixel.
    EXPECT_EQ(img->pix, want->pix);
    const std::string dir = dir_.Path();
    auto seen = escpos::testing::Zbar(imaging::ToGray(*img), dir + "/receipt.png");
    // The picture holds a QR code and a barcode, so the reader's answer is searched for each
    // instead of compared as a whole.
    EXPECT_NE(seen.find(kURL), std::string::npos) << seen;
    EXPECT_NE(seen.find("POS-0042"), std::string::npos) << seen;
}

TEST_F(Printing, Logo) {
    Make(Kind(""));
    // No QR code, so the logo is the one thing that can change the height.
    const model::InvoiceResponse resp = Response(false);
    auto plain = svc_->ReceiptPNG({}, resp, 20, 0);
    ASSERT_TRUE(plain);
    const int plainH = imaging::DecodePNG(*plain)->height;

    // A PNG logo stored by the panel is used from the next receipt on.
    imaging::NRGBA logo = imaging::NRGBA::New(120, 60);
    imaging::Fill(logo, {0, 0, 120, 60}, imaging::Black);
    ASSERT_TRUE(fsx::WriteFileAtomic(dir_.Path() + "/config/logo.png", [&] {
        auto b = *imaging::EncodePNG(logo);
        return std::string(b.begin(), b.end());
    }()));
    logging::Capture logs;
    // The same service picks up the new file without being told or restarted.
    auto withLogo = svc_->ReceiptPNG({}, resp, 20, 0);
    ASSERT_TRUE(withLogo);
    EXPECT_GT(imaging::DecodePNG(*withLogo)->height, plainH);
    EXPECT_EQ(logs.Count({"Failed to load logo"}), 0u);

    // A file that does not decode: no logo, one warning.
    ASSERT_TRUE(fsx::WriteFileAtomic(dir_.Path() + "/config/logo.png", "GIF89a not really"));
    // A logo that can't be read costs only the logo; the receipt comes out as tall as without one.
    auto broken = svc_->ReceiptPNG({}, resp, 20, 0);
    ASSERT_TRUE(broken);
    EXPECT_EQ(imaging::DecodePNG(*broken)->height, plainH);
    EXPECT_EQ(logs.Count({"WARN", "Failed to load logo", "logo.png"}), 1u);
}

// A logo of w x h pixels, white with a black bar, as PNG.
std::string BarLogo(int w, int h) {
    imaging::NRGBA img = imaging::NRGBA::New(w, h);
    imaging::Fill(img, {0, 0, w, h}, imaging::White);
    // Left, top, width and height. For 5600 x 1400 the bar starts at 700, 350 and measures 1866 x
    // 700, nearer the left edge, so a mirrored or shifted logo would show.
    imaging::Fill(img, {w / 8, h / 4, w / 3, h / 2}, imaging::Black);
    auto png = imaging::EncodePNG(img);
    return std::string(png->begin(), png->end());
}

// A logo four times wider than the receipt prints at the size it always had, from pixels scaled
// once for the printer: against the logo drawn from all of its pixels, the same image but for
// a few edge pixels, and the same pixels on every receipt.
TEST_F(Printing, LogoWiderThanThePrinterPrintsAtItsSize) {
    Make([](config::Config& c) {
        Kind("GenericPosPrinter")(c);
        c.Agent.Printer.DPI = 203;
    });
    // Far more pixels than the receipt is wide, so the service has to scale them down.
    const std::string png = BarLogo(5600, 1400);
    ASSERT_TRUE(fsx::WriteFileAtomic(dir_.Path() + "/config/logo.png", png));
    ASSERT_TRUE(svc_->PrintInvoice({}, Response()));
    ASSERT_TRUE(svc_->PrintInvoice({}, Response()));
    ASSERT_TRUE(spooler_->WaitCalls(2));
    const auto calls = spooler_->Calls();
    ASSERT_EQ(calls[0].pages.size(), 1u);
    const imaging::NRGBA& got = calls[0].pages[0];
    // Both receipts have to use the same scaled pixels, so they match to the last byte.
    EXPECT_EQ(calls[1].pages[0].pix, got.pix);

    receipt::Options o = ReceiptOptions(*settings_->Get(), kJournal);
    o.QR = **receipt::QRImage(kURL, 4);
    // The expected picture gets the logo at its full 5600 pixels and leaves the scaling to the
    // renderer.
    o.Logo = imaging::Picture::Of(*DecodeLogo({reinterpret_cast<const uint8_t*>(png.data()), png.size()}));
    const imaging::NRGBA want = Expected(o, 203);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    size_t differ = 0, bar = 0;
    // Steps by pixel, four bytes at a time, and looks at the first colour byte and the opacity;
    // for a black and white logo that is enough.
    for (size_t i = 0; i < got.pix.size(); i += 4) {
        // Scaling in two steps shades edge pixels a little differently, so a difference of up to
        // 64 out of 255 is let through.
        if (std::abs(got.pix[i] - want.pix[i]) > 64 || std::abs(got.pix[i + 3] - want.pix[i + 3]) > 64) ++differ;
        if (want.pix[i + 3] == 255 && want.pix[i] < 64) ++bar;
    }
    // Asks for dark pixels worth at least 30 full rows, or the limit below would say little.
    EXPECT_GT(bar, static_cast<size_t>(got.width) * 30);  // the bar is there, and large
    // At most about 2 in 100 of the dark pixels may differ.
    EXPECT_LT(differ, bar / 50);
}

TEST(LogoCache, DecodedOncePerWidthAndSharedUntilTheFileChanges) {
    config::testing::TempDir dir;
    const std::string path = dir.Path() + "/logo.png";
    std::atomic<int> decodes = 0;
    // The decoder is passed in, so the test can count how often the cache really decodes.
    const LogoCache cache([&](std::span<const uint8_t> b) {
        ++decodes;
        return DecodeLogo(b);
    });
    EXPECT_TRUE(cache.Get(path, 576).Empty());  // no file: no logo, nothing decoded
    EXPECT_EQ(decodes, 0);

    ASSERT_TRUE(fsx::WriteFileAtomic(path, BarLogo(2000, 500)));
    const imaging::Picture first = cache.Get(path, 576);
    ASSERT_FALSE(first.Empty());
    // Width and height stay those of the file, 2000 x 500, so the layout is the same, while the
    // pixels shrink to 576 wide and 500 * 576 / 2000 = 144 high.
    EXPECT_EQ(first.width, 2000);
    EXPECT_EQ(first.height, 500);
    EXPECT_EQ(first.pixels->width, 576);
    EXPECT_EQ(first.pixels->height, 144);
    {
        // The inner block ends by joining all eight threads, so the count is read after their last
        // Get.
        std::vector<std::jthread> jobs;
        for (int i = 0; i < 8; ++i)
            jobs.emplace_back([&] {
                // Compares the handle and not the contents: all of them have to share one set of
                // pixels.
                for (int k = 0; k < 20; ++k) EXPECT_EQ(cache.Get(path, 576).pixels, first.pixels);
            });
    }
    EXPECT_EQ(decodes, 1);

    // Another width is decoded once too; the first is still kept.
    const imaging::Picture narrow = cache.Get(path, 384);
    EXPECT_EQ(narrow.pixels->width, 384);
    EXPECT_EQ(cache.Get(path, 384).pixels, narrow.pixels);
    // Asking for another width must not push out the first one.
    EXPECT_EQ(cache.Get(path, 576).pixels, first.pixels);
    EXPECT_EQ(decodes, 2);
    // A logo narrower than the width keeps its own pixels.
    EXPECT_EQ(cache.Get(path, 4000).pixels->width, 2000);

    // A logo stored anew is seen from the next print on; a job holding the old one keeps it.
    ASSERT_TRUE(fsx::WriteFileAtomic(path, BarLogo(1000, 1000)));
    const imaging::Picture next = cache.Get(path, 576);
    EXPECT_EQ(next.width, 1000);
    // A square logo of 1000 scaled to 576 wide is 576 high as well.
    EXPECT_EQ(next.pixels->height, 576);
    // The earlier picture shares ownership of its pixels, so replacing the file doesn't pull them
    // away from a job still drawing.
    EXPECT_EQ(first.pixels->width, 576);
    // One for each of the widths 576, 384 and 4000 of the old file, and one for the new file.
    EXPECT_EQ(decodes, 4);

    // One that does not decode: no logo, one warning and one decode for any number of prints.
    logging::Capture logs;
    ASSERT_TRUE(fsx::WriteFileAtomic(path, "GIF89a not really"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(cache.Get(path, 576).Empty());
    // The failure is remembered too: five prints add a single decode to the four before.
    EXPECT_EQ(decodes, 5);
    EXPECT_EQ(logs.Count({"WARN", "Failed to load logo", "logo.png"}), 1u);

    ASSERT_TRUE(fsx::WriteFileAtomic(path, BarLogo(100, 50)));
    // A good file clears the remembered failure. At 100 pixels it is narrower than 576 and keeps
    // its own size.
    EXPECT_EQ(cache.Get(path, 576).pixels->width, 100);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(cache.Get(path, 576).Empty());
    // The sixth decode was for the 100 x 50 logo; noticing that the file is gone needs none.
    EXPECT_EQ(decodes, 6);
}

// A w x h image, black on its left half and white on the right, as JPEG and as GIF.
std::vector<uint8_t> JPEGOf(int w, int h) {
    imaging::NRGBA img = imaging::NRGBA::New(w, h);
    imaging::Fill(img, {0, 0, w / 2, h}, imaging::Black);
    // The width is w - w / 2, so an odd width is covered to its last column.
    imaging::Fill(img, {w / 2, 0, w - w / 2, h}, imaging::White);
    return imaging::testing::JPEGOf(img);
}

std::vector<uint8_t> GIFOf(int w, int h) {
    std::vector<uint8_t> indices(static_cast<size_t>(w) * h);
    // Pixels run row by row, so i % w is the column. Index 0 is black and 1 white, in the order of
    // the palette passed below.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i % w) < w / 2 ? 0 : 1;
    return imaging::testing::GIFOf(w, h, {0, 0, w, h}, indices, {imaging::Black, imaging::White});
}

// The format is told from the bytes alone, as DecodeLogo gets no file name.
TEST(DecodeLogo, ByContent) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"png", [] {
             imaging::NRGBA img = imaging::NRGBA::New(40, 20);
             imaging::Fill(img, {0, 0, 20, 20}, imaging::Black);
             imaging::Fill(img, {20, 0, 20, 20}, imaging::White);
             return *imaging::EncodePNG(img);
         }()},
        {"jpeg", JPEGOf(40, 20)},
        {"gif", GIFOf(40, 20)},
    };
    for (const Case& k : cases) {
        auto img = DecodeLogo(k.bytes);
        ASSERT_TRUE(img) << k.name << ": " << img.error().Text();
        EXPECT_EQ(img->width, 40) << k.name;
        EXPECT_EQ(img->height, 20) << k.name;
        // Samples lie well inside each half, away from the edge at column 20. The limits leave
        // room for JPEG, which doesn't keep exact colours.
        EXPECT_LT(img->At(5, 10).r, 30) << k.name;
        EXPECT_GT(img->At(35, 10).r, 225) << k.name;
        EXPECT_EQ(img->At(35, 10).a, 255) << k.name;
        // Cut short, each fails instead of giving a picture.
        std::vector<uint8_t> cut(k.bytes.begin(), k.bytes.begin() + k.bytes.size() * 3 / 4);
        EXPECT_FALSE(DecodeLogo(cut)) << k.name;
    }
    // Begins like no format the decoder knows, so the refusal differs from that of a damaged file.
    EXPECT_EQ(DecodeLogo(std::vector<uint8_t>{'B', 'M', 0, 0}).error().Text(), "image: unknown format");
}

TEST(Texts, A4Texts) {
    config::Config c = config::Default();
    auto messages = esdc::journal::NewMessages("");
    // Texts combine the number formats of the settings with the messages of one locale.
    auto t = NewTexts(c.Journal, messages.get(), {"sr", "RS", "Cyrl"});
    ASSERT_TRUE(t) << t.error().Text();
    const Texts& x = **t;
    EXPECT_EQ(x.Amount(decimal::MustParse("1234.5")), "1.234,50");
    EXPECT_EQ(x.Price(decimal::MustParse("1234.5")), "1.234,50");
    // Quantities don't pad the fraction: 1234.5 ends in ",5", where amounts and prices end in
    // ",50".
    EXPECT_EQ(x.Qty(decimal::MustParse("1234.5")), "1.234,5");
    EXPECT_EQ(x.DateTime({2026, 12, 14, 15, 56, 49, 0}), "14.12.2026. 15:56:49");
    EXPECT_EQ(x.Msg("no.such.key"), "no.such.key");
    const std::string known = messages->Get({"sr", "RS", "Cyrl"}, "summary", "");
    ASSERT_FALSE(known.empty());
    // Compared with the message table itself, so the test doesn't depend on the wording.
    EXPECT_EQ(x.Msg("summary"), known);

    c.Journal.Format.Quantity = "";
    auto q = NewTexts(c.Journal, messages.get(), {"sr", "RS", "Cyrl"});
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)->Qty(decimal::MustParse("1234.5")), "1.234,5");

    // Two decimal points make a faulty pattern. It is refused when the texts are built, not when
    // the first amount is printed.
    c.Journal.Format.Amount = "#,##0.00.00";
    EXPECT_FALSE(NewTexts(c.Journal, messages.get(), {"sr", "RS", "Cyrl"}));
}

TEST(TestReceipt, Journal) {
    config::EscPos s = config::Default().Agent.Printer.EscPos;
    struct Case {
        // The expected line names the connection and what belongs to it: port, speed and handshake
        // for serial, the address for network, nothing more for a queue.
        std::string connection, port, address, line;
    } cases[] = {
        {"serial", "/dev/ttyUSB0", "", "serial /dev/ttyUSB0 38400 dtr-dsr"},
        {"network", "", "10.0.0.5:9101", "network 10.0.0.5:9101"},
        {"queue", "", "", "queue"},
    };
    for (const Case& k : cases) {
        s.Connection = k.connection;
        s.SerialPort = k.port;
        s.Address = k.address;
        // 42 characters a row, which is why the line of digits checked below is exactly 42 long.
        const std::string j = testJournal(42, s);
        std::vector<std::string> lines;
        // Takes only text that ends in a line break, so the count of ten also shows that the last
        // line has its own.
        for (size_t at = 0, nl; (nl = j.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(j.substr(at, nl - at));
        ASSERT_EQ(lines.size(), 10u) << j;
        EXPECT_EQ(lines[0], "!{{ПРОБНА ШТАМПА / TEST}}!");
        EXPECT_EQ(lines[2], "          РСТЋУФХЦЧЏШ абвгдђежз");
        EXPECT_EQ(lines[5], "123456789012345678901234567890123456789012");
        EXPECT_EQ(lines[6], k.line);
        EXPECT_EQ(lines[7], "203 dpi, 576 dots");
        const int modules = *escpos::QRModules(SampleVerificationURL());
        // Works out the size from the code's modules and the whole dots each gets when aiming at
        // 45 mm. A dot at 203 dpi is about 0.125 mm, so the result can miss 45 but has to stay
        // between 40 and 50.
        const double mm = escpos::QRSizeMM(modules, escpos::QRModuleDots(modules, 45, 203, 576), 203);
        EXPECT_EQ(lines[8], fmt::format("QR: {:.1f} mm (PURS: 40-50 mm)", mm));
        EXPECT_GE(mm, 40);
        EXPECT_LE(mm, 50);
        EXPECT_EQ(lines[9], "{{qr-code}}");
    }
    EXPECT_EQ(SampleVerificationURL().size(), 830u);
    EXPECT_TRUE(SampleVerificationURL().starts_with("https://"));
    // 23 characters is the scheme and host, so the path starts right after them.
    EXPECT_EQ(SampleVerificationURL().find("/v/?vl="), 23u);
}

TEST(EscPosLayout, ScaledJustUnderThePrintWidth) {
    config::EscPos s = config::Default().Agent.Printer.EscPos;
    // Three print widths, so the scaling can't be right for just one of them.
    for (int width : {384, 576, 832}) {
        s.PrintWidth = width;
        receipt::Options o;
        o.Journal = kJournal;
        o.Font = {"Consolas", 22, true};
        o.AdjustQR = true;  // switched off for the printer
        auto img = escposLayout(kURL, s, o);
        ASSERT_TRUE(img) << img.error().Text();
        EXPECT_LT(img->Width(), width);
        // At most two dots may be lost to rounding: for 576 the width has to be 574 or 575.
        EXPECT_GE(img->Width(), width - 2);
        auto none = escposLayout("", s, o);
        ASSERT_TRUE(none);
        // The code adds height, so a layout without it has to be lower.
        EXPECT_LT(none->Height(), img->Height());
    }
}

}  // namespace
}  // namespace kvirn::agent::printing
