// The panel's invoice routes (first page, a middle page, today's, a search by number, the
// detail) and the reports (periodic, overview, closing) over a store of n invoices, and the
// start over it: once over copies it has no kept sums for (they are read), then, after a
// stop, over its kept sums: the first report, the CPU taken until it can sign, invoices
// after the start, the idle resident size, the closing with an invoice sent during it and the
// copies' removal after it. The store is one invoice signed through the program, its stored files then
// copied under new counters, spread over 90 days up to today: most in audit/approved, the
// newest tenth in audit/data with its package in audit/unapproved, every one also a report
// copy (days not closed). Starts the
// program, so it runs only inside the rig: tests/rig/run <build>/bench/history/history_bench
// (KVIRN_BENCH_EXE runs another build of the program). The copies are on the disk before the
// program starts, as its own durable writes would be.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr std::string_view kUID = "AB12CD34";

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Scratch : load::Scratch {
    Scratch() : load::Scratch("kvirn-histbench", KVIRN_SOURCE_PATH) {}
};

std::string Exe() {
    const char* e = std::getenv("KVIRN_BENCH_EXE");
    return e && *e ? e : KVIRN_DEVICE_EXE_PATH;
}

std::string Number(int64_t i) { return fmt::format("{}-{}-{}", kUID, kUID, i); }

