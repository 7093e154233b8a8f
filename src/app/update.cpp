// The updater's place in the composition root: its identity, collaborators and task.
#include <charconv>

#include "app/app.hpp"
#include "app/built.hpp"
#include "card/service.hpp"
#include "config/config.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/invoice/service.hpp"
#include "logging/log.hpp"
#include "tasks/scheduler.hpp"
#include "ui/web/server.hpp"
#include "update/service.hpp"

namespace kvirn::app {
namespace log = logging;
using namespace std::chrono_literals;

// Updates are optional for the program: without a key or build number, or when the service can't
// be made, this logs and returns, and neither the panel nor the scheduler hears of an updater.
void App::setupUpdate(const AppOptions& options) {
    std::string server = settings_->UpdateServer();
    // Not a number, or negative: no build number.
    int64_t build = 0;
    if (std::string b = settings_->Build(); !b.empty()) {
        // The whole text has to be consumed: "120" gives 120, while "120b" stops before the b and
        // gives 0. A number too large for int64_t sets ec and gives 0 too.
        auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), build);
        if (ec != std::errc() || p != b.data() + b.size() || build < 0) build = 0;
    }
    update::Key key;
    update::Platform platform;
    // An override replaces all four values together; the key from the settings isn't even parsed
    // then.
    if (options.UpdateOverride) {
        key = options.UpdateOverride->Key;
        server = options.UpdateOverride->Server;
        build = options.UpdateOverride->Build;
        platform = options.UpdateOverride->Platform;
    } else {
        auto parsed = update::ParseKey(settings_->UpdateKey());
        if (!parsed) log::Error("The update key of this build is invalid", {{"err", parsed.error()}});
        else key = *parsed;
        platform = update::Detect();
    }
    if (key.empty() || build <= 0) {
        log::Info("This build isn't updated automatically (no update key or build number)");
        return;
    }
    // Settings, device, time and busy state are passed as functions, so the service sees current
    // values at each call. Busy captures this, so the App has to outlive the service's use of it.
    auto made = update::Service::New({
        .Key = key,
        .Server = server,
        .Dir = settings_->Dir(),
        .Env = settings_->Env(),
        .Build = build,
        .Version = settings_->Version(),
        .Platform = platform,
        .DownloadPage = std::string(update::kDownloadPage),
        .Settings = [s = settings_] { return s->Get()->Update; },
        .Device = [config = config_, card = card_] {
            update::Device d{config->MRC(), ""};
            // Without readable certificate information the JID stays empty and the device is still
            // reported.
            if (auto info = card->CertificateInfo()) d.JID = info->Subject.UID();
            return d;
        },
        .Now = [clock = clock_] { return clock->Now().SysTime(); },
        .Busy = [this] { return invoices_->InProgress(); },
        .Bus = bus_,
        .Client = {},
        .Restart = options.Restart,
    });
    if (!made) {
        log::Error("Couldn't create the updater", {{"err", made.error()}});
        return;
    }
    // Set first, because the panel and the task below both take their copy from updater_.
    updater_ = std::move(*made);
    // The panel's routes are registered already; the listener starts later.
    panel_->SetUpdater(std::make_shared<ui::web::UpdaterOf<update::Service>>(updater_));
    scheduler_->Add(tasks::Task{
        .Name = "Update",
        .Delay = 30s,
        .Period = 60s,
        .Pool = 1,
        .Silent = true,
        .Run = [u = updater_] { return u->Tick(); },
    });
    // Started last, when the panel and the scheduler already have it.
    updater_->Start();
}

}  // namespace kvirn::app
