// The API served over loopback with small fakes behind it, through the same layers as the
// program: CORS, canonical path, exchange log (when a writer is given), router.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "card/commands.hpp"
#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::api::testing {

// Polls until pred holds, up to limit; whether it did.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The deadline is fixed once, on the steady clock, so a change of the system time neither
    // shortens nor stretches the wait. pred runs on the calling thread and must do its own
    // locking.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still tests pred once.
    return pred();
}

// Requests are served while the test's own thread goes on, so the methods take mu. A test that
// reads pins or changes a result while requests may be running must hold it too.
struct FakeCard final : Card {
    mutable std::mutex mu;
    Result<void> pinEntered;
    std::string rightPIN = "1234";
    std::vector<std::string> pins;  // every PIN passed to VerifyPIN
    Result<model::Subject> subject = model::Subject{};

    Result<void> CheckPINEntered() const override {
        std::lock_guard l(mu);
        return pinEntered;
    }
    Result<void> VerifyPIN(const std::string& pin) override {
        std::lock_guard l(mu);
        pins.push_back(pin);
        // Three outcomes, checked in this order: the right PIN succeeds, "codeless" fails with a
        // plain error that carries no card status, and any other PIN fails with a card error. With
        // the defaults, "1234" passes and "9999" gets the card error; both are in pins by then.
        if (pin == rightPIN) return {};
        if (pin == "codeless") return kvirn::Fail(Error::New("reader went away"));
        return kvirn::Fail(card::CardErr(0x63, 0x02));
    }
    Result<model::Subject> Subject() const override {
        std::lock_guard l(mu);
        return subject;
    }
};

// There is no lock here, so set check and env before sending the requests that read them. The
// environment is const behind its pointer: replace env to change it.
struct FakeConfig final : Config {
    Result<void> check;
    Result<std::shared_ptr<const model::Environment>> env = std::make_shared<const model::Environment>();
    Result<void> Check() const override { return check; }
    Result<std::shared_ptr<const model::Environment>> Environment() const override { return env; }
};

struct FakeInvoices final : Invoices {
    std::mutex mu;
    std::function<Result<model::InvoiceResponse>(const model::InvoiceRequestDTO&)> create;
    // In place of create when set: also sees the caller.
    std::function<Result<model::InvoiceResponse>(const model::InvoiceRequestDTO&, const invoice::Caller&)> createFor;
    std::optional<std::string> lastID;
    journal::Locale lastLocale;
    invoice::Caller lastCaller;  // without Gone, which refers to the request
    bool lastLeft = false;       // whether that caller had left when it called
    std::map<std::string, model::InvoiceResponse> stored;
    std::map<std::string, uint64_t> sizes;  // file sizes other than the response's JSON
    int reads = 0;                          // responses read after admit
    kvirn::Error getError;

    Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO& r, const std::optional<std::string>& id,
                                                 const journal::Locale& l, const invoice::Caller& caller) override {
        // The callbacks are copied under the lock and run after it is released. A create that
        // blocks therefore holds up neither other requests nor a test that takes mu to read the
        // last* fields.
        std::function<Result<model::InvoiceResponse>(const model::InvoiceRequestDTO&)> fn;
        std::function<Result<model::InvoiceResponse>(const model::InvoiceRequestDTO&, const invoice::Caller&)> forCaller;
        {
            std::lock_guard g(mu);
            lastID = id;
            lastLocale = l;
            lastCaller = caller;
            lastCaller.Gone = nullptr;
            // Asked of the caller itself, since the copy has just lost its Gone. It is a snapshot:
            // a client that leaves later, while the callback runs, does not change it.
            lastLeft = caller.Left();
            fn = create;
            forCaller = createFor;
        }
        if (forCaller) return forCaller(r, caller);
        if (fn) return fn(r);
        return model::InvoiceResponse{};
    }
    // mu is held throughout, also while admit runs, so admit must not call back into this fake.
    // getError wins over a stored id.
    Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string& id, const Admit& admit) override {
        std::lock_guard g(mu);
        if (getError) return kvirn::Fail(getError);
        auto it = stored.find(id);
        if (it == stored.end()) return std::optional<model::InvoiceResponse>();
        // The stored file's bytes: what the response takes as JSON, or as set.
        auto size = sizes.find(id);
        // With sizes["a"] = 1 << 20, admit is asked about 1048576 bytes however small the stored
        // response is. A refusal gives the same empty result as an unknown id and leaves reads
        // unchanged; without an admit the response is returned unasked.
        if (admit && !admit(size != sizes.end() ? size->second : json::Marshal(it->second).size()))
            return std::optional<model::InvoiceResponse>();
        ++reads;
        return std::optional<model::InvoiceResponse>(it->second);
    }
};

struct FakeStatus final : StatusService {
    Result<model::StatusResponse> status = model::StatusResponse{};
    Result<model::StatusResponse> Status() const override { return status; }
};

