/*
 * Checks the helpers for menu entries, icons, scaling and URLs by direct calls, and the tray
 * itself over a message bus run for the test. A tray call only posts work to the tray's thread, so
 * its effects are observed from outside: through the file where the watcher records registrations,
 * a Host client, or gdbus run as a separate process. Such effects are polled with Eventually
 * rather than checked at once. Start needs a display variable as well as a bus, so tests set
 * DISPLAY when it is missing, and that environment is shared by the whole process.
 */
#include "ui/tray/tray.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>

#include "lib/imaging/imaging.hpp"
#include "logging/capture.hpp"
#include "ui/tray/testing/host.hpp"
#include "ui/tray/testing/session.hpp"

namespace kvirn::ui::tray {
namespace {

using testing::Eventually;
using testing::ReadFile;
using testing::Host;
using testing::Session;
namespace fs = std::filesystem;

// The seven inputs become four entries: the leading and trailing separators go, the double one
// shrinks to one, and A, B and C get ids 1, 2 and 3. Separators use up no id.
TEST(MenuEntries, CollapsesSeparatorsAndNumbersItems) {
    std::vector<Item> items{{.Separator = true}, {.Label = "A"},          {.Separator = true}, {.Separator = true},
                            {.Label = "B", .Bold = true}, {.Label = "C", .Bold = true}, {.Separator = true}};
    // Starts at a value that is neither an id nor the 0 for "no bold item", so the check at the
    // end proves that the call wrote it.
    int def = -1;
    auto entries = MenuEntries(items, &def);
    // Fatal on a mismatch, because the checks below index entries 0 to 3.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Id, 1);
    EXPECT_EQ(entries[0].Item->Label, "A");
    EXPECT_EQ(entries[1].Id, 0);  // the one separator
    EXPECT_EQ(entries[2].Id, 2);
    EXPECT_EQ(entries[3].Id, 3);
    EXPECT_EQ(def, 2);  // the first bold item only
}

// The value 7 names no icon and must behave as Normal. Sizes 1 and 256 are the ends of the
// accepted range, and 48 and 256 lie above the 32-pixel image that larger sizes are scaled from.
TEST(IconPNG, CarriedSizesUnchangedOthersScaled) {
    for (Icon icon : {Icon::Normal, Icon::Inactive, Icon::Warning, static_cast<Icon>(7)}) {
        for (int size : {1, 16, 20, 24, 32, 48, 256}) {
            auto png = IconPNG(icon, size);
            ASSERT_TRUE(png) << size << ": " << png.error().Text();
            auto img = imaging::DecodePNG(*png);
            ASSERT_TRUE(img);
            EXPECT_EQ(img->width, size);
            EXPECT_EQ(img->height, size);
        }
    }
    EXPECT_EQ(*IconPNG(static_cast<Icon>(7), 16), *IconPNG(Icon::Normal, 16));
    EXPECT_NE(*IconPNG(Icon::Warning, 32), *IconPNG(Icon::Normal, 32));
    // 0 and 257 are the nearest refused sizes on either side of the range.
    for (int size : {0, -1, 257, 300})
        EXPECT_EQ(IconPNG(Icon::Normal, size).error().Text(), fmt::format("tray: invalid icon size {}", size));
}

TEST(Resample, WeighsColoursByAlphaAndArea) {
    // Two pixels: opaque red and fully transparent green; one target pixel.
    std::vector<uint8_t> src{255, 0, 0, 255, 0, 255, 0, 0};
    // Coverage is the mean alpha, (255 + 0) / 2 = 127.5, rounded to 128. Colour is divided by the
    // summed alpha, so red stays (255 * 255) / 255 = 255; a plain mean would darken it and let
    // green in.
    auto out = Resample(src, 2, 1, 1);
    // The transparent pixel adds no colour, only half the coverage.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), (std::vector<uint8_t>{255, 0, 0, 128}));
    // All transparent: transparent black.
    std::vector<uint8_t> clear{10, 20, 30, 0};
    // Two by two pixels of four bytes make the 16 zeros. With a total alpha of 0 there is no
    // weight to divide by, so the source colour 10, 20, 30 is given up.
    EXPECT_EQ(Resample(clear, 1, 1, 2), std::vector<uint8_t>(16, 0));
    // Up-scaling one pixel repeats it.
    std::vector<uint8_t> one{10, 20, 30, 200};
    auto up = Resample(one, 1, 1, 3);
    // Steps by one RGBA pixel, four bytes, through the nine pixels of the result.
    for (size_t i = 0; i < up.size(); i += 4)
        EXPECT_EQ(std::vector<uint8_t>(up.begin() + i, up.begin() + i + 4), one);
}

// Covers other schemes, http and https without a host, a space or line break inside the URL, and
// text that a command could read as an option.
TEST(OpenBrowser, RefusesWhatIsNotAWebPage) {
    for (const char* url : {"file:///etc/passwd", "mailto:a@b.rs", "http://", "https:///x", "javascript:alert(1)",
                            "http://a b", "-h", "http://x\n"}) {
        auto r = OpenBrowser(url);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().Text().starts_with("tray: open browser: ")) << r.error().Text();
    }
}

TEST(TrayStart, NotSupportedWithoutDisplayOrBus) {
    const char* display = getenv("DISPLAY");
    // Copied before the environment changes, since the pointer from getenv may not stay valid
    // after unsetenv or setenv.
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto r = Tray::Start({.BusAddress = "unix:path=/nonexistent"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSystemTrayNotSupported));

    // With a display now set, the failure has to come from the bus address, where no socket
    // exists.
    setenv("DISPLAY", ":99", 1);
    r = Tray::Start({.BusAddress = "unix:path=/nonexistent/bus"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSystemTrayNotSupported)) << r.error().Text();
    if (saved.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", saved.c_str(), 1);
}

// The registrations the watcher recorded.
size_t registrations(const Session& session) {
    auto text = ReadFile(session.Registrations());
    // One line is one registration; repeated registrations of the same item count separately.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Returns once the tray's thread has handled everything the bus delivered to it before, and
// the watcher everything the tray sent before that.
void settle(Tray& tray, Session& session, const std::string& mark) {
    Host host(session.Address());
    // Posted work runs in order, so once the host reads this mark, everything posted earlier has
    // run too. The mark must differ from the current tooltip, or the wait below would end at once.
    tray.SetTooltip(mark);
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(tray.ServiceName()).first == mark; }));
    // The answer is not used; the round trip itself makes sure the watcher has dealt with earlier
    // messages. It is skipped when no watcher owns the name, as after KillWatcher.
    if (session.HasOwner("org.kde.StatusNotifierWatcher")) (void)session.RegisteredItems();
}

