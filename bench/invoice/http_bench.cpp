// Invoices per second over HTTP with 1 and 8 clients, each on its own keep-alive connection:
// the program's API, routes and middleware in front of the invoice service with the instant
// card, its follow-up tasks on the scheduler's threads. Run inside the rig (tests/rig/run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "esdc/api/deps.hpp"
#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "esdc/api/testing/stubs.hpp"
#include "fixture.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"
#include "tasks/scheduler.hpp"
#include "notify/hub.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::esdc;

// Times whole exchanges, from a client's socket through middleware, routes and API to the invoice
// service and back. Up builds a fresh Rig before a run's threads start and Down destroys it after
// they finish, so each run has its own data folder and server. A failed construction leaves its
// text in error, which the benchmark must check before it touches server. dir is declared first so
// that its folder is removed last, after the service that writes there.
struct Rig {
    bench::TempDir dir;
    bench::Invoicing inv;
    std::shared_ptr<tasks::Scheduler> tasks = std::make_shared<tasks::Scheduler>(nullptr, nullptr);
    std::unique_ptr<api::Server> api;
    http::Mux mux;
    std::unique_ptr<http::Server> server;
    std::string error;

    Rig() {
        if (dir.path.empty()) {
            error = "mkdtemp";
            return;
        }
        // The follow-up of each invoice on the scheduler's threads, as in the program.
        auto built = inv.Build(dir.path);
        if (built) {
            // Build has already made the service once, with the runner it had until then; only
            // another Make takes the scheduler in.
            inv.env.deps.Runner = tasks;
            built = inv.env.Make();
        }
        if (!built) {
            error = built.error().Text();
            return;
        }
        // The service stays owned by the environment.
        std::shared_ptr<invoice::Service> svc(std::shared_ptr<void>(), inv.env.svc.get());
        // Settings and invoices come from the real environment. The stub card does not sign:
        // invoices still go to the instant card inside inv.
        auto a = api::Server::New({
            .Settings = inv.env.settings,
            .Config = std::make_shared<api::testing::StubConfig>(),
            .Card = std::make_shared<api::testing::StubCard>(),
            .Invoices = std::make_shared<api::InvoicesOf<invoice::Service>>(svc),
            .Status = std::make_shared<api::testing::StubStatus>(),
            .Reports = std::make_shared<api::testing::StubReports>(),
            .Messages = journal::NewMessages(""),
            .Hub = ui::notify::NewHub(),
            .Bus = events::NewBus(),
        });
        if (!a) {
            error = a.error().Text();
            return;
        }
        api = std::move(*a);
        (void)api->Register(mux);
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        auto s = http::Server::Listen(o, api::WithCORS(api::WithCanonicalPath(mux.AsHandler())));
        if (!s) {
            error = s.error().Text();
            return;
        }
        server = std::move(*s);
        server->Start();
    }
    ~Rig() {
        // The server stops first, so that no request hands a follow-up to a stopped scheduler. It
        // is null when the constructor returned early; tasks is set by its initializer.
        if (server) server->Stop();
        tasks->Stop();
    }
};

std::unique_ptr<Rig> rig;
std::atomic<int> ids{0};

void Up(const benchmark::State&) { rig = std::make_unique<Rig>(); }
void Down(const benchmark::State&) { rig.reset(); }

// Matches the fixture's Request(1, false): 2 × 63 = 126, paid in full, with no options that omit
// the QR code or journal.
const std::string& Body() {
    static const std::string s =
        R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Петар Петровић","items":[)"
        R"({"name":"Artikal 0","quantity":"2","unitPrice":"63","totalAmount":"126","labels":["B","T"]}],)"
        R"("payment":[{"amount":"126","paymentType":"Cash"}]})";
    return s;
}

void BM_InvoicesOverHTTP(benchmark::State& state) {
    if (!rig->error.empty()) return state.SkipWithError(rig->error.c_str());
    // Connected before the loop, so the timing leaves out the handshake.
    http::testing::Conn c(rig->server->Port());
    if (!c.ok()) return state.SkipWithError("connect");
    for (auto _ : state) {
        // Shared by the client threads, so requests sent together carry different ids. The 1001st
        // request takes "bench-0" again, which bounds the number of distinct ids.
        const std::string id = "RequestId: bench-" + std::to_string(ids++ % 1000) + "\r\n";
        if (!c.Send(http::testing::Raw("POST", "/api/v3/invoices", id, Body(), false))) {
            state.SkipWithError("send");
            break;
        }
        auto r = c.ReadResponse(false, 60000);
        if (r.code != 200) {
            state.SkipWithError(("status " + std::to_string(r.code) + ": " + r.body).c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, because a client thread mostly waits for the server's threads; its CPU time would
// overstate the rate.
BENCHMARK(BM_InvoicesOverHTTP)
    ->Setup(Up)
    ->Teardown(Down)
    ->Threads(1)
    ->Threads(8)
    ->MinTime(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
