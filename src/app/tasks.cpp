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
#include "tasks/scheduler.hpp"

namespace kvirn::app {
using namespace std::chrono_literals;

void App::registerTasks() {
    auto cardPresent = [card = card_]() -> Result<bool> { return card->IsCardPresent(); };
    pending_ = Built(taxcore::audit::PendingTask::New({
                   .Online = [net = net_] { return net->Available(); },
                   // Without a TaxCore client no token is ever held.
                   .TokenExpired = [] { return true; },
                   .Warn = [bus = bus_](const std::string& code) { bus->NotifyWarning(code); },
                   .Submit = {},
    }));
    std::vector<tasks::Task> list;
    // "CheckAuditIssues", "PurgeAuditData", "NotifyCommands", "NotifyOnline", "ResubmitPackages",
    // "POARequest" and "RecoverAudit" join here with the audit cycle and the TaxCore client.
    list.push_back(tasks::Task{
        .Name = "CheckAmount",
        .Delay = 20s,
        .Period = 15min,
        // The TaxCore client's token request in progress is tested here once it exists.
        .Ready = cardPresent,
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
        // Needs the TaxCore client initialised; until it exists nothing is ever sent.
        .Ready = []() -> Result<bool> { return false; },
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
