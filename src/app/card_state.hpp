// The reaction to the card's state: an initialised card becomes the device identity (its data
// folder, TaxCore address, audit key and configuration), a verified PIN starts the TaxCore
// link, and a removed card is forgotten under the fiscal lock. A verified PIN is answered only
// once the card's folder and configuration are loaded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "card/cert_info.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::app {

// What the handler needs of the secure element.
class StateCard {
public:
    virtual ~StateCard() = default;
    virtual Result<card::CertificateInfo> CertificateInfo() const = 0;
    virtual Result<void> VerifyPIN(const std::string& pin) = 0;
    // The verified PIN and whether one was verified.
    virtual std::pair<std::string, bool> PIN() const = 0;
};

// What it needs of each service that holds the current card's data: forget it on removal;
// the store and the audit service also take up a new card.
class StateStore {
public:
    virtual ~StateStore() = default;
    virtual Result<void> Initialize(const model::Subject& subject) = 0;
    virtual void Clear() = 0;
};
class StateConfig {
public:
    virtual ~StateConfig() = default;
    virtual void Refresh() = 0;
    virtual void Clear() = 0;
};
class StateAudit {
public:
    virtual ~StateAudit() = default;
    virtual void Initialize() = 0;
    virtual void Clear() = 0;
    virtual Result<size_t> UnapprovedCount() const = 0;
};

// What it needs of the TaxCore client: the PIN and card serial given, and forgotten.
class StateTaxCore {
public:
    virtual ~StateTaxCore() = default;
    virtual void InitService(std::string pin, std::string serial) = 0;
    virtual void Clear() = 0;
};

// What it needs of the TaxCore commands: the initialisation commands while the configuration
// is incomplete, and the online notice of activation.
class StateCommands {
public:
    virtual ~StateCommands() = default;
    virtual void RequestInitialization() = 0;
    virtual Result<void> NotifyActive() = 0;
};

template <class S>
class StateCardOf final : public StateCard {
public:
    explicit StateCardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<card::CertificateInfo> CertificateInfo() const override { return s_->CertificateInfo(); }
    Result<void> VerifyPIN(const std::string& pin) override { return s_->VerifyPIN(pin); }
    std::pair<std::string, bool> PIN() const override { return s_->PIN(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StateStoreOf final : public StateStore {
public:
    explicit StateStoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> Initialize(const model::Subject& subject) override { return s_->Initialize(subject); }
    void Clear() override { s_->Clear(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StateConfigOf final : public StateConfig {
public:
    explicit StateConfigOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    void Refresh() override { s_->Refresh(); }
    void Clear() override { s_->Clear(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StateAuditOf final : public StateAudit {
public:
    explicit StateAuditOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    void Initialize() override { s_->Initialize(); }
    void Clear() override { s_->Clear(); }
    Result<size_t> UnapprovedCount() const override { return s_->UnapprovedCount(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StateTaxCoreOf final : public StateTaxCore {
public:
    explicit StateTaxCoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    void InitService(std::string pin, std::string serial) override { s_->InitService(std::move(pin), std::move(serial)); }
    void Clear() override { s_->Clear(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StateCommandsOf final : public StateCommands {
public:
    explicit StateCommandsOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    void RequestInitialization() override { s_->RequestInitialization(); }
    Result<void> NotifyActive() override { return s_->NotifyActive(); }

private:
    std::shared_ptr<S> s_;
};

// A production card in a non-production build is refused: the device does nothing on its behalf.
bool Refused(const card::CertificateInfo& info, bool productionBuild);

// The TaxCore base URI while the card certificate reads as info: the certificate's for a card
// in use, empty for a refused card; none when it cannot be read (the last known holds then).
std::optional<std::string> CardBaseURI(const Result<card::CertificateInfo>& info, bool productionBuild);

class CardStateHandler {
public:
    struct Deps {
        std::shared_ptr<events::Bus> Bus;  // subscribed to; the version mismatch is published on it
        std::mutex& FiscalLock;
        std::shared_ptr<StateCard> Card;
        std::shared_ptr<StateStore> Store;
        std::shared_ptr<StateConfig> Config;
        std::shared_ptr<StateAudit> Audit;
        std::shared_ptr<StateTaxCore> TaxCore;
        std::shared_ptr<StateCommands> Commands;
        std::shared_ptr<tasks::Runner> Runner;
        // Queues a one-off task on the scheduler's first pool.
        std::function<void(std::string, std::function<Result<void>()>)> Submit;
        // Brings a registered task forward to run now.
        std::function<void(std::string_view)> Advance;
        std::function<bool()> ProductionBuild;
        std::function<std::string()> Version;  // the version without the build number
        std::function<std::string()> TestPIN;  // the PIN a non-production build enters itself
        std::function<void(std::string)> SetBaseURI;
        // Called once a card's folder and audit key are taken up; may be empty.
        std::function<void()> Loaded;
        // How long a verified PIN waits for the card's folder and configuration; 30 s when 0.
        std::chrono::milliseconds LoadWait{0};
    };

    // Fails when a collaborator is missing; subscribes the handlers to the bus.
    static Result<std::unique_ptr<CardStateHandler>> New(Deps deps);
    explicit CardStateHandler(Deps deps) : d_(std::move(deps)) {}
    CardStateHandler(const CardStateHandler&) = delete;
    CardStateHandler& operator=(const CardStateHandler&) = delete;

    // Called synchronously on the publisher's thread.
    void onStateChange(const events::StateChange& e);
    void onSecureToken(const events::SecureToken& e);

private:
    void initialize();
    void locked();
    // The end of a card's loading, whatever its outcome.
    void loaded();
    // Waits until the inserted card was loaded, the card is removed or the wait ends.
    void awaitLoaded();

    Deps d_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool loaded_ = false;       // the current card's "Locked" handling has ended
    uint64_t removals_ = 0;     // counts "Inactive"
};

}  // namespace kvirn::app
