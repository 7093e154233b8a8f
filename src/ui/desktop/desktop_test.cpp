/*
 * Checks the desktop layer from its text helpers up to whole runs of the tray-only mode. The
 * helper tests compare return values directly, while the session tests start trays on the test's
 * own bus and look at them from outside: the watcher's registration file, the tooltip and status
 * read by Host, menu calls through gdbus and the notifier's file. Pages are recorded or dropped by
 * a substitute Open, so no browser starts. FakeDevice stands for the device's web API, and
 * RunServiceTray runs on a second thread where the test must act while it polls. Results arrive
 * asynchronously, so a test first waits with Eventually for a sign that the work is done and then
 * compares exact values.
 */
#include "ui/desktop/desktop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "lib/http/server.hpp"
#include "logging/capture.hpp"
#include "notify/notify.hpp"
#include "ui/tray/testing/host.hpp"
#include "ui/tray/testing/session.hpp"

namespace kvirn::ui::desktop {
namespace {

namespace fs = std::filesystem;
using tray::testing::Eventually;
using tray::testing::Host;
using tray::testing::ReadFile;
using tray::testing::Session;

TEST(StateLook, IconFromWarningsTooltipLines) {
    // Not being operational does not change the icon by itself: with no warnings it stays Normal.
    // What changes is the start of the tooltip, here the text for "e-sdc", against "R-ORO" in the
    // operational case below.
    auto [icon, tip] = StateLook("ok", false, {});
    EXPECT_EQ(icon, tray::Icon::Normal);
    EXPECT_EQ(tip, notify::Text("e-sdc") + " : " + notify::Text("appstate.code.ok"));
    std::tie(icon, tip) = StateLook("offline", true, {"card-missing", "internet-unavailable"});
    EXPECT_EQ(icon, tray::Icon::Warning);
    // Warnings follow the state line in the order given, one per line, each led by a dash and two
    // blanks. The session tests below see the same text split in two, the first line as the
    // tooltip's title and the rest as its description.
    EXPECT_EQ(tip, "R-ORO : Van mreže\r\n-  Smart kartica nije prisutna\r\n-  Internet nije dostupan");
}

TEST(Title, EnvironmentWithCapitalUnlessProd) {
    EXPECT_EQ(Title("Kvirn", "prod"), "Kvirn");
    EXPECT_EQ(Title("Kvirn", "demo"), "Kvirn Demo");
}

TEST(Menu, PagesPOSOnlyWhenEnabledAndTheExitKey) {
    std::vector<std::string> opened;
    bool quit = false;
    auto cfg = config::Default();
    // Flattens the menu to one string per entry, with "-" for a separator, so order and grouping
    // can be compared in a single list.
    auto labels = [](const std::vector<tray::Item>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.Separator ? "-" : i.Label);
        return out;
    };
    auto items = Menu(cfg, 8888, false, "exit", [&] { quit = true; }, [&](std::string_view p) { opened.emplace_back(p); });
    auto l = labels(items);
    // Fatal on purpose, because the next checks index into the lists. The eight entries are the
    // title, a separator, four pages, a separator and the exit item.
    ASSERT_EQ(l.size(), 8u);
    EXPECT_TRUE(items[0].Disabled && items[0].Bold);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
              (std::vector<std::string>{"-", "Status", "Izveštaji", "Računi", "Lokalno iščitavanje", "-", "Izlaz"}));
    // Clicks from top to bottom, so the recorded pages also prove which item opens which page. The
    // title and the separators may have no handler, and calling an empty std::function would
    // throw.
    for (auto& i : items)
        if (i.OnClick) i.OnClick();
    EXPECT_EQ(opened, (std::vector<std::string>{"status", "report", "invoices", "local-audit"}));
    EXPECT_TRUE(quit);