TEST(TrayStart, AHostThatStartsLaterGetsTheItemAndOtherClientsDoNotRegisterIt) {
    Session session(fs::temp_directory_path() / ("kvirn-tray-late-" + std::to_string(getpid())));
    ASSERT_TRUE(session.Ready());
    if (!getenv("DISPLAY")) setenv("DISPLAY", ":0", 1);
    logging::Capture logs;
    // No watcher yet: the item is ready all the same, with one warning.
    auto noHost = std::make_shared<std::atomic<int>>(0);
    // The callback holds its own reference to the counter because it runs on a separate thread.
    // The grace is cut from the default 30 seconds to 200 milliseconds to keep the test short.
    auto tray = Tray::Start({.Name = "Kvirn",
                             .OnNoHost = [noHost] { ++*noHost; },
                             .HostGrace = std::chrono::milliseconds(200),
                             .BusAddress = session.Address()});
    ASSERT_TRUE(tray) << tray.error().Text();
    // Checked without polling: the warning must be logged, and the bus name owned, by the time
    // Start returns.
    EXPECT_EQ(logs.Count({"WARN", "no tray host is running yet"}), 1u);
    EXPECT_TRUE(session.HasOwner((*tray)->ServiceName()));
    // No host within the grace: told once, and the item keeps waiting.
    ASSERT_TRUE(Eventually([&] { return *noHost == 1; }));
    // The host starts: the item registers by itself, once.
    ASSERT_TRUE(session.StartWatcher());
    ASSERT_TRUE(Eventually([&] { return registrations(session) == 1; }));
    EXPECT_NE(ReadFile(session.Registrations()).find((*tray)->ServiceName()), std::string::npos);

    // Five unrelated bus clients come and go: no registration, with the watcher there or gone.
    auto fiveClients = [&] {
        // Each gdbus process joins the bus and leaves it again, which changes the owners of names
        // other than the watcher's. A tray that reacted to any such change would register again
        // and raise the count above 1.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(session.Run({"gdbus", "call", "--address", session.Address(), "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"},
                                  nullptr),
                      0);
    };
    fiveClients();
    // That something did not happen cannot be polled for, so the tray and the watcher are first
    // brought up to date and the count is read afterwards.
    settle(**tray, session, "after five clients");
    EXPECT_EQ(registrations(session), 1u) << ReadFile(session.Registrations());
    session.KillWatcher();
    // Waits until the name is free, so that the next five clients really run without a watcher.
    ASSERT_TRUE(Eventually([&] { return !session.HasOwner("org.kde.StatusNotifierWatcher"); }));
    fiveClients();
    settle(**tray, session, "after five more");
    EXPECT_EQ(logs.Count({"WARN"}), 1u);  // only the one at start
    EXPECT_EQ(*noHost, 1);
    (*tray)->Close();
    // A requested close is not a lost connection.
    EXPECT_FALSE((*tray)->Lost());
}

