// The update page. With an updater the page shows its snapshot and the check and install
// routes call it; without one the page says so and those routes answer 404. The mode and
// window can be saved either way.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/fiscal_time.hpp"
#include "model/rfc3339.hpp"
#include "notify/notify.hpp"
#include "ui/web/format.hpp"
#include "ui/web/server.hpp"
#include "update/platform.hpp"
#include "update/service.hpp"

namespace kvirn::ui::web {
namespace log = kvirn::logging;

namespace {
// The body of a settings save, filled by decode through JsonTable. A key left out of the JSON
// leaves its string empty, and saveUpdateSettings writes both fields, so a request with the mode
// alone also clears the saved window.
struct UpdateSettings {
    std::string Mode;
    std::string Window;
    static const json::RecordTable& JsonTable() {
        using R = UpdateSettings;
        static const json::FieldDesc f[] = {json::Field<R, &R::Mode>("mode"), json::Field<R, &R::Window>("window")};
        static const json::RecordTable t{"webui.UpdateSettings", f};
        return t;
    }
};

const std::string kDownloadPage(update::kDownloadPage);

// The state sentence and whether it reports no failure.
std::pair<std::string, bool> updateMessage(const update::Snapshot& s) {
    using notify::Text;
    // The first match wins, so the order is the rule. Installing hides the rest. CanInstall false
    // comes next, so an installation updated by hand gets the download address even when the build
    // is staged or has failed. Downloading comes before DownloadError, so an error left from an
    // earlier attempt is not shown while a new download runs.
    if (s.Release) {
        const std::string b = std::to_string(s.Release->Build);  // in decimal, never grouped
        if (s.Installing) return {Text("update.installing"), true};
        if (!s.CanInstall) return {Text("update.available-manual", {b, kDownloadPage}), true};
        if (s.Downloading) return {Text("update.downloading", {b}), true};
        if (!s.Staged && !s.DownloadError.empty()) return {Text("update.download-failed", {s.DownloadError}), false};
        if (!s.Staged) return {Text("update.available", {b}), true};
        // A failure counts here only for the offered build. With 43 staged, a failure of 43 gives
        // the retry sentence and false, while a failure of 42 falls through to the ready
        // sentences.
        if (s.Failed && s.Failed->Build == s.Release->Build) return {Text("update.retry", {b}), false};
        if (s.Mode == "auto" && !s.Window.empty()) return {Text("update.ready-auto", {b, s.Window}), true};
        if (s.Mode == "auto") return {Text("update.ready-auto-idle", {b}), true};
        return {Text("update.ready", {b}), true};
    }
    if (s.Installing) return {Text("update.installing"), true};
    // A check error hides an earlier successful check: with both CheckError and Checked set, the
    // failure is reported. A default Time means that no check has been made.
    if (!s.CheckError.empty()) return {Text("update.check-failed", {s.CheckError}), false};
    if (s.Checked != update::Time{}) return {Text("update.up-to-date"), true};
    return {Text("update.not-checked"), true};
}
}  // namespace

std::string Server::updateView() const {
    auto cfg = d_.Settings->Get();
    // Taken before the answer is built; the updater holds its own lock only inside Info.
    std::optional<update::Snapshot> snap;
    if (updater_) snap = updater_->Info();

    std::vector<Row> rows;
    std::string message;
    bool ok = true;
    bool canInstall = false;
    bool installing = false;
    if (!snap) {
        rows.emplace_back("update.build", d_.Settings->Build());
        message = notify::Text("update.disabled");
    } else {
        installing = snap->Installing;
        rows.emplace_back("update.build", std::to_string(snap->Build));
        // The row is added even without a time, with an empty value, so the page keeps its place
        // for it.
        std::string checked;
        if (snap->Checked != update::Time{}) checked = formatDateTime(*cfg, model::InstantOf(snap->Checked).Local().Fields());
        rows.emplace_back("update.checked", std::move(checked));
        // The row appears for a failure of whichever build, including one that updateMessage
        // passes over because another build is offered.
        if (snap->Failed) {
            const auto& f = *snap->Failed;
            rows.emplace_back("update.last-failure",
                              notify::Text("update.failure", {std::to_string(f.Build), formatDateTime(*cfg, f.Time.instant.Local().Fields()),
                                                              f.Error}));
        }
        // Staged is not asked: a release still to be downloaded, or whose download failed, can be
        // installed too. In the second case ok is false and canInstall is true in the same answer.
        if (snap->Release) canInstall = snap->CanInstall && !snap->Installing && !snap->Downloading;
        std::tie(message, ok) = updateMessage(*snap);
    }

    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("enabled");
    jw.Bool(snap.has_value());
    jw.Key("rows");
    WriteRows(jw, rows);
    jw.Key("message");
    jw.String(message);
    jw.Key("ok");
    jw.Bool(ok);
    jw.Key("release");
    if (snap && snap->Release) {
        const auto& r = *snap->Release;
        jw.BeginObject();
        jw.Key("title");
        jw.String(notify::Text("update.release", {std::to_string(r.Build), formatDate(r.Published.instant.Local().Fields())}));
        jw.Key("notes");
        jw.String(r.Notes);
        jw.EndObject();
    } else {
        jw.Null();
    }
    jw.Key("canInstall");
    jw.Bool(canInstall);
    jw.Key("installing");
    jw.Bool(installing);
    jw.Key("mode");
    // The form gets the saved mode and window, while the message was chosen by the snapshot's own
    // Mode and Window. The two can differ.
    jw.String(cfg->Update.Mode);
    jw.Key("window");
    jw.String(cfg->Update.Window);
    jw.EndObject();
    return jw.Finish();
}

void Server::updateInfo(http::ResponseWriter& w, http::Request&) { writeJSON(w, updateView()); }

void Server::checkUpdate(http::ResponseWriter& w, http::Request&) {
    if (!updater_) {
        fail(w, 404, "update.disabled");
        return;
    }
    if (auto r = updater_->Check(); !r) {
        log::Warn("Update check failed", {{"err", r.error()}});
        fail(w, 502, "update.check-failed", {r.error().Text()});
        return;
    }
    writeJSON(w, updateView());
}

void Server::installUpdate(http::ResponseWriter& w, http::Request&) {
    if (!updater_) {
        fail(w, 404, "update.disabled");
        return;
    }
    // Is also matches these errors when they are wrapped. The two expected refusals answer 409
    // without a log line; another error is logged in full and the client gets the general text
    // alone.
    if (auto r = updater_->InstallNow(); !r) {
        if (r.error().Is(update::ErrManualOnly)) fail(w, 409, "update.manual-only", {kDownloadPage});
        else if (r.error().Is(update::ErrNoNewerBuild)) fail(w, 409, "update.up-to-date");
        else {
            log::Error("Couldn't start the update installation", {{"err", r.error()}});
            fail(w, 500, "error.unexpected-error");
        }
        return;
    }
    writeJSON(w, updateView());
}

void Server::saveUpdateSettings(http::ResponseWriter& w, http::Request& r) {
    UpdateSettings req;
    if (auto dec = decode(r, req); !dec) {
        fail(w, decodeStatus(dec.error()), "error.invalid-request", {dec.error()});
        return;
    }
    // Spaces around both values are dropped, but the values are not checked here. A refusal, as
    // for the mode "sometimes", comes back from Update and becomes a 400 that carries its reason.
    auto saved = d_.Settings->Update([&req](config::Config& c) {
        c.Update.Mode = std::string(text::TrimSpace(req.Mode));
        c.Update.Window = std::string(text::TrimSpace(req.Window));
    });
    if (!saved) {
        fail(w, 400, "update.save-failed", {saved.error()});
        return;
    }
    writeJSON(w, updateView());
}

}  // namespace kvirn::ui::web
