// The check of every counter over a card's folder of n stored invoices, filled as the history
// bench fills it: most audited (their data in audit/approved), the newest tenth in audit/data
// with its package sent (audit/unapproved), "last.json" at n. BM_CheckAtStart is the first
// check of a run (no marks yet: every folder listed); BM_CheckAfterAnInvoice the check after
// one more invoice, from the marks the first one wrote.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "esdc/invoice/check.hpp"
#include "esdc/store/marks.hpp"
#include "esdc/store/store.hpp"
#include "model/config_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kvirn::esdc::store;
using kvirn::esdc::invoice::NumberOf;
using kvirn::esdc::invoice::ScanCounters;

constexpr std::string_view kUID = "AB12CD34";

struct Folder {
    explicit Folder(int64_t n) {
        std::string t = (fs::temp_directory_path() / "kvirn-checkbench-XXXXXX").string();
        dir = mkdtemp(t.data());
        st = store::New(dir.string());
        kvirn::model::Subject s;
        s.SerialNumber = std::string(kUID);
        (void)st->Initialize(s);
        const std::string body = "{\"request\": {}, \"result\": {}}\n";
        for (int64_t i = 1; i <= n; ++i) {
            const std::string name = NumberOf(kUID, i) + ".json";
            const bool audited = i <= n - n / 10;
            std::ofstream(*st->Path(audited ? store::ApprovedDir : store::AuditDataDir, name)) << body;
            if (!audited) std::ofstream(*st->Path(store::UnapprovedDir, name)) << body;
        }
        kvirn::model::LastInvoiceInfo last;
        last.Number = NumberOf(kUID, n);
        (void)st->Persist(nullptr, "last.json", last);
        ::sync();
    }
    ~Folder() { fs::remove_all(dir); }
    fs::path dir;
    std::shared_ptr<store::Store> st;
};

void BM_CheckAtStart(benchmark::State& state) {
    const int64_t n = state.range(0);
    Folder f(n);
    for (auto _ : state) {
        auto scan = ScanCounters(*f.st, kUID, 0);
        if (!scan.missing.empty() || !scan.fromData.empty() || scan.top != n) state.SkipWithError("the check found a fault");
        benchmark::DoNotOptimize(scan);
    }
    state.counters["stored"] = static_cast<double>(n);
}

void BM_CheckAfterAnInvoice(benchmark::State& state) {
    const int64_t n = state.range(0);
    Folder f(n);
    (void)store::UpdateMarks(*f.st, [&](store::Marks& m) { m.Checked = n - 1; });
    for (auto _ : state) {
        auto scan = ScanCounters(*f.st, kUID, n);
        if (!scan.missing.empty() || scan.top != n) state.SkipWithError("the check found a fault");
        benchmark::DoNotOptimize(scan);
    }
    state.counters["stored"] = static_cast<double>(n);
}

BENCHMARK(BM_CheckAtStart)->Arg(1000)->Arg(50000)->Arg(180000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckAfterAnInvoice)->Arg(1000)->Arg(50000)->Arg(180000)->Unit(benchmark::kMicrosecond);

}  // namespace
