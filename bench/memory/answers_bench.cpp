// Eight addresses (127.0.0.2-9) each hold 66 connections reading, at the minimum rate, the
// stored answer of an invoice of 500 long-named items (about 2.2 MB; arg 0) or the panel's
// detail of that invoice (arg 1) for 45 s, while 127.0.0.1 has invoices signed one after the
// other. Counters: the peak, the most threads, the slowest invoice and how many were signed,
// and the attack's answers begun and refused. Inside the rig only. Measured on two cores with
// the answers reserved before they are built: 174 MiB and 246 threads (stored answer), 190 MiB
// and 199 threads (detail), no invoice failed; before, eight addresses of 65 readers of the
// stored answer took 815 MB and 533 threads, the detail about 20 MB a request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_device.hpp"
#include "e2e/load.hpp"
#include "e2e/slow_readers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using namespace bench_device;
using bench_device::Exe;  // not the tests' own
using bench_device::Scratch;

void BM_SlowReadersFromEightAddresses(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {}, Env());
    if (!Usable(state, dev)) return;
    const auto big = dev.Invoice(LongNamedItems(500), "big");
    if (big.code != 200) return state.SkipWithError("the large invoice was refused");
    const std::string number = Str(big.body, "invoiceNumber");
    const std::string target = state.range(0) == 0 ? "/api/v3/invoices/big"
                                                   : "/ui/api/invoices/" + number.substr(number.rfind('-') + 1) +
                                                         "?uid=" + number.substr(0, number.find('-'));
    for (auto _ : state) {
        ResetPeak(dev.Pid());
        double worstMs = 0;
        int64_t threads = 0, failed = 0, n = 0;
        size_t begun = 0, refused = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            std::vector<std::string> from;
            for (int i = 0; i < 8; ++i) from.push_back("127.0.0." + std::to_string(2 + i));
            std::vector<std::unique_ptr<SlowReaders>> attack;
            for (const auto& f : from) attack.push_back(std::make_unique<SlowReaders>(dev.Port(), f.c_str(), target, 66));
            while (std::chrono::steady_clock::now() - begin < 45s) {
                const auto t = std::chrono::steady_clock::now();
                if (dev.Invoice(kInvoice, "beside-" + std::to_string(n++)).code != 200) ++failed;
                worstMs = std::max(worstMs, Ms(std::chrono::steady_clock::now() - t));
                threads = std::max(threads, StatusKiB(dev.Pid(), "Threads"));
            }
            for (const auto& a : attack) begun += a->Begun(), refused += a->Refused();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["answer_KB"] = static_cast<double>(big.body.size()) / 1000;
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["threads_most"] = static_cast<double>(threads);
        state.counters["invoices"] = static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["invoice_worst_ms"] = worstMs;
        state.counters["answers_begun"] = static_cast<double>(begun);
        state.counters["answers_refused"] = static_cast<double>(refused);
    }
}
BENCHMARK(BM_SlowReadersFromEightAddresses)
    ->ArgName("detail")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
