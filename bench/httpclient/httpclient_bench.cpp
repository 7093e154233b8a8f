// Keep-alive POSTs through one client from 1 to 32 threads against the project's HTTP server
// on loopback: exchanges per second, and the connections the server saw per exchange (how
// well the client's kept connections serve threads that overlap).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "lib/httpclient/httpclient.hpp"

namespace {

using namespace kvirn;

struct Rig {
    Rig() {
        (void)mux.Handle("POST /api/v3/invoices", [this](http::ResponseWriter& w, http::Request& r) {
            {
                std::lock_guard l(mu);
                peers.insert(r.RemoteAddr);
            }
            auto body = http::ReadAtMost(r.GetBody(), 1 << 20);
            (void)w.Write(body ? *body : "error");
        });
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        server = std::move(*http::Server::Listen(o, mux.AsHandler()));
        server->Start();
        url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v3/invoices";
    }
    size_t Connections() {
        std::lock_guard l(mu);
        return peers.size();
    }
    http::Mux mux;
    std::unique_ptr<http::Server> server;
    std::string url;
    std::mutex mu;
    std::set<std::string> peers;  // one client address per connection
    httpclient::Client client{{.Timeout = std::chrono::seconds(30)}};
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_ExchangesThroughOneClient(benchmark::State& state) {
    Rig& rig = TheRig();
    static size_t before = 0;
    if (state.thread_index() == 0) before = rig.Connections();
    const std::string body(512, 'x');
    for (auto _ : state) {
        auto r = rig.client.Do({.Method = "POST", .URL = rig.url, .Body = body});
        if (!r || r->Body != body) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Read after every thread has left its loop: the benchmark joins them at the end.
        state.counters["connections"] = static_cast<double>(rig.Connections() - before);
    }
}
BENCHMARK(BM_ExchangesThroughOneClient)->Threads(1)->Threads(4)->Threads(16)->Threads(32)->UseRealTime();

}  // namespace
