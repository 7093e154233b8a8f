// Fiscalises invoices in a loop with the real store, audit service, journal renderer and
// scheduler over an in-process card, printing "OK <request id> <invoice number> <total
// counter>" once each answer is complete. The card keeps its counter in a file, written
// before it answers, as a card keeps its counters across power loss.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crash/driver.hpp"
#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/journal/renderer.hpp"
#include "lib/fsx/fsx.hpp"
#include "tasks/scheduler.hpp"
#include "taxcore/audit/audit.hpp"

using namespace kvirn;
using namespace kvirn::esdc;

namespace {

using crash::Key;
using crash::Say;

// One card object serves both the invoice service and the audit service. Signing is left to the
// in-memory card; this class adds the counter file, which is what lets a restarted process go on
// counting after SIGKILL.
class DurableCard final : public invoice::Card, public taxcore::audit::Card {
public:
    // total is the last counter on disk and seeds the inner card.
    DurableCard(std::string path, int32_t total, EVP_PKEY* key)
        : path_(std::move(path)), inner_(invoice::testing::Subject(), total), key_(key) {}
    bool IsCardPresent() const override { return inner_.IsCardPresent(); }
    Result<void> CheckPINEntered() const override { return inner_.CheckPINEntered(); }
    Result<card::CertificateInfo> CertificateInfo() const override { return inner_.CertificateInfo(); }
    Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override {
        auto s = TRY(inner_.SignInvoice(r));
        // The write sits between signing and answering. If it fails, TRY returns the error in
        // place of the signature. A kill after the write but before the answer leaves a counter
        // that was never printed, which the test accepts: it demands rising counters, not unbroken
        // ones.
        TRY(store::WriteFile(path_, std::to_string(s.TotalCounter)));
        return s;
    }
    Result<model::AmountStatus> AmountStatus() override { return inner_.AmountStatus(); }
    Result<card::RSAPublicKey> ExportPublicKey() override { return invoice::testing::PublicKeyOf(key_); }
    Result<card::Bytes> StartAudit() override { return card::Bytes{}; }

private:
    std::string path_;
    invoice::testing::InstantCard inner_;
    EVP_PKEY* key_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int32_t total = 0;
    // On the first start there is no file and the count begins at 0.
    if (auto t = fsx::ReadFile(dir + "/card-total")) total = std::stoi(*t);
    auto card = std::make_shared<DurableCard>(dir + "/card-total", total, Key(dir + "/taxcore.pem"));

    invoice::testing::Env env;
    // env.store is needed by the audit service below, and the entries of env.deps are replaced
    // before env.Make runs.
    if (auto r = env.Build(dir, "", card, invoice::testing::Subject()); !r) {
        // The test takes a line whose first word is not OK as the run's error and fails with it.
        Say("ERR " + r.error().Text());
        return 1;
    }
    std::mutex auditLock;
    auto audit = std::make_shared<taxcore::audit::Service>(taxcore::audit::Service::Deps{
        .Card = card,
        .TaxCore = nullptr,
        .Commands = nullptr,
        .Store = env.store,
        .FiscalLock = auditLock,
        .InProgress = [] { return false; },
        .Params = [] { return model::AuditParams{}; },
        .Now = {},
    });
    audit->Initialize();
    env.deps.Audit = std::make_shared<invoice::AuditorOf<taxcore::audit::Service>>(audit);
    env.deps.Renderer = std::make_shared<invoice::RendererOf<journal::Renderer>>(std::make_shared<journal::Renderer>());
    // The scheduler is handed to the service as its runner, yet asks that same service whether
    // work is in progress. The lambda looks up env.svc at each call, so Start has to wait until
    // Make has succeeded.
    auto scheduler = tasks::New([&] { return env.svc->InProgress(); }, [] { return std::chrono::system_clock::now(); });
    // The empty deleter makes this a non-owning view; scheduler remains the owner, and a normal
    // deleter would free the object twice.
    env.deps.Runner = std::shared_ptr<invoice::Runner>(scheduler.get(), [](auto*) {});
    if (auto r = env.Make(); !r) {
        Say("ERR " + r.error().Text());
        return 1;
    }
    scheduler->Start();

    auto req = invoice::testing::Request("Normal", "Sale", {invoice::testing::Item("1", "120", "120", {"A"})}, "120");
    for (int i = 0;; ++i) {
        // The process id keeps a restarted driver from repeating the ids of the killed one, as in
        // "crash-4711-0" and then "crash-4742-0". The test finds each stored response by the hash
        // of this id.
        std::string id = "crash-" + std::to_string(getpid()) + "-" + std::to_string(i);
        req.InvoiceNumber = model::Text::Of(id);
        auto r = env.svc->CreateInvoice(req, id, journal::DefaultLocale());
        if (!r) {
            Say("ERR " + r.error().Text());
            return 1;
        }
        // Once this line is out, the test expects the response, audit data and pending package on
        // disk. A kill before it leaves the invoice unannounced, and the test does not look for
        // its files.
        Say("OK " + id + " " + *r->InvoiceNumber + " " + std::to_string(*r->TotalCounter));
    }
}
