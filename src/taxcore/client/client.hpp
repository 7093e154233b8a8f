// The TaxCore client: the access token over mutual TLS with the card's key, and the SDC calls
// that use it, with their failures classified and the user notices they raise.
//
// Contract: one client per process. InitService gives the PIN and card serial after the PIN
// is verified, Clear forgets the PIN. A token is requested only when a call finds none or an
// expired one; the lock is held through the whole token request, and the SecureToken and
// Notification events of that request are published while it is held: their handlers must
// not call the client. Every call's error is a TaxCoreError (IsConnectionProblem).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card/pkcs11/module.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/fiscal_time.hpp"
#include "taxcore/client/error.hpp"
#include "taxcore/client/roots.hpp"
#include "taxcore/client/transport.hpp"

namespace kvirn::taxcore {

// What the client needs of the secure element.
class Card {
public:
    virtual ~Card() = default;
    // The PC/SC reader name of the connected card; empty when none.
    virtual std::string TerminalName() const = 0;
    // The card certificate (DER), so that a fallback slot is used only when it holds it.
    virtual Result<std::vector<uint8_t>> CertificateDER() const = 0;
};

// The card service (or anything with TerminalName and CertificateInfo) as a Card.
template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    std::string TerminalName() const override { return s_->TerminalName(); }
    Result<std::vector<uint8_t>> CertificateDER() const override {
        auto info = TRY(s_->CertificateInfo());
        return std::vector<uint8_t>(info.Certificate.Raw.begin(), info.Certificate.Raw.end());
    }

private:
    std::shared_ptr<S> s_;
};

class Client {
public:
    struct Deps {
        std::shared_ptr<events::Bus> Bus;
        // The fiscal clock; token expiry is judged against it.
        std::function<model::Instant()> Now;
        // The network monitor's last verdict.
        std::function<bool()> Online;
        // TaxCore's base URI from the card certificate; empty until a card was read.
        std::function<std::string()> BaseURI;
        std::shared_ptr<taxcore::Card> Card;
        // The candidate PKCS#11 module paths in order of preference.
        std::function<Result<std::vector<std::string>>()> PKCS11Paths;
        // The installation's carried roots folder: every file in it is a trusted root.
        std::string RootsDir;
        // Optional: the system clock of the notice throttle.
        std::function<std::chrono::system_clock::time_point()> SystemNow;
    };

    // Fails when a member other than RootsDir and SystemNow is missing.
    static Result<std::unique_ptr<Client>> New(Deps deps);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void InitService(std::string pin, std::string serial);
    void Clear();
    bool Initialized();
    bool RequestInProgress() const { return requesting_.load(); }
    // No token, or its expiry lies before Now().
    bool TokenExpired();

    // GET api/v3/sdc/commands; no commands for a blank answer.
    Result<std::vector<model::Command>> InitializationCommands();
    // PUT api/v3/sdc/status with "true" or "false".
    Result<std::vector<model::Command>> NotifyOnlineStatus(bool online);
    // PUT api/v3/sdc/commands/<id> with the result's success; the id is not escaped.
    Result<void> NotifyCommandProcessed(const model::CommandExecutionResult& result);
    // POST api/v3/sdc/audit-proof.
    Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& request);
    // POST api/v3/sdc/audit; a blank answer gives a status record without status.
    Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage& package);

private:
    explicit Client(Deps deps);

    struct Answer {
        long status = 0;
        std::string body;
        std::string url;
    };
    // One call: offline test, URL, token, exchange. The status is 0 when no answer came.
    Result<Answer> call(const std::string& method, const std::string& path, std::optional<std::string> body);
    Result<std::string> url(const std::string& path) const;
    Result<std::string> ensureToken();
    Result<void> requestTokenLocked();
    bool tokenExpiredLocked() const;
    Result<std::shared_ptr<card::pkcs11::Module>> moduleLocked();
    kvirn::Error processError(const std::string& location, const kvirn::Error& err);
    bool shouldNotify();
    // The TLS of every connection: the pool, TLS 1.2 at least, one renegotiation.
    static Result<void> baseTLS(SSL_CTX* ctx, X509_STORE* pool);
    // The regular client's trust pool, read at its first use.
    X509_STORE* trustPool();

    Deps deps_;
    std::mutex mu_;
    std::string pin_;
    bool pinSet_ = false;
    std::string serial_;
    std::string token_;
    model::Instant expiresAt_;
    std::atomic<bool> requesting_{false};
    std::optional<std::chrono::system_clock::time_point> lastNotify_;
    std::shared_ptr<card::pkcs11::Module> module_;
    std::once_flag poolOnce_;
    std::shared_ptr<X509_STORE> pool_;
    std::unique_ptr<Transport> http_;
};

// The answers the client decodes, apart for the fuzzer.
Result<model::Token> DecodeToken(std::string_view body);
Result<std::vector<model::Command>> DecodeCommands(std::string_view body);
Result<model::AuditStatus> DecodeAuditStatus(std::string_view body);

}  // namespace kvirn::taxcore
