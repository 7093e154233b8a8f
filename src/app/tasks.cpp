// The table of the scheduled tasks: names, timing, readiness and the service that does the work.
#include "app/app.hpp"
#include "app/built.hpp"
#include "card/service.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/status/service.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "netcheck/monitor.hpp"
#include "taxcore/audit/pending_task.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/commands/online.hpp"
#include "taxcore/commands/service.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::app {
using namespace std::chrono_literals;

void App::registerTasks() {
    auto cardPresent = [card = card_]() -> Result<bool> { return card->IsCardPresent(); };
    auto taxcoreReady = [taxcore = taxcore_, store = store_] { return taxcore->Initialized() && store->Initialized(); };
    pending_ = Built(taxcore::audit::PendingTask::New({
                   .Online = [net = net_] { return net->Available(); },
                   .TokenExpired = [taxcore = taxcore_] { return taxcore->TokenExpired(); },
                   .Warn = [bus = bus_](const std::string& code) { bus->NotifyWarning(code); },
                   .Submit = {},
    }));
    std::vector<tasks::Task> list;
    // "CheckAuditIssues", "PurgeAuditData", "ResubmitPackages", "POARequest" and "RecoverAudit"
    // join here with the audit cycle.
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
        .Ready = [taxcoreReady, commands = commands_]() -> Result<bool> {
            return taxcoreReady() && commands->PendingResults();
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
        .Ready = [taxcore = taxcore_]() -> Result<bool> { return taxcore->Initialized(); },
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
        // Other cards' pending packages join the test with the audit cycle.
        .Ready = [taxcoreReady, store = store_]() -> Result<bool> {
            return taxcoreReady() && !TRY(store->Files(esdc::store::PendingDir)).empty();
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
}

}  // namespace kvirn::app
