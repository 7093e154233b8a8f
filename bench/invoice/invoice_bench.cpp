// The invoice service end to end with a card that signs at once: validation, taxes, the
// response with verification URL, QR code and journal, the audit record and package, both
// stored responses and "Finalize". Counters: the durable writes (fsync, rename) per invoice.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/journal/renderer.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/audit.hpp"

namespace {

std::atomic<long> fsyncs{0}, renames{0};

}  // namespace

// Counted on their way to the C library.
extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    ++fsyncs;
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

class Keys final : public taxcore::audit::Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{}; }
    Result<card::RSAPublicKey> ExportPublicKey() override {
        static EVP_PKEY* key = EVP_RSA_gen(2048);
        return invoice::testing::PublicKeyOf(key);
    }
    Result<card::Bytes> StartAudit() override { return card::Bytes{}; }

};

model::InvoiceRequestDTO Request(int items, bool omit) {
    model::InvoiceRequestDTO r;
    r.InvoiceType = model::Text::Of("Normal");
    r.TransactionType = model::Text::Of("Sale");
    r.Cashier = model::Text::Of("Петар Петровић");
    std::vector<model::ItemDTO> list;
    for (int i = 0; i < items; ++i) {
        model::ItemDTO it;
        it.Name = model::Text::Of("Artikal " + std::to_string(i));
        it.Quantity = model::Text::Of("2");
        it.UnitPrice = model::Text::Of("63");
        it.TotalAmount = model::Text::Of("126");
        it.Labels = std::vector<model::Text>{model::Text::Of(i % 2 ? "A" : "B"), model::Text::Of("T")};
        list.push_back(it);
    }
    r.Items = list;
    r.Payment = std::vector<model::PaymentDTO>{
        model::PaymentDTO{decimal::MustParse(std::to_string(126 * items)), model::Text::Of("Cash")}};
    if (omit) r.Options = model::InvoiceOptions{model::Text::Of("1"), model::Text::Of("1")};
    return r;
}

void BM_CreateInvoice(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const bool omit = state.range(1) != 0;
    std::string t = (std::filesystem::temp_directory_path() / "kvirn-invoice-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) {
        state.SkipWithError("mkdtemp");
        return;
    }
    {
        auto card = std::make_shared<invoice::testing::InstantCard>(invoice::testing::Subject());
        invoice::testing::Env env;
        if (auto r = env.Build(t, "", card, invoice::testing::Subject()); !r) {
            state.SkipWithError(r.error().Text().c_str());
            return;
        }
        auto audit = std::make_shared<taxcore::audit::Service>(taxcore::audit::Service::Deps{
            .Card = std::make_shared<Keys>(),
            .TaxCore = nullptr,
            .Commands = nullptr,
            .Store = env.store,
            .FiscalLock = env.fiscalLock,
            .InProgress = [] { return false; },
            .Params = [] { return model::AuditParams{}; },
            .Now = {},
        });
        audit->Initialize();
        env.deps.Audit = std::make_shared<invoice::AuditorOf<taxcore::audit::Service>>(audit);
        env.deps.Renderer =
            std::make_shared<invoice::RendererOf<journal::Renderer>>(std::make_shared<journal::Renderer>());
        if (auto r = env.Make(); !r) {
            state.SkipWithError(r.error().Text().c_str());
            return;
        }
        const auto req = Request(items, omit);
        long f0 = fsyncs, r0 = renames;
        int64_t n = 0;
        for (auto _ : state) {
            auto r = env.svc->CreateInvoice(req, "bench-" + std::to_string(n % 1000), journal::DefaultLocale());
            if (!r) {
                state.SkipWithError(r.error().Text().c_str());
                break;
            }
            benchmark::DoNotOptimize(r);
            ++n;
        }
        state.counters["fsync_per_invoice"] = benchmark::Counter(double(fsyncs - f0) / double(n ? n : 1));
        state.counters["rename_per_invoice"] = benchmark::Counter(double(renames - r0) / double(n ? n : 1));
    }
    std::filesystem::remove_all(t);
}
BENCHMARK(BM_CreateInvoice)->ArgNames({"items", "omit"})->Args({1, 0})->Args({1, 1})->Args({100, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
