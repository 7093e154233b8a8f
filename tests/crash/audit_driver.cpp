// Runs audit cycles in a loop with the real store, audit service, command service and End Audit
// executor over an in-process card and TaxCore that keep their state in files: tops up the
// pending folder, submits (TaxCore approves most packages, keeps some pending, and hands End
// Audit for the last proof request to the next approving answer) and asks for a proof of
// audit. Prints "MADE <next counter>" once a batch of packages is complete and "RUN <n>" per
// cycle.
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "card/testing/keys.hpp"
#include "crash/driver.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"

using namespace kvirn;
namespace fs = std::filesystem;
namespace store = esdc::store;

namespace {

using crash::Key;
using crash::Say;

const std::string kUID = "AB12CD34";

std::string Name(int64_t n) { return kUID + "-" + kUID + "-" + std::to_string(n); }

int64_t ReadNumber(const std::string& path, int64_t fallback) {
    auto t = fsx::ReadFile(path);
    if (!t || t->empty()) return fallback;
    return std::stoll(*t);
}

// A card whose open audit survives restarts; its Start Audit answer is the audit's number.
class Card final : public taxcore::audit::Card, public taxcore::commands::Card {
public:
    Card(std::string dir, EVP_PKEY* key) : dir_(std::move(dir)), key_(key) {}
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{.Sum = 0, .Limit = 1000000}; }
    Result<card::RSAPublicKey> ExportPublicKey() override { return card::testing::PublicKeyOf(key_); }
    Result<card::Bytes> StartAudit() override {
        const int64_t id = ReadNumber(dir_ + "/card-last", 0) + 1;
        TRY(store::WriteFile(dir_ + "/card-last", std::to_string(id)));
        TRY(store::WriteFile(dir_ + "/card-audit", std::to_string(id)));
        const std::string s = std::to_string(id);
        return card::Bytes(s.begin(), s.end());
    }
    Result<bool> EndAudit(std::span<const uint8_t> proof) override {
        const int64_t open = ReadNumber(dir_ + "/card-audit", 0);
        if (open == 0 || std::string(proof.begin(), proof.end()) != std::to_string(open)) return false;
        TRY(store::WriteFile(dir_ + "/card-audit", "0"));
        return true;
    }
    Result<std::vector<uint8_t>> ExecuteSECommand(std::span<const uint8_t>) override { return std::vector<uint8_t>{}; }
    Result<model::Subject> Subject() override {
        model::Subject s;
        s.SerialNumber = kUID;
        return s;
    }

private:
    std::string dir_;
    EVP_PKEY* key_;
};

// TaxCore: keeps the last proof request in a file and gives its End Audit once.
class TaxCore final : public taxcore::audit::TaxCore, public taxcore::commands::Reporter {
public:
    explicit TaxCore(std::string dir) : dir_(std::move(dir)) {}
    Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& r) override {
        auto id = TRY(codec::DecodeBase64(r.AuditRequestPayload));
        return store::WriteFile(dir_ + "/taxcore-proof", std::string(id.begin(), id.end()));
    }
    Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage&) override {
        model::AuditStatus s;
        s.Status = ++answers_ % 5 == 0 ? 1 : 4;
        if (s.Status != 4) return s;
        if (auto proof = fsx::ReadFile(dir_ + "/taxcore-proof"); proof && !proof->empty()) {
            s.Commands = std::vector<model::Command>{
                {"end-" + *proof, {"5"}, codec::Base64(*proof), kUID}};
            (void)store::RemoveFile(dir_ + "/taxcore-proof");
        }
        return s;
    }
    Result<bool> NotifyCommandProcessed(const model::CommandExecutionResult&) override { return true; }

private:
    std::string dir_;
    int answers_ = 0;
};

// Files of counter n or above left by a batch that was not completed.
void DropTornBatch(const store::Store& st, int64_t next) {
    for (store::Folder f : {store::AuditDataDir, store::PendingDir}) {
        auto files = st.Files(f);
        if (!files) continue;
        for (const auto& e : *files) {
            const size_t dash = e.Name.rfind('-');
            if (dash == std::string::npos || !e.Name.ends_with(".json")) continue;
            if (std::stoll(e.Name.substr(dash + 1)) >= next) (void)store::RemoveFile(e.Path);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    auto card = std::make_shared<Card>(dir, Key(dir + "/taxcore.pem"));
    auto taxcore = std::make_shared<TaxCore>(dir);
    auto st = store::New(dir + "/data");
    model::Subject subject;
    subject.SerialNumber = kUID;
    if (auto r = st->Initialize(subject); !r) {
        Say("ERR " + r.error().Text());
        return 1;
    }
    int64_t next = ReadNumber(dir + "/next", 1);
    DropTornBatch(*st, next);

    std::mutex fiscal;
    auto bus = events::NewBus();
    auto commands = std::shared_ptr<taxcore::commands::Service>(*taxcore::commands::Service::New({
        .Store = st,
        .Reporter = taxcore,
        .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
        .Refresh = nullptr,
        .IsConnectionProblem = [](const Error&) { return false; },
    }));
    commands->Register({*taxcore::commands::NewEndAudit({.Card = card,
                                                         .Store = st,
                                                         .Bus = bus,
                                                         .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                                                         .FiscalLock = fiscal,
                                                         .KeepDays = [] { return int64_t{90}; }})});
    // Every proof request is due: the throttle's clock moves six minutes per call.
    std::atomic<int> calls{0};
    auto audit = *taxcore::audit::Service::New({
        .Card = card,
        .TaxCore = taxcore,
        .Commands = std::make_shared<taxcore::audit::CommandsOf<taxcore::commands::Service>>(commands),
        .Store = st,
        .FiscalLock = fiscal,
        .InProgress = [] { return false; },
        .Params = [] { return model::AuditParams{.AuditInterval = 0, .SubmitAtOnce = 12}; },
        .Now = {},
        .SystemNow = [&] { return std::chrono::system_clock::now() + std::chrono::minutes(6) * ++calls; },
    });
    audit->Initialize();

    for (int run = 0;; ++run) {
        if (auto pending = audit->PendingCount(); pending && *pending < 10) {
            for (int64_t n = next; n < next + 20; ++n) {
                const std::string payload = R"({"request":{},"result":{"totalCounter":)" + std::to_string(n) + "}}";
                if (auto r = st->Persist(store::AuditDataDir, Name(n), model::AuditData{}); !r) {
                    Say("ERR " + r.error().Text());
                    return 1;
                }
                if (auto r = audit->CreateFromJSON(payload, Name(n)); !r) {
                    Say("ERR " + r.error().Text());
                    return 1;
                }
            }
            next += 20;
            if (auto r = store::WriteFile(dir + "/next", std::to_string(next)); !r) {
                Say("ERR " + r.error().Text());
                return 1;
            }
            Say("MADE " + std::to_string(next));
        }
        audit->SubmitPending();
        if (auto r = audit->StartAudit(); !r) {
            Say("ERR " + r.error().Text());
            return 1;
        }
        Say("RUN " + std::to_string(run));
    }
}
