/*
 * Puts the application in the notification area and opens its pages in the browser. Start builds
 * the menu, creates the tray icon, ties its look to state changes and, if configured, runs a
 * thread that watches for removable drives; a newly attached drive leads to a notification and the
 * local audit page. Where no tray is available, the status page is opened instead unless Login is
 * set. The tray is shared through tray_, and Close ends the watcher before closing it.
 */
#include "ui/desktop/desktop.hpp"

#include <fmt/format.h>

#include "buildinfo/buildinfo.hpp"
#include "logging/log.hpp"
#include "taxcore/local/drives/drives.hpp"
#include "notify/notify.hpp"

namespace kvirn::ui::desktop {

namespace log = logging;

namespace {

// A query component: blanks as "+", everything but unreserved characters as %XX.
std::string queryEscape(std::string_view s) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and bytes of a
    // multi-byte UTF-8 character must each become two hex digits. For example, "/media/usb 1"
    // becomes "%2Fmedia%2Fusb+1".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Levels without a case of their own are shown as Info.
tray::Level levelOf(events::Level type) {
    switch (type) {
        case events::Level::Error:
            return tray::Level::Error;
        case events::Level::Warning:
            return tray::Level::Warning;
        default:
            return tray::Level::Info;
    }
}

}  // namespace

std::string PageURL(int64_t port, std::string_view page) {
    std::string url = fmt::format("http://127.0.0.1:{}/ui/", port);
    // The page goes into the fragment, which a browser does not send to the server, so a query
    // after the page name is left for the page itself to read.
    if (!page.empty()) url += "#" + std::string(page);
    return url;
}

void OpenPage(int64_t port, std::string_view page) {
    if (auto r = tray::OpenBrowser(PageURL(port, page)); !r) log::Warn("Couldn't open the browser", {{"err", r.error()}});
}

std::string Title(std::string_view displayName, std::string_view buildEnv) {
    std::string out(displayName);
    if (buildEnv == "prod" || buildEnv.empty()) return out;
    // The early return has ruled out an empty name, so env[0] exists. Subtracting 32 turns an
    // ASCII small letter into its capital: "staging" is shown as "Staging".
    std::string env(buildEnv);
    if (env[0] >= 'a' && env[0] <= 'z') env[0] = static_cast<char>(env[0] - 32);
    return out + " " + env;
}

std::vector<tray::Item> Menu(const config::Config&, int64_t port, bool pos, std::string_view exitKey,
                             std::function<void()> quit, std::function<void(std::string_view)> open) {
    // The port is captured by value because the menu items keep this function after Menu has
    // returned.
    if (!open) open = [port](std::string_view page) { OpenPage(port, page); };
    auto page = [&](const char* key, const char* name) {
        // The click handler copies open but keeps only the pointer to name, so callers must pass a
        // string that lives on, as the literals below do.
        return tray::Item{.Label = notify::Text(key), .OnClick = [open, name] { open(name); }};
    };
    std::vector<tray::Item> items;
    items.push_back({.Label = Title(buildinfo::buildDisplayName, buildinfo::buildEnv), .Disabled = true, .Bold = true});
    items.push_back({.Separator = true});
    items.push_back(page("status", "status"));
    items.push_back(page("report", "report"));
    items.push_back(page("invoices", "invoices"));
    if (pos) items.push_back(page("pos.label", "pos"));
    items.push_back(page("local-audit", "local-audit"));
    items.push_back({.Separator = true});
    items.push_back({.Label = notify::Text(exitKey), .OnClick = std::move(quit)});
    return items;
}

std::pair<tray::Icon, std::string> StateLook(std::string_view code, bool,
                                             const std::vector<std::string>& warnings) {
    std::string tip = notify::Text("e-sdc") + " : " + notify::Text("appstate.code." + std::string(code));
    // Each warning adds a line of its own, so two warnings make a three-line tooltip; a single one
    // is enough to switch the icon.
    for (const auto& w : warnings) tip += "\r\n-  " + notify::Text("appstate.warning." + w);
    return {warnings.empty() ? tray::Icon::Normal : tray::Icon::Warning, tip};
}

Desktop::Desktop(Platform platform) : platform_(std::move(platform)) {
    if (!platform_.StartTray) platform_.StartTray = [](tray::Options o) { return tray::Tray::Start(std::move(o)); };
}

// The watcher thread uses this object, so it must be stopped before the members are destroyed.
Desktop::~Desktop() { Close(); }

bool Desktop::Start(const Application& app, std::function<void()> quit) {
    auto cfg = app.Settings->Get();
    // Read once here, and Show goes by this copy afterwards.
    notify_ = cfg->Desktop.Notifications;
    const int64_t port = app.Settings->Port();
    // The default needs the port, which is known only now. It must be in place before the watcher
    // thread starts, because driveAttached calls it from there.
    if (!platform_.Open) platform_.Open = [port](std::string_view page) { OpenPage(port, page); };
    auto open = platform_.Open;

    // The status page is the way in without a notification area.
    auto withoutTray = [open, login = app.Login] {
        log::Info("System tray not available, running without it");
        if (!login) open("status");
    };
    auto started = platform_.StartTray({
        .Name = std::string(buildinfo::buildDisplayName),
        .Tooltip = notify::Text("e-sdc"),
        .Icon = cfg->SDC.Enabled ? tray::Icon::Normal : tray::Icon::Inactive,
        .Items = Menu(*cfg, port, app.POSEnabled, "exit", quit, open),
        .OnDouble = [open] { open("status"); },
        .OnNoHost = withoutTray,
        .HostGrace = platform_.HostGrace,
    });
    if (!started) {
        // An unsupported tray is an expected case and is logged as information, while other
        // failures are warnings; both fall back to the status page.
        if (started.error().Is(tray::ErrSystemTrayNotSupported)) {
            withoutTray();
        } else {
            log::Warn("Couldn't create the tray icon", {{"err", started.error()}});
            if (!app.Login) open("status");
        }
        // Returning here also means that no state listener is registered and no drive watcher is
        // started.
        return false;
    }
    std::shared_ptr<tray::Tray> t = std::move(*started);
    // Stored before the watcher starts, so the first attached drive already finds the tray.
    tray_.store(t);
    if (cfg->SDC.Enabled && app.ListenState) {
        // The listener may be called after the tray is gone; a weak pointer lets it do nothing
        // then, and does not keep the tray alive.
        std::weak_ptr<tray::Tray> weak = t;
        app.ListenState([weak](const esdc::status::State& s) {
            auto t = weak.lock();
            if (!t) return;
            auto [icon, tip] = StateLook(s.Code, s.Operational, s.Warnings);
            t->SetIcon(icon);
            t->SetTooltip(tip);
        });
    }
    if (cfg->Desktop.LocalAuditAutoTrigger) {
        auto list = platform_.Drives;
        if (!list) list = [] { return taxcore::local::drives::RemovableDrives({}); };
        drives_ = std::jthread([this, list, period = platform_.DrivePeriod](std::stop_token stop) {
            taxcore::local::drives::Watch(stop, period, list, [this](const std::string& root) { driveAttached(root); });
        });
    }
    return true;
}

void Desktop::driveAttached(const std::string& root) {
    log::Debug("Removable drive attached", {{"root", root}});
    if (auto t = tray_.load())
        t->Notify(tray::Level::Info, notify::Text("e-sdc") + " : " + notify::Text("local-audit"),
                  notify::Text("local-audit.confirm-audit"));
    // The root is escaped so that separators, blanks and "&" in a mount path stay inside the dir
    // value.
    platform_.Open("local-audit?dir=" + queryEscape(root));
}

void Desktop::Close() {
    // Both an explicit call and the destructor come here, and only the first does the work. It
    // must not run on the watcher thread, which would then be joining itself.
    std::call_once(closeOnce_, [this] {
        if (drives_.joinable()) {
            // Joined before the tray closes, so driveAttached can no longer be running when the
            // tray goes away.
            drives_.request_stop();
            drives_.join();
        }
        if (auto t = tray_.load()) t->Close();
    });
}

void Desktop::Show(const notify::Message& m) {
    if (!notify_) return;
    // Without a tray the message is dropped.
    if (auto t = tray_.load()) t->Notify(levelOf(m.Type), m.Title, m.Text);
}

}  // namespace kvirn::ui::desktop
