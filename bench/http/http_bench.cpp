// Keep-alive round trips of a small JSON answer while other clients load the server: idle
// connections, unfinished heads, stalled bodies, open streams, or a stream of oversized heads;
// with the server's resident memory before and after the load was taken on. Invoices, small
// and large, from one address while another holds all it may of the read-ahead budget. And the
// memory a burst of status clients leaves behind, over time, with workers that retire when idle
// and with workers that stay. Loopback only; crowds of connections are held by a child process.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/heap/heap.hpp"
#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"

namespace {

using namespace kvirn;
using http::testing::Conn;

// The resident memory once it has stopped changing (the server still takes on what was sent),
// after free memory went back to the system.
int64_t SettledRSSKiB();

int64_t RSSKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
    return -1;
}

// The allocator as the program sets it, before any other thread exists.
[[maybe_unused]] const bool kHeapSet = kvirn::heap::KeepFreedMemory();

int64_t SettledRSSKiB() {
    ::malloc_trim(0);
    int64_t last = RSSKiB();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::malloc_trim(0);
        int64_t now = RSSKiB();
        if (now == last) break;
        last = now;
    }
    return last;
}

struct Rig {
    Rig() {
        http::testing::RaiseOpenFileLimit();
        (void)mux.Handle("GET /api/v3/status", [](http::ResponseWriter& w, http::Request&) {
            w.Header().Set("Content-Type", "application/json");
            (void)w.Write(R"({"isPinRequired":false,"auditRequired":false,"sdcDateTime":"2024-03-05T10:20:30"})");
        });
        (void)mux.Handle("POST /api/v3/invoices", [](http::ResponseWriter& w, http::Request& r) {
            auto body = http::ReadAtMost(r.GetBody(), 16 << 20);
            (void)w.Write(body ? std::to_string(body->size()) : "error");
        });
        (void)mux.Handle("GET /extension/v3/notifications", [](http::ResponseWriter& w, http::Request&) {
            w.Header().Set("Content-Type", "text/event-stream");
            http::StreamSource src;
            src.Next = [] { return std::string(); };
            src.Every = std::chrono::seconds(30);
            src.Tick = ":\n\n";
            if (!w.StartStream(std::move(src))) http::Error(w, "too many streams", 503);
        });
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        o.HeaderTimeout = std::chrono::minutes(10);
        o.IdleTimeout = std::chrono::minutes(10);
        o.RateWindow = std::chrono::minutes(10);  // the load stays for the whole run
        o.LaneOf = [](std::string_view method, std::string_view path) {
            return method == "POST" && path == "/api/v3/invoices" ? http::Lane::Fiscal : http::Lane::Normal;
        };
        server = std::move(*http::Server::Listen(o, mux.AsHandler()));
        server->Start();
    }
    uint16_t Port() const { return server->Port(); }
    http::Mux mux;
    std::unique_ptr<http::Server> server;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

enum Load { kNone, kIdle, kUnfinishedHeads, kStalledBodies, kStreams, kOversizedHeads, kBudgetAttack };
constexpr const char* kAttacker = "127.0.0.2";
constexpr size_t kCrowd = 10000, kHeld = 520;

// The load of the current argument, kept across the runs of one argument, and the server's
// resident memory before it was taken on and after.
struct Held {
    int load = -1;
    size_t count = 0;
    std::unique_ptr<http::testing::Crowd> crowd;
    std::vector<std::unique_ptr<Conn>> conns;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> refused{0};
    std::thread sender;
    int64_t before = 0, after = 0;

