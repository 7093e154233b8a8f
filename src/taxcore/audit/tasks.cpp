// The bodies of the scheduled tasks that belong to the audit cycle.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/audit/payload.hpp"

namespace kvirn::taxcore::audit {

namespace store = esdc::store;

namespace {

constexpr std::string_view kTokenExpired = "Failed to complete task because the security token has expired";

// One warning when the oldest entry is older than days calendar days before now.
void AgeCheck(const std::vector<store::File>& files, int64_t days, const model::Instant& now, std::string_view text,
              const std::function<void(const std::string&)>& warn) {
    // min_element would give the end iterator for an empty list, which must not be dereferenced
    // below.
    if (files.empty()) return;
    const auto oldest = std::min_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.ModTime < b.ModTime;
    });
    // Both sides are Unix milliseconds. With days = 2 and now at noon on the 15th, the limit is
    // noon on the 13th: a file from 11:59 that day warns, one from exactly noon does not.
    if (now.AddDays(-days).UnixMilli() > oldest->ModTime) warn(std::string(text));
}

// Audit data that came from outside and cannot be used is kept in the "bad" folder beside
// "resubmit", under a free name, never deleted.
Result<std::string> SetAside(const store::Store& st, const store::File& f) {
    const std::string dir = fsx::Join({TRY(st.DirPath(store::AuditDir)), "bad"});
    TRY(fsx::MkdirAll(dir, store::kFolderMode));
    std::string to = fsx::Join({dir, f.Name});
    // rename replaces an existing file on POSIX, so a free name is looked for first: x.json, then
    // x.json.1, x.json.2 and so on.
    for (int n = 1; fsx::Exists(to); ++n) to = fsx::Join({dir, f.Name + "." + std::to_string(n)});
    if (::rename(f.Path.c_str(), to.c_str()) != 0) return Fail(SysError("rename", f.Path, errno));
    return to;
}

}  // namespace

// Being offline or without a valid token counts as success: the task has nothing to do yet and is
// left for its next turn.
Result<void> Service::RequestProofTask(bool online, bool tokenExpired) {
    logging::Debug("Starting Audit Cycle");
    if (!online) return {};
    if (tokenExpired) {
        logging::Debug(kTokenExpired);
        return {};
    }
    return StartAudit();
}

void Service::RecoverTask(bool online, bool tokenExpired) {
    if (online && !tokenExpired) RecoverStuck();
}

// Warns about a late End Audit and old packages by passing message keys to warn. If the record or
// the card's amount cannot be read, the age of the unapproved packages is judged instead.
void Service::CheckAuditIssues(const std::function<void(const std::string&)>& warn) {
    const model::Instant t = now();
    logging::Debug("Checking last End Audit time");
    model::EndAuditRecord record;
    // Starts as a failure and is replaced once the record has been read, so the card is not asked
    // without a record. Below, the read error takes precedence over this one.
    Result<model::AmountStatus> status = Fail(Error::New(""));
    auto read = deps_.Store->Retrieve(store::AuditDir, kEndAuditRecord, record);
    if (read) status = deps_.Card->AmountStatus();
    if (!read || !status) {
        const Error err = read ? status.error() : read.error();
        // A missing record is normal before the first End Audit and gets a debug line, not a
        // warning.
        if (!read && IsNotExist(err))
            logging::Debug("No End Audit yet");
        else
            logging::Warn("Failed to read EndAuditRecord or AmountStatus", {{"err", err}});
        logging::Debug("Checking unapproved Audit Packages age");
        if (auto files = UnapprovedFiles(); files)
            AgeCheck(*files, 2, t, "warning.unapproved-package-too-old", warn);
    } else if (status->Sum != 0 && record.Timestamp < t.Local().AddDays(-2)) {
        // Reached with a record older than two days and an amount on the card that is not zero.
        // With a sum of 0 the age of the record does not matter.
        warn("warning.end-audit-delayed");
    }
    logging::Debug("Checking pending Audit Packages age");
    // Checked whatever the outcome above; if the folder cannot be listed, the check is left out.
    if (auto files = PendingFiles(); files) AgeCheck(*files, 3, t, "warning.pending-package-too-old", warn);
}

Result<bool> Service::ResubmitWaiting() const {
    auto n = TRY(deps_.Store->Count(store::ResubmitDir));
    return n > 0;
}

// Turns audit data in the resubmit folder into new pending packages. Trouble with one file is
// logged and the loop goes on; just a failed listing is returned as an error.
Result<void> Service::ResubmitPackages(const std::function<bool()>& online) {
    auto files = TRY(deps_.Store->Files(store::ResubmitDir));
    for (const auto& f : files) {
        model::AuditData data;
        Result<void> read = store::ReadJSON(f.Path, data);
        // Valid JSON without a request or a result is treated like an unreadable file. Encode
        // below dereferences both, so this check has to come first.
        if (read && !(data.Request && data.Result)) read = Fail(Error::New("audit: incomplete audit data"));
        if (!read) {
            auto to = SetAside(*deps_.Store, f);
            if (to)
                logging::Warn("Failed to parse AuditData. Bad file moved aside.",
                              {{"file", f.Path}, {"to", *to}, {"err", read.error()}});
            else
                logging::Error("Failed to parse AuditData; the bad file could not be moved aside",
                               {{"file", f.Path}, {"err", read.error()}, {"move", to.error()}});
            continue;
        }
        auto payload = Encode(*data.Request, *data.Result);
        // The file stays in resubmit here and when the package cannot be created, so the next run
        // tries it again.
        if (!payload) {
            logging::Error("Error while trying to resubmit package", {{"err", payload.error()}});
            continue;
        }
        const std::string_view name = Stem(f.Name);
        // The package is made before the source file is moved away. A stop in between leaves the
        // file in resubmit, to be handled again, and loses nothing.
        if (auto r = CreateFromJSON(*payload, name); !r) {
            logging::Error("Error while trying to resubmit package", {{"err", r.error()}});
            continue;
        }
        // A file of that name already kept in the audit data folder stays as it is, and the one in
        // resubmit is removed.
        if (auto there = deps_.Store->Exists(store::AuditDataDir, f.Name); there && *there) {
            (void)store::RemoveFile(f.Path);
            continue;
        }
        logging::Debug("Moving completed AuditData file", {{"file", f.Path}});
        if (auto r = deps_.Store->Move(store::ResubmitDir, f.Name, store::AuditDataDir, f.Name); !r)
            logging::Error("Failed to move AuditData file", {{"err", r.error()}});
    }
    // An empty online function counts as offline; the new packages then wait for a later run of
    // SubmitPending.
    if (online && online()) SubmitPending();
    return {};
}

}  // namespace kvirn::taxcore::audit
