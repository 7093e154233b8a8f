// The local audit: one trip to the tax authority on a removable drive. A run executes the
// commands TaxCore left on the drive for the card in the reader and writes their results
// beside them, copies every card's pending audit packages onto the drive and records the
// range they cover, has the card start a new audit cycle and writes its audit request, and
// copies the error logs. The service keeps no state between runs and has no lock of its own;
// the fiscal lock is held only while packages are exported and the card starts its audit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/config_records.hpp"
#include "taxcore/local/drives/drives.hpp"

namespace kvirn::taxcore::local {

// What the local audit needs of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual kvirn::Result<model::AmountStatus> AmountStatus() = 0;
    // True while a card connection is held.
    virtual bool IsCardPresent() = 0;
    // The card's audit request bytes; begins a new audit cycle on the card.
    virtual kvirn::Result<std::vector<uint8_t>> StartAudit() = 0;
    virtual kvirn::Result<model::Subject> Subject() = 0;
};

// The card service (or any type with the same calls) as a Card.
template <class T>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
    kvirn::Result<model::AmountStatus> AmountStatus() override { return c_->AmountStatus(); }
    bool IsCardPresent() override { return c_->IsCardPresent(); }
    kvirn::Result<std::vector<uint8_t>> StartAudit() override {
        auto r = c_->StartAudit();
        if (!r) return Fail(r.error());
        return std::vector<uint8_t>(r->begin(), r->end());
    }
    kvirn::Result<model::Subject> Subject() override { return c_->Subject(); }

private:
    std::shared_ptr<T> c_;
};

// What the local audit needs of the command service.
class Commands {
public:
    virtual ~Commands() = default;
    // Forced; results are only given back, never stored or reported.
    virtual std::vector<model::CommandExecutionResult> ExecuteLocal(const model::List<model::Command>& commands) = 0;
};

template <class T>
class CommandsOf final : public Commands {
public:
    explicit CommandsOf(std::shared_ptr<T> t) : t_(std::move(t)) {}
    std::vector<model::CommandExecutionResult> ExecuteLocal(const model::List<model::Command>& commands) override {
        return t_->ExecuteLocal(commands);
    }

private:
    std::shared_ptr<T> t_;
};

// A run's lines, already in the operator's language, in the order they arose.
struct Result {
    std::vector<std::string> Infos;
    std::vector<std::string> Errors;

    // {"infos": [...], "errors": [...]}, an empty list as null.
    std::string JSON() const;
};

class Service {
public:
    struct Deps {
        std::shared_ptr<local::Card> Card;
        std::shared_ptr<local::Commands> Commands;
        std::shared_ptr<esdc::store::Store> Store;  // the data directory and its UID folders
        std::shared_ptr<events::Bus> Bus;           // start and end notifications
        // Held while pending packages are exported and the card starts its audit.
        std::mutex& FiscalLock;
        // The message catalogue: a key's text with its arguments.
        std::function<std::string(std::string_view key, const std::vector<events::Value>& args)> Text;
        // The card's amount status and Start Audit reply as a proof-of-audit request.
        std::function<kvirn::Result<model::ProofOfAuditRequest>(local::Card& card)> ProofOfAuditRequest;
        // The daily error log files, oldest first; may be absent.
        std::function<std::vector<std::string>()> ErrorReports;
        // The device's identifier naming its error-log folder; may be absent.
        std::function<std::string()> DeviceID;
        // Where removable drives are found.
        drives::Roots Drives;
    };

    // Fails when Card, Commands, Store, Bus, Text or ProofOfAuditRequest is missing.
    static kvirn::Result<std::unique_ptr<Service>> New(Deps deps);

    // The whole trip into the folder dir.
    Result Run(const std::string& dir);
    // Mount points of removable drives with a readable volume, in order.
    std::vector<std::string> RemovableDrives() const;
    // Until stop is requested, calls callback(root) on this thread for each newly attached
    // writable removable drive, looking every period.
    void WatchDrives(std::stop_token stop, std::chrono::milliseconds period,
                     const std::function<void(const std::string&)>& callback) const;

private:
    explicit Service(Deps deps) : d_(std::move(deps)) {}

    std::string text(std::string_view key, const std::vector<events::Value>& args = {}) const;
    void run(const std::string& dir, Result& res);
    void executeCommands(const std::string& dir, const std::string& uid, Result& res);
    std::optional<std::string> commandsFile(const std::string& dir, const std::string& uid) const;
    void exportPending(const std::string& dir, const std::string& uid, Result& res);
    void exportUID(const std::string& uidPath, const std::string& dir, Result& res);
    void exportARP(const std::string& dir, const std::string& uid, Result& res);
    void exportErrorReports(const std::string& dir, Result& res);
    void notifyFinished(const Result& res);

    Deps d_;
};

}  // namespace kvirn::taxcore::local
