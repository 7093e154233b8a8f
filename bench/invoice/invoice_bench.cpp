// The invoice service end to end with a card that signs at once: validation, taxes, the
// response with verification URL, QR code and journal, the audit record and package, both
// stored responses and "Finalize". Counters: the durable writes (fsync, fdatasync, rename) per invoice.
// BM_InvoiceAgainstWrites sets an invoice against the bare durable writes it makes, measured
// in turn within one run, so that its ratios hold on a busy or a different machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "esdc/journal/locale.hpp"

namespace {

std::atomic<long> fsyncs{0}, datasyncs{0}, renames{0};

}  // namespace

// Counted on their way to the C library.
extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    ++fsyncs;
    return real(fd);
}
extern "C" int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    ++datasyncs;
    return real(fd);
}
extern "C" int rename(const char* from, const char* to) noexcept {
    static auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    ++renames;
    return real(from, to);
}

namespace {

using namespace kvirn;
using namespace kvirn::esdc;
using kvirn::bench::Invoicing;
using kvirn::bench::Request;
using kvirn::bench::TempDir;

// The durable writes of one invoice: its record appended to the records' file and flushed
// (fdatasync), then five atomic files: five 2 KB files, each written to a new temporary
// file, flushed, renamed over its name, and its folder flushed (10 fsync, 5 rename), and the
// records' file emptied again once the invoice is stored. Two names are new each round, one
// comes round every 1000, two stay the same, as with an invoice's audit record and package,
// stored response, and the two "last" files.
class WritePattern {
public:
    explicit WritePattern(std::string dir) : dir_(std::move(dir)) {
        ok_ = ::mkdir(dir_.c_str(), 0755) == 0;
        for (int i = 0; ok_ && i < 5; ++i) ok_ = ::mkdir(folder(i).c_str(), 0755) == 0;
        if (ok_) records_ = ::open((dir_ + "/records.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ok_ = ok_ && records_ >= 0;
    }
    ~WritePattern() {
        if (records_ >= 0) ::close(records_);
    }
    WritePattern(const WritePattern&) = delete;
    WritePattern& operator=(const WritePattern&) = delete;
    bool ok() const { return ok_; }

    bool Run(int64_t round) {
        if (::write(records_, record_.data(), record_.size()) != static_cast<ssize_t>(record_.size()) ||
            ::fdatasync(records_) != 0)
            return false;
        const std::string names[5] = {std::to_string(round), std::to_string(round), std::to_string(round % 1000),
                                      "last", "last"};
        for (int i = 0; i < 5; ++i)
            if (!write(folder(i), names[i] + ".json")) return false;
        return ::ftruncate(records_, 0) == 0;
    }

private:
    std::string folder(int i) const { return dir_ + "/" + std::to_string(i); }

    bool write(const std::string& folder, const std::string& name) {
        const std::string path = folder + "/" + name, tmp = folder + "/." + name + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = ::write(fd, data_.data(), data_.size()) == static_cast<ssize_t>(data_.size());
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
        int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = d >= 0 && ::fsync(d) == 0 && ok;
        if (d >= 0) ::close(d);
        return ok;
    }

    std::string dir_;
    bool ok_ = false;
    int records_ = -1;
    const std::string data_ = std::string(2048, 'x');
    const std::string record_ = std::string(4095, 'r') + "\n";  // about one invoice's record line
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

void BM_CreateInvoice(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const bool omit = state.range(1) != 0;
    TempDir t;
    Invoicing inv;
    if (t.path.empty()) return state.SkipWithError("mkdtemp");
    if (auto r = inv.Build(t.path); !r) return state.SkipWithError(r.error().Text().c_str());
    const auto req = Request(items, omit);
    long f0 = fsyncs, d0 = datasyncs, r0 = renames;
    int64_t n = 0;
    for (auto _ : state) {
        auto r = inv.env.svc->CreateInvoice(req, "bench-" + std::to_string(n % 1000), journal::DefaultLocale());
        if (!r) {
            state.SkipWithError(r.error().Text().c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
        ++n;
    }
    state.counters["fsync_per_invoice"] = benchmark::Counter(double(fsyncs - f0) / double(n ? n : 1));
    state.counters["fdatasync_per_invoice"] = benchmark::Counter(double(datasyncs - d0) / double(n ? n : 1));
    state.counters["rename_per_invoice"] = benchmark::Counter(double(renames - r0) / double(n ? n : 1));
}
BENCHMARK(BM_CreateInvoice)->ArgNames({"items", "omit"})->Args({1, 0})->Args({1, 1})->Args({100, 0})->Unit(benchmark::kMicrosecond);

// Each round runs the write pattern, the invoice, and the invoice without QR code and
// journal, in an order that turns each round. Counters: the medians in microseconds,
// "ratio" the invoice's over the writes', "qr_journal" the invoice's over the bare one's
// less one.
void BM_InvoiceAgainstWrites(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    TempDir t;
    Invoicing inv;
    if (t.path.empty()) return state.SkipWithError("mkdtemp");
    if (auto r = inv.Build(t.path + "/invoices"); !r) return state.SkipWithError(r.error().Text().c_str());
    WritePattern writes(t.path + "/writes");
    if (!writes.ok()) return state.SkipWithError("write pattern folders");
    const auto full = Request(items, false), bare = Request(items, true);
    std::array<std::vector<double>, 3> us;
    int64_t n = 0;
    auto step = [&](int which) -> bool {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        if (which == 0) {
            ok = writes.Run(n);
        } else {
            auto r = inv.env.svc->CreateInvoice(which == 1 ? full : bare, "bench-" + std::to_string(n % 1000),
                                                journal::DefaultLocale());
            ok = r.has_value();
            benchmark::DoNotOptimize(r);
        }
        us[which].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        return ok;
    };
    static constexpr int orders[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    for (auto _ : state) {
        bool ok = true;
        for (int which : orders[n % 3]) ok = step(which) && ok;
        if (!ok) {
            state.SkipWithError("a step failed");
            break;
        }
        ++n;
    }
    const double w = Median(us[0]), i = Median(us[1]), b = Median(us[2]);
    state.counters["writes_us"] = w;
    state.counters["invoice_us"] = i;
    state.counters["bare_us"] = b;
    state.counters["ratio"] = w > 0 ? i / w : 0;
    state.counters["qr_journal"] = b > 0 ? i / b - 1 : 0;
}
BENCHMARK(BM_InvoiceAgainstWrites)->ArgName("items")->Arg(1)->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace
