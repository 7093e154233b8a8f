// The tray-only mode: the icon of a device that runs as another process, from its local web API.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stop_token>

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

// Carries what has to outlast a single poll and a single icon: the POS flag last shown, the time
// of the newest notification and the build last noticed. It reaches the icon only through View, so
// the icon can be replaced underneath it.
class ServiceTray {
public:
    // abort is asked while a request runs: true ends it (a stop during a poll of a hung service).
    ServiceTray(int64_t port, View& view, bool notify, std::function<std::vector<tray::Item>(bool)> menu,
                std::function<bool()> abort)
        : base_(fmt::format("http://127.0.0.1:{}", port)), view_(view), notify_(notify), menu_(std::move(menu)),
          abort_(std::move(abort)), own_(buildinfo::buildNumber) {}

    // A new tray icon shows the menu of the next poll.
    void NewIcon() { pos_.reset(); }

    // The other build seen, once; empty when none.
    std::string TakeOtherBuild() {
        std::string b = std::move(other_);
        other_.clear();
        // With own_ empty, Poll's comparison can no longer succeed, so another build is reported
        // at most once per run.
        if (!b.empty()) own_.clear();
        return b;
    }

    void Poll() {
        std::string body;
        // A failed read leaves pos_, newest_ and polled_ as they were. The menu stays during an
        // outage, and notifications that are newer than the last one seen are still shown after
        // it.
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
        // Builds are compared as text, and an empty one on either side turns the check off. With
        // own build "5" and a service at "7", other_ becomes "7", unless CORVANTHEL_KVIRN_TRAY_FOR
        // already says "7".
        if (!build.empty() && !own_.empty() && build != own_ && build != (trayFor ? trayFor : "")) other_ = build;

        auto [icon, tip] = StateLook(code, operational, warnings);
        view_.SetIcon(icon);
        view_.SetTooltip(tip);
        bool pos = root.Find("agentEnabled").AsBool();
        // pos_ is empty before the first poll and after NewIcon, so the menu is then set even when
        // the flag is false; otherwise it is rebuilt only on a change.
        if (!pos_ || *pos_ != pos) {
            pos_ = pos;
            view_.SetItems(menu_(pos));
        }

        body.clear();
        // Without a usable list the poll ends quietly and polled_ keeps its value, so the first
        // list that can be read is still the one taken as old.
        if (!get("/ui/api/notifications", body)) return;
        auto list = json::Parse(body);
        if (!list || !list->Root().IsArray()) return;
        // The loop compares with newest_ and raises only latest, so the order of the list does not
        // matter. With newest_ at 5 and a list of 9 and 7 both are new; raising newest_ inside the
        // loop would lose the 7.
        model::Instant latest = newest_;
        for (auto m : list->Root()) {
            auto t = model::ParseRFC3339(m.Find("time").Text());
            if (!t) continue;
            const model::Instant at = t->instant;
            if (at <= newest_) continue;
            // The first list only sets the starting time, so old notifications do not pop up when
            // the tray starts. The time also moves on with notifications switched off.
            if (polled_ && notify_) {
                std::string_view type = m.Find("type").Text();
                auto level = type == "ERROR" ? tray::Level::Error : type == "WARNING" ? tray::Level::Warning : tray::Level::Info;
                view_.Notify(level, std::string(m.Find("title").Text()), std::string(m.Find("text").Text()));
            }
            latest = std::max(latest, at);
        }
        newest_ = latest;
        // Set for an empty list too, so that the first notification to arrive later is shown.
        polled_ = true;
    }

private:
    Result<void> get(const std::string& path, std::string& body) {
        std::string url = base_ + path;
        auto a = http_.Do({.URL = url, .Abort = abort_});
        if (!a) {
            const auto* net = a.error().As<httpclient::NetFailure>();
            return Fail(Errorf("Get {}: {}", text::Quote(url), net ? net->Brief : a.error().Text()));
        }
        // Any status but 200 is a failure, and body is filled only on success.
        if (a->Status != 200) return Fail(Errorf("{}: {}", path, a->StatusLine));
        body = std::move(a->Body);
        return {};
    }

