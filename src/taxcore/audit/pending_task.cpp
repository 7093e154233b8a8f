/*
 * Gates the submission callback behind two checks, connection first and token second, and calls it
 * only when both pass. An offline run returns before the token is looked at, so it adds to the
 * offline count alone.
 */
#include "taxcore/audit/pending_task.hpp"

#include "lib/error/deps.hpp"
#include "logging/log.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::taxcore::audit {
namespace log = logging;

Result<std::unique_ptr<PendingTask>> PendingTask::New(Deps deps) {
    TRY(RequireDeps("audit: pending task", {{"Online", bool(deps.Online)},
                                            {"TokenExpired", bool(deps.TokenExpired)},
                                            {"Warn", bool(deps.Warn)}}));
    return std::make_unique<PendingTask>(std::move(deps));
}

Result<void> PendingTask::Run() {
    log::Debug("Trying to submit pending Audit Packages");
    if (!d_.Online()) {
        // Online runs in between leave the count as it is, so warnings come at offline runs 23, 46
        // and so on.
        if (++offlineRuns_ % kOfflineWarnEvery == 0) d_.Warn(std::string(sdcerr::code::InternetUnavailable));
        return {};
    }
    if (d_.TokenExpired()) {
        ++tokenRuns_;
        log::Debug("Failed to complete task because the security token has expired",
                   {{"count", static_cast<int64_t>(tokenRuns_)}});
        if (tokenRuns_ % kTokenWarnEvery == 0) d_.Warn(std::string(sdcerr::code::TaxCoreUnavailable));
        return {};
    }
    // New does not require Submit, hence the test.
    if (d_.Submit) {
        if (auto r = d_.Submit(); !r) log::Warn("Couldn't submit pending Audit Packages", {{"err", r.error()}});
    }
    return {};
}

}  // namespace kvirn::taxcore::audit
