// Keep-alive round trips of a small JSON answer while other clients hold 0 or 10,000 idle
// connections, with the server's resident memory before and after they connected. Loopback
// only; the connections are held by a child process.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"

namespace {

using namespace kvirn;

int64_t RSSKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
    return -1;
}

struct Rig {
    Rig() {
        http::testing::RaiseOpenFileLimit();
        (void)mux.Handle("GET /api/v3/status", [](http::ResponseWriter& w, http::Request&) {
            w.Header().Set("Content-Type", "application/json");
            (void)w.Write(R"({"isPinRequired":false,"auditRequired":false,"sdcDateTime":"2024-03-05T10:20:30"})");
        });
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        o.HeaderTimeout = std::chrono::minutes(10);
        o.IdleTimeout = std::chrono::minutes(10);
        server = std::move(*http::Server::Listen(o, mux.AsHandler()));
        server->Start();
    }
    http::Mux mux;
    std::unique_ptr<http::Server> server;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The crowd of the current argument, kept across the runs of one argument, and the server's
// resident memory before it connected and once every connection was taken.
struct Held {
    size_t size = 0;
    std::unique_ptr<http::testing::Crowd> crowd;
    int64_t before = 0, after = 0;
};

bool Hold(Held& h, size_t idle) {
    if (h.size == idle && (idle == 0 || h.crowd)) return true;
    h.crowd.reset();
    h.size = idle;
    h.before = RSSKiB();
    if (idle > 0) {
        h.crowd = std::make_unique<http::testing::Crowd>(TheRig().server->Port(), idle,
                                                          std::vector{http::testing::Manner::Idle});
        if (h.crowd->Opened() != idle) return false;
        // Accepted in order: once a later connection is answered, the crowd's are all held.
        if (http::testing::Do(TheRig().server->Port(), "GET", "/api/v3/status").code != 200) return false;
    }
    h.after = RSSKiB();
    return true;
}

void BM_StatusWithIdleConnections(benchmark::State& state) {
    static Held held;
    const auto idle = static_cast<size_t>(state.range(0));
    if (!Hold(held, idle)) return state.SkipWithError("the crowd could not connect (open-file limit?)");
    const std::string request = http::testing::Raw("GET", "/api/v3/status", "", "", false);
    http::testing::Conn c(TheRig().server->Port());
    for (auto _ : state) {
        c.Send(request);
        auto r = c.ReadResponse();
        if (r.code != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rss_kib"] = static_cast<double>(RSSKiB());
    if (idle > 0)
        state.counters["bytes_per_idle_conn"] =
            static_cast<double>(held.after - held.before) * 1024.0 / static_cast<double>(idle);
}

}  // namespace

BENCHMARK(BM_StatusWithIdleConnections)->Arg(0)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