struct FakeReports final : Reports {
    std::mutex mu;
    std::vector<std::string> calls;  // "daily close=1", "periodic 2024-01-01..none"
    Result<model::Report> Daily(bool closeDay, int rowLength, const journal::Locale& l) override {
        std::lock_guard g(mu);
        // The flag is formatted as a word: closing the day with a row length of 40 records "daily
        // close=true row=40 " followed by the locale tag.
        calls.push_back(fmt::format("daily close={} row={} {}", closeDay, rowLength, l.Tag()));
        return model::Report{};
    }
    Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                   std::optional<model::LocalDate> end, int, const journal::Locale& l) override {
        std::lock_guard g(mu);
        // An absent date is written as "none", so a test can tell it from a date passed on. The
        // row length is not recorded.
        calls.push_back(fmt::format("periodic uid={} {}..{} {}", uid, start ? start->String() : "none",
                                    end ? end->String() : "none", l.Tag()));
        return model::Report{};
    }
};

// Collects the notifications published on the bus.
struct Notes {
    std::mutex mu;
    std::vector<std::string> texts;
    // Returns a copy, so the caller can examine it while further notifications arrive.
    std::vector<std::string> Get() {
        std::lock_guard l(mu);
        return texts;
    }
};

// Nothing is served until the test calls Start, so a test first adjusts the fields below and then
// starts. The fakes are shared with the server and can still be changed afterwards, under their
// mutex where they have one.
class APIFixture : public ::testing::Test {
protected:
    // overrides: settings such as "reports.enabled=false".
    void Start(std::vector<std::string> overrides = {}, std::shared_ptr<logging::Writer> exchange = nullptr,
               std::shared_ptr<api::Card> realCard = nullptr) {
        auto settings = config::Defaults(std::move(overrides));
        // A failed ASSERT leaves only Start, not the test that called it; server then stays null,
        // which TearDown allows for.
        ASSERT_TRUE(settings) << settings.error().Text();
        hub->Listen(*bus);
        // Subscribed on the same bus that the server and the hub get, so notes records what is
        // published there independently of any open notification stream.
        bus->Subscribe<events::Notification>([this](events::Notification n) {
            std::lock_guard l(notes.mu);
            notes.texts.push_back(n.Text);
        });
        auto made = Server::New({.Settings = *settings,
                                 .Config = config,
                                 .Card = realCard ? realCard : std::shared_ptr<api::Card>(card),
                                 .Invoices = invoices,
                                 .Status = status,
                                 .Reports = reports,
                                 .Messages = journal::NewMessages(""),
                                 .Hub = hub,
                                 .Bus = bus,
                                 .KeepAlive = keepAlive,
                                 .DecodeMemory = decodeMemory,
                                 .DecodeWait = decodeWait});
        ASSERT_TRUE(made) << made.error().Text();
        api = std::move(*made);
        ASSERT_TRUE(api->Register(mux));
        http::Handler h = mux.AsHandler();
        if (exchange) h = WithExchangeLog(std::move(h), exchange, exchangeLimits);
        // The wrapper applied last sees a request first: client log, CORS, canonical path, then
        // the exchange log if there is one, then the router. The exchange log thus sits inside the
        // path handling and gets the request as that layer passes it on.
        h = WithClientLog(WithCORS(WithCanonicalPath(std::move(h))));
        http::ServerOptions o = serverOptions;
        o.Host = "127.0.0.1";
        auto s = http::Server::Listen(o, std::move(h));
        ASSERT_TRUE(s) << s.error().Text();
        server = std::move(*s);
        server->Start();
        // Read back from the listening server, so Do reaches it whichever port it was given.
        port = server->Port();
    }
    void TearDown() override {
        // Stopped before the members go, because running handlers use api, the mux and the fakes.
        if (server) server->Stop(std::chrono::seconds(1));
        server.reset();
    }
    http::testing::Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                               std::string_view body = "") {
        return http::testing::Do(port, method, target, headers, body);
    }

    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
    std::shared_ptr<FakeInvoices> invoices = std::make_shared<FakeInvoices>();
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
    std::shared_ptr<FakeReports> reports = std::make_shared<FakeReports>();
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::shared_ptr<ui::notify::Hub> hub = ui::notify::NewHub();
    // This and the other limits are read once, in Start; later changes have no effect on the
    // running server.
    std::chrono::milliseconds keepAlive = std::chrono::seconds(30);
    // Taken from the defaults of Deps, so a test that sets nothing runs with the server's own
    // budget, 128 << 20 = 134217728 bytes.
    size_t decodeMemory = Server::Deps{}.DecodeMemory;
    std::chrono::milliseconds decodeWait = Server::Deps{}.DecodeWait;
    http::ServerOptions serverOptions;
    ExchangeLimits exchangeLimits;
    Notes notes;
    // Members are destroyed in reverse order, so keep server declared after api and mux: it must
    // go before what its handlers refer to.
    std::unique_ptr<Server> api;
    http::Mux mux;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
};

}  // namespace kvirn::esdc::api::testing
