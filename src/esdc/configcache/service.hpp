// The TaxCore configuration cache: what TaxCore sent for the card in the reader (environment,
// tax groups, time server, verification URL), the device serial number with the registration
// code, and TaxCore's audit parameters.
#pragma once

#include <functional>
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

namespace kvirn::esdc::configcache {

class Service {
public:
    // Every member is required.
    struct Deps {
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<store::Store> Store;
        std::shared_ptr<events::Bus> Bus;
        // No error while a card connection is held, else the card's fiscal error ("1300").
        std::function<Result<void>()> CardPresence;
    };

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

private:
    friend Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);

    Error check(bool present) const;
    void checkParameters() const;
    void loadSerial();

    Deps d_;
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

// The service, or "configcache: missing <member>" when a member of deps is unset.
Result<std::unique_ptr<Service>> New(Service::Deps deps);

}  // namespace kvirn::esdc::configcache
