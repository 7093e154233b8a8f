// The table of the scheduled tasks: names, timing, pools, flags and readiness tests, over the
// states and bodies the services give.
#pragma once

#include <functional>
#include <vector>

#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::app {

struct TaskSources {
    // The readiness tests' parts.
    std::function<Result<bool>()> CardPresent;
    std::function<bool()> StoreReady;      // a card's folder is the store's root
    std::function<bool()> TaxCoreReady;    // a PIN was given to the TaxCore client
    std::function<bool()> RequestingToken;  // the TaxCore client is obtaining a token
    std::function<Result<bool>()> ResultsWaiting;      // the "commands" folder holds a JSON file
    std::function<Result<bool>()> ResponsesKept;       // the "pos-response" folder has an entry
    std::function<Result<bool>()> ResubmitWaiting;     // the "resubmit" folder has an entry
    std::function<Result<bool>()> ProofLate;           // the proof of audit is late
    std::function<Result<bool>()> PackagesPending;     // pending packages, this card's or another's
    std::function<bool()> SyncDue;
    std::function<bool()> ConfigComplete;
    std::function<model::AuditParams()> AuditParams;  // TaxCore's audit interval

    // The bodies.
    std::function<Result<void>()> CheckAmount, CheckAuditIssues, CheckCertificateExpiring, CheckFreeSpace,
        PurgeAuditData, NotifyCommands, NotifyOnline, ResponseCleanup, ResubmitPackages, POARequest, RecoverAudit,
        SubmitPending, SyncTime;
};

// The thirteen tasks, "CheckAmount" to "SyncTime".
std::vector<tasks::Task> TaskTable(const TaskSources& s);

}  // namespace kvirn::app
