/*
 * Performs a local audit against a folder on a drive: it answers the commands file of the inserted
 * card, copies pending audit packages to the drive, writes the card's audit request and adds the
 * error reports. Run passes one Result through all steps, and its Errors list also steers them: an
 * error from the commands step prevents the export, and the closing notification depends on it.
 * Commands run before the export, so that what they change in the store shows in the packages
 * listed. The export holds the fiscal lock from listing to audit request, whereas commands are
 * executed without this code holding it.
 */
#include "taxcore/local/service.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/commands/service.hpp"

namespace kvirn::taxcore::local {

namespace log = kvirn::logging;

namespace {

constexpr std::string_view kCommandsExt = ".commands";
constexpr std::string_view kResultsExt = ".results";

std::string prefix(std::string_view name) { return fmt::format("( {} ) ", name); }

}  // namespace

// An empty list becomes null, not []: one message and no error give
// {"infos":["..."],"errors":null} in content.
std::string Result::JSON() const {
    json::Writer w;
    auto list = [&](std::string_view key, const std::vector<std::string>& v) {
        w.Key(key);
        if (v.empty()) return w.Null();
        w.BeginArray();
        for (const auto& s : v) w.String(s);
        w.EndArray();
    };
    w.BeginObject();
    list("infos", Infos);
    list("errors", Errors);
    w.EndObject();
    return w.Finish();
}

// Checks the dependencies that are used without a test later on. ErrorReports and DeviceID may be
// empty and are tested where they are needed.
kvirn::Result<std::unique_ptr<Service>> Service::New(Deps deps) {
    if (!deps.Card) return Fail(Error::New("localaudit: missing card"));
    if (!deps.Commands) return Fail(Error::New("localaudit: missing command service"));
    if (!deps.Store) return Fail(Error::New("localaudit: missing store"));
    if (!deps.Bus) return Fail(Error::New("localaudit: missing event bus"));
    if (!deps.Text) return Fail(Error::New("localaudit: missing message texts"));
    if (!deps.ProofOfAuditRequest) return Fail(Error::New("localaudit: missing proof of audit request"));
    return std::unique_ptr<Service>(new Service(std::move(deps)));
}

std::string Service::text(std::string_view key, const std::vector<events::Value>& args) const {
    return d_.Text(key, args);
}

Result Service::Run(const std::string& dir) {
    Result res;
    struct stat st{};
    // stat follows links, so a link to a folder is accepted as the selection. A refused selection
    // returns before the bus hears of a start, so no finish is announced either.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::Warn("Selected file is not a directory", {{"path", dir}});
        res.Errors.push_back(text("error.selection-not-directory"));
        return res;
    }
    log::Debug("Executing local audit", {{"directory", dir}});
    d_.Bus->NotifyInfo("info.local-audit-started");
    run(dir, res);
    // Runs even when the audit itself failed, as the error log is wanted most then. Its own
    // failures also count for the notification that follows.
    exportErrorReports(dir, res);
    notifyFinished(res);
    return res;
}

void Service::run(const std::string& dir, Result& res) {
    std::string uid;
    // Without a card uid stays empty: commands and the audit request are skipped, but the packages
    // in the store are still exported.
    if (d_.Card->IsCardPresent()) {
        auto subject = d_.Card->Subject();
        // The UID names files and folders on the drive.
        if (!subject || !esdc::store::SafeName(subject->UID())) {
            res.Errors.push_back(text("error.certificate-read-error"));
            return;
        }
        uid = subject->UID();
    } else {
        res.Infos.push_back(text("info.card-not-present"));
    }
    if (!uid.empty()) executeCommands(dir, uid, res);
    // A commands file that could not be read, or results that could not be saved, end the audit
    // here, before packages are copied or a start record is written.
    if (!res.Errors.empty()) return;
    exportPending(dir, uid, res);
    // Put in front of the messages gathered so far, so that the outcome is read first.
    if (res.Errors.empty()) res.Infos.insert(res.Infos.begin(), text("info.audit-finished"));
}

// Looks in the card's folder first and then in the drive's root: AB12CD34/AB12CD34.commands wins
// over AB12CD34.commands. The path returned is relative to dir.
std::optional<std::string> Service::commandsFile(const std::string& dir, const std::string& uid) const {
    std::string name = uid + std::string(kCommandsExt);
    for (std::string rel : {uid + "/" + name, name})
        if (drives::IsFile(dir, rel)) return rel;
    return std::nullopt;
}

