// The scheduled tasks of the application.
#include "app/app.hpp"
#include "logging/log.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::app {
namespace log = logging;
using namespace std::chrono_literals;

void App::registerTasks() {
    std::vector<tasks::Task> list;
    // "CheckAuditIssues", "PurgeAuditData", "NotifyCommands", "NotifyOnline", "ResubmitPackages",
    // "POARequest" and "RecoverAudit" join here with the audit cycle and the TaxCore client.
    list.push_back(tasks::Task{
        .Name = "CheckAmount",
        .Delay = 20s,
        .Period = 15min,
        // The TaxCore client's token request in progress is tested here once it exists.
        .Ready = [card = Card]() -> Result<bool> { return card->IsCardPresent(); },
        .Run = [this]() -> Result<void> {
            if (TRY(Status->AuditRequired())) Bus->NotifyWarning(sdcerr::code::AuditRequired);
            return {};
        },
    });
    list.push_back(tasks::Task{
        .Name = "CheckCertificateExpiring",
        .Delay = 3h,
        .Period = 3h,
        .Silent = true,
        .Ready = [card = Card]() -> Result<bool> { return card->IsCardPresent(); },
        .Run = [this] { return checkCertificateExpiring(); },
    });
    list.push_back(tasks::Task{
        .Name = "CheckFreeSpace",
        .Delay = 35s,
        .Period = 10min,
        .Silent = true,
        .Run = [this]() -> Result<void> {
            if (Status->LittleFreeSpace()) Bus->NotifyWarning(sdcerr::code::LittleFreeSpace);
            return {};
        },
    });
    list.push_back(tasks::Task{
        .Name = "ResponseCleanup",
        .Delay = 53s,
        .Period = 8000s,
        .Ready = [store = Store]() -> Result<bool> {
            if (!store->Initialized()) return false;
            return !TRY(store->Files(esdc::store::PosResponseDir)).empty();
        },
        .Run = [this] { return responseCleanup(); },
    });
    list.push_back(tasks::Task{
        .Name = "SubmitPending",
        .Delay = 113s,
        .Period = 187s,
        // Needs the TaxCore client initialised; until it exists nothing is ever sent.
        .Ready = []() -> Result<bool> { return false; },
        .Run = [this] { return submitPending(); },
    });
    list.push_back(tasks::Task{
        .Name = "SyncTime",
        .Delay = 30s,
        .Period = 30s,
        .Silent = true,
        .SkipTimeCheck = true,
        .Ready = [this]() -> Result<bool> {
            return (!Clock->Computed() || Clock->SyncRequired()) && Config->Check().has_value();
        },
        .Run = [this] { return syncTime(); },
    });
    Scheduler->Add(std::move(list));
}

Result<void> App::checkCertificateExpiring() {
    auto info = TRY(Card->CertificateInfo());
    int64_t days = DaysLeft(info.EndDate(), Now());
    auto notice = CertificateNotices(days);
    if (notice.event) Bus->Publish(events::CertificateExpiring{days});
    for (const auto& n : notice.notifications) Bus->Publish(n);
    return {};
}

Result<void> App::responseCleanup() {
    auto files = TRY(Store->Files(esdc::store::PosResponseDir));
    const auto limit = model::InstantOf(std::chrono::system_clock::now()).AddDays(-1).UnixMilli();
    for (const auto& f : files) {
        if (f.ModTime >= limit) continue;
        if (auto r = esdc::store::RemoveFile(f.Path); !r)
            log::Warn("Failed to purge response file", {{"path", f.Path}, {"err", r.error()}});
    }
    return {};
}

Result<void> App::syncTime() {
    auto server = TRY(Config->NTP());
    if (auto r = Clock->Sync(server); !r) log::Warn("Time synchronization error", {{"err", r.error()}});
    return {};
}

Result<void> App::submitPending() {
    log::Debug("Trying to submit pending Audit Packages");
    if (!Net->Available()) {
        if (++offlineRuns_ % 23 == 0) Bus->NotifyWarning(sdcerr::code::InternetUnavailable);
        return {};
    }
    // Without a TaxCore client no token is held: the expired-token path.
    ++tokenRuns_;
    log::Debug("Failed to complete task because the security token has expired",
               {{"count", static_cast<int64_t>(tokenRuns_)}});
    if (tokenRuns_ % 33 == 0) Bus->NotifyWarning(sdcerr::code::TaxCoreUnavailable);
    // With a token, the audit service submits the pending packages here.
    return {};
}

}  // namespace kvirn::app
