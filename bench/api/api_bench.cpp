// Round trips of GET /api/v3/status and POST /api/v3/invoices over loopback, through every
// layer of the program (CORS, canonical path, router), with fakes behind the API. Run inside
// the rig (tests/rig/run).
#include <benchmark/benchmark.h>

#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::esdc;

struct Card final : api::Card {
    Result<void> CheckPINEntered() const override { return {}; }
    Result<void> VerifyPIN(const std::string&) override { return {}; }
    Result<model::Subject> Subject() const override { return model::Subject{}; }
};
struct Config final : api::Config {
    Result<void> Check() const override { return {}; }
    Result<std::shared_ptr<const model::Environment>> Environment() const override {
        return std::make_shared<const model::Environment>();
    }
};
struct Invoices final : api::Invoices {
    Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO&, const std::optional<std::string>&,
                                                 const journal::Locale&) override {
        model::InvoiceResponse r;
        r.InvoiceNumber = "AB12CD34-AB12CD34-7";
        r.Journal = std::string(2000, 'j');
        return r;
    }
    Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string&) override {
        return std::optional<model::InvoiceResponse>();
    }
};
struct StatusFake final : api::StatusService {
    Result<model::StatusResponse> Status() const override {
        model::StatusResponse s;
        s.UID = "AB12CD34";
        return s;
    }
};
struct Reports final : api::Reports {
    Result<model::Report> Daily(bool, int, const journal::Locale&) override { return model::Report{}; }
    Result<model::Report> Periodic(const std::string&, std::optional<model::LocalDate>,
                                   std::optional<model::LocalDate>, int, const journal::Locale&) override {
        return model::Report{};
    }
};

struct Rig {
    Rig() {
        api = api::Server::New({
                  .Settings = *config::Defaults({}),
                  .Config = std::make_shared<Config>(),
                  .Card = std::make_shared<Card>(),
                  .Invoices = std::make_shared<Invoices>(),
                  .Status = std::make_shared<StatusFake>(),
                  .Reports = std::make_shared<Reports>(),
                  .Messages = journal::NewMessages(""),
                  .Hub = ui::notify::NewHub(),
                  .Bus = events::NewBus(),
              }).value();
        (void)api->Register(mux);
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        server = std::move(*http::Server::Listen(o, api::WithCORS(api::WithCanonicalPath(mux.AsHandler()))));
        server->Start();
    }
    std::unique_ptr<api::Server> api;
    http::Mux mux;
    std::unique_ptr<http::Server> server;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

std::string InvoiceBody() {
    std::string s = R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana","items":[)";
    for (int i = 0; i < 20; ++i)
        s += std::string(i ? "," : "") +
             R"({"name":"Artikal","quantity":"1.000","unitPrice":"120.00","totalAmount":"120.00","labels":["A"]})";
    return s + R"(],"payment":[{"amount":"2400.00","paymentType":"Cash"}]})";
}

void RoundTrips(benchmark::State& state, const std::string& request) {
    http::testing::Conn c(TheRig().server->Port());
    for (auto _ : state) {
        c.Send(request);
        auto r = c.ReadResponse();
        if (r.code != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Status(benchmark::State& state) { RoundTrips(state, http::testing::Raw("GET", "/api/v3/status", "", "", false)); }
void BM_CreateInvoice(benchmark::State& state) {
    RoundTrips(state, http::testing::Raw("POST", "/api/v3/invoices", "RequestId: bench\r\n", InvoiceBody(), false));
}

}  // namespace

BENCHMARK(BM_Status);
BENCHMARK(BM_CreateInvoice);
