// The whole program on a private desktop session: its tray item, menu, state look and balloons,
// and the tray-only mode beside a device started on its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <iostream>
#include <sstream>

#include "card/testing/readers.hpp"
#include "e2e/harness.hpp"
#include "lib/imaging/imaging.hpp"
#include "rig/isolated.hpp"
#include "ui/tray/testing/host.hpp"
#include "ui/tray/testing/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvirn::ui::tray::testing::Host;
using kvirn::ui::tray::testing::Session;

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        ASSERT_FALSE(e2e::Exe().empty());
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        char tmpl[] = "/tmp/kvirn-desktop-e2e-XXXXXX";
        t_ = mkdtemp(tmpl);
        pki_ = t_ / "pki";
        fs::create_directories(pki_);
        pid_t pid = e2e::Spawn({"sh", e2e::Source() + "/tests/rig/pki.sh", pki_.string()}, pki_ / "pki.out", pki_ / "pki.err");
        ASSERT_EQ(e2e::WaitExit(pid), 0) << e2e::ReadFile(pki_ / "pki.err");
        session_ = std::make_unique<Session>(t_ / "session");
        ASSERT_TRUE(session_->Ready());
        ASSERT_TRUE(session_->StartWatcher());
        display_ = session_->StartDisplay();
        if (display_.empty()) GTEST_SKIP() << "no Xvfb";
        notifier_ = session_->StartNotifier();
        // The browser stand-in records every page the program opens.
        browser_ = t_ / "browser.sh";
        e2e::WriteFile(browser_, "#!/bin/sh\necho \"$1\" >> '" + (t_ / "opened").string() + "'\n");
        fs::permissions(browser_, fs::perms::owner_all);
        dir_ = t_ / "device";
        port_ = e2e::FreePort();
        e2e::WriteFile(dir_ / "data/AB12CD34/config/tax-groups.json", e2e::kTaxGroups);
        e2e::WriteFile(dir_ / "data/AB12CD34/config/verification-url.json", "\"https://127.0.0.1:8443/v/?vl=\"\n");
    }
    void TearDown() override {
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        session_.reset();
        std::error_code ec;
        if (!t_.empty() && !HasFailure()) fs::remove_all(t_, ec);
        if (HasFailure()) std::cerr << "kept " << t_ << "\n";
    }

    // The desktop's environment: this session, no desktop's own browser choice, the stand-in.
    std::vector<std::string> env() {
        auto xdg = (t_ / "xdg").string();
        fs::create_directories(xdg);
        auto e = session_->Env();
        e.insert(e.end(), {"BROWSER=" + browser_.string(), "XDG_DATA_HOME=" + xdg, "XDG_DATA_DIRS=" + xdg,
                           "XDG_CONFIG_HOME=" + xdg, "XDG_CONFIG_DIRS=" + xdg, "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=",
                           "XDG_RUNTIME_DIR=" + xdg});
        return e;
    }
    // extra: entries that replace those of env() with the same name.
    pid_t start(const std::string& run, std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
        args.insert(args.begin(), e2e::Exe());
        auto e = env();
        for (const auto& x : extra) {
            auto key = x.substr(0, x.find('=') + 1);
            std::erase_if(e, [&](const std::string& y) { return y.substr(0, y.find('=') + 1) == key; });
            e.push_back(x);
        }
        pid_t pid = e2e::Spawn(args, t_ / (run + ".out"), t_ / (run + ".err"), e);
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    // The item of the process pid, as the watcher saw it last.
    std::string itemOf(pid_t pid) {
        auto text = e2e::ReadFile(session_->Registrations());
        std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
        auto at = text.rfind(prefix);
        if (at == std::string::npos) return {};
        return text.substr(at, text.find(' ', at) - at);
    }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        std::istringstream in(e2e::ReadFile(t_ / "opened"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string layout(const std::string& service) {
        std::string out;
        session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path", "/MenuBar",
                       "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                      &out);
        return out;
    }
    int click(const std::string& service, int id) {
        return session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                              "/MenuBar", "--method", "com.canonical.dbusmenu.Event", std::to_string(id), "clicked",
                              "<''>", "0"},
                             nullptr);
    }

    fs::path t_, pki_, dir_, browser_;
    std::string display_;
    bool notifier_ = false;
    uint16_t port_ = 0;
    std::unique_ptr<Session> session_;
    std::vector<pid_t> running_;
};

