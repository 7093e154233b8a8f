/*
 * Tells TaxCore when the device goes online or offline and passes the commands it gets back to the
 * command service. Commands from the periodic notice run forced, while initialisation commands run
 * unforced, so they do not overwrite configuration that already exists. Connection problems are
 * dropped silently, since being offline is an ordinary state; other failures are logged or, on
 * activation, returned.
 */
#include "taxcore/commands/online.hpp"

#include "lib/error/deps.hpp"
#include "logging/log.hpp"

namespace kvirn::taxcore::commands {
namespace log = logging;

Result<std::unique_ptr<Online>> Online::New(Deps d) {
    TRY(RequireDeps("commands: online", {{"TaxCore", d.TaxCore != nullptr},
                                         {"Commands", d.Commands != nullptr},
                                         {"ConfigComplete", bool(d.ConfigComplete)},
                                         {"IsConnectionProblem", bool(d.IsConnectionProblem)}}));
    return std::make_unique<Online>(std::move(d));
}

void Online::RequestInitialization() {
    if (d_.ConfigComplete()) return;
    auto list = d_.TaxCore->InitializationCommands();
    if (!list) {
        if (!d_.IsConnectionProblem(list.error()))
            log::Warn("Couldn't get the initialization commands from the TaxCore API, trying with the local resources",
                      {{"err", list.error()}});
        return;
    }
    d_.Commands->execute(std::move(*list), false, false);
}

Result<void> Online::NotifyActive() {
    auto r = d_.TaxCore->NotifyOnlineStatus(true);
    if (!r && !d_.IsConnectionProblem(r.error())) return Fail(r.error());
    return {};
}

Result<void> Online::NotifyOnline() {
    // Neither branch returns early: a failed notice must not keep an incomplete configuration from
    // being requested below.
    if (auto r = d_.TaxCore->NotifyOnlineStatus(true); !r) {
        if (!d_.IsConnectionProblem(r.error())) log::Error("Couldn't send online status", {{"err", r.error()}});
    } else if (!r->empty()) {
        log::Debug("Commands received");
        // Runs before the configuration check, so items delivered here can already complete it.
        d_.Commands->execute(std::move(*r), true, false);
    }
    RequestInitialization();
    return {};
}

void Online::NotifyOffline() {
    auto r = d_.TaxCore->NotifyOnlineStatus(false);
    if (!r && !d_.IsConnectionProblem(r.error()))
        log::Error("Couldn't send online status on application shutdown", {{"err", r.error()}});
}

}  // namespace kvirn::taxcore::commands
