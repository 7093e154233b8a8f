// The table of the scheduled tasks: names, timing, readiness and the service that does the work.
#include "app/app.hpp"
#include "app/task_table.hpp"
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

// Builds the list out of the callbacks in s alone and passes them on without calling one, so
// making the table starts no work and asks no service. Readiness is asked later, through each
// task's Ready.
std::vector<tasks::Task> TaskTable(const TaskSources& s) {
    // Each test in order; the first that fails or says no decides.
    using Gate = std::function<Result<bool>()>;
    // The returned gate owns its list of tests, since the vector passed in is gone by the time the
    // gate is asked. A test that fails hands its error on through TRY instead of turning it into a
    // plain no. With all({store, card}) and a store that isn't ready, the card is never asked. An
    // empty list would answer yes.
    auto all = [](std::vector<Gate> gates) -> Gate {
        return [gates = std::move(gates)]() -> Result<bool> {
            for (const auto& g : gates)
                if (!TRY(g())) return false;
            return true;
        };
    };
    // Lifts a plain yes/no callback into a Gate, so that it can stand in one list with tests that
    // can also fail.
    auto is = [](std::function<bool()> f) -> Gate { return [f = std::move(f)]() -> Result<bool> { return f(); }; };
    const Gate card = s.CardPresent, store = is(s.StoreReady), taxcore = is(s.TaxCoreReady);
    // Turned round on purpose: the source says that a request is running, while a gate has to say
    // that the task may run.
    const Gate noTokenRequest = [f = s.RequestingToken]() -> Result<bool> { return !f(); };

    std::vector<tasks::Task> list;
    // The store is tested first, so the card isn't queried while the store is still not ready.
    list.push_back({.Name = "CheckAuditIssues", .Delay = 10min, .Period = 1h, .Ready = all({store, card}),
                    .Run = s.CheckAuditIssues});
    // Works on stored data and needs neither the card nor the TaxCore client, hence the single
    // gate.
    list.push_back({.Name = "PurgeAuditData", .Delay = 5min, .Period = 6h, .Ready = store, .Run = s.PurgeAuditData});
    // Being offline doesn't hold this task back at the gate; the run gets the connectivity test
    // itself and can ask it while working.
    list.push_back({.Name = "ResubmitPackages", .Delay = 60s, .Period = 60s,
                    .Ready = all({taxcore, store, s.ResubmitWaiting}), .Run = s.ResubmitPackages});
    // Every takes the place of a fixed Period: each call fetches the audit parameters again, so a
    // changed interval counts without a new table.
    list.push_back({.Name = "POARequest", .Delay = 10min,
                    .Every = [params = s.AuditParams]() -> tasks::Duration { return params().Interval(); },
                    .Ready = taxcore, .Run = s.POARequest});
    list.push_back({.Name = "RecoverAudit", .Delay = 5min, .Period = 187s, .Ready = all({taxcore, store, s.ProofLate}),
                    .Run = s.RecoverAudit});
    // Held back while a token request is in progress, even with the card present.
    list.push_back({.Name = "CheckAmount", .Delay = 20s, .Period = 15min, .Ready = all({card, noTokenRequest}),
                    .Run = s.CheckAmount});
    list.push_back({.Name = "CheckCertificateExpiring", .Delay = 3h, .Period = 3h, .Silent = true, .Ready = card,
                    .Run = s.CheckCertificateExpiring});
    // No Ready here: the check depends on none of the services behind the gates.
    list.push_back({.Name = "CheckFreeSpace", .Delay = 35s, .Period = 10min, .Silent = true, .Run = s.CheckFreeSpace});
    list.push_back({.Name = "NotifyCommands", .Delay = 125s, .Period = 125s,
                    .Ready = all({taxcore, store, s.ResultsWaiting}), .Run = s.NotifyCommands});
    list.push_back({.Name = "NotifyOnline", .Delay = 60s, .Period = 3min, .Ready = taxcore, .Run = s.NotifyOnline});
    // The store has to come before ResponsesKept, because that test reads the store. The period of
    // 8000 s is 2 h 13 min 20 s.
    list.push_back({.Name = "ResponseCleanup", .Delay = 53s, .Period = 8000s, .Ready = all({store, s.ResponsesKept}),
                    .Run = s.ResponseCleanup});
    list.push_back({.Name = "SubmitPending", .Delay = 113s, .Period = 187s,
                    .Ready = all({taxcore, store, s.PackagesPending}), .Run = s.SubmitPending});
    // The 30 s are only how often the question is put; SyncDue decides whether a synchronisation
    // really happens. The configuration is checked after that, so it isn't examined on rounds
    // where nothing is due.
    list.push_back({.Name = "SyncTime", .Delay = 30s, .Period = 30s, .Silent = true, .SkipTimeCheck = true,
                    .Ready = all({is(s.SyncDue), is(s.ConfigComplete)}), .Run = s.SyncTime});
    return list;
}

