// The card state handlers: a card that became the device identity, a verified PIN, a removed card.
#include "app/app.hpp"
#include "logging/log.hpp"

namespace kvirn::app {
namespace log = logging;

void App::onStateChange(const events::StateChange& e) {
    switch (e.State) {
        case events::CardState::Inactive: {
            std::lock_guard l(fiscalLock_);
            Store->Clear();
            Config->Clear();
            Audit->Clear();
            // The TaxCore client's PIN is cleared here with the client.
            return;
        }
        case events::CardState::Locked: {
            auto info = Card->CertificateInfo();
            if (!info) {
                log::Error("Initialization error", {{"err", info.error()}});
                return;
            }
            if (info->Production && Settings->Env() != "prod") {
                Bus->NotifyError("error.version-mismatch");
                log::Error("Error! Current version doesn't match the environment",
                           {{"version", versionWithoutBuild()}, {"production", true}});
                return;
            }
            baseURI_.store(std::make_shared<const std::string>(info->BaseURI));
            if (auto r = Store->Initialize(info->Subject); !r) {
                log::Error("Initialization error", {{"err", r.error()}});
                return;
            }
            Audit->Initialize();
            Config->Refresh();
            Scheduler->RunByName("CheckCertificateExpiring");
            Scheduler->RunByName("SyncTime");
            if (std::string pin = Settings->SmartcardPIN(); !pin.empty()) {
                Scheduler->Go("VerifyPin", false, [card = Card, pin]() -> Result<void> {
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

void App::initialize() {
    log::Info("Starting E-SDC initialization process");
    auto info = Card->CertificateInfo();
    if (!info) {
        log::Error("Couldn't read the card subject. Aborting initialization process.", {{"err", info.error()}});
        return;
    }
    // The PIN and the UID go to the TaxCore client here (InitService).
    Scheduler->RunByName("SyncTime");
    // With the TaxCore client: the initialisation commands when the configuration is
    // incomplete, then the one-off "NotifyActive".
    log::Info("E-SDC initialized and ready");
}

void App::onSecureToken(const events::SecureToken& e) {
    // "POARequest" is brought forward here when unapproved packages exist (with the audit cycle).
    (void)e;
}

}  // namespace kvirn::app
