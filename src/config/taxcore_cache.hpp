// The configuration TaxCore sent for the card in the reader (environment, tax groups, time
// server, verification URL), the device serial number with the registration code, TaxCore's
// audit parameters and the journal settings the renderers read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"

namespace kvirn::config {

// What the configuration cache needs of the secure element service.
class Card {
public:
    virtual ~Card() = default;
    // No error while a card connection is held, else the card's fiscal error ("1300").
    virtual Result<void> CheckCardPresence() = 0;
};

// The card service (or anything with its operations) as a Card.
template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> CheckCardPresence() override { return s_->CheckCardPresence(); }

private:
    std::shared_ptr<S> s_;
};

class Service {
public:
    Service(std::shared_ptr<config::Settings> settings, std::shared_ptr<esdc::store::Store> store,
            std::shared_ptr<events::Bus> bus, std::shared_ptr<Card> card);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Loads the serial number from "serial.json", or makes and stores a new one.
    void Init();
    // Reads the four configuration files of the card again and publishes Configured.
    void Refresh();
    // Forgets the configuration (not the serial number) and publishes Configured false.
    void Clear();

    // Each refuses with "Configuration missing": the card's code without a card, else "2400".
    // The values handed out are never changed; a refresh puts new ones in place.
    Result<std::shared_ptr<const model::Environment>> Environment() const;
    Result<std::shared_ptr<const std::vector<model::TaxGroup>>> TaxGroups() const;
    Result<std::string> VerificationURL() const;
    Result<std::string> NTP() const;
    // The first missing item's error.
    Result<void> Check() const;
    bool Initialized() const;

    // The registration code: the settings' code, "-", the serial number.
    std::string MRC() const;
    // TaxCore's audit parameters, read from disk at each call.
    model::AuditParams AuditParams();

    std::string TemplatePath() const;
    int64_t RowLength() const;
    std::string PriceFormat() const;
    std::string QtyFormat() const;
    std::string AmountFormat() const;
    std::string DateTimeFormat() const;
    int64_t QRCodeSize() const;
    int64_t QRCodeModuleScale() const;

    const std::shared_ptr<config::Settings> Settings;
    const std::shared_ptr<esdc::store::Store> Store;
    const std::shared_ptr<events::Bus> Bus;
    const std::shared_ptr<Card> CardPresence;

private:
    Error check(bool present) const;
    void loadSerial();

    mutable std::shared_mutex mu_;
    std::shared_ptr<const model::Environment> environment_;
    std::shared_ptr<const std::vector<model::TaxGroup>> taxGroups_;
    std::optional<std::string> verificationURL_;
    std::optional<std::string> ntp_;
    std::string serial_;

    // Serialises whole serial loads, so memory and "serial.json" agree.
    std::mutex serialLoadMu_;
    std::once_flag keepUnapprovedOnce_, auditDisabledOnce_, intervalOnce_;
};

// A new serial number: 12 characters from A to Z and 0 to 9, or the local date and time as
// 14 digits when the random source fails.
std::string NewSerial();

}  // namespace kvirn::config
