// The audit service: writes the audit data of every signed invoice and its audit package,
// encrypted for TaxCore with the public key the card holds.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "card/types.hpp"
#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/config_records.hpp"
#include "model/records.hpp"

namespace kvirn::taxcore::audit {

// What the audit service needs of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
    // TaxCore's RSA public key as held on the card.
    virtual Result<card::RSAPublicKey> ExportPublicKey() = 0;
    virtual Result<card::Bytes> StartAudit() = 0;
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

class Service {
public:
    struct Deps {
        std::shared_ptr<audit::Card> Card;
        std::shared_ptr<esdc::store::Store> Store;  // folders of the current card's UID root
        // The TaxCore client, the command service, the fiscal lock, the in-progress test,
        // the audit parameters and the clock join here with submission and proof of audit.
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
    // Encrypts a prepared payload and stores the package in audit/pending under name.
    Result<void> CreateFromJSON(std::string_view payload, std::string_view name);

    // Submission of pending packages and the proof of audit are added here.

private:
    Result<std::shared_ptr<EVP_PKEY>> publicKey();
    Result<model::AuditPackage> encrypt(std::string_view payload);

    Deps deps_;

    std::mutex mu_;                       // guards pub_ and paused_
    std::shared_ptr<EVP_PKEY> pub_;       // cached TaxCore public key
    std::set<std::string> paused_;        // UIDs whose packages TaxCore refused
    // lastProof, resendAfter (under mu_) and the submit lock come with submission.
};

}  // namespace kvirn::taxcore::audit
