// The whole program under attacks of many addresses together on its HTTP front (arg 0: 0 slow
// readers of a 2.2 MB stored answer from 8 addresses x 66, 1 slow readers of a POS invoice, each
// a forward, from 19 x 66, 2 slow 15 MiB bodies to the fiscal routes from 19 x 6, 3 a status
// flood of 200 clients from 127.0.0.1) for 40 s, while 127.0.0.1 has invoices signed one after
// the other and 127.0.0.200 asks for the status and a small stored answer. Counters: the peak,
// the most threads, the slowest and the mean invoice, the slowest call of the other address (and
// of its status and of its stored answer apart), the calls that failed, and how far the attack
// held at its end (readers with an answer under way, bodies being sent, statuses answered).
// Inside the rig only; KVIRN_BENCH_EXE runs another build.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench_device.hpp"
#include "e2e/attacks.hpp"
#include "e2e/load.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using namespace bench_device;
using bench_device::Exe;  // not the tests' own
using bench_device::Scratch;

// The attacks, by the benchmark's argument: the kind, its addresses and connections each.
struct Scale {
    AttackKind kind;
    int addresses;
    size_t each;
};
constexpr Scale kScales[] = {
    {AttackKind::StoredAnswer, 8, 66},
    {AttackKind::POSInvoice, 19, 66},
    {AttackKind::LargeBodies, 19, 6},
    {AttackKind::StatusFlood, 1, 200},
};

void BM_FrontTotal(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {"--pos.enabled=true"}, Env());
    if (!Usable(state, dev)) return;
    if (dev.Invoice(LongNamedItems(500), "big").code != 200 ||
        dev.Invoice(LongNamedItems(500), "pos-big", "/pos/v3/invoices").code != 200 ||
        dev.Invoice(kInvoice, "small").code != 200)
        return state.SkipWithError("an invoice was refused");
    auto t = std::chrono::steady_clock::now();
    (void)dev.Invoice(kInvoice, "alone");
    const double aloneMs = Ms(std::chrono::steady_clock::now() - t);
    for (auto _ : state) {
        ResetPeak(dev.Pid());
        double worst = 0, sum = 0, statusWorst = 0, storedWorst = 0;
        int64_t threads = 0, failed = 0, n = 0;
        size_t held = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            const Scale& k = kScales[state.range(0)];
            auto attack = StartAttack(k.kind, dev.Port(), k.addresses, k.each);
            auto timed = [&](auto call) {
                const auto at = std::chrono::steady_clock::now();
                if (call().code != 200) ++failed;
                return Ms(std::chrono::steady_clock::now() - at);
            };
            while (std::chrono::steady_clock::now() - begin < 40s) {
                const double ms = timed([&] { return dev.Invoice(kInvoice, fmt::format("beside-{}", n++)); });
                worst = std::max(worst, ms);
                sum += ms;
                statusWorst = std::max(statusWorst, timed([&] {
                    return Request(dev.Port(), "GET", "/api/v3/status", "", "", 120s, "127.0.0.200");
                }));
                storedWorst = std::max(storedWorst, timed([&] {
                    return Request(dev.Port(), "GET", "/api/v3/invoices/small", "", "", 120s, "127.0.0.200");
                }));
                threads = std::max(threads, StatusKiB(dev.Pid(), "Threads"));
            }
            held = attack->Held();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["threads_most"] = static_cast<double>(threads);
        state.counters["invoice_alone_ms"] = aloneMs;
        state.counters["invoice_worst_ms"] = worst;
        state.counters["invoice_mean_ms"] = n ? sum / static_cast<double>(n) : 0;
        state.counters["other_worst_ms"] = std::max(statusWorst, storedWorst);
        state.counters["other_status_worst_ms"] = statusWorst;
        state.counters["other_stored_worst_ms"] = storedWorst;
        state.counters["invoices"] = static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["attack_held"] = static_cast<double>(held);
    }
}
BENCHMARK(BM_FrontTotal)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
