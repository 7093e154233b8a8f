// Small fakes of the services the panel shows, and the panel served over loopback through
// the same layers as the program (CORS, canonical path, router).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/testing/temp_dir.hpp"
#include "esdc/api/middleware.hpp"
#include "esdc/history/history.hpp"
#include "esdc/store/store.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/json/json.hpp"
#include "sdcerr/sdcerr.hpp"
#include "ui/web/server.hpp"
#include "update/service.hpp"

namespace kvirn::ui::web::testing {

// Starts as a reader without a card, where each Result fails with "no card". A test assigns the
// fields or calls Insert, and the overrides hand back whatever the fields hold at that moment.
struct FakeCard final : Card {
    std::mutex mu;
    bool present = false;
    Result<void> pin = Fail(Error::New("no card"));
    Result<card::CertificateInfo> info = Fail(Error::New("no card"));
    Result<model::AmountStatus> amounts = Fail(Error::New("no card"));

    bool IsCardPresent() const override { return present; }
    Result<void> CheckPINEntered() const override { return pin; }
    Result<card::CertificateInfo> CertificateInfo() const override { return info; }
    Result<model::AmountStatus> AmountStatus() override { return amounts; }

    // A present card with a verified PIN whose subject has this UID.
    void Insert(const std::string& uid) {
        present = true;
        // An empty Result<void> means success, so the state route then reports pinRequired as
        // false.
        pin = {};
        card::CertificateInfo ci;
        // The UID is the serial number of the certificate's subject, so it is stored there and
        // needs no field of its own.
        ci.Subject.SerialNumber = uid;
        ci.Subject.BusinessName = "Radnja Zvezda";
        ci.Subject.TIN = "100000001";
        ci.Subject.LocationName = "Prodavnica 1";
        ci.Certificate.NotAfter = model::Instant::FromUnix(1830297599);  // 2027-12-31T23:59:59Z
        info = ci;
        amounts = model::AmountStatus{1234567, 10000000000};
    }
};

// Succeeds with an empty response by default, which makes the status route show its service rows
// with blank or negative values. Assign a failure to answer to see those rows left out.
struct FakeStatus final : StatusService {
    Result<model::StatusResponse> answer = model::StatusResponse{};
    Result<model::StatusResponse> Status() const override { return answer; }
};

// Handlers run on the server's side while the test waits on its own thread, so recording a call
// and copying the result happen under mu. A test that reads calls or changes result while requests
// are running should lock it too.
struct FakeReports final : Reports {
    std::mutex mu;
    bool activated = false;
    std::vector<std::string> uids;
    Result<model::Report> result = model::Report{};
    std::vector<std::string> calls;  // "daily close", "daily open", "periodic UID start end"

    Result<void> Activate() override {
        std::lock_guard l(mu);
        activated = true;
        return {};
    }
    Result<model::Report> Daily(bool closeDay, int rowLength, const esdc::journal::Locale& locale) override {
        std::lock_guard l(mu);
        // Row length and locale tag follow the words: a closing report at 40 characters is
        // recorded as "daily close 40 " and then the tag.
        calls.push_back(std::string("daily ") + (closeDay ? "close " : "open ") + std::to_string(rowLength) + " " +
                        locale.Tag());
        return result;
    }
    Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                   std::optional<model::LocalDate> end, int rowLength,
                                   const esdc::journal::Locale&) override {
        std::lock_guard l(mu);
        // A missing date adds nothing between its spaces, so UID U1 without dates at 40 characters
        // gives "periodic U1", three spaces and "40". The locale isn't recorded.
        calls.push_back("periodic " + uid + " " + (start ? start->String() : "") + " " + (end ? end->String() : "") +
                        " " + std::to_string(rowLength));
        return result;
    }
    std::vector<std::string> UIDs() override { return uids; }
};

// Records the directory of each run and gives the same answer whatever the directory is. The
// drives offered are those the test puts in the list.
struct FakeLocalAudit final : LocalAudit {
    std::mutex mu;
    std::vector<std::string> drives;
    std::vector<std::string> runs;
    taxcore::local::Result Run(const std::string& dir) override {
        std::lock_guard l(mu);
        runs.push_back(dir);
        return {{"Gotovo"}, {}};
    }
    std::vector<std::string> RemovableDrives() const override { return drives; }
};

// One result serves all three print calls, and the job is recorded before it is returned, so a
// print set to fail still shows up in jobs. CheckSettings accepts every change.
struct FakePrinting final : Printing {
    std::mutex mu;
    std::vector<std::string> jobs;  // one line per print call
    Result<void> result;
    Result<std::vector<std::string>> printers = std::vector<std::string>{"Kasa", "Kancelarija"};