// Binds the table to the real services. The closures copy the service members as they are now, so
// those members must be set before this runs, and replacing one later wouldn't reach the tasks.
void App::registerTasks() {
    // Both tests are asked at the time of use, not here. ResubmitPackages receives the online
    // function itself, while POARequest and RecoverAudit receive the answers as they stood when
    // their run began.
    auto online = [net = net_] { return net->Available(); };
    auto tokenExpired = [taxcore = taxcore_] { return taxcore->TokenExpired(); };
    // Must exist before the table is built: SubmitPending below captures the bare pointer from
    // pending_.get(). For the same reason pending_ may not be replaced or destroyed while the
    // scheduler can still run that task.
    pending_ = Built(taxcore::audit::PendingTask::New({
                   .Online = online,
                   .TokenExpired = tokenExpired,
                   .Warn = [bus = bus_](const std::string& code) { bus->NotifyWarning(code); },
                   .Submit = [audit = audit_]() -> Result<void> {
                       audit->SubmitPending();
                       return {};
                   },
    }));
    scheduler_->Add(TaskTable({
        .CardPresent = [card = card_]() -> Result<bool> { return card->IsCardPresent(); },
        .StoreReady = [store = store_] { return store->Initialized(); },
        .TaxCoreReady = [taxcore = taxcore_] { return taxcore->Initialized(); },
        .RequestingToken = [taxcore = taxcore_] { return taxcore->RequestInProgress(); },
        .ResultsWaiting = [commands = commands_]() -> Result<bool> { return commands->PendingResults(); },
        .ResponsesKept = [store = store_] { return esdc::store::HasResponses(*store); },
        .ResubmitWaiting = [audit = audit_] { return audit->ResubmitWaiting(); },
        .ProofLate = [audit = audit_]() -> Result<bool> { return audit->ProofLate(); },
        .PackagesPending = [audit = audit_]() -> Result<bool> {
            // A count that can't be had is treated like 0, and OthersPending then decides. With a
            // count of 2 the answer is yes and OthersPending isn't called.
            auto pending = audit->PendingCount();
            return (pending && *pending > 0) || audit->OthersPending();
        },
        .SyncDue = [clock = clock_] { return clock->SyncDue(); },
        .ConfigComplete = [config = config_] { return config->Check().has_value(); },
        .AuditParams = [config = config_] { return config->AuditParams(); },
        .CheckAmount = [status = status_] { return status->CheckAmount(); },
        .CheckAuditIssues = [audit = audit_, bus = bus_]() -> Result<void> {
            audit->CheckAuditIssues([&bus](const std::string& text) { bus->NotifyWarning(text); });
            return {};
        },
        .CheckCertificateExpiring = [status = status_] { return status->CheckCertificateExpiring(); },
        .CheckFreeSpace = [status = status_] { return status->CheckFreeSpace(); },
        .PurgeAuditData = [store = store_, settings = settings_, clock = clock_] {
            // The number of days and the time are read on each run, so a changed setting applies
            // from the next purge.
            return taxcore::audit::Purge(*store, settings->Get()->Audit.KeepDays, clock->Now());
        },
        .NotifyCommands = [commands = commands_]() -> Result<void> {
            commands->SubmitResults();
            return {};
        },
        .NotifyOnline = [online = online_] { return online->NotifyOnline(); },
        .ResponseCleanup = [store = store_] { return esdc::store::PurgeOldResponses(*store); },
        .ResubmitPackages = [audit = audit_, online] { return audit->ResubmitPackages(online); },
        .POARequest = [audit = audit_, online, tokenExpired] { return audit->RequestProofTask(online(), tokenExpired()); },
        .RecoverAudit = [audit = audit_, online, tokenExpired]() -> Result<void> {
            audit->RecoverTask(online(), tokenExpired());
            return {};
        },
        .SubmitPending = [task = pending_.get()] { return task->Run(); },
        .SyncTime = [clock = clock_, config = config_] { return clock->SyncWith(config->NTP()); },
    }));
    // The agent is optional; without one its tasks are simply absent from the scheduler.
    if (agent_) scheduler_->Add(agent_->Tasks());
}

}  // namespace kvirn::app
