// The invoice service over real files for the benchmarks: the instant card, the audit
// service with an in-memory key, the real journal renderer, in a temporary data folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/journal/renderer.hpp"
#include "lib/heap/heap.hpp"
#include "taxcore/audit/audit.hpp"

namespace kvirn::bench {

// The allocator set as the program sets it, before any thread starts.
inline const bool heapKept = heap::KeepFreedMemory();

class Keys final : public taxcore::audit::Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{}; }
    Result<card::RSAPublicKey> ExportPublicKey() override {
        static EVP_PKEY* key = EVP_RSA_gen(2048);
        return esdc::invoice::testing::PublicKeyOf(key);
    }
    Result<card::Bytes> StartAudit() override { return card::Bytes{}; }
};

inline model::InvoiceRequestDTO Request(int items, bool omit) {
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

// A temporary folder, removed with its contents at the end.
struct TempDir {
    std::string path;
    TempDir() {
        path = (std::filesystem::temp_directory_path() / "kvirn-invoice-bench-XXXXXX").string();
        if (!mkdtemp(path.data())) path.clear();
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The service in dir, wired as the program wires it apart from the card and the runner.
struct Invoicing {
    esdc::invoice::testing::Env env;
    std::shared_ptr<taxcore::audit::Service> audit;

    Result<void> Build(const std::string& dir) {
        auto card = std::make_shared<esdc::invoice::testing::InstantCard>(esdc::invoice::testing::Subject());
        TRY(env.Build(dir, "", card, esdc::invoice::testing::Subject()));
        audit = std::make_shared<taxcore::audit::Service>(taxcore::audit::Service::Deps{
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
        env.deps.Audit = std::make_shared<esdc::invoice::AuditorOf<taxcore::audit::Service>>(audit);
        env.deps.Renderer = std::make_shared<esdc::invoice::RendererOf<esdc::journal::Renderer>>(
            std::make_shared<esdc::journal::Renderer>());
        return env.Make();
    }
};

}  // namespace kvirn::bench
