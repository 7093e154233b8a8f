// Round trips of GET /api/v3/status and POST /api/v3/invoices over loopback, through every
// layer of the program (CORS, canonical path, router), with fakes behind the API. Run inside
// the rig (tests/rig/run).
#include <benchmark/benchmark.h>

#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "esdc/api/testing/stubs.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::esdc;

// The order of the fields matters: they are destroyed in reverse, so the server goes first, while
// the mux and the API behind its handler still exist.
struct Rig {
    Rig() {
        api = api::testing::StubServer(*config::Defaults({}), std::string(2000, 'j')).value();
        (void)api->Register(mux);
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        // A request passes CORS first, then the canonical path, then the mux. The routes are
        // registered before Start, so no request can arrive ahead of its route.
        server = std::move(*http::Server::Listen(o, api::WithCORS(api::WithCanonicalPath(mux.AsHandler()))));
        server->Start();
    }
    std::unique_ptr<api::Server> api;
    http::Mux mux;
    std::unique_ptr<http::Server> server;
};

// Built on the first call and shared by both benchmarks. RoundTrips makes that call before its
// loop, so the set-up is not timed.
Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The payment equals the sum of the items, 20 x 120.00 = 2400.00; keep the two in step when
// changing the count.
std::string InvoiceBody() {
    std::string s = R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana","items":[)";
    for (int i = 0; i < 20; ++i)
        s += std::string(i ? "," : "") +
             R"({"name":"Artikal","quantity":"1.000","unitPrice":"120.00","totalAmount":"120.00","labels":["A"]})";
    return s + R"(],"payment":[{"amount":"2400.00","paymentType":"Cash"}]})";
}

// One connection serves the whole run, so the cost of connecting is left out of the figures.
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
