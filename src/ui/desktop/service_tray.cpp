// The tray-only mode: the icon of a device that runs as another process, from its local web API.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "buildinfo/buildinfo.hpp"
#include "instance/instance.hpp"
#include "lib/httpclient/httpclient.hpp"
#include "lib/text/text.hpp"
#include "lib/json/value.hpp"
#include "logging/log.hpp"
#include "model/rfc3339.hpp"
#include "ui/desktop/desktop.hpp"
#include "notify/notify.hpp"

namespace kvirn::ui::desktop {

namespace log = logging;
namespace fs = std::filesystem;

namespace {

// What one poll needs of the tray icon.
class View {
public:
    virtual ~View() = default;
    virtual void Notify(tray::Level level, std::string title, std::string text) = 0;
    virtual void SetIcon(tray::Icon icon) = 0;
    virtual void SetItems(std::vector<tray::Item> items) = 0;
    virtual void SetTooltip(std::string text) = 0;
};

template <class T>
class ViewOf : public View {
public:
    explicit ViewOf(T& t) : t_(t) {}
    void Notify(tray::Level level, std::string title, std::string text) override {
        t_.Notify(level, std::move(title), std::move(text));
    }
    void SetIcon(tray::Icon icon) override { t_.SetIcon(icon); }
    void SetItems(std::vector<tray::Item> items) override { t_.SetItems(std::move(items)); }
    void SetTooltip(std::string text) override { t_.SetTooltip(std::move(text)); }

private:
    T& t_;
};

class ServiceTray {
public:
    ServiceTray(int64_t port, View& view, bool notify, std::function<std::vector<tray::Item>(bool)> menu)
        : base_(fmt::format("http://127.0.0.1:{}", port)), view_(view), notify_(notify), menu_(std::move(menu)),
          own_(buildinfo::buildNumber) {}

    // The other build seen, once; empty when none.
    std::string TakeOtherBuild() {
        std::string b = std::move(other_);
        other_.clear();
        if (!b.empty()) own_.clear();
        return b;
    }

    void Poll() {
        std::string body;
        if (auto r = get("/ui/api/state", body); !r) {
            log::Debug("Service unavailable", {{"err", r.error()}});
            view_.SetIcon(tray::Icon::Inactive);
            view_.SetTooltip(notify::Text("e-sdc") + " : " + notify::Text("tray.service-unavailable"));
            return;
        }
        auto doc = json::Parse(body);
        if (!doc || !doc->Root().IsObject()) {
            log::Debug("Service unavailable", {{"err", doc ? Error::New("state: not an object") : doc.error()}});
            view_.SetIcon(tray::Icon::Inactive);
            view_.SetTooltip(notify::Text("e-sdc") + " : " + notify::Text("tray.service-unavailable"));
            return;
        }
        auto root = doc->Root();
        auto state = root.Find("state");
        std::string code(state.Find("code").Text());
        bool operational = state.Find("operational").AsBool();
        std::vector<std::string> warnings;
        for (auto w : state.Find("warnings")) warnings.emplace_back(w.Text());
        std::string build = root.Find("build").IsString() ? std::string(root.Find("build").Text()) : "";
        const char* trayFor = std::getenv("CORVANTHEL_KVIRN_TRAY_FOR");
        if (!build.empty() && !own_.empty() && build != own_ && build != (trayFor ? trayFor : "")) other_ = build;

        auto [icon, tip] = StateLook(code, operational, warnings);
        view_.SetIcon(icon);
        view_.SetTooltip(tip);
        bool pos = root.Find("agentEnabled").AsBool();
        if (!pos_ || *pos_ != pos) {
            pos_ = pos;
            view_.SetItems(menu_(pos));
        }

        body.clear();
        if (!get("/ui/api/notifications", body)) return;
        auto list = json::Parse(body);
        if (!list || !list->Root().IsArray()) return;
        int64_t latest = newest_;
        for (auto m : list->Root()) {
            auto t = model::ParseRFC3339(m.Find("time").Text());
            if (!t) continue;
            int64_t at = t->instant.UnixMilli();
            if (at <= newest_) continue;
            if (polled_ && notify_) {
                std::string_view type = m.Find("type").Text();
                auto level = type == "ERROR" ? tray::Level::Error : type == "WARNING" ? tray::Level::Warning : tray::Level::Info;
                view_.Notify(level, std::string(m.Find("title").Text()), std::string(m.Find("text").Text()));
            }
            latest = std::max(latest, at);
        }
        newest_ = latest;
        polled_ = true;
    }

private:
    Result<void> get(const std::string& path, std::string& body) {
        std::string url = base_ + path;
        auto a = http_.Do({.URL = url});
        if (!a) {
            const auto* net = a.error().As<httpclient::NetFailure>();
            return Fail(Errorf("Get {}: {}", text::Quote(url), net ? net->Brief : a.error().Text()));
        }
        if (a->Status != 200) return Fail(Errorf("{}: {}", path, a->StatusLine));
        body = std::move(a->Body);
        return {};
    }

