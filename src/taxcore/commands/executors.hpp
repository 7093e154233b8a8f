// The executors of TaxCore's command types: the four configuration files, the raw card
// command, the TaxCore public key reset and End Audit, which closes an audit cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "taxcore/commands/service.hpp"

namespace kvirn::taxcore::commands {

// What the executors need of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
    // true: the card accepted the proof; false without an error: it refused it.
    virtual Result<bool> EndAudit(std::span<const uint8_t> proof) = 0;
    // The card's answer data.
    virtual Result<std::vector<uint8_t>> ExecuteSECommand(std::span<const uint8_t> data) = 0;
    virtual Result<model::Subject> Subject() = 0;
};

// The card service (or any type with the same calls) as a Card.
template <class T>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
    Result<model::AmountStatus> AmountStatus() override { return c_->AmountStatus(); }
    Result<bool> EndAudit(std::span<const uint8_t> proof) override { return c_->EndAudit(proof); }
    Result<std::vector<uint8_t>> ExecuteSECommand(std::span<const uint8_t> data) override {
        return c_->ExecuteSECommand(data);
    }
    Result<model::Subject> Subject() override { return c_->Subject(); }

private:
    std::shared_ptr<T> c_;
};

// Tax rates "0", time server "1", verification URL "2" and environment "7", each writing its
// file in the card's "config" folder; skipped by an unforced run once the file exists.
std::vector<std::shared_ptr<Executor>> ConfigExecutors(std::shared_ptr<esdc::store::Store> store);

// "8": hands the Base64 payload to the card in one exchange.
Result<std::shared_ptr<Executor>> NewSecureElement(std::shared_ptr<commands::Card> card);

// "4": calls reload, which forgets the cached TaxCore public key.
Result<std::shared_ptr<Executor>> NewTaxCorePublicKey(std::function<void()> reload);

// "5": gives the card TaxCore's proof of audit and removes the packages of the closed cycle.
struct EndAuditDeps {
    std::shared_ptr<commands::Card> Card;
    std::shared_ptr<esdc::store::Store> Store;  // the current card's audit folders
    std::shared_ptr<events::Bus> Bus;           // gets the new AmountStatusChange
    std::function<model::Instant()> Now;
    // Held for the whole command: no invoice is signed and no cycle started meanwhile.
    std::mutex& FiscalLock;
    // audit.keep-days, read once per command; may be absent (0).
    std::function<int64_t()> KeepDays;
    // Told once the audited packages are cleared; may be empty.
    std::function<void()> Cleared;
};
Result<std::shared_ptr<Executor>> NewEndAudit(EndAuditDeps deps);

// At most this many counters past the start number are visited by one End Audit.
inline constexpr int64_t kMaxEndAuditSpan = 100000;

}  // namespace kvirn::taxcore::commands
