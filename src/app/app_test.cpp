/*
 * Tests the composition root through its public methods, from the host and port taken out of a URI
 * to the files a local audit leaves behind. Fixture loads settings from a temporary folder and
 * builds an App from them, which is enough for the checks on version, updater and base URI. The
 * tests of the routes and of the local audit go on to call Start, send HTTP requests to the port
 * the App reports and call Stop before they judge the answers. Those two also ask for an isolated
 * network first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/app.hpp"
#include "config/testing/temp_dir.hpp"
#include "lib/http/testing/client.hpp"
#include "rig/isolated.hpp"
#include "rig/tool.hpp"

using namespace kvirn;
using namespace kvirn::app;

TEST(HostPort, GivesTheTaxCoreHostWithAPort) {
    struct Row {
        std::string uri, want;
    } rows[] = {
        {"https://api.taxcore.example/path/x", "api.taxcore.example:443"},
        {"https://api.taxcore.example", "api.taxcore.example:443"},
        {"http://127.0.0.1:8443/", "127.0.0.1:8443"},
        {"api.example:80", "api.example:80"},
        {"https://[::1]:8443/", "[::1]:8443"},
        {"https://::1/", "[::1]:443"},
        {"https://fe80::1:2", "[fe80::1:2]:443"},
        {"https://", ""},
        {"https://[::1]/", "[::1]:443"},  // already bracketed
        {"[fe80::2]", "[fe80::2]:443"},
        {"https:///x", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(hostPort(r.uri), r.want) << r.uri;
}

namespace {

// Starts from the running build's values, so the fields not passed here keep them; the updater
// test sets updateKey on top.
buildinfo::Values Build(std::string env, std::string version, std::string number) {
    auto b = buildinfo::Current();
    b.env = std::move(env);
    b.version = std::move(version);
    b.number = std::move(number);
    return b;
}

// Members are destroyed in reverse order, so the App goes first and the folder it was built on
// goes last.
struct Fixture {
    config::testing::TempDir dir;
    std::shared_ptr<config::Settings> settings;
    std::unique_ptr<App> app;
    explicit Fixture(std::vector<std::string> overrides = {}, buildinfo::Values build = buildinfo::Current(),
                     AppOptions o = {}, const std::function<void(const config::Settings&)>& before = {}) {
        // Added to the overrides of every test, so each App here is built with this setting off.
        overrides.push_back("sdc.enabled=false");
        auto s = config::Load(dir.Path(), overrides, build);
        EXPECT_TRUE(s) << s.error().Text();
        settings = *s;
        // Runs between loading and building: the data folder is already known, and files laid
        // there exist before any service is constructed.
        if (before) before(*settings);
        // Replaces what a test's own options name. An empty list would select the public
        // resolvers.
        o.NetTargets = {"127.0.0.1:9"};  // never reached: the monitor is not started by these tests
        app = New(*s, o);
    }
};

}  // namespace

// The testing override replaces only the part before the suffix, so "2.5" with build 57 gives
// "2.5-b57". An empty build number drops the whole suffix, "-b" included.
TEST(App, VersionCarriesTheBuildNumber) {
    struct Row {
        buildinfo::Values build;
        std::vector<std::string> overrides;
        std::string want;
    } rows[] = {
        {Build("demo", "1.0", ""), {}, "1.0"},
        {Build("demo", "1.0", "57"), {}, "1.0-b57"},
        {Build("demo", "1.0", "57"), {"testing.software-version=2.5"}, "2.5-b57"},
        {Build("prod", "1.0", "57"), {"testing.software-version=2.5"}, "1.0-b57"},  // prod ignores testing
    };
    for (const auto& r : rows) {
        Fixture f(r.overrides, r.build);
        EXPECT_EQ(f.app->version(), r.want);
    }
}

// A build needs both a usable key and a usable number: an empty or negative number, or a key that
// does not parse, leaves the App without an updater but still built. The last row has neither, so
// its updater can come only from the override.
TEST(App, UpdaterOnlyWithAnUpdateKeyAndABuildNumber) {
    // With the "=" added in the rows this has 44 characters, the length of 32 bytes in Base64.
    const std::string key(44 - 1, 'A');
    auto with = [](std::string number, std::string updateKey) {
        auto b = Build("demo", "1.0", std::move(number));
        b.updateKey = std::move(updateKey);
        return b;
    };
    AppOptions override;
    override.UpdateOverride = UpdateOverride{update::Key(32, 7), "http://127.0.0.1:9/", 5, {}};
    struct Row {
        buildinfo::Values build;
        AppOptions options;
        bool updater;
    } rows[] = {
        {with("57", key + "="), {}, true},
        {with("", key + "="), {}, false},
        {with("-3", key + "="), {}, false},
        {with("57", ""), {}, false},
        {with("57", "not a key"), {}, false},
        {with("", ""), override, true},
    };
    for (const auto& r : rows) {
        Fixture f({}, r.build, r.options);
        EXPECT_EQ(f.app->HasUpdater(), r.updater) << r.build.number << " " << r.build.updateKey;
    }
}

// Start is not called and the folder is new, so there is neither a certificate nor an earlier URI
// to fall back on.
TEST(App, BaseURIIsEmptyUntilACardWasRead) {
    Fixture f;
    EXPECT_EQ(f.app->BaseURI(), "");
}

namespace {
// Occupies a port picked by the system and returns the listening socket, which the caller must
// close. On -1 the port is left unwritten.
int TakePort(uint16_t* port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Switching IPV6_V6ONLY off makes the socket hold the port for IPv4 as well, so the clash does
    // not depend on the family the App listens on.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed structure leaves the port at 0, which asks the system for a free one.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
    // Only the socket knows the chosen port after bind, so it is read back here, in network byte
    // order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin6_port);
    return fd;
}
}  // namespace

TEST(App, StartFailsWhenThePortIsTaken) {
    uint16_t port = 0;
    int fd = TakePort(&port);
    ASSERT_GE(fd, 0);
    Fixture f({"server.port=" + std::to_string(port)});
    auto r = f.app->Start();
    // Held until Start has returned, and closed before the assertions because a failing ASSERT
    // leaves the test at once.
    close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("couldn't listen on port " + std::to_string(port) +
                                             " (is another instance running?): "))
        << r.error().Text();
}

TEST(App, POSRoutesExistOnlyWhenThePOSServiceIsEnabled) {
    RIG_REQUIRE_ISOLATED_NETWORK();  // Start runs the network monitor
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        Fixture f({"server.port=" + std::to_string(rig::FreePort()), std::string("pos.enabled=") + (enabled ? "true" : "false")});
        ASSERT_TRUE(f.app->Start());
        auto drawer = http::testing::Do(f.app->Port(), "POST", "/pos/v3/open-drawer");
        // The control request: it must give 200 in both rounds, which shows that a 404 for the
        // drawer comes from the absent route and not from a dead listener.
        auto status = http::testing::Do(f.app->Port(), "GET", "/api/v3/attention");
        f.app->Stop();
        EXPECT_EQ(drawer.code, enabled ? 200 : 404);
        EXPECT_EQ(status.code, 200);
    }
}

// The local audit as the root builds it: the start record of the exported packages, and the
// error logs under the device's own folder.
TEST(App, LocalAuditAsTheRootBuildsIt) {
    RIG_REQUIRE_ISOLATED_NETWORK();  // Start runs the network monitor
    namespace fs = std::filesystem;
    config::testing::TempDir drive, logs;
    const std::string log = logs.Path() + "/errors-2026-12-15.log";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the App runs.
    std::ofstream(log) << "one error\n";
    AppOptions o;
    o.ErrorReports = [log] { return std::vector<std::string>{log}; };
    const std::string uid = "AB12CD34";
    fs::path audit;
    Fixture f({"server.port=" + std::to_string(rig::FreePort())}, buildinfo::Current(), o,
              [&](const config::Settings& s) {
                  // The path is kept for the checks after the run. One package lies in each
                  // folder, number 7 in pending and number 12 in unapproved.
                  audit = fs::path(s.DataDir()) / uid / "audit";
                  fs::create_directories(audit / "pending");
                  fs::create_directories(audit / "unapproved");
                  std::ofstream(audit / "pending" / (uid + "-" + uid + "-7.json")) << "{}";
                  std::ofstream(audit / "unapproved" / (uid + "-" + uid + "-12.json")) << "{}";
              });
    ASSERT_TRUE(f.app->Start());
    auto r = http::testing::Do(f.app->Port(), "POST", "/ui/api/local-audit", "Content-Type: application/json\r\nX-Requested-With: kvirn-panel\r\n",
                               R"({"dir":")" + drive.Path() + R"("})");
    // Stopped before the first fatal check, which would otherwise leave the test with the services
    // running.
    f.app->Stop();
    ASSERT_EQ(r.code, 200) << r.body;

    std::ifstream record(audit / "start-audit.json");
    std::stringstream text;
    text << record.rdbuf();
    // The range spans both folders: 7 comes from pending and 12 from unapproved, so a record made
    // from one folder alone could not hold both.
    EXPECT_NE(text.str().find("\"startNumber\": 7"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"endNumber\": 12"), std::string::npos) << text.str();

    // kvirn-errors/<registration code>-<device serial>/
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(fs::path(drive.Path()) / "kvirn-errors")) folders.push_back(e.path());
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::is_directory(folders[0]));
    EXPECT_TRUE(folders[0].filename().string().starts_with(f.settings->RegistrationCode() + "-")) << folders[0];
    EXPECT_TRUE(fs::exists(folders[0] / "errors-2026-12-15.log"));
}
