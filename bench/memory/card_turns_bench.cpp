// How long an invoice of 127.0.0.1 waits for the card while other addresses loop theirs, 4
// clients each (arg 0: 16 loopback addresses, 1: 8 IPv6 /64s of two addresses each, 2: 12
// loopback addresses whose invoices are half just under, half just over 1 MiB, each answered
// with its journal and QR code; 3: the same answered without them; 4: 12 clients, each invoice
// from the next address of 127.13.0.1-253 on a new connection, as fresh addresses come), against
// the card's pace under that load times the addresses ahead of it (the others and its own).
// Counters: the median and the longest wait, the card's pace (the time between two signed
// invoices), that pace times the addresses ahead, the median and most of the other invoices
// signed while it waited, the invoice alone, and the fewest and most signed of an address over
// the run. Inside the rig only; KVIRN_BENCH_EXE runs another build.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench_device.hpp"
#include "e2e/looping.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using namespace bench_device;
using bench_device::Exe;
using bench_device::Scratch;

struct Crowd {
    int v4, v6;
    bool mixed, lean = false;
    int probes = 12;
    size_t fresh = 0;  // clients cycling through fresh addresses instead
};
constexpr Crowd kCrowds[] = {
    {16, 0, false}, {0, 8, false}, {12, 0, true, false, 6}, {12, 0, true, true, 6}, {0, 0, false, false, 12, 12}};

template <class T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

void BM_CardTurns(benchmark::State& state) {
    Scratch s;
    const Crowd& k = kCrowds[state.range(0)];
    Running dev(s.dir, s.pki, Exe(), {}, Env());
    if (!Usable(state, dev)) return;
    const auto [under, over] = AroundOneMiB(k.lean);
    if (dev.Invoice(kInvoice, "warm").code != 200) return state.SkipWithError("an invoice was refused");
    auto t = std::chrono::steady_clock::now();
    (void)dev.Invoice(kInvoice, "alone");
    const double aloneMs = Ms(std::chrono::steady_clock::now() - t);
    auto hosts = LoopbackHosts(20, k.v4);
    for (int i = 1; k.fresh > 0 && i <= 253; ++i) hosts.push_back({fmt::format("127.13.0.{}", i)});
    if (k.v6 > 0) {
        auto v6 = PrefixHosts(1, k.v6);
        if (v6.size() != static_cast<size_t>(k.v6)) return state.SkipWithError("the IPv6 prefixes cannot be had");
        hosts.insert(hosts.end(), v6.begin(), v6.end());
    }
    for (auto _ : state) {
        const Looping::Body body = [&](size_t client, size_t n) {
            if (!k.mixed) return std::string(kInvoice);
            return (client + n) % 2 ? over : under;
        };
        auto loopsOf = [&] {
            if (k.fresh > 0) return std::make_unique<Looping>(dev.Port(), hosts, Looping::Cycling{k.fresh}, body);
            return std::make_unique<Looping>(dev.Port(), hosts, 4, body);
        };
        auto held = loopsOf();
        Looping& loops = *held;
        const bool looping = Eventually(
            [&] {
                auto got = loops.Signed();
                if (k.fresh > 0) return std::accumulate(got.begin(), got.end(), size_t{0}) >= 2 * k.fresh;
                return std::all_of(got.begin(), got.end(), [](size_t n) { return n > 0; });
            },
            300s);
        if (!looping) return state.SkipWithError("not every address had an invoice signed");
        const auto from = loops.Signed();
        const int first = loops.Latest();
        const auto begin = std::chrono::steady_clock::now();
        std::vector<double> waits;
        std::vector<int> between;
        int last = first;
        for (int i = 0; i < k.probes; ++i) {
            auto p = ProbeInvoice(loops, dev.Port(), kInvoice, fmt::format("probe-{}", i));
            if (p.answer.code != 200) return state.SkipWithError("127.0.0.1's invoice was refused");
            waits.push_back(static_cast<double>(p.took.count()));
            between.push_back(p.between);
            last = TotalCounter(p.answer.body);
        }
        const double took = Ms(std::chrono::steady_clock::now() - begin);
        state.SetIterationTime(took / 1000);
        const auto to = loops.Signed();
        size_t fewest = SIZE_MAX, most = 0;
        for (size_t h = 0; h < to.size(); ++h) {
            fewest = std::min(fewest, to[h] - from[h]);
            most = std::max(most, to[h] - from[h]);
        }
        const double pace = last > first ? took / (last - first) : 0;
        state.counters["wait_median_ms"] = Median(waits);
        state.counters["wait_worst_ms"] = *std::max_element(waits.begin(), waits.end());
        state.counters["pace_ms"] = pace;
        const size_t ahead = k.fresh > 0 ? k.fresh : hosts.size();
        state.counters["pace_x_ahead_ms"] = pace * static_cast<double>(ahead + 1);
        state.counters["between_median"] = Median(between);
        state.counters["between_most"] = *std::max_element(between.begin(), between.end());
        state.counters["alone_ms"] = aloneMs;
        state.counters["address_fewest"] = static_cast<double>(fewest);
        state.counters["address_most"] = static_cast<double>(most);
    }
}
BENCHMARK(BM_CardTurns)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