// Restarting the bus cuts the tray's connection. The tray's thread notices that by itself and
// ends, after which calls are dropped and Close still works.
TEST(TrayStart, ALostBusEndsTheTrayAsLost) {
    Session session(fs::temp_directory_path() / ("kvirn-tray-lost-" + std::to_string(getpid())));
    ASSERT_TRUE(session.Ready());
    if (!getenv("DISPLAY")) setenv("DISPLAY", ":0", 1);
    auto tray = Tray::Start({.Name = "Kvirn", .BusAddress = session.Address()});
    ASSERT_TRUE(tray) << tray.error().Text();
    EXPECT_FALSE((*tray)->Lost());
    ASSERT_TRUE(session.RestartBus());
    ASSERT_TRUE(Eventually([&] { return (*tray)->Lost(); }));
    (*tray)->SetIcon(Icon::Warning);  // dropped
    (*tray)->Close();
}

// Size 32 is handed out unscaled, so its decoded pixels can be compared directly with the pixmap a
// host receives.
std::vector<uint8_t> carriedRGBA(Icon icon) {
    auto img = imaging::DecodePNG(*IconPNG(icon, 32));
    return img->pix;
}

// Gives each test a bus with the watcher already running, so the item can register at start. A
// fatal failure in SetUp keeps the test body from running.
class TraySession : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<Session>(fs::temp_directory_path() / ("kvirn-tray-" + std::to_string(getpid())));
        ASSERT_TRUE(session_->Ready());
        ASSERT_TRUE(session_->StartWatcher());
        if (!getenv("DISPLAY")) setenv("DISPLAY", ":0", 1);  // the item needs only the bus
    }
    // Outlives the test body, so a tray held there is destroyed while its bus still exists.
    std::unique_ptr<Session> session_;
};