    std::string base_;
    httpclient::Client http_{{.Timeout = std::chrono::seconds(3), .MaxBody = 1 << 20}};
    View& view_;
    bool notify_;
    std::function<std::vector<tray::Item>(bool)> menu_;
    std::function<bool()> abort_;
    std::optional<bool> pos_;
    model::Instant newest_;  // the newest notification seen, to the hub's nanosecond
    bool polled_ = false;
    std::string own_;
    std::string other_;
};

// Takes the first usable place; empty variables count as unset, and a cache path that is not
// absolute is passed over. With only HOME=/home/u the folder is
// /home/u/.cache/corvanthel-kvirn-tray.
Result<std::string> lockFolder(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/corvanthel-kvirn-tray";
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/corvanthel-kvirn-tray";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/corvanthel-kvirn-tray";
    return Fail(Error::New("neither $XDG_RUNTIME_DIR, $XDG_CACHE_HOME nor $HOME is defined"));
}

// Why a wait ended.
enum class Woken { Elapsed, Stop, Lost };

// Waits of the mode: each ends early on SIGINT or SIGTERM, the close item, the stop token or a
// lost tray icon.
class Waiter {
public:
    // Builds the signal set and changes no signal mask; sigtimedwait expects the signals it waits
    // for to be blocked.
    Waiter(const std::atomic<bool>& quit, std::stop_token stop) : quit_(quit), stop_(std::move(stop)) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
    }
    // Sleeps in slices of at most 100 ms, because the flags and the icon's loss cannot wake it and
    // have to be looked at in between. A wait of 250 ms takes slices of about 100, 100 and 50 ms
    // and a last one of zero. A stop wins over a lost icon, and a null icon is not checked.
    Woken For(std::chrono::milliseconds d, const tray::Tray* icon = nullptr) {
        const auto until = std::chrono::steady_clock::now() + d;
        for (;;) {
            if (stopped_ || quit_ || stop_.stop_requested()) return Woken::Stop;
            if (icon && icon->Lost()) return Woken::Lost;
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
            // A zero slice still takes a signal that is already pending.
            auto slice = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0),
                                                              std::chrono::milliseconds(100));
            timespec ts{0, static_cast<long>(slice.count())};
            // Taking the signal removes it, so stopped_ keeps it: each later wait returns Stop at
            // once. This matters when the signal is taken by the abort check of a running request
            // and the main loop has to learn of it afterwards.
            if (sigtimedwait(&set_, nullptr, &ts) > 0) stopped_ = true;
            else if (left.count() <= 0) return Woken::Elapsed;
        }
    }

private:
    sigset_t set_;
    const std::atomic<bool>& quit_;
    std::stop_token stop_;
    bool stopped_ = false;
};

// The tray icon through a pointer that a new icon replaces; calls without one are dropped.
class SwappableView : public View {
public:
    explicit SwappableView(tray::Tray* t) : t_(t) {}
    // The pointer is not owned, so it has to be set to null before the icon behind it is
    // destroyed.
    void Set(tray::Tray* t) { t_ = t; }
    void Notify(tray::Level level, std::string title, std::string text) override {
        if (t_) t_->Notify(level, std::move(title), std::move(text));
    }
    void SetIcon(tray::Icon icon) override {
        if (t_) t_->SetIcon(icon);
    }
    void SetItems(std::vector<tray::Item> items) override {
        if (t_) t_->SetItems(std::move(items));
    }
    void SetTooltip(std::string text) override {
        if (t_) t_->SetTooltip(std::move(text));
    }

private:
    tray::Tray* t_;
};

