// The whole program under attacks of many addresses together on its HTTP front (arg 0: 0 slow
// readers of a 2.2 MB stored answer from 8 addresses x 66, 1 slow readers of a POS invoice, each
// a forward, from 19 x 66, 2 slow 15 MiB bodies to the fiscal routes from 19 x 6, 3 a status
// flood of 200 clients from 127.0.0.1, 4 and 5 patient invoice clients beyond the connection
// cap (the program's open files 2048) from 2 addresses x 1100 and from 40 x 55, half of them
// IPv6 /64s, 6 70 clients of one address looping the panel's invoice list and the POS daily
// report) for 40 s, while 127.0.0.1 has invoices signed one after the other, each followed by
// its status, its receipt image, POS daily report and panel list, and 127.0.0.200 asks for the
// status and a small stored answer. Counters: the peak, the most threads, the slowest and the
// mean invoice, the slowest status of 127.0.0.1, the slowest of its slow routes and how many of
// them were refused, the slowest call of the other address (and of its status and of its stored
// answer apart), the calls that failed, and how far the attack held at its end (readers with an
// answer under way, bodies being sent, statuses answered, patient clients that posted, loops
// answered). Inside the rig only; KVIRN_BENCH_EXE runs another build.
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

// The attacks, by the benchmark's argument: the kind, its addresses and connections each, and
// the program's open files (0: as the rig gives).
struct Scale {
    AttackKind kind;
    int addresses;
    size_t each;
    size_t maxFiles = 0;
};
constexpr Scale kScales[] = {
    {AttackKind::StoredAnswer, 8, 66},
    {AttackKind::POSInvoice, 19, 66},
    {AttackKind::LargeBodies, 19, 6},
    {AttackKind::StatusFlood, 1, 200},
    {AttackKind::PatientInvoices, 2, 1100, 2048},
    {AttackKind::PatientInvoices, 40, 55, 2048},
    {AttackKind::SlowRoutes, 1, 70},
};

void BM_FrontTotal(benchmark::State& state) {
    Scratch s;
    const Scale& k = kScales[state.range(0)];
    Running dev(s.dir, s.pki, Exe(), {"--pos.enabled=true", "--reports.enabled=true"}, Env(), k.maxFiles);
    if (!Usable(state, dev)) return;
    if (dev.Invoice(LongNamedItems(500), "big").code != 200 ||
        dev.Invoice(LongNamedItems(500), "pos-big", "/pos/v3/invoices").code != 200 ||
        dev.Invoice(kInvoice, "pos-small", "/pos/v3/invoices").code != 200 ||
        dev.Invoice(kInvoice, "small").code != 200)
        return state.SkipWithError("an invoice was refused");
    auto t = std::chrono::steady_clock::now();
    (void)dev.Invoice(kInvoice, "alone");
    const double aloneMs = Ms(std::chrono::steady_clock::now() - t);
    for (auto _ : state) {
        ResetPeak(dev.Pid());
        double worst = 0, sum = 0, statusWorst = 0, storedWorst = 0, shopStatusWorst = 0, slowWorst = 0;
        int64_t threads = 0, failed = 0, n = 0, slowRefused = 0;
        size_t held = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            auto attack = StartAttack(k.kind, dev.Port(), k.addresses, k.each);
            if (!attack) return state.SkipWithError("the attack's addresses cannot be had");
            auto timed = [&](auto call) {
                const auto at = std::chrono::steady_clock::now();
                if (call().code != 200) ++failed;
                return Ms(std::chrono::steady_clock::now() - at);
            };
            while (std::chrono::steady_clock::now() - begin < 40s) {
                const double ms = timed([&] { return dev.Invoice(kInvoice, fmt::format("beside-{}", n++)); });
                worst = std::max(worst, ms);
                sum += ms;
                shopStatusWorst = std::max(shopStatusWorst, timed([&] { return Request(dev.Port(), "GET", "/api/v3/status"); }));
                for (const char* path : {"/pos/v3/receipts/pos-small", "/pos/v3/reports/daily", "/ui/api/invoices?limit=200"}) {
                    const auto at = std::chrono::steady_clock::now();
                    const int code = Request(dev.Port(), "GET", path).code;
                    slowWorst = std::max(slowWorst, Ms(std::chrono::steady_clock::now() - at));
                    slowRefused += code == 503;
                }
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
        state.counters["shop_status_worst_ms"] = shopStatusWorst;
        state.counters["shop_slow_worst_ms"] = slowWorst;
        state.counters["shop_slow_refused"] = static_cast<double>(slowRefused);
        state.counters["other_worst_ms"] = std::max(statusWorst, storedWorst);
        state.counters["other_status_worst_ms"] = statusWorst;
        state.counters["other_stored_worst_ms"] = storedWorst;
        state.counters["invoices"] = static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["attack_held"] = static_cast<double>(held);
    }
}
BENCHMARK(BM_FrontTotal)->DenseRange(0, 6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