    // With the POS service the menu grows by one entry at index 5, after the invoices at 4, which
    // moves the local audit to 6. Nothing is clicked in this part, so an empty quit callback is
    // enough.
    items = Menu(cfg, 8888, true, "tray.close", {}, [](std::string_view) {});
    l = labels(items);
    EXPECT_EQ(l[5], "POS servis");
    EXPECT_EQ(l.back(), "Zatvori");
    EXPECT_EQ(PageURL(8888, "status"), "http://127.0.0.1:8888/ui/#status");
}

class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes that run at the same time out of
        // each other's files.
        session_ = std::make_unique<Session>(fs::temp_directory_path() / ("kvirn-desktop-" + std::to_string(getpid())));
        // A failed ASSERT leaves only this function, but GoogleTest then skips the test body, so
        // the tests may use session_ without checking it.
        ASSERT_TRUE(session_->Ready());
        ASSERT_TRUE(session_->StartWatcher());
        if (!getenv("DISPLAY")) setenv("DISPLAY", ":0", 1);
    }
    // Points a tray at the test's bus instead of the one of the desktop the tests run on. The
    // address is read at each start, so a tray started after a bus restart gets the current one.
    tray::Options withBus(tray::Options o) {
        o.BusAddress = session_->Address();
        return o;
    }
    // The service name of the last item the watcher saw.
    std::string lastItem() {
        auto text = ReadFile(session_->Registrations());
        if (text.empty()) return {};
        // The file has one line per registration, beginning with the service name and a blank. For
        // "a x\nb y\n" the final newline goes, the text after the last remaining one is "b y", and
        // the result is "b". With a single line rfind gives npos, and npos + 1 wraps to 0, the
        // start of the text.
        text.pop_back();
        auto line = text.substr(text.rfind('\n') + 1);
        return line.substr(0, line.find(' '));
    }
    void record(std::string_view page) {
        // Pages can be opened on the mode's thread while the test reads the list, so both sides
        // take the lock, and opened() hands out a copy instead of a reference.
        std::lock_guard l(mu_);
        opened_.emplace_back(page);
    }
    std::vector<std::string> opened() {
        std::lock_guard l(mu_);
        return opened_;
    }
    std::unique_ptr<Session> session_;
    std::mutex mu_;
    std::vector<std::string> opened_;
};

// Drives a Desktop by hand: the test keeps the state listener and calls it like the monitor would,
// while the drive watcher and the menu work on their own.
TEST_F(DesktopSession, StateLookFollowsTheMonitorAndDrivesOfferTheLocalAudit) {
    auto dir = session_->Dir() / "device";
    fs::create_directories(dir / "drive");
    auto settings = config::Defaults({"desktop.notifications=false", "desktop.local-audit-auto-trigger=true"});
    ASSERT_TRUE(settings) << settings.error().Text();
    // The drive list is empty for the first two calls and holds the folder from the third on. The
    // watcher therefore sees a drive being attached, not one that was there from the start.
    Platform platform{
        .StartTray = [&](tray::Options o) { return tray::Tray::Start(withBus(std::move(o))); },
        .Open = [&](std::string_view page) { record(page); },
        .Drives =
            [&, n = 0]() mutable {
                // Nothing at first, then a drive with a blank in its name.
                return ++n < 3 ? std::vector<std::string>{} : std::vector<std::string>{(dir / "drive").string()};
            },
        .DrivePeriod = std::chrono::milliseconds(20),
        .HostGrace = std::chrono::milliseconds(0),  // a host at the start: no status page even so
    };
    auto desktop = std::make_shared<Desktop>(platform);
    esdc::status::Monitor::Listener listener;
    bool quit = false;
    ASSERT_TRUE(desktop->Start({.Settings = *settings, .ListenState = [&](auto l) { listener = l; }}, [&] { quit = true; }));
    // Start must have handed over its listener by now; calling an empty one below would throw
    // instead of failing the test.
    ASSERT_TRUE(listener);
    ASSERT_TRUE(Eventually([&] { return !lastItem().empty(); }));
    const auto service = lastItem();
    Host host(session_->Address());

    // A state with a warning comes first and one without follows, so the test sees the icon go to
    // "NeedsAttention" and also return to "Active".
    listener(esdc::status::State{.Code = "offline", .Operational = true, .Warnings = {"card-missing"}});
    // The listener's change reaches the bus with some delay, so the title is awaited before the
    // other properties are read.
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == "R-ORO : Van mreže"; }));
    EXPECT_EQ(host.ToolTip(service).second, "-  Smart kartica nije prisutna");
    EXPECT_EQ(host.Status(service), "NeedsAttention");
    listener(esdc::status::State{.Code = "ok", .Operational = true, .Warnings = {}});
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == "R-ORO : Spreman za rad"; }));
    EXPECT_EQ(host.Status(service), "Active");

    // The attached drive opens the local audit page for it.
    ASSERT_TRUE(Eventually([&] { return !opened().empty(); }));
    // The folder travels as a query value, so "/tmp/x" has to arrive as "%2Ftmp%2Fx". Only slashes
    // are replaced here, which means that the session's path must hold no other character that
    // needs escaping.
    std::string escaped;
    for (char c : (dir / "drive").string()) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    // Being the first entry, it also shows that the status page was not opened before it, although
    // the grace is zero.
    EXPECT_EQ(opened()[0], "local-audit?dir=" + escaped);

    // A click on "Izveštaji" (id 3: the title is 1, the separator has none) opens its page.
    ASSERT_EQ(session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                             "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "3", "clicked", "<''>", "0"},
                            nullptr),
              0);
    // Waits for at least two pages, not exactly two, so that an additional page would show up in
    // the comparison instead of as a timeout.
    ASSERT_TRUE(Eventually([&] { return opened().size() >= 2; }));
    EXPECT_EQ(opened()[1], "report");
    desktop->Close();
    // Closing twice must do no harm, and neither call may run the quit callback, which is for the
    // exit item.
    desktop->Close();
    EXPECT_FALSE(quit);
}

