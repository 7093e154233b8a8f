// The updater end to end inside the rig: build 100 finds build 101 on a loopback update
// server, downloads, verifies, swaps, restarts, and build 101 answers; then a build 102 that
// cannot start is rolled back to 101, which records the failure and does not install it again.
// Every stored invoice is still there after each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ios>
#include <string>
#include <vector>

#include "card/testing/readers.hpp"
#include "e2e/harness.hpp"
#include "lib/json/json.hpp"
#include "rig/isolated.hpp"
#include "update/testing/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using kvirn::update::testing::Answer;

// A file under /proc; empty when its process ended meanwhile (the read then fails).
std::string ProcFile(const fs::path& p) {
    try {
        return ReadFile(p);
    } catch (const std::ios_base::failure&) {
        return "";
    }
}

// The processes whose parent is this one (orphaned descendants come here as to a subreaper).
std::vector<pid_t> Children() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ProcFile(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

class Update : public ::testing::Test {
protected:
    static inline fs::path pki_;

    static void SetUpTestSuite() {
        if (!rig::Isolated()) return;
        char tmpl[] = "/tmp/kvirn-upd-pki-XXXXXX";
        pki_ = mkdtemp(tmpl);
        pid_t pid = Spawn({"sh", Source() + "/tests/rig/pki.sh", pki_.string()}, pki_ / "pki.out", pki_ / "pki.err");
        ASSERT_EQ(WaitExit(pid), 0) << ReadFile(pki_ / "pki.err");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!pki_.empty()) fs::remove_all(pki_, ec);
    }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        const char* n = std::getenv("KVIRN_BUILD_N");
        const char* n1 = std::getenv("KVIRN_BUILD_N1");
        ASSERT_TRUE(n && n1);
        buildN_ = n;
        buildN1_ = n1;
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        // Descendants left by a relaunch are reaped here.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char tmpl[] = "/tmp/kvirn-upd-XXXXXX";
        t_ = mkdtemp(tmpl);
        dir_ = t_ / "device";
        prog_ = t_ / "prog";
        port_ = FreePort();
        WriteFile(dir_ / "data/AB12CD34/config/tax-groups.json", kTaxGroups);
        WriteFile(dir_ / "data/AB12CD34/config/verification-url.json", "\"https://127.0.0.1:8443/v/?vl=\"\n");
        // Installed automatically at any time once downloaded (an override cannot give an empty text).
        WriteFile(dir_ / "config/config.yaml", "update:\n  mode: auto\n  window: \"\"\n  idle-minutes: 0\n");
        fs::create_directories(prog_);
        fs::copy_file(buildN_, prog_ / "corvanthel-kvirn");
        fs::permissions(prog_ / "corvanthel-kvirn", fs::perms(0755));
    }
    // The device processes among the children: started from the program folder.
    std::vector<pid_t> Devices() {
        std::vector<pid_t> out;
        for (pid_t p : Children()) {
            std::string cmd = ProcFile(fs::path("/proc") / std::to_string(p) / "cmdline");
            if (cmd.substr(0, cmd.find('\0')) == (prog_ / "corvanthel-kvirn").string()) out.push_back(p);
        }
        return out;
    }
    void StopDevices() {
        for (pid_t p : Devices()) {
            kill(p, SIGTERM);
            EXPECT_EQ(WaitExit(p), 0);
        }
    }
    void TearDown() override {
        for (int round = 0; round < 3; ++round)
            for (pid_t p : Devices()) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        std::error_code ec;
        if (!t_.empty() && !HasFailure()) fs::remove_all(t_, ec);
        if (HasFailure()) std::cerr << "kept " << t_ << "\n";
    }

    // A signed release of one file, made by the release builder; its token.
    std::string MakeRelease(int build, const fs::path& file, bool gzip) {
        fs::path out = t_ / ("r" + std::to_string(build));
        std::vector<std::string> args = {"python3", Source() + "/tests/update/make-release", "--build",
                                         std::to_string(build), "--notes", "build " + std::to_string(build),
                                         "--out", out.string()};
        if (gzip) args.push_back("--gzip");
        args.push_back(file.string() + "=corvanthel-kvirn");
        pid_t pid = Spawn(args, out.string() + ".out", out.string() + ".err");
        EXPECT_EQ(WaitExit(pid, 300s), 0) << ReadFile(out.string() + ".err");
        std::string token = ReadFile(out / "release.token");
        while (!token.empty() && token.back() == '\n') token.pop_back();
        for (const auto& e : fs::directory_iterator(out / "files"))
            server_.Set("/files/" + std::to_string(build) + "/" + e.path().filename().string(),
                        Answer{200, ReadFile(e.path())});
        return token;
    }
    void Offer(int build, const std::string& token) {
        server_.Set("/check", Answer{200, R"({"release":")" + token + R"(","files":")" +
                                              server_.URL("/files/" + std::to_string(build) + "/") + R"("})"});
    }

    pid_t StartDevice(bool login = false) {
        std::vector<std::string> args = {(prog_ / "corvanthel-kvirn").string(), "-headless", "-console", "-dir",
                                         dir_.string(), "--server.port=" + std::to_string(port_),
                                         "--testing.update-server=" + server_.URL("/check")};
        if (login) args.push_back("-login");
        // A proxy in the environment that refuses every connection: loopback goes direct,
        // the readiness check of the new build included.
        return Spawn(args, t_ / "run.out", t_ / "run.err",
                     {"http_proxy=http://127.0.0.1:1", "HTTPS_PROXY=http://127.0.0.1:1", "no_proxy="});
    }
    // The arguments of the one device process running, after the program's path; empty when
    // not exactly one runs.
    std::vector<std::string> RunningArgs() {
        auto devices = Devices();
        if (devices.size() != 1) return {};
        std::string cmd = ProcFile(fs::path("/proc") / std::to_string(devices[0]) / "cmdline");
        std::vector<std::string> out;
        for (size_t at = 0, end; at < cmd.size(); at = end + 1) {
            end = cmd.find('\0', at);
            if (end == std::string::npos) end = cmd.size();
            out.push_back(cmd.substr(at, end - at));
        }
        if (!out.empty()) out.erase(out.begin());
        return out;
    }
    // The successor has every argument of the start before it, overrides included, and
    // "-login" exactly once.
    void ExpectRelaunchedWithLoginOnce() {
        auto args = RunningArgs();
        EXPECT_EQ(std::count(args.begin(), args.end(), "-login"), 1) << ::testing::PrintToString(args);
        for (const std::string& a : {std::string("-headless"), "--server.port=" + std::to_string(port_),
                                     "--testing.update-server=" + server_.URL("/check")})
            EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a;
    }
    // The build number the running program reports, or empty.
    std::string RunningBuild() {
        auto r = Curl(t_, port_, "GET", "/ui/api/state");
        return r.status == 200 ? Str(r.body, "build") : "";
    }
    bool EnterPIN() {
        return Eventually([&] {
            auto r = Curl(t_, port_, "POST", "/api/v3/pin", "\"1234\"");
            return r.status == 200 && r.body == "\"0100\"";
        }, 60s);
    }
    // Every invoice signed so far is still served by its request id.
    void ExpectInvoices(int count) {
        for (int i = 1; i <= count; ++i) {
            auto back = Curl(t_, port_, "GET", "/api/v3/invoices/u-" + std::to_string(i));
            ASSERT_EQ(back.status, 200) << i << " " << back.body;
            EXPECT_EQ(Str(back.body, "totalCounter"), std::to_string(i));
        }
    }
    std::string State() { return ReadFile(dir_ / "update/state.json"); }

    std::string buildN_, buildN1_;
    fs::path t_, dir_, prog_;
    uint16_t port_ = 0;
    kvirn::update::testing::UpdateServer server_;
};

