// The update page. This build carries no updater: the page says so, the check and install
// routes answer 404, and the mode and window can still be saved.
#include "buildinfo/buildinfo.hpp"
#include "lib/text/text.hpp"
#include "ui/notify/notify.hpp"
#include "ui/web/format.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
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
}  // namespace

std::string Server::updateView() const {
    auto cfg = d_.Settings->Get();
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("enabled");
    jw.Bool(false);
    jw.Key("rows");
    WriteRows(jw, {{"update.build", d_.Settings->Build()}});
    jw.Key("message");
    jw.String(notify::Text("update.disabled"));
    jw.Key("ok");
    jw.Bool(true);
    jw.Key("release");
    jw.Null();
    jw.Key("canInstall");
    jw.Bool(false);
    jw.Key("installing");
    jw.Bool(false);
    jw.Key("mode");
    jw.String(cfg->Update.Mode);
    jw.Key("window");
    jw.String(cfg->Update.Window);
    jw.EndObject();
    return jw.Finish();
}

void Server::updateInfo(http::ResponseWriter& w, http::Request&) { writeJSON(w, updateView()); }

void Server::checkUpdate(http::ResponseWriter& w, http::Request&) { fail(w, 404, "update.disabled"); }

void Server::installUpdate(http::ResponseWriter& w, http::Request&) { fail(w, 404, "update.disabled"); }

void Server::saveUpdateSettings(http::ResponseWriter& w, http::Request& r) {
    UpdateSettings req;
    if (auto dec = decode(r, req); !dec) {
        fail(w, 400, "error.invalid-request", {dec.error()});
        return;
    }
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