TEST_F(DesktopSession, NoTrayHostWithinTheGraceOpensTheStatusPageOnceAndALateHostGetsTheIcon) {
    // The bus stays up and only the watcher goes. Start therefore still returns true, and the
    // missing host is noticed only when the grace of 100 ms has passed.
    session_->KillWatcher();
    auto settings = config::Defaults({});
    ASSERT_TRUE(settings) << settings.error().Text();
    Platform platform{
        .StartTray = [&](tray::Options o) { return tray::Tray::Start(withBus(std::move(o))); },
        .Open = [&](std::string_view page) { record(page); },
        .HostGrace = std::chrono::milliseconds(100),
    };
    const std::string told = "System tray not available, running without it";
    logging::Capture logs;
    struct Case {
        const char* name;
        bool login;
        std::vector<std::string> opened;  // all pages opened so far
    } cases[] = {
        {"started by hand", false, {"status"}},
        {"started at login", true, {"status"}},
    };
    // Neither the captured log nor the recorded pages are cleared between the cases. The message
    // count must equal the round, 1 and then 2, and the login case still expects the single page
    // of the first round.
    size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        Desktop desktop(platform);
        ASSERT_TRUE(desktop.Start({.Settings = *settings, .Login = c.login}, [] {}));
        ASSERT_TRUE(Eventually([&] { return logs.Count({"INFO", told}) == round; }));
        // In the login case this holds at once, since the page is already there from the first
        // round. The comparison after the late host has come is the one that would catch a page
        // opened wrongly.
        ASSERT_TRUE(Eventually([&] { return opened() == c.opened; }));
        // The taskbar comes late: the icon appears, and nothing is told or opened again.
        ASSERT_TRUE(session_->StartWatcher());
        // rfind with position 0 tests for a prefix: the name has a varying part after the dash.
        ASSERT_TRUE(Eventually([&] { return lastItem().rfind("org.kde.StatusNotifierItem-", 0) == 0; }));
        Host host(session_->Address());
        // No ListenState was given, so no state ever arrives and the tooltip keeps its initial
        // text.
        ASSERT_TRUE(Eventually([&] { return host.ToolTip(lastItem()).first == notify::Text("e-sdc"); }));
        EXPECT_EQ(logs.Count({"INFO", told}), round);
        EXPECT_EQ(opened(), c.opened);
        desktop.Close();
        // Puts the session back to having no host and forgets this round's item; otherwise
        // lastItem would return the old name in the next round.
        session_->KillWatcher();
        std::filesystem::remove(session_->Registrations());
    }
}

