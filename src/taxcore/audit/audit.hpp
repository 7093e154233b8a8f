// The audit service: writes the audit data of every signed invoice and its audit package,
// encrypted for TaxCore with the public key the card holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "card/types.hpp"
#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/config_records.hpp"
#include "model/records.hpp"
#include "taxcore/audit/records.hpp"

namespace kvirn::taxcore::audit {

// What a proof-of-audit request needs of a card: the card service, or a local audit's card.
class Starter {
public:
    virtual ~Starter() = default;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
    virtual Result<card::Bytes> StartAudit() = 0;
};

// What the audit service needs of the secure element.
class Card : public Starter {
public:
    // TaxCore's RSA public key as held on the card.
    virtual Result<card::RSAPublicKey> ExportPublicKey() = 0;
};

// The card service (or anything with its operations) as a Card.
template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<model::AmountStatus> AmountStatus() override { return s_->AmountStatus(); }
    Result<card::RSAPublicKey> ExportPublicKey() override { return s_->ExportPublicKey(); }
    Result<card::Bytes> StartAudit() override { return s_->StartAudit(); }

private:
    std::shared_ptr<S> s_;
};

// What the audit service needs of the TaxCore client.
class TaxCore {
public:
    virtual ~TaxCore() = default;
    virtual Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& request) = 0;
    virtual Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage& package) = 0;
};

template <class S>
class TaxCoreOf final : public TaxCore {
public:
    explicit TaxCoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& r) override { return s_->RequestProofOfAudit(r); }
    Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage& p) override {
        return s_->SubmitAuditPackage(p);
    }

private:
    std::shared_ptr<S> s_;
};

// What the audit service needs of the command service: TaxCore's answers carry commands.
class Commands {
public:
    virtual ~Commands() = default;
    virtual std::vector<model::CommandExecutionResult> Execute(const model::List<model::Command>& commands,
                                                               bool force) = 0;
};

template <class S>
class CommandsOf final : public Commands {
public:
    explicit CommandsOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    std::vector<model::CommandExecutionResult> Execute(const model::List<model::Command>& c, bool force) override {
        return s_->Execute(c, force);
    }

private:
    std::shared_ptr<S> s_;
};

// The card's Start Audit answer with its amount status. Errors: "Error while executing Start
// Audit command: %w".
Result<model::ProofOfAuditRequest> NewProofOfAuditRequest(Starter& starter);

// The range of package counters found in the folders (missing folders skipped); none when no
// counter was found or when inProgress (may be empty) says an invoice is being signed.
Result<std::optional<model::StartAudit>> StartAuditRange(const std::function<bool()>& inProgress,
                                                         const std::vector<std::string>& folders);

// Lock order: submit_ (End Audit may arrive in an answer inside a run), then the fiscal lock,
// then mu_. The fiscal lock is not re-entrant: nothing here takes it while holding it.
class Service {
public:
    struct Deps {
        std::shared_ptr<audit::Card> Card;
        // The TaxCore client and the command service. Until the composition root holds them
        // they may be absent: then nothing is sent, as if TaxCore could not be reached.
        std::shared_ptr<audit::TaxCore> TaxCore;
        std::shared_ptr<audit::Commands> Commands;
        std::shared_ptr<esdc::store::Store> Store;  // folders of the current card's UID root
        // Shared with invoice signing and End Audit; taken around Start Audit.
        std::mutex& FiscalLock;
        std::function<bool()> InProgress;  // an invoice is being signed
        std::function<model::AuditParams()> Params;
        std::function<model::Instant()> Now;  // the fiscal clock; the system clock when empty
        // The system clock of the proof throttle; std::chrono::system_clock when empty.
        std::function<std::chrono::system_clock::time_point()> SystemNow = {};
    };

    // Fails when a collaborator is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Loads TaxCore's public key into the cache; a failure is only logged.
    void Initialize();
    // Forgets the cached key and the paused UIDs.
    void Clear();

