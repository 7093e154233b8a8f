/*
 * Turns a signed invoice into stored records: request and response go to the audit data folder,
 * then their encoded payload is sealed with the card's public key and goes to the pending folder.
 * The overloads without a store argument forward to those with one, passing the service's own
 * store. The key is fetched from the card on first need and cached under mu_ until Clear.
 */
#include "taxcore/audit/audit.hpp"

#include "lib/error/deps.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/payload.hpp"

namespace kvirn::taxcore::audit {

namespace store = esdc::store;

Result<std::unique_ptr<Service>> Service::New(Deps deps) {
    // TaxCore, Commands and both clocks are not listed, so a service can be made without them.
    TRY(RequireDeps("audit", {{"Card", deps.Card != nullptr},
                              {"Store", deps.Store != nullptr},
                              {"InProgress", bool(deps.InProgress)},
                              {"Params", bool(deps.Params)}}));
    return std::make_unique<Service>(std::move(deps));
}

Service::Service(Deps deps) : deps_(std::move(deps)) {}

model::Instant Service::now() const {
    if (deps_.Now) return deps_.Now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // For example, 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    return model::Instant::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
}

std::chrono::system_clock::time_point Service::systemNow() const {
    return deps_.SystemNow ? deps_.SystemNow() : std::chrono::system_clock::now();
}

// The public constructor does not check Params as New does, hence the fallback.
int64_t Service::batchSize() const { return deps_.Params ? deps_.Params().BatchSize() : 30; }

Result<std::shared_ptr<EVP_PKEY>> Service::publicKey() {
    // Held through the card call, so callers arriving together share one export. When it fails,
    // pub_ stays empty and the next call asks the card again.
    std::lock_guard lock(mu_);
    if (!pub_) {
        auto key = TRY(deps_.Card->ExportPublicKey());
        pub_ = TRY(key.EVP());
    }
    return pub_;
}

void Service::Initialize() {
    logging::Debug("Exporting PublicKey");
    if (auto key = publicKey(); !key) logging::Error("Failed to set PublicKey", {{"err", key.error()}});
}

void Service::Clear() {
    std::lock_guard lock(mu_);
    pub_.reset();
    paused_.clear();
}

Result<model::AuditPackage> Service::encrypt(std::string_view payload) {
    auto pub = TRY(publicKey());
    return Seal(pub.get(), payload);
}

Result<void> Service::Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response) {
    return Create(request, response, *deps_.Store);
}

Result<void> Service::Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response,
                             const store::Store& into) {
    const std::string invoice = response.InvoiceNumber.value_or("");
    logging::Debug("Creating Audit Package", {{"invoice", invoice}});
    // Stored first and with a required flush, so the audit data is kept even when encoding or
    // sealing fails afterwards.
    if (auto r = into.Persist(store::AuditDataDir, invoice, model::AuditData{request, response}, store::Flush::Required); !r)
        return Fail(Wrap(r.error(), "Couldn't persist Audit Data"));
    auto payload = Encode(request, response);
    if (!payload) return Fail(Wrap(payload.error(), "Couldn't create Audit Package"));
    return CreateFromJSON(*payload, invoice, into);
}

Result<void> Service::CreateFromJSON(std::string_view payload, std::string_view name) {
    return CreateFromJSON(payload, name, *deps_.Store);
}

Result<void> Service::CreateFromJSON(std::string_view payload, std::string_view name, const store::Store& into) {
    auto pkg = encrypt(payload);
    if (!pkg) return Fail(Wrap(pkg.error(), "Couldn't create Audit Package"));
    if (auto r = into.Persist(store::PendingDir, name, *pkg, store::Flush::Required); !r)
        return Fail(Wrap(r.error(), "Couldn't persist Audit Package"));
    logging::Debug("Audit Package created", {{"invoice", name}});
    return {};
}

}  // namespace kvirn::taxcore::audit