// The device's panel routes as the tray-only mode reads them, served by the test.
class FakeDevice {
public:
    FakeDevice() {
        auto s = http::Server::Listen({.Host = "127.0.0.1"}, [this](http::ResponseWriter& w, http::Request& r) {
            // The handler runs on the server's side while the test changes the replies, so one
            // lock covers the flag, both bodies and the counter.
            std::lock_guard l(mu_);
            if (down_) {
                w.WriteHeader(503);
                return;
            }
            w.Header().Set("Content-Type", "application/json");
            // Only the notification read counts. A poll asks for it after it has handled the
            // state, and does not ask at all when the state was refused, so a hit also says that a
            // state reply was accepted.
            if (r.Url.Path != "/ui/api/state") ++hits_;
            (void)w.Write(r.Url.Path == "/ui/api/state" ? state_ : notifications_);
        });
        server_ = std::move(*s);
        server_->Start();
    }
    // The handler uses this object's members, so the server has to stop before they go.
    ~FakeDevice() { server_->Stop(); }
    uint16_t Port() const { return server_->Port(); }
    // The notification reads served so far.
    int Hits() {
        std::lock_guard l(mu_);
        return hits_;
    }
    // Returns the reads served before the change.
    int Set(std::string state, std::string notifications, bool down = false) {
        // Both bodies and the flag change together, and the counter is read under the same lock. A
        // read numbered above the returned value is thus certain to have got the new
        // notifications.
        std::lock_guard l(mu_);
        state_ = std::move(state);
        notifications_ = std::move(notifications);
        down_ = down;
        return hits_;
    }

private:
    std::mutex mu_;
    int hits_ = 0;
    std::string state_ = "{}", notifications_ = "[]";
    // The device begins down and answers 503 until the first Set, which lets a test start the mode
    // before its service.
    bool down_ = true;
    std::unique_ptr<http::Server> server_;
};