    void Drop() {
        stop = true;
        if (sender.joinable()) sender.join();
        stop = false;
        crowd.reset();
        conns.clear();
    }
    ~Held() { Drop(); }
};

bool Take(Held& h, int load) {
    if (h.load == load) return true;
    h.Drop();
    h.load = load;
    const uint16_t port = TheRig().Port();
    h.before = SettledRSSKiB();
    switch (load) {
        case kIdle:
        case kUnfinishedHeads:
            h.count = kCrowd;
            h.crowd = std::make_unique<http::testing::Crowd>(
                port, kCrowd,
                std::vector{load == kIdle ? http::testing::Manner::Idle : http::testing::Manner::SlowHeader});
            if (h.crowd->Opened() != kCrowd) return false;
            break;
        case kStalledBodies:
        case kStreams:
            h.count = kHeld;
            for (size_t i = 0; i < kHeld; ++i) {
                h.conns.push_back(std::make_unique<Conn>(port));
                const std::string req =
                    load == kStreams ? http::testing::Raw("GET", "/extension/v3/notifications", "", "", false)
                                     : "POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                                           std::string(70000, ' ');
                if (!h.conns.back()->Send(req)) return false;
            }
            if (load == kStreams)
                for (auto& c : h.conns)
                    if (!c->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200")) return false;
            break;
        case kOversizedHeads:
            h.count = 0;
            h.sender = std::thread([&h, port] {
                const std::string huge = "GET /api/v3/status HTTP/1.1\r\nHost: x\r\nX: " + std::string(1 << 20, 'a') +
                                         "\r\n\r\n";
                while (!h.stop) {
                    Conn c(port);
                    c.Send(huge);
                    if (c.ReadResponse().code == 431) ++h.refused;
                }
            });
            break;
        case kBudgetAttack: {
            // Fifteen bodies announced at 16 MiB and sent half, ten of 1 MiB sent half, twenty
            // unfinished heads of 36 kB, all from one address.
            h.count = 45;
            std::vector<std::unique_ptr<Conn>> conns(25);
            std::vector<std::thread> senders;
            for (size_t i = 0; i < conns.size(); ++i)
                senders.emplace_back([&conns, &h, i, port] {
                    auto c = std::make_unique<Conn>(port, http::testing::From{kAttacker});
                    size_t announced = i < 15 ? 16 << 20 : 1 << 20;
                    c->Send(fmt::format("POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                        announced));
                    if (!c->Send(std::string(announced / 2, ' '))) ++h.refused;
                    conns[i] = std::move(c);
                });
            for (auto& t : senders) t.join();
            for (auto& c : conns) h.conns.push_back(std::move(c));
            for (int i = 0; i < 20; ++i) {
                auto c = std::make_unique<Conn>(port, http::testing::From{kAttacker});
                std::string head = "POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\n";
                for (int f = 0; f < 6; ++f) head += fmt::format("X-Pad-{}: {}\r\n", f, std::string(6000, 'p'));
                c->Send(head);
                h.conns.push_back(std::move(c));
            }
            // Held once the server has read what was sent on each that it kept.
            for (int round = 0; round < 600; ++round) {
                bool all = true;
                for (auto& c : h.conns)
                    if (!c->WaitClosed(0) && !http::testing::ReadByServer(*c)) all = false;
                if (all) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            break;
        }
        default: break;
    }
    // Connections are taken in order: once a later one is answered, the load is all held.
    if (http::testing::Do(port, "GET", "/api/v3/status").code != 200) return false;
    h.after = SettledRSSKiB();
    return true;
}

void BM_StatusUnderLoad(benchmark::State& state) {
    static Held held;
    const int load = static_cast<int>(state.range(0));
    if (!Take(held, load)) return state.SkipWithError("the load could not connect (open-file limit?)");
    const std::string request = http::testing::Raw("GET", "/api/v3/status", "", "", false);
    Conn c(TheRig().Port());
    for (auto _ : state) {
        c.Send(request);
        auto r = c.ReadResponse();
        if (r.code != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rss_kib"] = static_cast<double>(RSSKiB());
    state.counters["load_rss_kib"] = static_cast<double>(held.after - held.before);
    if (held.count > 0)
        state.counters["bytes_per_conn"] =
            static_cast<double>(held.after - held.before) * 1024.0 / static_cast<double>(held.count);
    if (load == kOversizedHeads) state.counters["refused_431"] = static_cast<double>(held.refused.load());
}

// One invoice after another from 127.0.0.1, of arg 1 bytes (a small invoice or a large body),
// alone (arg 0 = 0) or while one address holds all it may of the read-ahead budget (6).
void BM_InvoiceUnderLoad(benchmark::State& state) {
    static Held held;
    const int load = static_cast<int>(state.range(0));
    if (!Take(held, load)) return state.SkipWithError("the load could not connect (open-file limit?)");
    const std::string request = http::testing::Raw("POST", "/api/v3/invoices", "Content-Type: application/json\r\n",
                                                   std::string(static_cast<size_t>(state.range(1)), ' '), false);
    Conn c(TheRig().Port());
    int64_t refused = 0;
    for (auto _ : state) {
        c.Send(request);
        auto r = c.ReadResponse();
        if (r.code == 503) {
            ++refused;
            state.PauseTiming();
            c.~Conn();
            new (&c) Conn(TheRig().Port());
            state.ResumeTiming();
        } else if (r.code != 200) {
            state.SkipWithError("unexpected status");
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused_503"] = static_cast<double>(refused);
    state.counters["rss_kib"] = static_cast<double>(RSSKiB());
    state.counters["load_rss_kib"] = static_cast<double>(held.after - held.before);
    if (load == kBudgetAttack) state.counters["attack_refused"] = static_cast<double>(held.refused.load());
}

}  // namespace

// 0 none, 1 10,000 idle, 2 10,000 unfinished heads, 3 520 stalled bodies, 4 520 streams,
// 5 oversized heads sent without pause.
BENCHMARK(BM_StatusUnderLoad)->DenseRange(0, 5)->UseRealTime()->Unit(benchmark::kMicrosecond);

namespace {

size_t Threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// 200 status clients at once, each with a few calls that take the card's time; then the
// resident memory is followed, with the program's trimmer running, until it is back within
// 2 MiB of its idle figure. The argument is the server's WorkerIdle in milliseconds.
void BM_MemoryAfterStatusBurst(benchmark::State& state) {
    constexpr int kClients = 200, kCalls = 5;
    constexpr int64_t kWithinKiB = 2048;
    static kvirn::heap::Trimmer trimmer;
    trimmer.Start();
    for (auto _ : state) {
        http::Mux mux;
        (void)mux.Handle("GET /api/v3/status", [](http::ResponseWriter& w, http::Request&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the card's read
            w.Header().Set("Content-Type", "application/json");
            (void)w.Write(std::string(2000, ' ') + R"({"isPinRequired":false})");
        });
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        o.WorkerIdle = std::chrono::milliseconds(state.range(0));
        auto server = std::move(*http::Server::Listen(o, mux.AsHandler()));
        server->Start();
        const uint16_t port = server->Port();
        for (int i = 0; i < 20; ++i) (void)http::testing::Do(port, "GET", "/api/v3/status");
        const int64_t idle = SettledRSSKiB();
        const size_t idleThreads = Threads();
        std::atomic<int> failed{0};
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < kClients; ++i)
                clients.emplace_back([&] {
                    Conn c(port);
                    for (int k = 0; k < kCalls; ++k) {
                        c.Send(http::testing::Raw("GET", "/api/v3/status", "", "", false));
                        if (c.ReadResponse().code != 200) ++failed;
                    }
                });
        }
        const int64_t burst = RSSKiB();
        const size_t burstThreads = Threads();
        const auto begin = std::chrono::steady_clock::now();
        int64_t ms = -1, now = burst;
        while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(15)) {
            now = RSSKiB();
            if (now <= idle + kWithinKiB) {
                ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        state.counters["idle_kib"] = static_cast<double>(idle);
        state.counters["burst_kib"] = static_cast<double>(burst);
        state.counters["end_kib"] = static_cast<double>(now);
        state.counters["ms_to_idle"] = static_cast<double>(ms);  // -1: not within 15 s
        state.counters["threads_idle"] = static_cast<double>(idleThreads);
        state.counters["threads_burst"] = static_cast<double>(burstThreads);
        state.counters["threads_end"] = static_cast<double>(Threads());
        state.counters["failed"] = static_cast<double>(failed.load());
        server->Stop();
    }
}

}  // namespace

BENCHMARK(BM_MemoryAfterStatusBurst)->Arg(3000)->Arg(3600000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceUnderLoad)
    ->ArgsProduct({{kNone, kBudgetAttack}, {300, 8 << 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
