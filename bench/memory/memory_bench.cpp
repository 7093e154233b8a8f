// The whole program under loads that used to exhaust it: its peak and settled resident memory
// with 4 and 16 concurrent 16 MiB request bodies (E-SDC and POS routes), with 3 and 6 POS
// terminals forwarding 15 MiB invoices at once, with ten concurrent daily reports over 500 MB of
// stored invoices, with 520 connections of one address reading a 2 MB stored answer at the
// minimum rate (with the times of other clients' calls meanwhile), with many POS terminals
// printing at once with the largest logo stored, what 2,000 invalid invoices add to the log,
// and the time of an invoice among 200 concurrent status calls against the card's own time.
// Inside the rig only; KVIRN_BENCH_EXE runs another build of the program.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_device.hpp"
#include "e2e/load.hpp"
#include "e2e/slow_readers.hpp"
#include "e2e/logo.hpp"
#include "e2e/printer.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using namespace bench_device;
using bench_device::Exe;  // not the tests' own
using bench_device::Scratch;

// 2,000 invoices refused by validation (about 49 KB of errors each) from one address, 20 at a
// time: what they add to the log folder, and how long they take.
void BM_InvalidInvoicesLog(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {}, Env());
    if (!Usable(state, dev)) return;
    const fs::path logDir = s.dir / "device/log";
    for (auto _ : state) {
        const int64_t before = FolderBytes(logDir);
        const auto begin = std::chrono::steady_clock::now();
        const int refused = FloodInvalid(dev.Port(), "127.0.0.2");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["answered_2800"] = refused;
        state.counters["log_added_KiB"] = static_cast<double>(FolderBytes(logDir) - before) / 1024;
    }
}
BENCHMARK(BM_InvalidInvoicesLog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Clients send a 16 MiB body at once: arg 0 the route (0 E-SDC, 1 POS), arg 1 the long list
// (0 empty items, 1 one item with empty payments, 2 one item with empty labels), arg 2 the
// number of clients (4 or 16). Counters: the peak, and the answers that were refusals by the
// list (400) and 503s.
void BM_LargeBodies(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {"--pos.enabled=true"}, Env());
    if (!Usable(state, dev)) return;
    const std::string path = state.range(0) == 1 ? "/pos/v3/invoices" : "/api/v3/invoices";
    const Long list = state.range(1) == 1 ? Long::Payments : state.range(1) == 2 ? Long::Labels : Long::Items;
    const std::string body = LargeRequest(16 << 20, list);
    const int n = static_cast<int>(state.range(2));
    for (auto _ : state) {
        const int64_t before = RSSKiB(dev.Pid());
        ResetPeak(dev.Pid());
        std::vector<int> codes(n);
        const auto begin = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < n; ++i)
                clients.emplace_back([&, i] { codes[i] = dev.Invoice(body, "big-" + std::to_string(i), path).code; });
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["rss_before_MiB"] = MiB(before);
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["answered_400"] = static_cast<double>(std::count(codes.begin(), codes.end(), 400));
        state.counters["answered_503"] = static_cast<double>(std::count(codes.begin(), codes.end(), 503));
        std::this_thread::sleep_for(10s);
        state.counters["rss_10s_after_MiB"] = MiB(RSSKiB(dev.Pid()));
    }
}
BENCHMARK(BM_LargeBodies)
    ->ArgsProduct({{0, 1}, {0, 2}, {4, 16}})
    ->Args({0, 1, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// POS terminals (one loopback address each) send a 15 MiB invoice at once whose copy the POS
// route forwards whole to the E-SDC route (a name far too long): arg 0 the number of terminals.
// Counters: the peak, the slowest answer, the answers that were the name's refusal (400) and
// 503s.
void BM_POSForwards(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {"--pos.enabled=true"}, Env());
    if (!Usable(state, dev)) return;
    const std::string body = LongNameRequest(15 << 20);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int64_t before = RSSKiB(dev.Pid());
        ResetPeak(dev.Pid());
        std::vector<int> codes(n);
        std::vector<double> ms(n);
        const auto begin = std::chrono::steady_clock::now();
        Terminals(n, [&](int i, const std::string& from) {
            codes[i] = Request(dev.Port(), "POST", "/pos/v3/invoices", "Content-Type: application/json\r\n", body, 600s,
                               from.c_str())
                           .code;
            ms[i] = Ms(std::chrono::steady_clock::now() - begin);
        });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["rss_before_MiB"] = MiB(before);
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["slowest_ms"] = *std::max_element(ms.begin(), ms.end());
        state.counters["answered_400"] = static_cast<double>(std::count(codes.begin(), codes.end(), 400));
        state.counters["answered_503"] = static_cast<double>(std::count(codes.begin(), codes.end(), 503));
    }
}
BENCHMARK(BM_POSForwards)->Arg(3)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Ten overview reports at once over 500 MB of stored invoice copies of 500 items each.
void BM_TenDailyReports(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {"--reports.enabled=true"}, Env());
    if (!Usable(state, dev)) return;
    if (dev.Invoice(ManyItems(500), "seed").code != 200) return state.SkipWithError("the seed invoice was refused");
    const size_t files = FillReportFolder(s.dir / "device/data/AB12CD34/report", size_t{500} << 20);
    for (auto _ : state) {
        const int64_t before = RSSKiB(dev.Pid());
        ResetPeak(dev.Pid());
        std::vector<int> codes(10);
        const auto begin = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < 10; ++i)
                clients.emplace_back([&, i] {
                    codes[i] = Request(dev.Port(), "GET", "/extension/v3/reports/daily", "", "", 600s).code;
                });
        }
        const auto took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.counters["files"] = static_cast<double>(files);
        state.counters["answer"] = codes[9];
        state.counters["rss_before_MiB"] = MiB(before);
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["ms_to_below_64MiB"] = static_cast<double>(TimeToFallBelow(dev.Pid(), 64 << 10, 30s).count());
        state.counters["rss_settled_MiB"] = MiB(RSSKiB(dev.Pid()));
    }
}
BENCHMARK(BM_TenDailyReports)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// 520 connections from 127.0.0.2 each read the stored answer of an invoice of 500 long-named
// items (about 2.2 MB) at the minimum rate for 60 s; meanwhile 127.0.0.1 has invoices signed and
// asks for the status and a small stored answer, one after the other. Counters: the peak and
// the most threads, the slowest of each call of the other client and the mean of all three,
// and the attack's answers begun and refused.
void BM_SlowReadersOfALargeAnswer(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {}, Env());
    if (!Usable(state, dev)) return;
    const auto big = dev.Invoice(LongNamedItems(500), "big");
    if (big.code != 200) return state.SkipWithError("the large invoice was refused");
    if (dev.Invoice(kInvoice, "small").code != 200) return state.SkipWithError("the small invoice was refused");
    for (auto _ : state) {
        const int64_t before = RSSKiB(dev.Pid());
        ResetPeak(dev.Pid());
        double invoiceMs = 0, statusMs = 0, smallMs = 0, sumMs = 0;
        int64_t threads = 0, failed = 0, n = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            SlowReaders attack(dev.Port(), "127.0.0.2", "/api/v3/invoices/big", 520);
            auto timed = [&](double& worst, auto call) {
                const auto t = std::chrono::steady_clock::now();
                if (call().code != 200) ++failed;
                const double ms = Ms(std::chrono::steady_clock::now() - t);
                worst = std::max(worst, ms);
                sumMs += ms;
            };
            while (std::chrono::steady_clock::now() - begin < 60s) {
                timed(invoiceMs, [&] { return dev.Invoice(kInvoice, "beside-" + std::to_string(n++)); });
                timed(statusMs, [&] { return Request(dev.Port(), "GET", "/api/v3/status"); });
                timed(smallMs, [&] { return Request(dev.Port(), "GET", "/api/v3/invoices/small"); });
                threads = std::max(threads, StatusKiB(dev.Pid(), "Threads"));
            }
            state.counters["answers_begun"] = static_cast<double>(attack.Begun());
            state.counters["answers_refused"] = static_cast<double>(attack.Refused());
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["answer_KB"] = static_cast<double>(big.body.size()) / 1000;
        state.counters["rss_before_MiB"] = MiB(before);
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["threads_most"] = static_cast<double>(threads);
        state.counters["invoices"] = static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["invoice_worst_ms"] = invoiceMs;
        state.counters["status_worst_ms"] = statusMs;
        state.counters["small_answer_worst_ms"] = smallMs;
        state.counters["call_mean_ms"] = n ? sumMs / static_cast<double>(3 * n) : 0;
        state.counters["ms_to_below_64MiB"] = static_cast<double>(TimeToFallBelow(dev.Pid(), 64 << 10, 60s).count());
    }
}
BENCHMARK(BM_SlowReadersOfALargeAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// The jobs the rig's CUPS queue "Kasa" has written whole, in all.
size_t CupsJobs() {
    const char* out = std::getenv("KVIRN_CUPS_OUT");
    size_t n = 0;
    std::error_code ec;
    if (out)
        for (const auto& e : fs::directory_iterator(out, ec))
            if (const auto f = e.path().filename().string(); f.starts_with("kasa.") && !f.ends_with(".part")) ++n;
    return n;
}

// The largest invoice the API takes: 500 items with names of 2048 characters.
std::string LongestItems() {
    std::string items;
    for (int i = 0; i < 500; ++i)
        items += fmt::format(R"({}{{"name":"{:x<2048}","quantity":1,"unitPrice":1,"labels":["A"],"totalAmount":1}})",
                             i ? "," : "", fmt::format("Artikal {} ", i + 1));
    return R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana",)"
           R"("payment":[{"amount":500,"paymentType":"Cash"}],"items":[)" + items + "]}";
}

// POS terminals, each from its own address, send an invoice at once with a 4096 x 4096 logo
// stored: arg 0 the terminals, arg 1 the invoice (0 two items, 1 500 items, 2 the largest),
// arg 2 the printer
// (0 an ESC/POS network printer 576 dots wide, 1 A4 pages on the rig's CUPS queue). Counters:
// the peak until every receipt printed, the slowest answer, the time until the last receipt
// printed and the resident size then.
void BM_TerminalsPrintingWithALargeLogo(benchmark::State& state) {
    Scratch s;
    CapturePrinter printer(0);
    const bool a4 = state.range(2) == 1;
    std::vector<std::string> args = {"--pos.enabled=true", "--pos.printer.printing-enabled=true"};
    if (a4)
        args.insert(args.end(), {"--pos.printer.type=StandardA4Printer", "--pos.printer.name=Kasa"});
    else
        args.insert(args.end(), {"--pos.printer.type=EscPosPrinter", "--pos.printer.escpos.connection=network",
                                 "--pos.printer.escpos.address=" + printer.Address()});
    Running dev(s.dir, s.pki, Exe(), args, Env());
    if (!Usable(state, dev)) return;
    if (a4 && !std::getenv("KVIRN_CUPS_OUT")) return state.SkipWithError("the rig has no CUPS queue");
    if (StoreLogo(dev.Port(), LargeLogo()) != 204) return state.SkipWithError("the logo was refused");
    const int n = static_cast<int>(state.range(0));
    const std::string body =
        state.range(1) == 2 ? LongestItems() : state.range(1) == 1 ? ManyItems(500) : std::string(kInvoice);
    auto printed = [&] { return a4 ? CupsJobs() : printer.Count(); };
    for (auto _ : state) {
        const size_t before = printed();
        const int64_t rss = RSSKiB(dev.Pid());
        ResetPeak(dev.Pid());
        std::vector<int> codes(n);
        std::vector<double> ms(n);
        const auto begin = std::chrono::steady_clock::now();
        Terminals(n, [&](int i, const std::string& from) {
            const auto at = std::chrono::steady_clock::now();
            codes[i] = Request(dev.Port(), "POST", "/pos/v3/invoices",
                               "Content-Type: application/json\r\nRequestId: t-" + std::to_string(i) + "\r\n", body,
                               600s, from.c_str())
                           .code;
            ms[i] = Ms(std::chrono::steady_clock::now() - at);
        });
        const bool all = Eventually([&] { return printed() >= before + n; }, 1800s);
        const auto took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!all) state.SkipWithError("not every receipt printed");
        state.counters["rss_before_MiB"] = MiB(rss);
        state.counters["peak_MiB"] = MiB(StatusKiB(dev.Pid(), "VmHWM"));
        state.counters["rss_printed_MiB"] = MiB(RSSKiB(dev.Pid()));
        state.counters["slowest_answer_ms"] = *std::max_element(ms.begin(), ms.end());
        state.counters["answered_200"] = static_cast<double>(std::count(codes.begin(), codes.end(), 200));
        state.counters["printed"] = static_cast<double>(printed() - before);
    }
}
BENCHMARK(BM_TerminalsPrintingWithALargeLogo)
    ->Args({40, 0, 0})
    ->Args({24, 1, 0})
    ->Args({24, 2, 0})
    ->Args({40, 0, 1})
    ->Args({24, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Invoices while 200 clients ask for the status again and again; the card's own time is that of
// invoices alone (a mean of five).
void BM_InvoiceAmongStatusCalls(benchmark::State& state) {
    Scratch s;
    Running dev(s.dir, s.pki, Exe(), {}, Env());
    if (!Usable(state, dev)) return;
    (void)dev.Invoice(kInvoice, "warm");
    // Alone: the mean of a few, one at a time (one alone varies as much as the crowd's effect).
    constexpr int kAlone = 5;
    double aloneSum = 0;
    std::chrono::steady_clock::time_point begin;
    for (int i = 0; i < kAlone; ++i) {
        begin = std::chrono::steady_clock::now();
        if (dev.Invoice(kInvoice, "alone-" + std::to_string(i)).code != 200)
            return state.SkipWithError("an invoice was refused");
        aloneSum += Ms(std::chrono::steady_clock::now() - begin);
    }
    const double aloneMs = aloneSum / kAlone;
    std::atomic<bool> stop = false;
    std::atomic<int64_t> statuses = 0, failed = 0;
    std::vector<std::jthread> crowd;
    for (int i = 0; i < 200; ++i)
        crowd.emplace_back([&] {
            while (!stop) (Request(dev.Port(), "GET", "/api/v3/status", "", "", 60s).code == 200 ? statuses : failed)++;
        });
    std::this_thread::sleep_for(2s);  // the crowd at full pace
    double worst = 0, sum = 0;
    int n = 0;
    const int64_t statusesBefore = statuses;
    const auto crowdBegin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        begin = std::chrono::steady_clock::now();
        const int code = dev.Invoice(kInvoice, "among-" + std::to_string(n)).code;
        const double ms = Ms(std::chrono::steady_clock::now() - begin);
        state.SetIterationTime(ms / 1000);
        if (code != 200) state.SkipWithError("an invoice was refused");
        worst = std::max(worst, ms);
        sum += ms;
        ++n;
    }
    const double crowdSeconds = Ms(std::chrono::steady_clock::now() - crowdBegin) / 1000;
    stop = true;
    crowd.clear();
    state.counters["invoice_alone_ms"] = aloneMs;
    state.counters["invoice_mean_ms"] = n ? sum / n : 0;
    state.counters["invoice_worst_ms"] = worst;
    state.counters["status_per_s"] = static_cast<double>(statuses - statusesBefore) / crowdSeconds;
    state.counters["status_failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_InvoiceAmongStatusCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