TEST_F(DesktopSession, TrayOnlyModeFollowsTheServiceAndRetriesTheTray) {
    FakeDevice device;
    auto dir = session_->Dir() / "install";
    fs::create_directories(dir / "config");
    // The mode learns the device's port from this file. The stream is a temporary, so the file is
    // written and closed at the end of the statement, before the mode loads it.
    std::ofstream(dir / "config" / "config.yaml") << "server:\n  port: " << device.Port() << "\n";

    std::atomic<int> attempts{0};
    std::stop_source stop;
    Platform platform{
        .StartTray =
            [&](tray::Options o) -> Result<std::unique_ptr<tray::Tray>> {
                // The first two starts fail with the one error that is retried and the third
                // succeeds, which is why exactly 3 attempts are expected below.
                if (++attempts < 3) return Fail(tray::ErrSystemTrayNotSupported);
                return tray::Tray::Start(withBus(std::move(o)));
            },
        .Open = [&](std::string_view page) { record(page); },
    };
    // Stays at -1 while the mode runs, so the final 0 can only be its exit code.
    std::atomic<int> code{-1};
    std::thread run([&] {
        code = RunServiceTray({.Dir = dir.string(),
                               .Platform = platform,
                               .RetryDelay = std::chrono::milliseconds(10),
                               .PollPeriod = std::chrono::milliseconds(50),
                               .LockFolder = (session_->Dir() / "lock").string(),
                               .Stop = stop.get_token()});
    });
    ASSERT_TRUE(Eventually([&] { return !lastItem().empty(); }));
    EXPECT_EQ(attempts.load(), 3);
    const auto service = lastItem();
    Host host(session_->Address());
    // The service is not there yet.
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == "R-ORO : Servis nije dostupan"; }));

    // It comes up holding an old notification: no balloon for it, the state shown, the POS item added.
    device.Set(R"({"state":{"code":"ok","operational":true,"warnings":["internet-unavailable"]},"agentEnabled":true,"build":""})",
               R"([{"type":"ERROR","title":"Old","text":"x","time":"2026-12-15T10:00:00+01:00"}])");
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == "R-ORO : Spreman za rad"; }));
    EXPECT_EQ(host.ToolTip(service).second, "-  Internet nije dostupan");
    std::string layout;
    // A poll sets the items after the tooltip, so the new tooltip does not prove that the menu has
    // changed yet. The layout is asked for until the POS item is in it.
    ASSERT_TRUE(Eventually([&] {
        session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                       "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                      &layout);
        return layout.find("POS servis") != std::string::npos;
    })) << layout;
    EXPECT_NE(layout.find("Zatvori"), std::string::npos);

    // A second tray-only process opens the status page and ends.
    EXPECT_EQ(RunServiceTray({.Dir = dir.string(),
                              .Platform = {.Open = [&](std::string_view page) { record(page); }},
                              .LockFolder = (session_->Dir() / "lock").string()}),
              0);
    // Exactly one entry: the second process opened the page, and the first one, which got its icon
    // after retries, opened none.
    EXPECT_EQ(opened(), (std::vector<std::string>{"status"}));

    // The "Zatvori" item ends the mode.
    auto id = std::to_string(7);  // title, status, report, invoices, POS, local audit, close
    ASSERT_EQ(session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                             "/MenuBar", "--method", "com.canonical.dbusmenu.Event", id, "clicked", "<''>", "0"},
                            nullptr),
              0);
    // The click only sets the quit flag; the mode notices it in its wait between polls and returns
    // 0.
    ASSERT_TRUE(Eventually([&] { return code.load() == 0; }));
    run.join();
}

// No stop is needed here, because the mode ends by itself after the fourth refused start. Not
// having been started at login, it then opens the status page, and a missing icon still counts as
// exit code 0.
TEST_F(DesktopSession, TrayOnlyModeGivesUpAfterItsAttempts) {
    auto dir = session_->Dir() / "install";
    std::atomic<int> attempts{0};
    int code = RunServiceTray({.Dir = dir.string(),
                               .Login = false,
                               .Platform = {.StartTray = [&](tray::Options) -> Result<std::unique_ptr<tray::Tray>> {
                                                ++attempts;
                                                return Fail(tray::ErrSystemTrayNotSupported);
                                            },
                                            .Open = [&](std::string_view page) { record(page); }},
                               .Attempts = 4,
                               .RetryDelay = std::chrono::milliseconds(1),
                               .LockFolder = (session_->Dir() / "lock2").string()});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(attempts.load(), 4);
    EXPECT_EQ(opened(), (std::vector<std::string>{"status"}));
}

// The tray-only mode on a thread of its own, stopped and joined when it goes out of scope.
class ModeThread {
public:
    explicit ModeThread(ServiceTrayOptions o)
        : thread_([this, o = std::move(o)]() mutable {
              // The token is set inside the thread from the object's own stop source, so a Stop in
              // the options given is replaced.
              o.Stop = stop_.get_token();
              code_ = RunServiceTray(std::move(o));
          }) {}
    // Also runs when a failed ASSERT leaves the test early, so the thread is joined before the
    // objects declared ahead of it go away.
    ~ModeThread() { (void)Stop(); }
    int Code() const { return code_.load(); }
    // Stops the mode; its exit code.
    int Stop() {
        // May be called again, as the destructor does after an explicit Stop: a repeated request
        // has no effect and a joined thread is not joined twice.
        stop_.request_stop();
        if (thread_.joinable()) thread_.join();
        return code_.load();
    }

private:
    std::stop_source stop_;
    std::atomic<int> code_{-1};
    // Declared last because members are built in this order: the thread starts in the initializer
    // list and at once uses stop_ and code_.
    std::thread thread_;
};