TEST_F(Desktop, TrayItemFollowsTheDeviceAndOpensItsPages) {
    e2e::Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = start("run", {"-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(pid, 0);
    std::string service;
    ASSERT_TRUE(e2e::Eventually([&] { return !(service = itemOf(pid)).empty(); }, 60s)) << e2e::ReadFile(t_ / "run.err");

    // With a tray icon the status page is not opened at start.
    Host host(session_->Address());
    ASSERT_TRUE(e2e::Eventually([&] {
        return host.ToolTip(service).second.find("Smart kartica nije prisutna") != std::string::npos;
    })) << host.ToolTip(service).first;
    EXPECT_EQ(host.Status(service), "NeedsAttention");
    EXPECT_TRUE(opened().empty());

    // The menu: the title, the pages, the exit item; "Status" opens this device's status page.
    auto menu = layout(service);
    for (const char* label : {"Status", "Izveštaji", "Računi", "Lokalno iščitavanje", "Izlaz"})
        EXPECT_NE(menu.find(label), std::string::npos) << label << " in " << menu;
    EXPECT_NE(menu.find("POS servis"), std::string::npos);  // pos.enabled by default
    ASSERT_EQ(click(service, 2), 0);
    const std::string status = "http://127.0.0.1:" + std::to_string(port_) + "/ui/#status";
    ASSERT_TRUE(e2e::Eventually([&] { return opened() == std::vector<std::string>{status}; })) << e2e::ReadFile(t_ / "opened");

    // The card comes: the warning goes, the tooltip says so.
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(e2e::Eventually([&] {
        return host.ToolTip(service).second.find("Smart kartica nije prisutna") == std::string::npos;
    })) << host.ToolTip(service).second;

    // The host restarts: the program's item registers again by itself.
    session_->KillWatcher();
    fs::remove(session_->Registrations());
    ASSERT_TRUE(session_->StartWatcher());
    ASSERT_TRUE(e2e::Eventually([&] { return itemOf(pid) == service; }));

    // Balloons: a wrong PIN's notification reaches the notification server as an error.
    if (notifier_) {
        ASSERT_TRUE(e2e::Eventually([&] {
            pid_t c = e2e::Spawn({"curl", "-s", "-m", "10", "-H", "Content-Type: application/json", "--data-binary",
                                  "\"9999\"", "http://127.0.0.1:" + std::to_string(port_) + "/api/v3/pin"},
                                 t_ / "pin.out", t_ / "pin.err");
            e2e::WaitExit(c);
            return e2e::ReadFile(session_->Notifications()).find("|dialog-error\n") != std::string::npos;
        })) << e2e::ReadFile(session_->Notifications());
        // Shown and expired like the other balloons, never kept on screen until dismissed.
        const auto seen = e2e::ReadFile(session_->Notifications());
        EXPECT_NE(seen.find("NORMAL|Corvanthel Kvirn|R-ORO|Pogrešan PIN kod.|dialog-error\n"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("CRITICAL|"), std::string::npos) << seen;
    }

    // "Izlaz" (id 7: the title, five pages, then it) ends the program.
    ASSERT_EQ(click(service, 7), 0);
    EXPECT_EQ(e2e::WaitExit(pid, 60s), 0) << e2e::ReadFile(t_ / "run.err");
    std::erase(running_, pid);
}

// Whether the picture holds a patch of the card's blue.
bool showsTheCard(const fs::path& png) {
    auto bytes = e2e::ReadFile(png);
    auto img = kvirn::imaging::DecodePNG({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!img) return false;
    int blue = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            auto c = img->At(x, y);
            if (c.r < 70 && c.g > 80 && c.g < 130 && c.b > 170) ++blue;
        }
    return blue >= 20;
}

TEST_F(Desktop, ARealTrayHostShowsTheIcon) {
    session_->KillWatcher();
    if (!session_->StartPanel()) GTEST_SKIP() << "no Xfce panel";
    pid_t pid = start("run", {"-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(pid, 0);
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    ASSERT_TRUE(e2e::Eventually([&] { return session_->RegisteredItems().find(item) != std::string::npos; }, 60s))
        << session_->RegisteredItems();
    const char* artefacts = std::getenv("KVIRN_ARTEFACT_DIR");
    const fs::path shot = fs::path(artefacts ? artefacts : t_.string()) / "tray-host.png";
    EXPECT_TRUE(e2e::Eventually([&] { return session_->Screenshot(shot) && showsTheCard(shot); })) << shot;
    kill(pid, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(pid, 60s), 0);
    std::erase(running_, pid);
}

TEST_F(Desktop, TrayOnlyModeShowsADeviceStartedSeparately) {
    // The tray-only process first: the device is not there yet.
    pid_t tray = start("tray", {"-tray", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(tray, 0);
    std::string service;
    ASSERT_TRUE(e2e::Eventually([&] { return !(service = itemOf(tray)).empty(); }, 60s)) << e2e::ReadFile(t_ / "tray.err");
    Host host(session_->Address());
    ASSERT_TRUE(e2e::Eventually([&] { return host.ToolTip(service).first == "R-ORO : Servis nije dostupan"; }))
        << host.ToolTip(service).first;

    // The device comes up headless, without a card: its state reaches the tray's icon.
    pid_t device = start("run", {"-headless", "-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(device, 0);
    ASSERT_TRUE(e2e::Eventually([&] {
        return host.ToolTip(service).second.find("Smart kartica nije prisutna") != std::string::npos;
    }, 60s)) << host.ToolTip(service).first << " / " << e2e::ReadFile(t_ / "tray.err");
    EXPECT_EQ(host.Status(service), "NeedsAttention");
    // The device runs its POS service: the menu has its page, and "Zatvori" in place of "Izlaz".
    std::string menu;
    ASSERT_TRUE(e2e::Eventually([&] { return (menu = layout(service)).find("POS servis") != std::string::npos; })) << menu;
    EXPECT_NE(menu.find("Zatvori"), std::string::npos);
    EXPECT_EQ(menu.find("Izlaz"), std::string::npos);

    // "Zatvori" ends the tray-only process; the device runs on.
    ASSERT_EQ(click(service, 7), 0);
    EXPECT_EQ(e2e::WaitExit(tray, 60s), 0) << e2e::ReadFile(t_ / "tray.err");
    std::erase(running_, tray);
    EXPECT_EQ(kill(device, 0), 0);
    kill(device, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(device, 60s), 0);
    std::erase(running_, device);
}

TEST_F(Desktop, WithoutADisplayTheStatusPageOpens) {
    pid_t pid = start("run", {"-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_),
                              "--sdc.enabled=false"},
                      {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_GT(pid, 0);
    const std::string status = "http://127.0.0.1:" + std::to_string(port_) + "/ui/#status";
    ASSERT_TRUE(e2e::Eventually([&] { return opened() == std::vector<std::string>{status}; }, 60s))
        << e2e::ReadFile(t_ / "run.out");
    EXPECT_NE(e2e::ReadFile(t_ / "run.out").find("System tray not available, running without it"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(pid, 60s), 0);
    std::erase(running_, pid);
}

// A panel that starts after the device (an autostarted device racing the desktop): the item
// waits on the bus and the icon appears once the panel's watcher runs.
TEST_F(Desktop, APanelThatStartsAfterTheDeviceShowsItsIcon) {
    session_->KillWatcher();
    pid_t pid = start("run", {"-console", "-login", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(pid, 0);
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    ASSERT_TRUE(e2e::Eventually([&] { return session_->HasOwner(item); }, 60s)) << e2e::ReadFile(t_ / "run.out");
    ASSERT_TRUE(e2e::Eventually([&] {
        return e2e::Curl(t_, port_, "GET", "/api/v3/status").status == 200;
    }, 60s));
    const auto panelAt = std::chrono::steady_clock::now();
    if (!session_->StartPanel()) GTEST_SKIP() << "no Xfce panel";
    const auto watcherAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::Eventually([&] { return session_->RegisteredItems().find(item) != std::string::npos; }, 60s))
        << session_->RegisteredItems();
    const auto registeredAt = std::chrono::steady_clock::now();
    const char* artefacts = std::getenv("KVIRN_ARTEFACT_DIR");
    const fs::path shot = fs::path(artefacts ? artefacts : t_.string()) / "tray-host-late.png";
    EXPECT_TRUE(e2e::Eventually([&] { return session_->Screenshot(shot) && showsTheCard(shot); })) << shot;
    const auto shownAt = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "panel started to watcher ready " << ms(watcherAt - panelAt) << " ms; watcher ready to item registered "
              << ms(registeredAt - watcherAt) << " ms; to icon on screen " << ms(shownAt - watcherAt) << " ms\n";
    // One warning at start, the page not opened (started at login, and it has an icon now).
    const auto out = e2e::ReadFile(t_ / "run.out");
    size_t warnings = 0;
    for (size_t at = 0; (at = out.find("no tray host is running yet", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u) << out;
    EXPECT_TRUE(opened().empty());
    kill(pid, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(pid, 60s), 0);
    std::erase(running_, pid);
}

// Whether another process holds the lock file at path.
bool lockedByAnother(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

TEST_F(Desktop, TrayOnlyModeTakesNoLockAndEndsOnSIGTERMWhileItRetries) {
    // No display: the tray cannot be shown and the mode retries; its own lock is held meanwhile.
    const fs::path missing = t_ / "not-installed";
    const fs::path trayLock = t_ / "xdg" / "corvanthel-kvirn-tray" / "kvirn.lock";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        pid_t tray = start("tray", {"-tray", "-login", "-dir", missing.string()}, {"DISPLAY=", "WAYLAND_DISPLAY="});
        ASSERT_GT(tray, 0);
        ASSERT_TRUE(e2e::Eventually([&] { return lockedByAnother(trayLock); }, 60s)) << e2e::ReadFile(t_ / "tray.err");
        const auto sent = std::chrono::steady_clock::now();
        kill(tray, sig);
        EXPECT_EQ(e2e::WaitExit(tray, 60s), 0) << e2e::ReadFile(t_ / "tray.err");
        const auto took = std::chrono::steady_clock::now() - sent;
        std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after signal " << sig << " while retrying\n";
        std::erase(running_, tray);
        // It never created the installation directory nor took its lock.
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_FALSE(lockedByAnother(trayLock));
    }
    // Beside a running device of that directory, whose lock it leaves alone.
    pid_t device = start("run", {"-headless", "-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(device, 0);
    ASSERT_TRUE(e2e::Eventually([&] { return lockedByAnother(dir_ / "kvirn.lock"); }, 60s));
    pid_t tray = start("tray", {"-tray", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
    ASSERT_GT(tray, 0);
    std::string service;
    ASSERT_TRUE(e2e::Eventually([&] { return !(service = itemOf(tray)).empty(); }, 60s)) << e2e::ReadFile(t_ / "tray.err");
    kill(device, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(device, 60s), 0);
    std::erase(running_, device);
    // The lock is free once the device ended, the tray-only process running on.
    EXPECT_FALSE(lockedByAnother(dir_ / "kvirn.lock"));
    EXPECT_EQ(kill(tray, 0), 0);
    kill(tray, SIGTERM);
    EXPECT_EQ(e2e::WaitExit(tray, 60s), 0);
    std::erase(running_, tray);
}

}  // namespace