// Starts the icon, again after the retry delay while the session cannot show one, up to the
// attempts; none when a stop came first.
std::optional<Result<std::unique_ptr<tray::Tray>>> startTray(const Platform& platform,
                                                             const std::function<std::vector<tray::Item>(bool)>& menu,
                                                             int attempts, std::chrono::milliseconds delay, Waiter& wait) {
    // This error is the result when attempts is zero or less.
    Result<std::unique_ptr<tray::Tray>> icon = Fail(Error::New("no attempt"));
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (wait.For(std::chrono::milliseconds(0)) == Woken::Stop) return std::nullopt;
        icon = platform.StartTray({.Name = std::string(buildinfo::buildDisplayName),
                                   .Tooltip = notify::Text("e-sdc"),
                                   .Icon = tray::Icon::Inactive,
                                   .Items = menu(false),
                                   .OnDouble = [open = platform.Open] { open("status"); }});
        // Only a session without tray support is worth another try; other errors return at once.
        // There is no delay after the last attempt, so the default 25 attempts with 5 s between
        // them spend at most 24 delays, about two minutes.
        if (icon || !icon.error().Is(tray::ErrSystemTrayNotSupported) || attempt == attempts) break;
        if (wait.For(delay) == Woken::Stop) return std::nullopt;
    }
    return icon;
}

}  // namespace

int RunServiceTray(ServiceTrayOptions o) {
    auto settings = config::Load(o.Dir, o.Overrides);
    if (!settings) {
        log::Warn("Couldn't read the service's configuration", {{"err", settings.error()}});
        // An unreadable configuration does not end the mode: the defaults with the same overrides
        // take its place, and only if these fail too is the exit code 1.
        settings = config::Defaults(o.Overrides);
        if (!settings) {
            std::cerr << settings.error().Text() << "\n";
            return 1;
        }
    }
    // Port and configuration are read once, so a later change takes effect only when the mode is
    // started again.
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
    // Limits the folder to its owner, also when it existed before and create_directories had
    // nothing to do.
    chmod(folder->c_str(), 0700);
    auto lock = instance::Acquire(*folder);
    if (!lock) {
        // Another tray already shows this device, so the user gets the status page instead of a
        // second icon, and that counts as success.
        if (lock.error().Is(instance::ErrAlreadyRunning)) {
            platform.Open("status");
            return 0;
        }
        std::cerr << lock.error().Text() << "\n";
        return 1;
    }

    // Declared before the icon, whose close item refers to it, and atomic because that click need
    // not come on this thread.
    std::atomic<bool> quit{false};
    Waiter wait(quit, o.Stop);
    auto menu = [&, port](bool pos) {
        return Menu(*cfg, port, pos, "tray.close", [&quit] { quit = true; }, platform.Open);
    };
    auto started = startTray(platform, menu, o.Attempts, o.RetryDelay, wait);
    if (!started) return 0;  // stopped while retrying
    if (!*started) {
        log::Warn("No tray icon", {{"err", started->error()}});
        if (!o.Login) platform.Open("status");
        return 0;
    }
    std::unique_ptr<tray::Tray> icon = std::move(**started);
    SwappableView view(icon.get());
    // A wait of zero only asks whether a stop has come, so a request to a hung service ends
    // without waiting for its timeout.
    ServiceTray st(port, view, cfg->Desktop.Notifications, menu,
                   [&wait] { return wait.For(std::chrono::milliseconds(0)) == Woken::Stop; });

    for (;;) {
        st.Poll();
        if (auto other = st.TakeOtherBuild(); !other.empty()) {
            log::Info("The service runs another build; starting the tray again", {{"build", other}});
            log::Warn("Couldn't start the tray again", {{"err", "operation not supported on this platform"}});
        }
        Woken why = wait.For(o.PollPeriod, icon.get());
        if (why == Woken::Stop) break;
        if (why == Woken::Lost) {
            // The bus connection ended under the icon: a new one, or the end of the mode.
            view.Set(nullptr);
            icon.reset();
            started = startTray(platform, menu, o.Attempts, o.RetryDelay, wait);
            if (!started) return 0;
            if (!*started) {
                log::Warn("No tray icon", {{"err", started->error()}});
                return 0;
            }
            icon = std::move(**started);
            view.Set(icon.get());
            // The new icon started with the menu without POS. Forgetting the flag makes the next
            // poll set the menu again, while the newest notification time is kept, so no balloon
            // is repeated.
            st.NewIcon();
        }
    }
    icon->Close();
    return 0;
}

}  // namespace kvirn::ui::desktop