// A state of the device with its POS flag.
std::string deviceState(bool pos) {
    // The empty build keeps the mode's comparison of builds out of these tests, and agentEnabled
    // is the field that decides on the POS item.
    return std::string(R"({"state":{"code":"ok","operational":true,"warnings":[]},"agentEnabled":)") +
           (pos ? "true" : "false") + R"(,"build":""})";
}
std::string notice(const char* type, const char* title, const char* time) {
    // Doubled braces are literal ones in fmt. The arguments go in without JSON escaping, so they
    // must not contain quotes or backslashes.
    return fmt::format(R"({{"type":"{}","title":"{}","text":"t","time":"{}"}})", type, title, time);
}

class DesktopBalloons : public DesktopSession {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so its failure has to be
        // looked at here before session_ is used.
        if (HasFatalFailure()) return;
        auto display = session_->StartDisplay();
        if (display.empty() || !session_->StartNotifier()) GTEST_SKIP() << "no Xvfb or dunst on this machine";
        setenv("DISPLAY", display.c_str(), 1);
    }
    // Real trays named "Kvirn" on the session; the last one made in made.
    Platform recording(std::atomic<tray::Tray*>& made) {
        // The pointer does not own the tray; it is valid only while the Desktop or the mode under
        // test keeps it. It is atomic because the mode starts its tray on another thread.
        return Platform{.StartTray =
                            [this, &made](tray::Options o) {
                                // A fixed name makes the notifier's lines predictable.
                                o.Name = "Kvirn";
                                auto t = tray::Tray::Start(withBus(std::move(o)));
                                if (t) made = t->get();
                                return t;
                            },
                        .Open = [](std::string_view) {}};
    }
    // The balloons the server showed, once the marker shown after them arrived.
    std::string shownBefore(tray::Tray& t, const std::string& marker) {
        // The marker is sent after the balloons under test, so once it is in the file the earlier
        // ones are too. Everything before its line is returned: for
        // "NORMAL|Kvirn|W|w|dialog-warning\nLOW|Kvirn|marker|..." that is the W line. The marker's
        // text must not occur in an earlier balloon.
        t.Notify(tray::Level::Info, marker, "");
        EXPECT_TRUE(Eventually([&] { return ReadFile(session_->Notifications()).find(marker) != std::string::npos; }));
        auto seen = ReadFile(session_->Notifications());
        return seen.substr(0, seen.find("LOW|Kvirn|" + marker));
    }
};

TEST_F(DesktopBalloons, ShowMapsTheTypeToTheLevelAndHonoursTheSwitch) {
    for (bool notifications : {true, false}) {
        SCOPED_TRACE(notifications);
        std::filesystem::remove(session_->Notifications());
        auto settings = config::Defaults({notifications ? "desktop.notifications=true" : "desktop.notifications=false"});
        ASSERT_TRUE(settings);
        std::atomic<tray::Tray*> made{nullptr};
        Desktop desktop(recording(made));
        ASSERT_TRUE(desktop.Start({.Settings = *settings}, [] {}));
        ASSERT_NE(made.load(), nullptr);
        desktop.Show({.Type = events::Level::Error, .Title = "E", .Text = "e"});
        desktop.Show({.Type = events::Level::Warning, .Title = "W", .Text = "w"});
        desktop.Show({.Type = events::Level::Info, .Title = "I", .Text = "i"});
        // The marker goes straight to the tray and past the switch, so it also arrives with
        // notifications off. An empty result then means that Show really sent nothing.
        auto seen = shownBefore(*made.load(), "marker");
        EXPECT_EQ(seen, notifications ? "NORMAL|Kvirn|E|e|dialog-error\nNORMAL|Kvirn|W|w|dialog-warning\n"
                                        "LOW|Kvirn|I|i|dialog-information\n"
                                      : "");
        desktop.Close();
    }
}