    // Stores the audit data {"request", "result"} in audit/data, then the encrypted package
    // in audit/pending, both under the invoice number. Errors: "Couldn't persist Audit Data: %w",
    // "Couldn't create Audit Package: %w", "Couldn't persist Audit Package: %w".
    Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response);
    // The same into the folders of into's card (the invoice's own, whichever card is in).
    Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response,
                        const esdc::store::Store& into);
    // Encrypts a prepared payload and stores the package in audit/pending under name.
    Result<void> CreateFromJSON(std::string_view payload, std::string_view name);
    Result<void> CreateFromJSON(std::string_view payload, std::string_view name, const esdc::store::Store& into);

    // Entries of the current card's folders; "store: service not initialized" without a root.
    Result<size_t> PendingCount() const;
    Result<size_t> UnapprovedCount() const;
    Result<size_t> RejectedCount() const;
    Result<std::vector<esdc::store::File>> PendingFiles() const;
    Result<std::vector<esdc::store::File>> UnapprovedFiles() const;

    // One submission run: the oldest pending packages up to the batch size, then other
    // cards' packages with what is left of it. Everything is logged.
    void SubmitPending();
    // Whether another card, not paused, has entries in its pending folder.
    bool OthersPending();

    // One proof-of-audit request, when due (at most once in 5 minutes).
    Result<void> StartAudit();
    Result<model::ProofOfAuditRequest> ProofOfAuditRequest();
    // Writes "start-audit.json" for the waiting packages; false when there were none.
    Result<bool> RecordUnapproved();
    // A proof has been awaited for 2 hours while requests are still being made.
    bool ProofLate();
    // Re-creates lost packages, else sends the waiting ones again in budgeted passes.
    void RecoverStuck();

    // Bodies of the scheduled tasks of the audit cycle; none gives an error unless stated.
    // "POARequest": StartAudit when online with a valid token; its error is the run's.
    Result<void> RequestProofTask(bool online, bool tokenExpired);
    // "RecoverAudit": RecoverStuck when online with a valid token.
    void RecoverTask(bool online, bool tokenExpired);
    // "CheckAuditIssues": warns of a delayed End Audit and of old pending or unapproved packages.
    void CheckAuditIssues(const std::function<void(const std::string& text)>& warn);
    // "ResubmitPackages": packages again the audit data put into "resubmit", then submits when
    // online. Only a folder that cannot be listed is an error.
    Result<void> ResubmitPackages(const std::function<bool()>& online);
    // The "resubmit" folder holds an entry.
    Result<bool> ResubmitWaiting() const;

private:
    Result<std::shared_ptr<EVP_PKEY>> publicKey();
    Result<model::AuditPackage> encrypt(std::string_view payload);

    model::Instant now() const;
    std::chrono::system_clock::time_point systemNow() const;
    int64_t batchSize() const;
    bool inProgress() const { return deps_.InProgress && deps_.InProgress(); }
    Result<void> submitOne(const model::AuditPackage& package, const std::string& name);
    std::vector<std::string> otherPending();
    void submitOthers(int64_t budget);
    bool submitOther(const std::string& uid, const esdc::store::File& entry);
    std::string uidDir(const std::string& uid, esdc::store::Folder folder) const;
    void execute(const model::List<model::Command>& commands);

    void noteWaiting();
    std::optional<model::ProofWait> proofWait() const;
    void storeWait(const model::ProofWait& wait) const;
    size_t recreateLost(const model::Instant& now);
    bool hasPackage(const std::string& fileName) const;
    // The next cursor and whether the pass is complete.
    std::pair<std::string, bool> resend(std::string cursor, const model::OffsetTime& since);
    void setResendAfter(std::string cursor);

    Deps deps_;

    std::mutex submit_;                   // held through a whole submission run or resend step
    std::mutex mu_;                       // guards pub_, paused_, lastProof_ and resendAfter_
    std::shared_ptr<EVP_PKEY> pub_;       // cached TaxCore public key
    std::set<std::string> paused_;        // UIDs whose packages TaxCore refused
    std::optional<std::chrono::system_clock::time_point> lastProof_;
    std::string resendAfter_;             // the resend cursor; empty between passes
};

}  // namespace kvirn::taxcore::audit
