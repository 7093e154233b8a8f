/*
 * Turns card events from the bus into work on the services that depend on the card. A removed card
 * clears them, a locked one loads the store, the audit and the configuration from its certificate,
 * and an active one waits for that load before TaxCore is set up with the PIN. Loading and waiting
 * may happen on different threads and meet through loaded_ and removals_, both guarded by mu_. A
 * refused card is stopped in the loading step and again in the activation step.
 */
#include "app/card_state.hpp"

#include "lib/error/deps.hpp"
#include "logging/log.hpp"

namespace kvirn::app {
namespace log = logging;

// Works in one direction only: a production card is refused by a non-production build, while a
// non-production card passes in either build.
bool Refused(const card::CertificateInfo& info, bool productionBuild) { return info.Production && !productionBuild; }

// Three outcomes: no value when the certificate can't be read, an empty text for a refused card,
// and otherwise the card's URI. Callers can thus tell an unreadable card from a refused one.
std::optional<std::string> CardBaseURI(const Result<card::CertificateInfo>& info, bool productionBuild) {
    if (!info) return std::nullopt;
    if (Refused(*info, productionBuild)) return std::string();
    return info->BaseURI;
}

Result<std::unique_ptr<CardStateHandler>> CardStateHandler::New(Deps d) {
    TRY(RequireDeps("card state", {{"Bus", d.Bus != nullptr},
                                   {"Card", d.Card != nullptr},
                                   {"Store", d.Store != nullptr},
                                   {"Config", d.Config != nullptr},
                                   {"Audit", d.Audit != nullptr},
                                   {"TaxCore", d.TaxCore != nullptr},
                                   {"Commands", d.Commands != nullptr},
                                   {"Runner", d.Runner != nullptr},
                                   {"Submit", bool(d.Submit)},
                                   {"Advance", bool(d.Advance)},
                                   {"ProductionBuild", bool(d.ProductionBuild)},
                                   {"Version", bool(d.Version)},
                                   {"TestPIN", bool(d.TestPIN)},
                                   {"SetBaseURI", bool(d.SetBaseURI)}}));
    // Zero or a negative wait selects the default of 30 seconds.
    if (d.LoadWait <= std::chrono::milliseconds::zero()) d.LoadWait = std::chrono::seconds(30);
    auto h = std::make_unique<CardStateHandler>(std::move(d));
    auto* self = h.get();
    // The subscriptions hold a plain pointer, so the handler must live as long as the bus can
    // still deliver to it.
    self->d_.Bus->Subscribe<events::StateChange>([self](events::StateChange e) { self->onStateChange(e); });
    self->d_.Bus->Subscribe<events::SecureToken>([self](events::SecureToken e) { self->onSecureToken(e); });
    return h;
}

void CardStateHandler::onStateChange(const events::StateChange& e) {
    switch (e.State) {
        case events::CardState::Inactive: {
            {
                // One hold covers all four clears, so no other holder of this lock runs between
                // them. It is released before mu_ is taken; the two are not nested.
                std::lock_guard l(d_.FiscalLock);
                d_.Store->Clear();
                d_.Config->Clear();
                d_.Audit->Clear();
                d_.TaxCore->Clear();
            }
            {
                std::lock_guard l(mu_);
                loaded_ = false;
                // A count and not a flag: a waiter compares it with the value it saw first, so it
                // notices a removal even if another card has been loaded since.
                ++removals_;
            }
            cv_.notify_all();
            return;
        }
        case events::CardState::Locked:
            locked();
            return;
        case events::CardState::Active:
            awaitLoaded();
            initialize();
            return;
    }
}

void CardStateHandler::locked() {
    auto load = [this]() -> bool {
        auto info = d_.Card->CertificateInfo();
        if (!info) {
            log::Error("Initialization error", {{"err", info.error()}});
            return false;
        }
        if (Refused(*info, d_.ProductionBuild())) {
            d_.Bus->NotifyError("error.version-mismatch");
            log::Error("Error! Current version doesn't match the environment",
                       {{"version", d_.Version()}, {"production", true}});
            return false;
        }
        // Set only after the refusal check, so a refused card's address does not become the base
        // URI.
        d_.SetBaseURI(info->BaseURI);
        // The steps below work on the store of this subject, so a failure here skips them all.
        if (auto r = d_.Store->Initialize(info->Subject); !r) {
            log::Error("Initialization error", {{"err", r.error()}});
            return false;
        }
        d_.Audit->Initialize();
        // Optional: New does not require this callback.
        if (d_.Loaded) d_.Loaded();
        d_.Config->Refresh();
        d_.Runner->RunByName("CheckCertificateExpiring");
        d_.Runner->RunByName("SyncTime");
        return true;
    };
    const bool used = load();
    // Called even when loading failed. Otherwise an activation would wait out the whole LoadWait
    // for a card that can't be loaded.
    loaded();
    // Comes after loaded(), so an activation that follows the verification need not wait. A card
    // that failed to load is not sent the PIN.
    if (std::string pin = d_.TestPIN(); used && !pin.empty()) {
        d_.Runner->Go("VerifyPin", false, [card = d_.Card, pin]() -> Result<void> {
            log::Info("Using the PIN code provided in the configuration (FOR TESTING PURPOSES ONLY!)");
            return card->VerifyPIN(pin);
        });
    }
}

void CardStateHandler::loaded() {
    {
        std::lock_guard l(mu_);
        loaded_ = true;
    }
    cv_.notify_all();
}

// Ends on a finished load, a removal or the time limit, and the caller carries on in each case;
// initialize() reads the certificate itself and stops if that fails.
void CardStateHandler::awaitLoaded() {
    // The PIN can be verified on another thread while the reader's thread still loads the card.
    std::unique_lock l(mu_);
    const uint64_t removals = removals_;
    if (!cv_.wait_for(l, d_.LoadWait, [&] { return loaded_ || removals_ != removals; }))
        log::Warn("The card was not loaded in time", {{"limit", std::chrono::nanoseconds(d_.LoadWait)}});
}

void CardStateHandler::initialize() {
    log::Info("Starting E-SDC initialization process");
    const std::string pin = d_.Card->PIN().first;
    auto info = d_.Card->CertificateInfo();
    if (!info) {
        log::Error("Couldn't read the card subject. Aborting initialization process.", {{"err", info.error()}});
        return;
    }
    if (Refused(*info, d_.ProductionBuild())) {
        // A PIN typed for a refused card: no token, no initialisation, no notice toward its TaxCore.
        log::Error("Error! Current version doesn't match the environment", {{"version", d_.Version()}, {"production", true}});
        return;
    }
    // A subject without a serial number is passed on as an empty text.
    d_.TaxCore->InitService(pin, info->Subject.SerialNumber.value_or(""));
    d_.Runner->RunByName("SyncTime");
    d_.Commands->RequestInitialization();
    // The task keeps its own copy of the Commands pointer and does not refer to this handler.
    d_.Submit("NotifyActive", [commands = d_.Commands] { return commands->NotifyActive(); });
    log::Info("E-SDC initialized and ready");
}

// A refused token, a count that can't be read and a count of 0 all end here without advancing the
// task.
void CardStateHandler::onSecureToken(const events::SecureToken& e) {
    if (!e.Granted) return;
    if (auto n = d_.Audit->UnapprovedCount(); n && *n > 0) d_.Advance("POARequest");
}

}  // namespace kvirn::app