TEST_F(DesktopBalloons, TrayOnlyModeShowsEachNewNoticeOnceAfterTheFirstPoll) {
    for (bool notifications : {true, false}) {
        SCOPED_TRACE(notifications);
        std::filesystem::remove(session_->Notifications());
        FakeDevice device;
        // Each round has its own folder, and with it its own configuration and lock.
        auto dir = session_->Dir() / ("balloons-" + std::to_string(notifications));
        fs::create_directories(dir / "config");
        std::ofstream(dir / "config" / "config.yaml")
            << "server:\n  port: " << device.Port() << "\ndesktop:\n  notifications: " << (notifications ? "true" : "false")
            << "\n";
        std::atomic<tray::Tray*> made{nullptr};
        // The first poll finds an old notice: no balloon for it.
        const auto a = notice("ERROR", "A", "2026-12-16T10:00:00.123456789+01:00");
        // Set before the mode starts, so that its very first poll already finds the notice.
        device.Set(deviceState(true), "[" + a + "]");
        ModeThread mode({.Dir = dir.string(),
                         .Platform = recording(made),
                         .PollPeriod = std::chrono::milliseconds(20),
                         .LockFolder = (dir / "lock").string()});
        // One more read has the new list, but its reply may still be in work. The second read can
        // only come from the next poll, so the poll before it has finished with its balloons.
        auto polled = [&](int before) { return Eventually([&] { return device.Hits() >= before + 2; }); };
        ASSERT_TRUE(polled(0));
        ASSERT_NE(made.load(), nullptr);
        EXPECT_EQ(shownBefore(*made.load(), "m1"), "");
        // B lies in the millisecond of A, one nanosecond later; C has B's time exactly.
        const auto b = notice("WARNING", "B", "2026-12-16T10:00:00.12345679+01:00");
        ASSERT_TRUE(polled(device.Set(deviceState(true), "[" + a + "," + b + "]")));
        const auto c = notice("INFO", "C", "2026-12-16T09:00:00.12345679Z");
        // 09:00:01Z is 10:00:01 at +01:00, later than B, so D is new. Its unknown type falls back
        // to the information level.
        const auto d = notice("OTHER", "D", "2026-12-16T09:00:01Z");
        ASSERT_TRUE(polled(device.Set(deviceState(true), "[" + a + "," + b + "," + c + "," + d + "]")));
        // The file is not emptied between the two checks, so the text before m2 still begins with
        // the line of m1.
        auto seen = shownBefore(*made.load(), "m2");
        // Only B and D are new; m1 is the marker of the first check.
        EXPECT_EQ(seen, notifications ? "LOW|Kvirn|m1| |dialog-information\nNORMAL|Kvirn|B|t|dialog-warning\n"
                                        "LOW|Kvirn|D|t|dialog-information\n"
                                      : "LOW|Kvirn|m1| |dialog-information\n");
    }
}

TEST_F(DesktopSession, TrayOnlyModeSurvivesOutagesAndFollowsThePOSFlag) {
    FakeDevice device;
    auto dir = session_->Dir() / "outages";
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.yaml") << "server:\n  port: " << device.Port() << "\n";
    Platform platform{.StartTray = [&](tray::Options o) { return tray::Tray::Start(withBus(std::move(o))); },
                      .Open = [](std::string_view) {}};
    ModeThread mode({.Dir = dir.string(),
                     .Platform = platform,
                     .PollPeriod = std::chrono::milliseconds(20),
                     .LockFolder = (dir / "lock").string()});
    ASSERT_TRUE(Eventually([&] { return !lastItem().empty(); }));
    const auto service = lastItem();
    Host host(session_->Address());
    auto menu = [&] {
        std::string layout;
        session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                       "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                      &layout);
        return layout;
    };
    const std::string unavailable = "R-ORO : Servis nije dostupan", ready = "R-ORO : Spreman za rad";
    device.Set(deviceState(true), "[]");
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == ready; }));
    ASSERT_TRUE(Eventually([&] { return menu().find("POS servis") != std::string::npos; }));
    // Down again, then back without the POS service: the item goes at the first poll that sees it.
    device.Set(deviceState(true), "[]", true);
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == unavailable; }));
    // A poll that cannot read the state changes only icon and tooltip and returns before it gets
    // to the menu.
    EXPECT_NE(menu().find("POS servis"), std::string::npos);  // the menu survives the outage
    device.Set(deviceState(false), "[]");
    ASSERT_TRUE(Eventually([&] { return menu().find("POS servis") == std::string::npos; })) << menu();
    // Needs no waiting: the poll that removed the POS item had set the tooltip before it.
    EXPECT_EQ(host.ToolTip(service).first, ready);
    EXPECT_NE(menu().find("Zatvori"), std::string::npos);
}