void Service::executeCommands(const std::string& dir, const std::string& uid, Result& res) {
    auto rel = commandsFile(dir, uid);
    if (!rel) {
        res.Infos.push_back(text("info.commands-not-found"));
        return;
    }
    // Keeps the folder and swaps the extension, so the results land next to the commands:
    // U/U.commands is answered by U/U.results.
    std::string resultsRel = rel->substr(0, rel->size() - kCommandsExt.size()) + std::string(kResultsExt);
    std::string file = fsx::Join({dir, *rel});

    auto bytes = drives::ReadFile(dir, *rel);
    // A file that cannot be read is turned into a failed parse, so both cases share the error path
    // below.
    auto parsed = bytes ? commands::ParseCommandsFile(*bytes) : kvirn::Result<std::vector<model::Command>>(Fail(bytes.error()));
    if (!parsed) {
        log::Error("Couldn't load commands", {{"file", file}, {"err", parsed.error()}});
        res.Errors.push_back(text("error.commands-read-error"));
        return;
    }
    res.Infos.push_back(text("info.loaded-commands-count", {static_cast<int64_t>(parsed->size())}));

    std::vector<model::Command> kept;
    int64_t skipped = 0;
    for (auto& c : *parsed) {
        // The comparison ignores case. A command without a UID is not run either; it is logged
        // with an empty one and counted as skipped.
        if (c.UID && kvirn::text::EqualFold(*c.UID, uid)) {
            kept.push_back(std::move(c));
            continue;
        }
        log::Warn("Skipping command for another secure element",
                  {{"commandId", c.CommandID}, {"uid", c.UID.value_or("")}});
        ++skipped;
    }
    if (skipped) res.Infos.push_back(text("info.skipped-commands-count", {skipped}));

    // Called even if nothing was kept, so a commands file with no command for this card still gets
    // a results file.
    auto results = d_.Commands->ExecuteLocal(model::List<model::Command>(std::move(kept)));
    res.Infos.push_back(text("info.executed-commands-count", {static_cast<int64_t>(results.size())}));

    std::string resultsFile = fsx::Join({dir, resultsRel});
    kvirn::Result<void> w;
    // An exception while the JSON is built is turned into a failed write. The commands have been
    // executed by now, so the failure is reported but nothing is undone.
    try {
        w = drives::WriteFile(dir, resultsRel, json::MarshalIndent(results));
    } catch (const std::exception& e) {
        w = Fail(Error::New(e.what()));
    }
    if (!w) {
        log::Error("Couldn't write command execution results", {{"file", resultsFile}, {"err", w.error()}});
        res.Errors.push_back(text("error.execution-results-write-error"));
    }
}

void Service::exportPending(const std::string& dir, const std::string& uid, Result& res) {
    log::Debug("Exporting pending Audit Packages", {{"directory", dir}});
    // Held until the audit request is written, so that code taking the same lock cannot change the
    // packages between the copying, the start record and the request.
    std::lock_guard lock(d_.FiscalLock);
    auto uids = d_.Store->UIDDirs();
    if (uids.empty()) res.Infos.push_back(text("info.no-pending-packages"));
    for (const auto& name : uids) exportUID(fsx::Join({d_.Store->DataDir(), name}), dir, res);
    // Does not depend on the copies having succeeded; an error from them is already in res.
    if (!uid.empty()) exportARP(dir, uid, res);
}

void Service::exportUID(const std::string& uidPath, const std::string& dir, Result& res) {
    const std::string name = fsx::Base(uidPath);
    const std::string pre = prefix(name);
    const std::string pending = fsx::Join({uidPath, esdc::store::PendingDir->Path()});
    const std::string unapproved = fsx::Join({uidPath, esdc::store::UnapprovedDir->Path()});

    // A folder that cannot be listed is treated like an empty one: a message, no error, and no
    // start record for this UID.
    auto entries = esdc::store::ListDir(pending);
    if (!entries || entries->empty()) {
        res.Infos.push_back(pre + text("info.no-pending-packages"));
        return;
    }
    res.Infos.push_back(pre + text("info.pending-audit-packages-count", {static_cast<int64_t>(entries->size())}));

    if (auto r = drives::MkdirAll(dir, name); !r) {
        res.Errors.push_back(text("error.create-directory-error", {fsx::Join({dir, name})}));
        return;
    }
    // Packages are copied, not moved, so the originals stay in the store. One failed copy adds an
    // error and the loop goes on with the next.
    for (const auto& e : *entries) {
        std::string from = fsx::Join({pending, e.Name});
        std::string to = fsx::Join({dir, name, e.Name});
        auto data = fsx::ReadFile(from);
        if (!data && IsNotExist(data.error())) {
            // Moved on by an audit answer since the listing.
            from = fsx::Join({unapproved, e.Name});
            data = fsx::ReadFile(from);
        }
        auto w = data ? drives::WriteFile(dir, name + "/" + e.Name, *data) : kvirn::Result<void>(Fail(data.error()));
        if (!w) {
            log::Error("Failed to copy file", {{"file", from}, {"err", w.error()}});
            res.Errors.push_back(text("error.file-copy-error", {from + " -> " + to}));
        }
    }

    // Without an in-progress test: the fiscal lock is held, and an invoice waiting for it must
    // not cost the start record of the audit the card is about to begin.
    auto range = audit::StartAuditRange({}, {pending, unapproved});
    kvirn::Result<void> stored;
    if (!range)
        stored = Fail(range.error());
    else if (*range)
        stored = esdc::store::WriteJSON(
            fsx::Join({uidPath, esdc::store::AuditDir->Path(), esdc::store::fileName(audit::kStartAuditRecord)}), **range);
    // Only logged: the packages are on the drive already, and res does not show this failure.
    if (!stored) log::Error("Failed to create Start Audit record", {{"err", stored.error()}});
}