    std::vector<std::string> FontNames() override { return {"IBM Plex", "Consolas"}; }
    Result<void> PrintReportA4(const std::string& printer, const model::Report&, const std::string& document) override {
        std::lock_guard l(mu);
        jobs.push_back("a4 " + printer + " " + document);
        return result;
    }
    Result<void> PrintReportReceipt(const std::string& printer, const std::string& document, const std::string&,
                                    const std::string& font, int size, int left, int top) override {
        std::lock_guard l(mu);
        // The order is printer, document, font, size, left, top, as in "receipt Kasa doc Consolas
        // 9 5 3". The unnamed third argument is left out of the line.
        jobs.push_back(fmt::format("receipt {} {} {} {} {} {}", printer, document, font, size, left, top));
        return result;
    }
    Result<void> PrintTest() override {
        std::lock_guard l(mu);
        jobs.push_back("test");
        return result;
    }
    Result<std::vector<std::string>> Printers() override { return printers; }
    std::vector<std::string> SerialPorts() override { return {"/dev/ttyS0"}; }
    Result<void> CheckSettings(const config::Config&, const config::Config&) override { return {}; }
};

// The counters rise before the configured result is returned, so they count attempts, failed ones
// included.
struct FakeUpdater final : Updater {
    std::mutex mu;
    update::Snapshot snap;
    Result<void> check;
    Result<void> install;
    int checks = 0;
    int installs = 0;

    update::Snapshot Info() override {
        std::lock_guard l(mu);
        return snap;
    }
    Result<void> Check() override {
        std::lock_guard l(mu);
        ++checks;
        return check;
    }
    Result<void> InstallNow() override {
        std::lock_guard l(mu);
        ++installs;
        return install;
    }
};

// The panel on a loopback port with fakes and the real settings, store and history.
class Panel {
public:
    struct Options {
        bool agent = true;
        bool printing = true;
        bool updater = false;  // a FakeUpdater set after Register
        std::string listen = "127.0.0.1";
        // Passed unchanged to config::Load, on top of the default file written to the temporary
        // directory.
        std::vector<std::string> overrides;
        size_t bodyAhead = 0;  // the server's read-ahead of a body; 0: its default
        size_t peerMemory = 0;  // a peer's share of the server's memory budget; 0: its default
    };

    Panel() : Panel(Options{}) {}
    explicit Panel(Options o) {
        // The file has to exist before Load reads the directory.
        dir.Write(std::string(config::DefaultFileText()));
        auto s = config::Load(dir.Path(), o.overrides);
        EXPECT_TRUE(s) << (s ? "" : s.error().Text());
        // EXPECT_TRUE records a failure but doesn't leave the constructor, so built-in defaults
        // stand in and the lines below still have settings to use.
        settings = s ? *s : *config::Defaults({});
        store = esdc::store::New(settings->DataDir());
        history = std::make_shared<esdc::history::Service>(store);
        if (o.printing) printing = std::make_shared<FakePrinting>();
        // Designated initialisers must follow the declaration order of Server::Deps, so a new
        // member goes in at its matching place. Pending count, online state and host name are
        // fixed; the card, status, report and audit fakes are shared with the test, which can
        // alter them after construction.
        auto server = Server::New({
            .Settings = settings,
            .Card = card,
            .Status = status,
            .Monitor = [this] {
                // Taken on the server's side for each state request; a test that changes state
                // after construction locks the same mutex.
                std::lock_guard l(mu);
                return state;
            },
            .PendingPackages = [] { return Result<size_t>(3); },
            .Reports = reports,
            .History = std::make_shared<HistoryOf<esdc::history::Service>>(history),
            .AgentEnabled = o.agent,
            .LocalAudit = local,
            .Hub = hub,
            .Online = [] { return true; },
            .Printing = printing,
            .Hostname = [] { return std::string("kasa-1.prodavnica.lan"); },
        });
        EXPECT_TRUE(server);
        panel = std::move(*server);
        EXPECT_TRUE(panel->Register(mux));
        // Has to come after Register and before the listener starts, because SetUpdater assigns
        // its pointer without a lock.
        if (o.updater) {
            updater = std::make_shared<FakeUpdater>();
            panel->SetUpdater(updater);
        }
        // No port is chosen here; Port() asks the listener which one it got.
        http::ServerOptions opts;
        opts.Host = o.listen;
        if (o.bodyAhead) opts.BodyAhead = o.bodyAhead;
        if (o.peerMemory) opts.PeerBudget = o.peerMemory;
        auto l = http::Server::Listen(opts, esdc::api::WithCORS(esdc::api::WithCanonicalPath(mux.AsHandler())));
        EXPECT_TRUE(l) << (l ? "" : l.error().Text());
        listener = std::move(*l);
        listener->Start();
    }
    // Stops the listener while the panel and the fakes its handlers use are still alive, since
    // members are destroyed only after this body.
    ~Panel() { listener->Stop(std::chrono::seconds(1)); }

    uint16_t Port() const { return listener->Port(); }

