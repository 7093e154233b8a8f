// An invoice service wired to real files for tests, benchmarks and the crash driver: a data
// directory with the card's root and tax groups, the configuration cache and journal texts
// over it, and small stand-ins for the clock, the audit record, reports and the runner.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/service.hpp"
#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "card/testing/keys.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "model/audit_records.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::invoice::testing {

// Tax rates as TaxCore sends them: one category of each type.
inline constexpr std::string_view kTaxGroups = R"([
 {"validFrom":"2020-01-01T00:00:00","groupId":7,"taxCategories":[
  {"categoryId":1,"name":"ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"A"},{"rateId":2,"rate":10,"label":"B"}]}]},
 {"validFrom":"2024-01-01T00:00:00","groupId":8,"taxCategories":[
  {"categoryId":1,"name":"ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"A"},{"rateId":2,"rate":10,"label":"B"}]},
  {"categoryId":2,"name":"Порез на промет","categoryType":1,"orderId":2,"taxRates":[{"rateId":3,"rate":5,"label":"T"}]},
  {"categoryId":3,"name":"Акциза","categoryType":2,"orderId":3,"taxRates":[{"rateId":4,"rate":2.5,"label":"Q"}]}]}
])";

inline constexpr std::string_view kVerificationPrefix = "https://127.0.0.1:1/v/?vl=";

// A fiscal clock: the system time plus a settable offset.
class OffsetClock final : public Clock {
public:
    model::Instant Now() override { return model::InstantOf(std::chrono::system_clock::now() + offset_.load()); }
    model::Instant NowRoundedToSeconds() override { return Now().Round(std::chrono::seconds(1)); }
    std::chrono::nanoseconds Offset() override { return offset_.load(); }
    void Set(std::chrono::nanoseconds d) { offset_ = d; }

private:
    std::atomic<std::chrono::nanoseconds> offset_{std::chrono::nanoseconds(0)};
};

// Writes the audit data record and a stand-in package of a real one's size (the compact
// record and two 4,096-bit keys, in Base64) as the audit service does, or fails when told to:
// before anything, or after the audit data.
class FileAuditor final : public Auditor {
public:
    FileAuditor() = default;
    Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response,
                        const store::Store& into) override {
        std::lock_guard l(mu_);
        if (fail_) return Fail(Wrap(fail_, "Couldn't persist Audit Data"));
        const std::string name = response.InvoiceNumber.value_or("");
        model::AuditData d{request, response};
        if (auto r = into.Persist(store::AuditDataDir, name, d); !r)
            return Fail(Wrap(r.error(), "Couldn't persist Audit Data"));
        if (failPackage_) return Fail(Wrap(failPackage_, "Couldn't persist Audit Package"));
        const size_t payload = (json::Marshal(d).size() + 16 + 2) / 3 * 4;
        model::AuditPackage pkg{std::string(684, 'K'), std::string(684, 'I'), std::string(payload, 'P')};
        if (auto r = into.Persist(store::PendingDir, name, pkg); !r)
            return Fail(Wrap(r.error(), "Couldn't persist Audit Package"));
        ++created;
        return {};
    }
    void FailWith(Error e) {
        std::lock_guard l(mu_);
        fail_ = std::move(e);
    }
    void FailPackageWith(Error e) {
        std::lock_guard l(mu_);
        failPackage_ = std::move(e);
    }
    std::atomic<int> created{0};

private:
    std::mutex mu_;
    Error fail_, failPackage_;
};

class MemoryReports final : public ReportStore {
public:
    bool Activated() override { return active; }
    Result<bool> SaveInvoice(const model::InvoiceRequestDTO&, const model::InvoiceResponse& r,
                             const std::function<void()>& done) override {
        std::lock_guard l(mu);
        if (fail) return Fail(fail);
        const std::string number = r.InvoiceNumber.value_or("");
        const bool there = std::find(saved.begin(), saved.end(), number) != saved.end();
        if (!there) saved.push_back(number);
        done();
        return !there;
    }
    bool active = true;
    Error fail;
    std::mutex mu;
    std::vector<std::string> saved;
};

// Runs Go at once on the caller's thread and records the names asked for.
class InlineRunner final : public Runner {
public:
    void Go(std::string name, bool silent, std::function<Result<void>()> fn) override {
        {
            std::lock_guard l(mu);
            gone.push_back(name + (silent ? " silent" : ""));
        }
        (void)fn();
    }
    void RunByName(std::string_view name) override {
        std::lock_guard l(mu);
        byName.emplace_back(name);
    }
    std::mutex mu;
    std::vector<std::string> gone, byName;
};

// A journal renderer that writes the fields it was given, or fails when told to.
class EchoRenderer final : public Renderer {
public:
    Result<std::string> RenderInvoice(const std::string& path, const journal::FormatSpec& spec,
                                      const journal::Messages&, const journal::Invoice& inv) override {
        if (fail) return Fail(Error::New("template: broken"));
        return "path=" + path + " row=" + std::to_string(spec.RowLength) + " lang=" + spec.Locale.Tag() +
               " number=" + inv.SdcNumber + " counter=" + inv.SdcCounter + " tin=" + inv.TIN;
    }
    std::atomic<bool> fail{false};
};

inline model::Subject Subject(std::string uid = "AB12CD34") {
    model::Subject s;
    s.BusinessName = "Firma d.o.o.";
    s.TIN = "123456789";
    s.LocationName = "Radnja 1";
    s.Address = "Ulica 1";
    s.City = "Beograd";
    s.SerialNumber = std::move(uid);
    return s;
}

inline model::ItemDTO Item(std::string qty, std::string price, std::string total, std::vector<std::string> labels) {
    model::ItemDTO i;
    i.Name = model::Text::Of("Artikal");
    i.Quantity = model::Text::Of(std::move(qty));
    i.UnitPrice = model::Text::Of(std::move(price));
    i.TotalAmount = model::Text::Of(std::move(total));
    std::vector<model::Text> l;
    for (auto& s : labels) l.push_back(model::Text::Of(s));
    i.Labels = l;
    return i;
}

// A request of these types and items, paid by one payment of total in cash.
inline model::InvoiceRequestDTO Request(std::string invoiceType, std::string transactionType,
                                        std::vector<model::ItemDTO> items, std::string total) {
    model::InvoiceRequestDTO r;
    r.InvoiceType = model::Text::Of(std::move(invoiceType));
    r.TransactionType = model::Text::Of(std::move(transactionType));
    r.Items = std::move(items);
    r.Payment = std::vector<model::PaymentDTO>{model::PaymentDTO{decimal::MustParse(total), model::Text::Of("Cash")}};
    return r;
}

using card::testing::PublicKeyOf;

// Everything the service needs, over the installation folder dir (data in dir/data unless
// dataDir is given). A test that changes deps builds the service again with Make.
struct Env {
    std::string dir, dataDir;
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::shared_ptr<configcache::Service> config;
    std::shared_ptr<OffsetClock> clock = std::make_shared<OffsetClock>();
    std::shared_ptr<FileAuditor> audit;
    std::shared_ptr<MemoryReports> reports = std::make_shared<MemoryReports>();
    std::shared_ptr<InlineRunner> runner = std::make_shared<InlineRunner>();
    std::shared_ptr<EchoRenderer> renderer = std::make_shared<EchoRenderer>();
    std::mutex fiscalLock;
    Service::Deps deps{.FiscalLock = fiscalLock};
    std::unique_ptr<Service> svc;

    // Builds the environment; the card's root is made from subject, tax groups written
    // unless taxGroups is empty. Fails with the first error.
    Result<void> Build(std::string installDir, std::string data, std::shared_ptr<invoice::Card> card,
                       const model::Subject& subject, std::string_view taxGroups = kTaxGroups,
                       std::vector<std::string> overrides = {}) {
        dir = std::move(installDir);
        dataDir = data.empty() ? dir + "/data" : std::move(data);
        buildinfo::Values b;
        b.env = "demo";
        b.version = "1.0";
        b.manufacturerCode = "MK";
        b.modelCode = "1234";
        settings = TRY(config::Load(dir, std::move(overrides), b));
        store = store::New(dataDir);
        TRY(store->Initialize(subject));
        if (!taxGroups.empty()) {
            auto p = TRY(store->Path(store::ConfigDir, "tax-groups.json"));
            TRY(store::WriteFile(p, taxGroups));
        }
        auto u = TRY(store->Path(store::ConfigDir, "verification-url.json"));
        TRY(store::WriteFile(u, "\"" + std::string(kVerificationPrefix) + "\""));
        config = TRY(configcache::New({settings, store, bus, [card]() -> Result<void> {
                                           if (!card->IsCardPresent())
                                               return Fail(sdcerr::CardNotPresent());
                                           return {};
                                       }}));
        config->Init();
        config->Refresh();
        audit = std::make_shared<FileAuditor>();

        deps.Card = std::move(card);
        deps.Settings = settings;
        deps.Config = config;
        deps.Store = store;
        deps.Clock = clock;
        deps.Audit = audit;
        deps.Reports = reports;
        deps.Runner = runner;
        deps.Bus = bus;
        deps.Messages = journal::NewMessages("");
        deps.Renderer = renderer;
        return Make();
    }

    // The service afresh from deps.
    Result<void> Make() {
        svc = TRY(NewService(deps));
        return {};
    }
};

}  // namespace kvirn::esdc::invoice::testing