// The text with every quoted number of invoice 1, its counters and its time made those of
// invoice i, signed at the wall time given.
std::string Renumbered(std::string text, int64_t i, const std::string& wall) {
    auto swap = [&](const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    swap('"' + Number(1) + '"', '"' + Number(i) + '"');
    swap("\"totalCounter\": 1,", fmt::format("\"totalCounter\": {},", i));
    swap("\"1/1", fmt::format("\"{}/{}", i, i));
    for (size_t at = text.find("\"sdcDateTime\": \""); at != std::string::npos; at = text.find("\"sdcDateTime\": \"", at + 1))
        text.replace(at + 16, 19, wall);
    return text;
}

// Seconds since the epoch of a wall time "YYYY-MM-DDTHH:MM:SS", read as UTC, and back.
int64_t WallSeconds(const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return timegm(&tm);
}
std::string Wall(int64_t t) {
    time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

fs::path Find(const fs::path& root, const std::vector<std::string>& folders, const std::string& file) {
    for (const auto& f : folders)
        if (fs::exists(root / f / file)) return root / f / file;
    return {};
}

// Copies invoice 1 as invoices 2..n; the seed's day (today).
std::string Fill(const fs::path& root, int64_t n) {
    const fs::path audit = Find(root, {"audit/data", "audit/approved"}, Number(1) + ".json");
    const fs::path copy = root / "report" / (Number(1) + ".json");
    const fs::path package = Find(root, {"audit/pending", "audit/unapproved"}, Number(1) + ".json");
    const std::string auditText = ReadFile(audit), copyText = ReadFile(copy), packageText = ReadFile(package);
    const size_t at = auditText.find("\"sdcDateTime\": \"");
    const int64_t last = WallSeconds(auditText.substr(at + 16, 19));
    const int64_t step = std::max<int64_t>(1, 90 * 86'400 / n);
    fs::create_directories(root / "audit/approved");
    fs::create_directories(root / "audit/unapproved");
    for (int64_t i = 2; i <= n; ++i) {
        const std::string wall = Wall(last - (n - i) * step);
        const bool approved = i <= n - n / 10;
        WriteFile(root / (approved ? "audit/approved" : "audit/data") / (Number(i) + ".json"), Renumbered(auditText, i, wall));
        // Not yet audited: its package sent, awaiting the proof.
        if (!approved) WriteFile(root / "audit/unapproved" / (Number(i) + ".json"), packageText);
        WriteFile(root / "report" / (Number(i) + ".json"), Renumbered(copyText, i, wall));
    }
    // The card's last stored invoice, as the program records it after each one: invoice n.
    const std::string lastText = ReadFile(root / "last.json");
    if (!lastText.empty()) WriteFile(root / "last.json", Renumbered(lastText, n, Wall(last)));
    return auditText.substr(at + 16, 10);
}

// The CPU time the process has taken, user and system, in milliseconds; -1 when unknown.
double CPUms(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return -1;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stol(field);  // utime, stime
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

const std::string kPanelPost = "Content-Type: application/json\r\nX-Requested-With: kvirn-panel\r\n";

// The median time of k answers to the request, or -1 when one is not 200.
double Median(uint16_t port, std::string_view method, const std::string& target, const std::string& headers = "",
              const std::string& body = "", int k = 9) {
    std::vector<double> ms;
    for (int i = 0; i < k; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto r = Request(port, method, target, headers, body, 600s);
        ms.push_back(Ms(std::chrono::steady_clock::now() - begin));
        if (r.code != 200) return -1;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void BM_StoredInvoices(benchmark::State& state) {
    if (!rig::Isolated()) return state.SkipWithError("starts the program: run it inside the rig");
    const int64_t n = state.range(0);
    Scratch s;
    const fs::path root = s.dir / "device/data" / std::string(kUID);
    {
        Running seed(s.dir, s.pki, Exe(), {"--reports.enabled=true"});
        if (!seed.Ready()) return state.SkipWithError("the device did not come up");
        if (seed.Invoice(ManyItems(3), "seed").code != 200) return state.SkipWithError("the seed invoice was refused");
    }
    const std::string today = Fill(root, n);
    ::sync();  // a closing then frees blocks on the disk, not pages that never reached it

    const std::string overview = R"({"kind":"overview"})";
    for (auto _ : state) {
        {
            // Over copies it has no kept sums for: the first report waits for their reading.
            Running dev(s.dir, s.pki, Exe(), {"--reports.enabled=true"});
            if (!dev.Ready()) return state.SkipWithError("the device did not come up over the store");
            state.counters["unkept_cpu_can_sign_ms"] = CPUms(dev.Pid());
            state.counters["unkept_first_overview_ms"] = Median(dev.Port(), "POST", "/ui/api/reports/run", kPanelPost, overview, 1);
        }  // stopped: the sums kept
        const auto begin = std::chrono::steady_clock::now();
        Running dev(s.dir, s.pki, Exe(), {"--reports.enabled=true"});
        const double start = Ms(std::chrono::steady_clock::now() - begin);
        if (!dev.Ready()) return state.SkipWithError("the device did not come up over the store");
        state.counters["cpu_can_sign_ms"] = CPUms(dev.Pid());
        const uint16_t p = dev.Port();
        const std::string list = fmt::format("/ui/api/invoices?uid={}", kUID);
        state.counters["start_ms"] = start;
        const double first = Median(p, "POST", "/ui/api/reports/run", kPanelPost, overview, 1);
        state.counters["first_overview_ms"] = first;
        // k invoices one after another, their times sorted; none when one is refused.
        auto invoices = [&](int k, const std::string& tag) {
            std::vector<double> ms;
            for (int i = 0; i < k; ++i) {
                const auto at = std::chrono::steady_clock::now();
                if (dev.Invoice(ManyItems(3), fmt::format("{}-{}", tag, i)).code != 200) return std::vector<double>{};
                ms.push_back(Ms(std::chrono::steady_clock::now() - at));
            }
            std::sort(ms.begin(), ms.end());
            return ms;
        };
        // Invoices at once after the start.
        const std::vector<double> inv = invoices(20, "after-start");
        if (inv.empty()) return state.SkipWithError("an invoice was refused");
        state.counters["invoice_after_start_p50_ms"] = inv[inv.size() / 2];
        state.counters["invoice_after_start_max_ms"] = inv.back();
        state.counters["first_list_ms"] = Median(p, "GET", list, "", "", 1);
        state.counters["list_first_page_ms"] = Median(p, "GET", list);
        state.counters["list_middle_page_ms"] = Median(p, "GET", fmt::format("{}&before={}", list, n / 2));
        state.counters["list_today_ms"] = Median(p, "GET", fmt::format("{}&from={}&to={}", list, today, today));
        state.counters["list_search_ms"] = Median(p, "GET", fmt::format("{}&number={}", list, Number(n / 3)));
        state.counters["detail_ms"] = Median(p, "GET", fmt::format("/ui/api/invoices/{}?uid={}", Number(n / 3), kUID));
        state.counters["periodic_ms"] = Median(p, "POST", "/ui/api/reports/run", kPanelPost,
                                               fmt::format(R"({{"kind":"periodic","uid":"{}","start":"2020-01-01","end":"2030-12-31"}})", kUID));
        const double later = Median(p, "POST", "/ui/api/reports/run", kPanelPost, overview);
        state.counters["overview_ms"] = later;
        state.counters["first_overview_beyond_later_ms"] = first - later;
        state.counters["esdc_overview_ms"] = Median(p, "GET", "/extension/v3/reports/daily");
        state.counters["rss_idle_mb"] = static_cast<double>(RSSKiB(dev.Pid())) / 1024.0;
        // An invoice beside nothing, then one sent while a closing runs.
        const std::vector<double> alone = invoices(5, "alone");
        if (alone.empty()) return state.SkipWithError("an invoice was refused");
        state.counters["invoice_alone_ms"] = alone[alone.size() / 2];
        const auto closing = std::chrono::steady_clock::now();
        auto closed = std::async(std::launch::async, [&] {
            auto r = Request(p, "POST", "/ui/api/reports/run", kPanelPost, R"({"kind":"close-day","print":null})", 600s);
            return std::pair{r.code, Ms(std::chrono::steady_clock::now() - closing)};
        });
        const auto at = std::chrono::steady_clock::now();
        const int during = dev.Invoice(ManyItems(3), "during-closing").code;
        state.counters["invoice_during_close_ms"] = during == 200 ? Ms(std::chrono::steady_clock::now() - at) : -1;
        const auto [code, closeMs] = closed.get();
        state.counters["close_ms"] = code == 200 ? closeMs : -1;
        // The copies it counted removed in the background, from its answer on.
        const bool gone = Eventually([&] {
            size_t left = 0;
            for (const auto& e : fs::directory_iterator(root / "report"))
                left += e.is_regular_file() && e.path().extension() == ".json" ? 1 : 0;
            return left <= 1;  // perhaps the invoice sent during the closing
        }, 600s);
        state.counters["copies_removed_ms"] = gone && code == 200 ? Ms(std::chrono::steady_clock::now() - closing) - closeMs : -1;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.counters["stored"] = static_cast<double>(n);
}
BENCHMARK(BM_StoredInvoices)->Arg(1000)->Arg(10000)->Arg(180000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