TEST_F(Update, InstallsTheNextBuildAndRollsBackOneThatCannotStart) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Insert());
    // Build 100 signs two invoices while nothing is offered.
    server_.Set("/check", Answer{200, R"({"release":null,"files":""})"});
    pid_t first = StartDevice();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Eventually([&] { return Curl(t_, port_, "GET", "/api/v3/status").status == 200; }, 60s))
        << ReadFile(t_ / "run.err");
    // The readiness check reads this build number: without it every update is rolled back.
    std::string running = RunningBuild();
    if (running != "100") {
        kill(first, SIGTERM);
        WaitExit(first);
    }
    ASSERT_EQ(running, "100") << "the state route serves no build";
    // The panel's check asks the update server now; nothing newer is offered.
    auto checked = Curl(t_, port_, "POST", "/ui/api/update/check", "", {"X-Requested-With: kvirn-panel"});
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(Str(checked.body, "enabled"), "true");
    EXPECT_EQ(Str(checked.body, "message"), "Instalirana je najnovija verzija.");
    EXPECT_NE(checked.body.find(R"({"key":"update.build","value":"100"})"), std::string::npos) << checked.body;
    ASSERT_TRUE(EnterPIN());
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(Curl(t_, port_, "POST", "/api/v3/invoices", kInvoice, {"RequestId: u-" + std::to_string(i)}).status, 200);
    kill(first, SIGTERM);
    ASSERT_EQ(WaitExit(first), 0);

    // Build 101 is offered: the next start of 100 checks at once, downloads, verifies, swaps
    // it in and starts it; the old process ends with 0 once 101 answers.
    Offer(101, MakeRelease(101, buildN1_, true));
    pid_t second = StartDevice();
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, 600s), 0) << ReadFile(t_ / "run.out");
    ASSERT_TRUE(Eventually([&] { return RunningBuild() == "101"; }, 180s)) << ReadFile(t_ / "run.out");
    ExpectRelaunchedWithLoginOnce();  // started without it
    EXPECT_TRUE(ReadFile(prog_ / "corvanthel-kvirn") == ReadFile(buildN1_)) << "the program is not build 101";
    EXPECT_EQ(State().find("installing"), std::string::npos) << State();
    EXPECT_EQ(State().find("failed"), std::string::npos) << State();
    ASSERT_TRUE(EnterPIN());
    ExpectInvoices(2);
    ASSERT_EQ(Curl(t_, port_, "POST", "/api/v3/invoices", kInvoice, {"RequestId: u-3"}).status, 200);

    // Build 102 ends at once. 101 is restarted so that it checks at once; 102 is installed,
    // fails, is rolled back, and 101 runs again with the failure recorded.
    WriteFile(t_ / "broken", "#!/bin/sh\nexit 1\n");
    Offer(102, MakeRelease(102, t_ / "broken", false));
    StopDevices();
    // Two checks follow: the one that offers 102, and the first one of 101 after the rollback.
    int hits = server_.Hits("/check");
    pid_t third = StartDevice(true);
    ASSERT_GT(third, 0);
    EXPECT_EQ(WaitExit(third, 600s), 0) << ReadFile(t_ / "run.out");
    EXPECT_NE(State().find(R"("build": 102)"), std::string::npos) << State();
    EXPECT_NE(State().find("the new build ended: exit status 1"), std::string::npos) << State();
    ASSERT_TRUE(Eventually([&] { return RunningBuild() == "101"; }, 180s)) << ReadFile(t_ / "run.out");
    ExpectRelaunchedWithLoginOnce();  // started with it
    EXPECT_TRUE(ReadFile(prog_ / "corvanthel-kvirn") == ReadFile(buildN1_)) << "the program is not build 101";
    EXPECT_FALSE(fs::exists(prog_ / "corvanthel-kvirn.old"));
    // Its first run of the task is offered 102 again, the failed build, and leaves it alone.
    ASSERT_TRUE(Eventually([&] { return server_.Hits("/check") >= hits + 2; }, 180s));
    EXPECT_FALSE(Eventually([&] { return State().find("installing") != std::string::npos; }, 10s)) << State();
    EXPECT_EQ(server_.Hits("/files/102/corvanthel-kvirn"), 1);
    EXPECT_EQ(RunningBuild(), "101");
    // The update page shows the running build and the failed installation.
    auto page = Curl(t_, port_, "GET", "/ui/api/update");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(R"({"key":"update.build","value":"101"})"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(R"({"key":"update.last-failure","value":"Build 102, )"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("the new build ended: exit status 1"), std::string::npos) << page.body;
    ASSERT_TRUE(EnterPIN());
    ExpectInvoices(3);
}

}  // namespace
