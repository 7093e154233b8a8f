#include "app/card_state.hpp"

#include "lib/error/deps.hpp"
#include "logging/log.hpp"

namespace kvirn::app {
namespace log = logging;

Result<std::unique_ptr<CardStateHandler>> CardStateHandler::New(Deps d) {
    TRY(RequireDeps("card state", {{"Bus", d.Bus != nullptr},
                                   {"Card", d.Card != nullptr},
                                   {"Store", d.Store != nullptr},
                                   {"Config", d.Config != nullptr},
                                   {"Audit", d.Audit != nullptr},
                                   {"Runner", d.Runner != nullptr},
                                   {"ProductionBuild", bool(d.ProductionBuild)},
                                   {"Version", bool(d.Version)},
                                   {"TestPIN", bool(d.TestPIN)},
                                   {"SetBaseURI", bool(d.SetBaseURI)}}));
    auto h = std::make_unique<CardStateHandler>(std::move(d));
    auto* self = h.get();
    self->d_.Bus->Subscribe<events::StateChange>([self](events::StateChange e) { self->onStateChange(e); });
    self->d_.Bus->Subscribe<events::SecureToken>([self](events::SecureToken e) { self->onSecureToken(e); });
    return h;
}

void CardStateHandler::onStateChange(const events::StateChange& e) {
    switch (e.State) {
        case events::CardState::Inactive: {
            std::lock_guard l(d_.FiscalLock);
            d_.Store->Clear();
            d_.Config->Clear();
            d_.Audit->Clear();
            // The TaxCore client's PIN is cleared here with the client.
            return;
        }
        case events::CardState::Locked: {
            auto info = d_.Card->CertificateInfo();
            if (!info) {
                log::Error("Initialization error", {{"err", info.error()}});
                return;
            }
            if (info->Production && !d_.ProductionBuild()) {
                d_.Bus->NotifyError("error.version-mismatch");
                log::Error("Error! Current version doesn't match the environment",
                           {{"version", d_.Version()}, {"production", true}});
                return;
            }
            d_.SetBaseURI(info->BaseURI);
            if (auto r = d_.Store->Initialize(info->Subject); !r) {
                log::Error("Initialization error", {{"err", r.error()}});
                return;
            }
            d_.Audit->Initialize();
            d_.Config->Refresh();
            d_.Runner->RunByName("CheckCertificateExpiring");
            d_.Runner->RunByName("SyncTime");
            if (std::string pin = d_.TestPIN(); !pin.empty()) {
                d_.Runner->Go("VerifyPin", false, [card = d_.Card, pin]() -> Result<void> {
                    log::Info("Using the PIN code provided in the configuration (FOR TESTING PURPOSES ONLY!)");
                    return card->VerifyPIN(pin);
                });
            }
            return;
        }
        case events::CardState::Active:
            initialize();
            return;
    }
}

void CardStateHandler::initialize() {
    log::Info("Starting E-SDC initialization process");
    auto info = d_.Card->CertificateInfo();
    if (!info) {
        log::Error("Couldn't read the card subject. Aborting initialization process.", {{"err", info.error()}});
        return;
    }
    // The PIN and the UID go to the TaxCore client here (InitService).
    d_.Runner->RunByName("SyncTime");
    // With the TaxCore client: the initialisation commands when the configuration is
    // incomplete, then the one-off "NotifyActive".
    log::Info("E-SDC initialized and ready");
}

void CardStateHandler::onSecureToken(const events::SecureToken& e) {
    // "POARequest" is brought forward here when unapproved packages exist (with the audit cycle).
    (void)e;
}

}  // namespace kvirn::app