TEST_F(TraySession, RegistersMenuClicksStateAndReRegistration) {
    // Declared before the tray, so they are destroyed after it; its callbacks refer to them.
    std::atomic<int> clicks{0}, activations{0};
    // The ids are 1 for the demo line, 2 for Status_1, 3 for Off and 4 for Exit. Off adds 100
    // instead of 1, so a click that wrongly gets through stands out in the total.
    auto tray = Tray::Start({.Name = "Kvirn",
                             .Tooltip = "E-SDC",
                             .Icon = Icon::Inactive,
                             .Items = {{.Label = "Kvirn Demo", .Disabled = true, .Bold = true},
                                       {.Separator = true},
                                       {.Label = "Status_1", .OnClick = [&] { ++clicks; }},
                                       {.Label = "Off", .Disabled = true, .OnClick = [&] { clicks += 100; }},
                                       {.Separator = true},
                                       {.Separator = true},
                                       {.Label = "Exit"}},
                             .OnDouble = [&] { ++activations; },
                             .BusAddress = session_->Address()});
    ASSERT_TRUE(tray) << tray.error().Text();
    const std::string service = (*tray)->ServiceName();
    ASSERT_TRUE(Eventually([&] { return ReadFile(session_->Registrations()).find(service) != std::string::npos; }));

    // The menu as a host reads it with gdbus.
    std::string layout;
    // Parent 0 is the menu's root, depth -1 asks for the whole tree and the empty list for all
    // properties. The "--" keeps gdbus from taking -1 as an option.
    ASSERT_EQ(session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                             "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                            &layout),
              0) << layout;
    EXPECT_NE(layout.find("'label': <'Kvirn Demo'>, 'enabled': <false>"), std::string::npos) << layout;
    // A single underscore in a dbusmenu label marks the access key, so a literal one has to be
    // sent doubled.
    EXPECT_NE(layout.find("'label': <'Status__1'>"), std::string::npos) << layout;
    EXPECT_NE(layout.find("'label': <'Exit'>"), std::string::npos) << layout;
    size_t separators = 0;
    for (size_t at = 0; (at = layout.find("'separator'", at)) != std::string::npos; ++at) ++separators;
    // Three separators were given; the adjacent pair counts once.
    EXPECT_EQ(separators, 2u) << layout;

    // A click on "Status_1" (id 2) runs its action; one on the disabled item (id 3) does not.
    for (const char* id : {"2", "3"})
        ASSERT_EQ(session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service,
                                 "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", id, "clicked",
                                 "<''>", "0"},
                                nullptr),
                  0);
    ASSERT_TRUE(Eventually([&] { return clicks.load() >= 1; }));
    ASSERT_EQ(session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                             "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"},
                            nullptr),
              0);
    ASSERT_TRUE(Eventually([&] { return activations.load() == 1; }));
    // Read only after the later activation has arrived, which gives the click on the disabled item
    // time to show; had it run, the total would be 101.
    EXPECT_EQ(clicks.load(), 1);

    // Icon and tooltip follow the calls.
    Host host(session_->Address());
    ASSERT_TRUE(host.Ok());
    EXPECT_EQ(host.Pixmap(service, 32), carriedRGBA(Icon::Inactive));
    EXPECT_EQ(host.ToolTip(service).first, "E-SDC");
    (*tray)->SetIcon(Icon::Warning);
    (*tray)->SetTooltip("E-SDC : Spreman\r\n-  Nema kartice\r\n-  Nema interneta");
    ASSERT_TRUE(Eventually([&] { return host.Pixmap(service, 32) == carriedRGBA(Icon::Warning); }));
    // The first line of the tooltip becomes the title and the rest the body, with CR LF turned
    // into LF.
    ASSERT_TRUE(Eventually([&] { return host.ToolTip(service).first == "E-SDC : Spreman"; }));
    EXPECT_EQ(host.ToolTip(service).second, "-  Nema kartice\n-  Nema interneta");
    EXPECT_EQ(host.Status(service), "NeedsAttention");

    // A new menu is announced and served.
    (*tray)->SetItems({{.Label = "Only"}});
    // Requires the new label and the absence of an old one, so the new items must replace the menu
    // rather than extend it.
    ASSERT_TRUE(Eventually([&] {
        session_->Run({"gdbus", "call", "--address", session_->Address(), "--dest", service, "--object-path",
                       "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                      &layout);
        return layout.find("'Only'") != std::string::npos && layout.find("Exit") == std::string::npos;
    }));

    // The watcher goes away and comes back: the item registers again by itself.
    session_->KillWatcher();
    // Removed between the two watchers, since the line from the first registration would otherwise
    // satisfy the wait below.
    fs::remove(session_->Registrations());
    ASSERT_TRUE(session_->StartWatcher());
    ASSERT_TRUE(Eventually([&] { return ReadFile(session_->Registrations()).find(service) != std::string::npos; }));

    (*tray)->Close();
    (*tray)->Close();  // a second close returns at once
    (*tray)->SetIcon(Icon::Normal);  // dropped
    // Closing gives up the item's bus name, which is how others see it go.
    EXPECT_TRUE(Eventually([&] { return !session_->HasOwner(service); }));
}

TEST_F(TraySession, BalloonReachesARealNotificationServer) {
    auto display = session_->StartDisplay();
    // The notification server is started only once a display exists; if either cannot be had, the
    // test is skipped, not failed.
    if (display.empty() || !session_->StartNotifier()) GTEST_SKIP() << "no Xvfb or dunst on this machine";
    setenv("DISPLAY", display.c_str(), 1);
    auto tray = Tray::Start({.Name = "Kvirn", .BusAddress = session_->Address()});
    ASSERT_TRUE(tray) << tray.error().Text();
    (*tray)->Notify(Level::Error, "E-SDC : Greška", "Kartica je uklonjena");
    (*tray)->Notify(Level::Warning, "E-SDC : Pažnja", "x");
    (*tray)->Notify(Level::Info, "E-SDC", "");
    // The server shows each, the empty text as one blank; errors and warnings with the normal
    // urgency (shown and expired like the others, never kept until dismissed) and their icons.
    ASSERT_TRUE(Eventually([&] {
        // Read afresh on each try. A line holds urgency, application name, title, text and icon,
        // and the closing line break makes the icon name match in full; the order of the three
        // balloons is not checked.
        auto seen = ReadFile(session_->Notifications());
        return seen.find("NORMAL|Kvirn|E-SDC : Greška|Kartica je uklonjena|dialog-error\n") != std::string::npos &&
               seen.find("NORMAL|Kvirn|E-SDC : Pažnja|x|dialog-warning\n") != std::string::npos &&
               seen.find("LOW|Kvirn|E-SDC| |dialog-information\n") != std::string::npos;
    })) << ReadFile(session_->Notifications());
}

}  // namespace
}  // namespace kvirn::ui::tray
