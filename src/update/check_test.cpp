/*
 * Drives Check against a local update server and compares both the returned result and what Info
 * reports afterwards. The tests set the server's answer, build the service with Make from adjusted
 * deps and then call Check. The running build is 57 in the demo environment, so a demo release of
 * 58 counts as newer. The last test uses a Python HTTPS server instead, to cover certificate
 * trust.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "update/testing/expect.hpp"
#include "update/testing/fixture.hpp"

namespace kvirn::update {
namespace {

using testing::Answer;
using testing::ExpectErrorText;

class CheckTest : public testing::ServiceFixture {};

TEST_F(CheckTest, Answers) {
    Make();
    std::string newer = Release(58, {{"app", "x"}});
    std::string same = Release(57, {{"app", "x"}});
    std::string prod = Release(58, {{"app", "x"}}, "prod");
    testing::Signer other;
    // Build and environment would pass; only the signing key differs from the one the service
    // checks with, so Parse must refuse it.
    std::string foreign = other.Token(R"({"typ":"release","env":"demo","build":58})");
    // The string holds 307,200 characters and Collect stops at 262,144 bytes, so the closing quote
    // is cut off and decoding fails.
    std::string big = R"({"release":null,"files":")" + std::string(300 * 1024, 'x') + R"("})";
    auto answer = [](const std::string& token, const std::string& files) {
        return R"({"release":")" + token + R"(","files":")" + files + R"("})";
    };
    struct Case {
        std::string name;
        Answer answer;
        std::string err;    // exact text, or a prefix ending in ": "
        bool offer = false;
    } cases[] = {
        {"nothing offered", {200, R"({"release":null,"files":""})"}, ""},
        {"empty release", {200, R"({"release":"","files":""})"}, ""},
        {"running build, no files URL", {200, answer(same, "")}, ""},
        {"newer build", {200, answer(newer, "https://host/releases/58/")}, "", true},
        {"upper-case scheme", {200, answer(newer, "HTTPS://host/releases")}, "", true},
        {"demo to prod", {200, answer(prod, "https://host/")}, "update server: offers a prod release to a demo build"},
        {"ftp files", {200, answer(newer, "ftp://example/x")}, "update server: invalid files URL \"ftp://example/x\""},
        {"no host", {200, answer(newer, "https:///x")}, "update server: invalid files URL \"https:///x\""},
        {"bad signature", {200, answer(foreign, "https://host/")}, "update: invalid release signature"},
        {"404", {404, "not found\n"}, "update server: 404 Not Found: not found"},
        {"not JSON", {200, "<html>"}, "update server: "},
        {"longer than 256 KiB", {200, big}, "update server: "},
    };
    for (const auto& c : cases) {
        server.Set("/check", c.answer);
        auto r = svc->Check();
        auto info = svc->Info();
        // One service runs through all cases in turn; a successful check with nothing newer must
        // leave Info without a release and without an error.
        if (c.err.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
            EXPECT_EQ(info.Release.has_value(), c.offer) << c.name;
            EXPECT_EQ(info.CheckError, "") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        ExpectErrorText(r.error().Text(), c.err, c.name);
        EXPECT_EQ(info.CheckError, r.error().Text()) << c.name;
    }
}

TEST_F(CheckTest, RequestAndKeptOffer) {
    auto d = deps();
    // The JID is empty, so the expected body below has mrc but no jid.
    d.Device = [] { return Device{"CV-0001-1", ""}; };
    Make(std::move(d));
    Offer(58, {{"app", "x"}});
    ASSERT_TRUE(svc->Check());
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].first, "corvanthel-kvirn/1.0-b57");
    EXPECT_EQ(reqs[0].second,
              R"({"mrc":"CV-0001-1","build":57,"version":"1.0","env":"demo","platform":"linux-amd64","os":"linux/amd64"})");
    EXPECT_EQ(svc->Info().Release->Build, 58);
    // A failed check keeps the offer; a check offering nothing drops it.
    server.Set("/check", Answer{500, "down"});
    EXPECT_EQ(svc->Check().error().Text(), "update server: 500 Internal Server Error: down");
    EXPECT_TRUE(svc->Info().Release);
    OfferNothing();
    ASSERT_TRUE(svc->Check());
    EXPECT_FALSE(svc->Info().Release);
}

// With no server, ask fails before sending anything, but Check has already stamped the attempt and
// keeps the error, which Info still shows after Tick.
TEST_F(CheckTest, NoServer) {
    auto d = deps();
    d.Server = "";
    Make(std::move(d));
    svc->Start();
    EXPECT_EQ(svc->Check().error().Text(), "update: no update server");
    // The attempt counts: the task tries again only 30 minutes later.
    SetMode("manual");
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(svc->Info().CheckError, "update: no update server");
}

// Each case checks twice for the same build and expects at most one notice, so a repeated offer
// must not be announced again. In auto mode with Method::InPlace there is none; with
// Method::Manual the notice comes even when the mode is off.
TEST_F(CheckTest, Announcements) {
    struct Case {
        std::string mode;
        Method method;
        std::string key;
        int count;
    } cases[] = {
        {"notify", Method::InPlace, "update.available", 1},
        {"auto", Method::InPlace, "update.available", 0},
        {"auto", Method::Manual, "update.available-manual", 1},
        {"off", Method::Manual, "update.available-manual", 1},
    };
    for (const auto& c : cases) {
        // notes carries over from the previous case and would spoil the counts.
        notes.clear();
        SetMode(c.mode);
        auto d = deps();
        d.Platform.Method = c.method;
        Make(std::move(d));
        Offer(58, {{"app", "x"}});
        ASSERT_TRUE(svc->Check());
        ASSERT_TRUE(svc->Check());
        EXPECT_EQ(Count(c.key), c.count) << c.mode << " " << c.key;
        // Check alone downloads nothing, so no build can be reported ready.
        EXPECT_EQ(Count("update.ready"), 0);
    }
}

}  // namespace
}  // namespace kvirn::update

namespace kvirn::update {
namespace {

// An HTTPS update server (python3 with a certificate of the rig's test PKI) trusted only
// through the injected roots.
TEST_F(CheckTest, HTTPSWithInjectedRoots) {
    std::string pki = fsx::Join({dir, "pki"});
    std::string src = std::getenv("KVIRN_SOURCE_DIR") ? std::getenv("KVIRN_SOURCE_DIR") : "../..";
    ASSERT_EQ(std::system(("sh " + src + "/tests/rig/pki.sh " + pki + " >/dev/null 2>&1").c_str()), 0);
    std::string portFile = fsx::Join({dir, "port"});
    std::string script = fsx::Join({dir, "serve.py"});
    // The server binds port 0, so the system picks a free port. It writes the number to a
    // temporary file and renames it, so the wait on portFile never sees a half-written one. It
    // serves two rounds because the refused handshake uses up the first, and the 30-second
    // time-out ends a round if no client comes.
    ASSERT_TRUE(fsx::WriteFileAtomic(script,
        "import http.server, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_POST(self):\n"
        "        self.rfile.read(int(self.headers['Content-Length']))\n"
        "        b = b'{\"release\":null,\"files\":\"\"}'\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(b)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(b)\n"
        "    def log_message(self, *a):\n"
        "        pass\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain(sys.argv[1] + '/server.pem', sys.argv[1] + '/server.key')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "s.timeout = 30\n"
        "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
        "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
        "for _ in range(2):\n"
        "    s.handle_request()\n"));
    // If python3 can't be started, the child must leave through _exit, or it would go on running
    // the tests as a second process.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("python3", "python3", script.c_str(), pki.c_str(), portFile.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return fsx::Exists(portFile); }));
    std::string url = "https://127.0.0.1:" + MUST(fsx::ReadFile(portFile)) + "/check";

    auto d = deps();
    d.Server = url;
    Make(d);
    // This client doesn't know the test root, so the handshake fails and the error is the
    // transport's, with the method and URL in front.
    auto untrusted = svc->Check();
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().Text().starts_with("update server: Post \"" + url + "\": ")) << untrusted.error().Text();
    d.Client = std::make_shared<Client>(ClientOptions{fsx::Join({pki, "root.pem"})});
    // The URL is the same and only the root file is new, so a success here shows that CAFile is
    // used.
    Make(d);
    auto trusted = svc->Check();
    EXPECT_TRUE(trusted) << trusted.error().Text();
    int st = 0;
    ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace kvirn::update
