// The table of the scheduled tasks: names, timing, readiness and the service that does the work.
#include "app/app.hpp"
#include "agent/pos/service.hpp"
#include "app/built.hpp"
#include "config/config.hpp"
#include "card/service.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/status/service.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "netcheck/monitor.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/audit/cleanup.hpp"
#include "taxcore/audit/pending_task.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/commands/online.hpp"
#include "taxcore/commands/service.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::app {
using namespace std::chrono_literals;

void App::registerTasks() {
    auto cardPresent = [card = card_]() -> Result<bool> { return card->IsCardPresent(); };
    auto storeReady = [store = store_]() -> Result<bool> { return store->Initialized(); };
    auto online = [net = net_] { return net->Available(); };
    // TaxCore ready: a PIN was given to the client.
    auto taxcoreReady = [taxcore = taxcore_]() -> Result<bool> { return taxcore->Initialized(); };
    auto tokenExpired = [taxcore = taxcore_] { return taxcore->TokenExpired(); };
    pending_ = Built(taxcore::audit::PendingTask::New({
                   .Online = online,
                   .TokenExpired = tokenExpired,
                   .Warn = [bus = bus_](const std::string& code) { bus->NotifyWarning(code); },
                   .Submit = [audit = audit_]() -> Result<void> {
                       audit->SubmitPending();
                       return {};
                   },
    }));
    std::vector<tasks::Task> list;
    list.push_back(tasks::Task{
        .Name = "CheckAuditIssues",
        .Delay = 10min,
        .Period = 1h,
        .Ready = [store = store_, card = card_]() -> Result<bool> {
            if (!store->Initialized()) return false;
            return card->IsCardPresent();
        },
        .Run = [audit = audit_, bus = bus_]() -> Result<void> {
            audit->CheckAuditIssues([&bus](const std::string& text) { bus->NotifyWarning(text); });
            return {};
        },
    });
    list.push_back(tasks::Task{
        .Name = "PurgeAuditData",
        .Delay = 5min,
        .Period = 6h,
        .Ready = storeReady,
        .Run = [store = store_, settings = settings_, clock = clock_] {
            return taxcore::audit::Purge(*store, settings->Get()->Audit.KeepDays, clock->Now());
        },
    });
    list.push_back(tasks::Task{
        .Name = "ResubmitPackages",
        .Delay = 60s,
        .Period = 60s,
        .Ready = [taxcoreReady, store = store_, audit = audit_]() -> Result<bool> {
            if (!TRY(taxcoreReady()) || !store->Initialized()) return false;
            return audit->ResubmitWaiting();
        },
        .Run = [audit = audit_, online] { return audit->ResubmitPackages(online); },
    });
    list.push_back(tasks::Task{
        .Name = "POARequest",
        .Delay = 10min,
        .Every = [config = config_]() -> tasks::Duration { return config->AuditParams().Interval(); },
        .Ready = taxcoreReady,
        .Run = [audit = audit_, online, tokenExpired] { return audit->RequestProofTask(online(), tokenExpired()); },
    });
    list.push_back(tasks::Task{
        .Name = "RecoverAudit",
        .Delay = 5min,
        .Period = 187s,
        .Ready = [taxcoreReady, store = store_, audit = audit_]() -> Result<bool> {
            if (!TRY(taxcoreReady()) || !store->Initialized()) return false;
            return audit->ProofLate();
        },
        .Run = [audit = audit_, online, tokenExpired]() -> Result<void> {
            audit->RecoverTask(online(), tokenExpired());
            return {};
        },
    });
    list.push_back(tasks::Task{
        .Name = "CheckAmount",
        .Delay = 20s,
        .Period = 15min,
        .Ready = [cardPresent, taxcore = taxcore_]() -> Result<bool> {
            return TRY(cardPresent()) && !taxcore->RequestInProgress();
        },
        .Run = [status = status_] { return status->CheckAmount(); },
    });
    list.push_back(tasks::Task{
        .Name = "CheckCertificateExpiring",
        .Delay = 3h,
        .Period = 3h,
        .Silent = true,
        .Ready = cardPresent,
        .Run = [status = status_] { return status->CheckCertificateExpiring(); },
    });
    list.push_back(tasks::Task{
        .Name = "CheckFreeSpace",
        .Delay = 35s,
        .Period = 10min,
        .Silent = true,
        .Run = [status = status_] { return status->CheckFreeSpace(); },
    });
    list.push_back(tasks::Task{
        .Name = "NotifyCommands",
        .Delay = 125s,
        .Period = 125s,
        .Ready = [taxcoreReady, store = store_, commands = commands_]() -> Result<bool> {
            if (!TRY(taxcoreReady()) || !store->Initialized()) return false;
            return commands->PendingResults();
        },
        .Run = [commands = commands_]() -> Result<void> {
            commands->SubmitResults();
            return {};
        },
    });
    list.push_back(tasks::Task{
        .Name = "NotifyOnline",
        .Delay = 60s,
        .Period = 3min,
        .Ready = taxcoreReady,
        .Run = [online = online_] { return online->NotifyOnline(); },
    });
    list.push_back(tasks::Task{
        .Name = "ResponseCleanup",
        .Delay = 53s,
        .Period = 8000s,
        .Ready = [store = store_] { return esdc::store::HasResponses(*store); },
        .Run = [store = store_] { return esdc::store::PurgeOldResponses(*store); },
    });
    list.push_back(tasks::Task{
        .Name = "SubmitPending",
        .Delay = 113s,
        .Period = 187s,
        .Ready = [taxcoreReady, store = store_, audit = audit_]() -> Result<bool> {
            if (!TRY(taxcoreReady()) || !store->Initialized()) return false;
            auto pending = audit->PendingCount();
            return (pending && *pending > 0) || audit->OthersPending();
        },
        .Run = [task = pending_.get()] { return task->Run(); },
    });
    list.push_back(tasks::Task{
        .Name = "SyncTime",
        .Delay = 30s,
        .Period = 30s,
        .Silent = true,
        .SkipTimeCheck = true,
        .Ready = [clock = clock_, config = config_]() -> Result<bool> {
            return clock->SyncDue() && config->Check().has_value();
        },
        .Run = [clock = clock_, config = config_] { return clock->SyncWith(config->NTP()); },
    });
    scheduler_->Add(std::move(list));
    if (agent_) scheduler_->Add(agent_->Tasks());
}

}  // namespace kvirn::app
