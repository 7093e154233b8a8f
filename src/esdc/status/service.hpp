// The E-SDC status: the device's versions and identity, the card's state, the tax rates in
// force and the general status codes, built afresh for every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/cert_info.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::esdc::status {

// What the status needs of the settings.
class Settings {
public:
    virtual ~Settings() = default;
    virtual std::string Version() const = 0;
    virtual std::string Make() const = 0;
    virtual std::string Model() const = 0;
};

// What the status needs of the TaxCore configuration cache.
class Config {
public:
    virtual ~Config() = default;
    // No error when the configuration is complete.
    virtual Result<void> Check() const = 0;
    virtual Result<std::shared_ptr<const std::vector<model::TaxGroup>>> TaxGroups() const = 0;
    virtual std::string MRC() const = 0;
};

// What the status needs of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual bool IsCardPresent() const = 0;
    virtual Result<void> CheckPINEntered() const = 0;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
    virtual Result<std::string> APIVersion() = 0;
    virtual Result<card::CertificateInfo> CertificateInfo() const = 0;
};

// What the status needs of the data store: the data directory holding "last-response.json".
class Store {
public:
    virtual ~Store() = default;
    virtual std::string DataDir() const = 0;
};

class Service {
public:
    struct Deps {
        std::shared_ptr<status::Settings> Settings;
        std::shared_ptr<status::Config> Config;
        std::shared_ptr<status::Card> Card;
        std::shared_ptr<status::Store> Store;
        // The fiscal clock's current time.
        std::function<model::Instant()> Now;
        // The result of the last Internet check.
        std::function<bool()> Online;
        // The supported journal languages.
        std::function<std::vector<std::string>()> Languages;
        // TaxCore's API base address from the card certificate; empty while unknown.
        std::function<std::string()> BaseURI;
        // Free MiB of a path's volume, -1 when unreadable; the system's by default.
        std::function<int64_t(const std::string&)> FreeMB;
        // Stores a signed invoice that waits to be stored, if it can; true while one still
        // waits (shown as "3006"). May be empty.
        std::function<bool()> Unstored;
        // What the shop must know of the invoice store (an invoice that cannot be stored, with
        // its path and cause; counters nothing shows), listed in "mssc". May be empty.
        std::function<std::vector<std::string>()> Problems;
        // Where the periodic checks publish their notices; may be null when none run.
        std::shared_ptr<events::Bus> Bus;
    };

    // Fails when a collaborator other than FreeMB, Unstored and Bus is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);

    // Fails only while a card is present whose amount status or version cannot be read.
    Result<model::StatusResponse> Status() const;
    // Whether the card's signed amount has passed 75 % of its limit.
    Result<bool> AuditRequired() const;
    // Fewer than 20 whole MiB free for the data directory.
    bool LittleFreeSpace() const;
    // Fewer than 2 whole MiB free there.
    bool DiskFull() const;
    bool PinRequired() const;
    // The invoice number of "last-response.json"; empty when it is absent or unreadable.
    std::string lastInvoiceNumber() const;

    // The bodies of the periodic checks; each publishes on Bus.
    // "1400" when an audit is required; the amount status's failure is the error.
    Result<void> CheckAmount() const;
    // "1100" while free space is little.
    Result<void> CheckFreeSpace() const;
    // The expiry event and notices of the card certificate; its failure is the error.
    Result<void> CheckCertificateExpiring() const;

private:
    Deps d_;
};

// Whether the fiscal date of now lies after the fiscal date of the certificate's end.
bool CertificateExpired(const model::Instant& end, const model::Instant& now);

// Forwarders from the real services (any type with the same operations) to the interfaces.
template <class T>
class SettingsOf final : public Settings {
public:
    explicit SettingsOf(std::shared_ptr<T> s) : s_(std::move(s)) {}
    std::string Version() const override { return s_->Version(); }
    std::string Make() const override { return s_->Make(); }
    std::string Model() const override { return s_->Model(); }

private:
    std::shared_ptr<T> s_;
};

template <class T>
class ConfigOf final : public Config {
public:
    explicit ConfigOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
    Result<void> Check() const override { return c_->Check(); }
    Result<std::shared_ptr<const std::vector<model::TaxGroup>>> TaxGroups() const override { return c_->TaxGroups(); }
    std::string MRC() const override { return c_->MRC(); }

private:
    std::shared_ptr<T> c_;
};

template <class T>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
    bool IsCardPresent() const override { return c_->IsCardPresent(); }
    Result<void> CheckPINEntered() const override { return c_->CheckPINEntered(); }
    Result<model::AmountStatus> AmountStatus() override { return c_->AmountStatus(); }
    Result<std::string> APIVersion() override { return c_->APIVersion(); }
    Result<card::CertificateInfo> CertificateInfo() const override { return c_->CertificateInfo(); }

private:
    std::shared_ptr<T> c_;
};

template <class T>
class StoreOf final : public Store {
public:
    explicit StoreOf(std::shared_ptr<T> s) : s_(std::move(s)) {}
    std::string DataDir() const override { return s_->DataDir(); }

private:
    std::shared_ptr<T> s_;
};

}  // namespace kvirn::esdc::status