    // One request with the given Host and extra header lines; non-GET requests carry the
    // panel's marker unless marker is false.
    http::testing::Response Do(std::string_view method, std::string_view target, std::string_view body = "",
                               std::string headers = "", bool marker = true, std::string host = "127.0.0.1") {
        // Added to headers directly, so a caller's own header lines must each end in "\r\n". HEAD
        // gets the marker as well, which Guard demands of it.
        if (method != "GET" && marker) headers += "X-Requested-With: " + std::string(kMarker) + "\r\n";
        // The request is put together as plain text, so a test can send any Host or Origin and see
        // how Guard answers it.
        std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n", method, target, host,
                                      headers);
        // POST and PUT state their length even for an empty body, as "Content-Length: 0"; a GET or
        // DELETE without a body leaves the header out.
        if (!body.empty() || method == "POST" || method == "PUT") raw += fmt::format("Content-Length: {}\r\n", body.size());
        raw += "\r\n";
        raw += body;
        http::testing::Conn c(Port());
        // A default Response, not an exception, tells the test that connecting or sending failed.
        if (!c.ok() || !c.Send(raw)) return {};
        // A HEAD answer may state a length with no body behind it, so the reader has to know not
        // to wait for one.
        return c.ReadResponse(method == "HEAD");
    }

    // The parsed JSON body of an answer.
    static json::Document JSON(const http::testing::Response& r) {
        // Text that doesn't parse marks the test as failed and shows the body, then yields an
        // empty document so the test can run on.
        auto d = json::Parse(r.body);
        EXPECT_TRUE(d) << r.body;
        return d ? std::move(*d) : json::Document{};
    }

    // Stores a signed invoice of the UID with this counter, signed at t (Unix seconds).
    void PutInvoice(const std::string& uid, int counter, int64_t t, std::string journal = "",
                    std::string itemName = "Hleb") {
        model::AuditData d;
        d.Request = model::InvoiceRequest{};
        d.Request->InvoiceNumber = "POS-" + std::to_string(counter);
        d.Request->Cashier = "Ana";
        model::InvoiceItem item;
        item.Name = itemName;
        item.Quantity = decimal::MustParse("2");
        item.UnitPrice = decimal::MustParse("50");
        // 2 times 50, the same 100 as the payment below, so the request adds up.
        item.TotalAmount = decimal::MustParse("100");
        // The second label is a two-byte letter in UTF-8, so code that handles labels meets text
        // beyond ASCII.
        item.Labels = std::vector<std::string>{"A", "Ђ"};
        d.Request->Items = std::vector<model::InvoiceItem>{item};
        model::InvoicePayment pay;
        pay.Amount = decimal::MustParse("100");
        pay.PaymentType = model::PaymentType::Cash;
        d.Request->Payment = std::vector<model::InvoicePayment>{pay};
        d.Result = model::InvoiceResponse{};
        // For UID U1 and counter 7 this is "U1-U1-7", distinct from the request's "POS-7". It also
        // names the file, so a repeated UID and counter point to the same path.
        d.Result->InvoiceNumber = uid + "-" + uid + "-" + std::to_string(counter);
        d.Result->InvoiceCounter = std::to_string(counter) + "/" + std::to_string(counter) + "ПП";
        d.Result->SdcDateTime = model::Instant::FromUnix(t);
        // Differs from the 100 of the item and the payment, so an amount on display shows which of
        // them it was taken from.
        d.Result->TotalAmount = decimal::MustParse("1234.5");
        d.Result->TotalCounter = counter;
        d.Result->VerificationURL = "https://suf.example/v/?vl=" + std::to_string(counter);
        // An empty argument leaves the optional field unset, which is not the same as storing an
        // empty journal.
        if (!journal.empty()) d.Result->Journal = journal;
        std::string folder = settings->DataDir() + "/" + uid + "/" + std::string(esdc::store::AuditDataDir->Path());
        // ASSERT_TRUE returns from this function only, which is why it must return void; the
        // calling test continues after a failure here.
        ASSERT_TRUE(fsx::MkdirAll(folder));
        ASSERT_TRUE(esdc::store::WriteJSON(folder + "/" + *d.Result->InvoiceNumber + ".json", d));
    }

    config::testing::TempDir dir;
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<esdc::store::Store> store;
    std::shared_ptr<esdc::history::Service> history;
    // Created by the member initialisers, so they exist when the constructor body passes them to
    // Server::New.
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
    std::shared_ptr<FakeReports> reports = std::make_shared<FakeReports>();
    std::shared_ptr<FakeLocalAudit> local = std::make_shared<FakeLocalAudit>();
    // This and updater stay null unless the options ask for them, so a test has to set the option
    // before using either.
    std::shared_ptr<FakePrinting> printing;
    std::shared_ptr<FakeUpdater> updater;
    std::shared_ptr<notify::Hub> hub = std::make_shared<notify::Hub>();
    std::mutex mu;
    esdc::status::State state{"ok", true, {}};
    http::Mux mux;
    std::unique_ptr<Server> panel;
    // Declared last and so destroyed first: the listener goes before the panel, and the panel
    // before the mutex, state and fakes its callbacks reach.
    std::unique_ptr<http::Server> listener;
};

}  // namespace kvirn::ui::web::testing