    std::string base_;
    httpclient::Client http_{{.Timeout = std::chrono::seconds(3), .MaxBody = 1 << 20}};
    View& view_;
    bool notify_;
    std::function<std::vector<tray::Item>(bool)> menu_;
    std::optional<bool> pos_;
    int64_t newest_ = 0;  // milliseconds since the epoch of the newest notification seen
    bool polled_ = false;
    std::string own_;
    std::string other_;
};

Result<std::string> lockFolder(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/corvanthel-kvirn-tray";
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/corvanthel-kvirn-tray";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/corvanthel-kvirn-tray";
    return Fail(Error::New("neither $XDG_RUNTIME_DIR, $XDG_CACHE_HOME nor $HOME is defined"));
}

}  // namespace

int RunServiceTray(ServiceTrayOptions o) {
    auto settings = config::Load(o.Dir, o.Overrides);
    if (!settings) {
        log::Warn("Couldn't read the service's configuration", {{"err", settings.error()}});
        settings = config::Defaults(o.Overrides);
        if (!settings) {
            std::cerr << settings.error().Text() << "\n";
            return 1;
        }
    }
    const int64_t port = (*settings)->Port();
    auto cfg = (*settings)->Get();
    Platform platform = std::move(o.Platform);
    if (!platform.StartTray) platform.StartTray = [](tray::Options t) { return tray::Tray::Start(std::move(t)); };
    if (!platform.Open) platform.Open = [port](std::string_view page) { OpenPage(port, page); };

    auto folder = lockFolder(o.LockFolder);
    if (!folder) {
        std::cerr << folder.error().Text() << "\n";
        return 1;
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        std::cerr << fmt::format("mkdir {}: {}\n", *folder, ec.message());
        return 1;
    }
    chmod(folder->c_str(), 0700);
    auto lock = instance::Acquire(*folder);
    if (!lock) {
        if (lock.error().Is(instance::ErrAlreadyRunning)) {
            platform.Open("status");
            return 0;
        }
        std::cerr << lock.error().Text() << "\n";
        return 1;
    }

    std::atomic<bool> quit{false};
    auto menu = [&, port](bool pos) {
        return Menu(*cfg, port, pos, "tray.close", [&quit] { quit = true; }, platform.Open);
    };
    Result<std::unique_ptr<tray::Tray>> icon = Fail(Error::New("no attempt"));
    for (int attempt = 1; attempt <= o.Attempts; ++attempt) {
        icon = platform.StartTray({.Name = std::string(buildinfo::buildDisplayName),
                                   .Tooltip = notify::Text("e-sdc"),
                                   .Icon = tray::Icon::Inactive,
                                   .Items = menu(false),
                                   .OnDouble = [open = platform.Open] { open("status"); }});
        if (icon || !icon.error().Is(tray::ErrSystemTrayNotSupported) || attempt == o.Attempts) break;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock l(mu);
        cv.wait_for(l, o.Stop, o.RetryDelay, [] { return false; });
        if (o.Stop.stop_requested()) return 0;
    }
    if (!icon) {
        log::Warn("No tray icon", {{"err", icon.error()}});
        if (!o.Login) platform.Open("status");
        return 0;
    }
    ViewOf<tray::Tray> view(**icon);
    ServiceTray st(port, view, cfg->Desktop.Notifications, menu);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const auto tick = std::chrono::milliseconds(100);
    while (!quit && !o.Stop.stop_requested()) {
        st.Poll();
        if (auto other = st.TakeOtherBuild(); !other.empty()) {
            log::Info("The service runs another build; starting the tray again", {{"build", other}});
            log::Warn("Couldn't start the tray again", {{"err", "operation not supported on this platform"}});
        }
        auto until = std::chrono::steady_clock::now() + o.PollPeriod;
        bool signalled = false;
        while (!quit && !o.Stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            timespec ts{0, static_cast<long>(std::chrono::nanoseconds(tick).count())};
            if (sigtimedwait(&set, nullptr, &ts) > 0) {
                signalled = true;
                break;
            }
        }
        if (signalled) break;
    }
    (*icon)->Close();
    return 0;
}

}  // namespace kvirn::ui::desktop