void Service::exportARP(const std::string& dir, const std::string& uid, Result& res) {
    // The folder may not exist yet, because exportUID returns before creating it when the card has
    // no pending packages.
    if (auto r = drives::MkdirAll(dir, uid); !r) {
        res.Errors.push_back(text("error.create-directory-error", {fsx::Join({dir, uid})}));
        return;
    }
    auto request = d_.ProofOfAuditRequest(*d_.Card);
    if (!request) {
        log::Error("Failed to execute Start Audit command", {{"err", request.error()}});
        res.Errors.push_back(text("error.start-audit-error"));
        return;
    }
    std::string rel = uid + "/" + uid + ".arp";
    std::string path = fsx::Join({dir, rel});
    kvirn::Result<void> w;
    try {
        w = drives::WriteFile(dir, rel, json::MarshalIndent(*request));
    } catch (const std::exception& e) {
        w = Fail(Error::New(e.what()));
    }
    if (!w) {
        // Here the path and the raw error text go to the user, not a message looked up by key.
        res.Errors.push_back(fmt::format("{}: {}", path, w.error().Text()));
        return;
    }
    log::Debug("ARP exported", {{"path", path}});
    res.Infos.push_back(prefix(uid) + text("info.arp-file-exported"));
}

void Service::exportErrorReports(const std::string& dir, Result& res) {
    // Without a provider the step is left out silently, whereas a provider with no files leads to
    // a message.
    if (!d_.ErrorReports) return;
    auto files = d_.ErrorReports();
    if (files.empty()) {
        res.Infos.push_back(text("info.no-errors-recorded"));
        return;
    }
    // With the identifier RC01-0042 the reports go to kvirn-errors/RC01-0042, which keeps devices
    // sharing a drive apart; without a usable one they go to kvirn-errors itself.
    std::string rel = "kvirn-errors";
    if (d_.DeviceID) {
        std::string id = d_.DeviceID();
        // The identifier names a folder: an unsafe one is left out.
        if (esdc::store::SafeName(id))
            rel += "/" + id;
        else if (!id.empty())
            log::Warn("Device identifier is not a safe folder name", {{"id", id}});
    }
    if (auto r = drives::MkdirAll(dir, rel); !r) {
        res.Errors.push_back(text("error.create-directory-error", {fsx::Join({dir, rel})}));
        return;
    }
    // Counts successful copies only. The closing message gives this number even when it is 0 and
    // errors have been added.
    int64_t copied = 0;
    for (const auto& f : files) {
        std::string base = fsx::Base(f);
        auto data = fsx::ReadFile(f);
        auto w = data ? drives::WriteFile(dir, rel + "/" + base, *data) : kvirn::Result<void>(Fail(data.error()));
        if (!w) {
            log::Error("Couldn't export error report", {{"file", f}, {"err", w.error()}});
            res.Errors.push_back(text("error.error-report-export-error", {base}));
            continue;
        }
        ++copied;
    }
    res.Infos.push_back(text("info.error-report-exported", {copied}));
}

void Service::notifyFinished(const Result& res) {
    if (!res.Errors.empty())
        d_.Bus->NotifyError("error.local-audit-failed");
    else
        d_.Bus->NotifyInfo("info.local-audit-finished");
}

std::vector<std::string> Service::RemovableDrives() const { return drives::RemovableDrives(d_.Drives); }

// Drives are listed anew at each tick through RemovableDrives. The lambda holds this, so the
// service must outlive the call, which goes on until stop is requested.
void Service::WatchDrives(std::stop_token stop, std::chrono::milliseconds period,
                          const std::function<void(const std::string&)>& callback) const {
    drives::Watch(std::move(stop), period, [this] { return RemovableDrives(); }, callback);
}

}  // namespace kvirn::taxcore::local