TEST_F(DesktopSession, TrayOnlyModeReconnectsALostBusOrEndsWithItsMessage) {
    for (bool reconnects : {true, false}) {
        SCOPED_TRACE(reconnects);
        FakeDevice device;
        device.Set(deviceState(true), "[]");
        auto dir = session_->Dir() / ("lost-" + std::to_string(reconnects));
        fs::create_directories(dir / "config");
        std::ofstream(dir / "config" / "config.yaml") << "server:\n  port: " << device.Port() << "\n";
        std::atomic<int> starts{0};
        Platform platform{.StartTray =
                              [&](tray::Options o) -> Result<std::unique_ptr<tray::Tray>> {
                                  // In the second round the restart fails with an error other than
                                  // the one that is retried, so the mode gives up after exactly
                                  // one more start.
                                  if (++starts > 1 && !reconnects) return Fail(Error::New("tray: broken"));
                                  return tray::Tray::Start(withBus(std::move(o)));
                              },
                          .Open = [&](std::string_view page) { record(page); }};
        logging::Capture logs;
        ModeThread mode({.Dir = dir.string(),
                         .Login = true,
                         .Platform = platform,
                         .RetryDelay = std::chrono::milliseconds(20),
                         .PollPeriod = std::chrono::milliseconds(20),
                         .LockFolder = (dir / "lock").string()});
        ASSERT_TRUE(Eventually([&] { return !lastItem().empty(); }));
        Host first(session_->Address());
        ASSERT_TRUE(Eventually([&] { return first.ToolTip(lastItem()).first == "R-ORO : Spreman za rad"; }));
        // Cuts the icon's connection, which the mode notices while it waits between polls.
        ASSERT_TRUE(session_->RestartBus());
        // Removed before the new watcher runs, so a name found afterwards belongs to an item on
        // the new bus.
        fs::remove(session_->Registrations());
        ASSERT_TRUE(session_->StartWatcher());
        if (reconnects) {
            // A new icon on the new bus, with the state and the menu of the next poll.
            ASSERT_TRUE(Eventually([&] { return !lastItem().empty(); }));
            Host host(session_->Address());
            ASSERT_TRUE(Eventually([&] { return host.ToolTip(lastItem()).first == "R-ORO : Spreman za rad"; }));
            std::string layout;
            ASSERT_TRUE(Eventually([&] {
                session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", lastItem(), "--object-path",
                               "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                              &layout);
                return layout.find("POS servis") != std::string::npos;
            })) << layout;
            // Still -1: the mode outlived the loss of its bus.
            EXPECT_EQ(mode.Code(), -1);
        } else {
            EXPECT_TRUE(Eventually([&] { return mode.Code() == 0; }));
        }
        EXPECT_EQ(mode.Stop(), 0);
        EXPECT_EQ(logs.Count({"WARN", "No tray icon", "tray: broken"}), reconnects ? 0u : 1u);
        // With reconnecting, a start may be refused while the new bus is still without its tray
        // host, and is then repeated, so only a lower bound is certain. The failing round has
        // exactly the first start and the broken one.
        if (reconnects) EXPECT_GE(starts.load(), 2);
        else EXPECT_EQ(starts.load(), 2);
        fs::remove(session_->Registrations());
    }
    // Holds for both rounds: neither reconnecting nor giving up after a lost icon opens a page.
    EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace kvirn::ui::desktop
