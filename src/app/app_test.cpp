#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app.hpp"
#include "config/testing/temp_dir.hpp"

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
        {"https://", "https:"},  // only stripped when something follows the prefix
        {"https:///x", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(hostPort(r.uri), r.want) << r.uri;
}

TEST(Certificate, DaysLeftAreCalendarDaysInTheFiscalZone) {
    const auto now = model::Instant::FromUnix(1797373800);  // 2026-12-15 23:30 in Belgrade
    struct Row {
        int64_t expiryOffset;  // seconds after now
        int64_t days;
    } rows[] = {
        {20 * 60, 0},                // 23:50 the same day
        {40 * 60, 1},                // 00:10 the next day
        {-24 * 3600, -1},            // yesterday
        {30 * 86400, 30},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DaysLeft(now.Add(std::chrono::seconds(r.expiryOffset)), now), r.days) << r.expiryOffset;
}

TEST(Certificate, NoticesByDaysLeft) {
    using L = events::Level;
    struct Row {
        int64_t days;
        bool event;
        std::vector<std::pair<L, std::string>> notes;
    } rows[] = {
        {31, false, {}},
        {30, false, {{L::Warning, "info.certificate-expiring"}}},
        {11, false, {{L::Warning, "info.certificate-expiring"}}},
        {10, true, {{L::Warning, "info.certificate-expiring"}}},
        {1, true, {{L::Warning, "info.certificate-expiring"}}},
        {0, true, {{L::Error, "error.certificate-expired"}}},
        {-5, true, {{L::Error, "error.certificate-expired"}}},
    };
    for (const auto& r : rows) {
        auto n = CertificateNotices(r.days);
        EXPECT_EQ(n.event, r.event) << r.days;
        ASSERT_EQ(n.notifications.size(), r.notes.size()) << r.days;
        for (size_t i = 0; i < r.notes.size(); ++i) {
            EXPECT_EQ(n.notifications[i].Level, r.notes[i].first) << r.days;
            EXPECT_EQ(n.notifications[i].Text, r.notes[i].second) << r.days;
            EXPECT_EQ(n.notifications[i].Title, "") << r.days;
            if (r.notes[i].first == L::Warning) {
                ASSERT_EQ(n.notifications[i].Args.size(), 1u);
                EXPECT_EQ(std::get<int64_t>(n.notifications[i].Args[0].Get()), r.days);
            }
        }
    }
}

namespace {

buildinfo::Values Build(std::string env, std::string version, std::string number) {
    auto b = buildinfo::Current();
    b.env = std::move(env);
    b.version = std::move(version);
    b.number = std::move(number);
    return b;
}

struct Fixture {
    config::testing::TempDir dir;
    std::unique_ptr<App> app;
    explicit Fixture(std::vector<std::string> overrides = {}, buildinfo::Values build = buildinfo::Current()) {
        overrides.push_back("sdc.enabled=false");
        auto s = config::Load(dir.Path(), overrides, build);
        EXPECT_TRUE(s) << s.error().Text();
        AppOptions o;
        o.NetTargets = {"127.0.0.1:9"};  // never reached: the monitor is not started by these tests
        app = New(*s, o);
    }
};

}  // namespace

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

TEST(App, SubmitPendingWarnsOnEvery23rdOfflineRun) {
    Fixture f;
    std::mutex mu;
    std::vector<std::pair<int, std::string>> seen;
    int run = 0;
    f.app->Bus->Subscribe<events::Notification>([&](events::Notification n) {
        std::lock_guard l(mu);
        seen.emplace_back(run, n.Text);
    });
    for (run = 1; run <= 50; ++run) ASSERT_TRUE(f.app->submitPending());
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{23, "0220"}, {46, "0220"}}));
}

TEST(App, BaseURIIsEmptyUntilACardWasRead) {
    Fixture f;
    EXPECT_EQ(f.app->BaseURI(), "");
}

namespace {
int TakePort(uint16_t* port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
    socklen_t len = sizeof a;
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
    close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("couldn't listen on port " + std::to_string(port) +
                                             " (is another instance running?): "))
        << r.error().Text();
}

TEST(App, ResponseCleanupRemovesResponsesOlderThanADay) {
    Fixture f;
    model::Subject subject;
    subject.SerialNumber = "AB12CD34";
    ASSERT_TRUE(f.app->Store->Initialize(subject));
    auto dir = f.app->Store->DirPath(esdc::store::PosResponseDir);
    ASSERT_TRUE(dir);
    namespace fs = std::filesystem;
    struct Row {
        std::string name;
        std::chrono::hours age;
        bool kept;
    } rows[] = {{"old.json", std::chrono::hours(49), false}, {"day.json", std::chrono::hours(25), false},
                {"new.json", std::chrono::hours(1), true}};
    for (const auto& r : rows) {
        fs::path p = fs::path(*dir) / r.name;
        std::ofstream(p) << "{}";
        fs::last_write_time(p, fs::file_time_type::clock::now() - r.age);
    }
    ASSERT_TRUE(f.app->responseCleanup());
    for (const auto& r : rows) EXPECT_EQ(fs::exists(fs::path(*dir) / r.name), r.kept) << r.name;
}
