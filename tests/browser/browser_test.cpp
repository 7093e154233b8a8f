// The control panel in a real browser: starts the program with the card simulator inside the
// rig, then runs the playwright suite (panel.test.mjs) against it with node's test runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "card/testing/readers.hpp"
#include "e2e/harness.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

// An unset variable reads as empty, since building a std::string from a null pointer is undefined.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One probe of the panel. The body goes to /dev/null and curl prints only the status code, so the
// output file holds exactly "200" on success. A refused connection makes curl exit non-zero, and
// -m 5 keeps a hanging one from using up the caller's whole wait.
bool Answers(const fs::path& t, uint16_t port) {
    pid_t pid = Spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                       "http://127.0.0.1:" + std::to_string(port) + "/ui/api/state"},
                      t / "probe.out", t / "probe.err");
    return pid > 0 && WaitExit(pid) == 0 && ReadFile(t / "probe.out") == "200";
}

TEST(Browser, PanelInChromium) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    ASSERT_FALSE(Exe().empty());
    const fs::path suite = fs::path(Source()) / "tests/browser";
    RIG_REQUIRE_PEER(fs::exists("/usr/bin/chromium"), "chromium");
    RIG_REQUIRE_PEER(fs::exists(suite / "node_modules/playwright-core/package.json"),
                     "playwright-core (npm ci in tests/browser)");
    auto empty = kvirn::card::testing::WaitReadersEmpty();
    ASSERT_TRUE(empty) << empty.error().Text();

    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kvirn-browser-XXXXXX";
    const fs::path t = mkdtemp(tmpl);
    const fs::path pki = t / "pki";
    fs::create_directories(pki);
    ASSERT_TRUE(kvirn::card::testing::MakeTestPKI(pki));
    const fs::path dir = t / "device";
    WriteFile(dir / "data/AB12CD34/config/tax-groups.json", kTaxGroups);
    WriteFile(dir / "data/AB12CD34/config/verification-url.json", "\"https://127.0.0.1:8443/v/?vl=\"\n");

    Sim sim(t, pki);
    ASSERT_TRUE(sim.Ready()) << ReadFile(t / "sim.err");
    const uint16_t port = FreePort();
    pid_t device = Spawn({Exe(), "-headless", "-dir", dir.string(), "--server.port=" + std::to_string(port)},
                         t / "device.out", t / "device.err");
    ASSERT_GT(device, 0);
    // The card goes in only once the panel answers. If either step fails, up is false and the
    // browser suite is not started.
    bool up = Eventually([&] { return Answers(t, port); }, 60s);
    if (up) up = sim.Insert();

    // Stays at this non-zero value when node is never run, so the check for 0 below fails then
    // too.
    int rc = -3;
    if (up) {
        // Artefacts go under t by default and disappear with it when the test passes; a folder
        // named in the environment is the way to keep them.
        const std::string artefacts = Env("KVIRN_ARTEFACTS");
        pid_t node = Spawn({"node", "--test", "--test-concurrency=1",
                            (suite / "panel.test.mjs").string()},
                           t / "node.out", t / "node.err",
                           {"KVIRN_PANEL_URL=http://127.0.0.1:" + std::to_string(port), "KVIRN_CARD_PIN=1234",
                            "KVIRN_ARTEFACTS=" + (artefacts.empty() ? (t / "artefacts").string() : artefacts)});
        ASSERT_GT(node, 0);
        rc = WaitExit(node, 600s);
    }
    // The program is stopped before its logs are read and judged. Exit status 0 after SIGTERM is
    // itself a result of the test, checked below with non-fatal expectations so that one failure
    // does not hide the others.
    kill(device, SIGTERM);
    int stopped = WaitExit(device, 30s);

    std::cout << ReadFile(t / "node.out");
    EXPECT_TRUE(up) << "the program did not answer:\n" << ReadFile(t / "device.err");
    EXPECT_EQ(rc, 0) << ReadFile(t / "node.err") << "\nprogram log:\n" << ReadFile(dir / "log/kvirn.log");
    EXPECT_EQ(stopped, 0) << ReadFile(t / "device.err");
    std::error_code ec;
    // A failed run keeps its folder, with the logs and device data, for inspection.
    if (!::testing::Test::HasFailure()) fs::remove_all(t, ec);
    else std::cerr << "kept " << t << "\n";
}

}  // namespace
