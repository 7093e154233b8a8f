// The client's rules that need no peer: expiry forms, error values, proxy choice, roots,
// token state and the failures before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "events/bus.hpp"
#include "lib/httpclient/testing/peer.hpp"
#include "logging/capture.hpp"
#include "model/rfc3339.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/client/expiry.hpp"
#include "taxcore/client/transport.hpp"

namespace kvirn::taxcore {
namespace {

namespace fs = std::filesystem;

// Results are compared as text formatted at offset zero, so an input with an offset shows its
// shift: 10:15:30+01:00 must come out as 09:15:30Z. Among the refused forms are ten fraction
// digits, a date without a time, and "+0100", which lacks the colon of an offset and so gets a "Z"
// appended that makes it unparsable.
TEST(ParseExpiresAt, AcceptsEveryForm) {
    struct Case {
        const char* in;
        const char* utc;  // empty: refused
    };
    const Case cases[] = {
        {"2025-03-01T10:15:30Z", "2025-03-01T10:15:30Z"},
        {"2025-03-01T10:15:30.1234567", "2025-03-01T10:15:30.1234567Z"},
        {"2025-03-01 10:15:30+01:00", "2025-03-01T09:15:30Z"},
        {"2025-03-01T10:15:30-05:00", "2025-03-01T15:15:30Z"},
        {"2025-03-01T10:15", "2025-03-01T10:15:00Z"},
        {"2025-03-01T10:15+02:00", "2025-03-01T08:15:00Z"},
        {"  2025-03-01T10:15:30Z \n", "2025-03-01T10:15:30Z"},
        {"2025-03-01 \t 10:15:30", "2025-03-01T10:15:30Z"},
        {"2025-03-01T10:15:30.123456789Z", "2025-03-01T10:15:30.123456789Z"},
        {"2025-03-01T10:15:30.1234567890Z", ""},
        {"2025-03-01", ""},
        {"", ""},
        {"tomorrow", ""},
        {"2025-03-01T10:15:30+0100", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = ParseExpiresAt(c.in);
        if (*c.utc == 0) {
            EXPECT_FALSE(t);
            continue;
        }
        // ASSERT leaves the whole test, not just this case, because the line below dereferences
        // the result.
        ASSERT_TRUE(t) << t.error().Text();
        EXPECT_EQ(model::FormatRFC3339(*t, std::chrono::seconds(0)), c.utc);
    }
}

TEST(TaxCoreError, TextsAndConnectionProblem) {
    // An empty cause selects the fixed offline text; there is nothing to append after the prefix.
    auto offline = NewError({}, true);
    EXPECT_EQ(offline.Text(), "taxcore: internet not available");
    EXPECT_TRUE(IsConnectionProblem(offline));

    // The card failure is wrapped twice, keystore payload inside and TaxCoreError outside, so the
    // checks below find both payloads in one chain while the flag stays false.
    auto key = NewKeystoreError(kvirn::Error::New("pkcs11: C_Login: CKR_PIN_INCORRECT"));
    EXPECT_EQ(key.Text(), "Error while accessing the card key: pkcs11: C_Login: CKR_PIN_INCORRECT");
    auto keyErr = NewError(key, false);
    EXPECT_EQ(keyErr.Text(), "taxcore: Error while accessing the card key: pkcs11: C_Login: CKR_PIN_INCORRECT");
    EXPECT_FALSE(IsConnectionProblem(keyErr));
    EXPECT_TRUE(IsKeystoreError(keyErr));
    EXPECT_EQ(keyErr.Unwrap(), key);

    EXPECT_FALSE(IsConnectionProblem({}));
    // The payload decides, not the text: an error that merely starts with "taxcore: " is no
    // connection problem.
    EXPECT_FALSE(IsConnectionProblem(kvirn::Error::New("taxcore: lookalike")));
    // Another layer on top does not hide the flag, since the lookup walks down the chain.
    EXPECT_TRUE(IsConnectionProblem(Wrap(NewError(kvirn::Error::New("x"), true), "audit")));
}

// A kept-alive connection closed after the request was read: the package went out once, and
// the failure is a network error, so that the next run sends it again.
TEST(Transport, NeverSendsARequestTwice) {
    // The peer answers the first request of a connection and closes on the next one without an
    // answer. A resend over a fresh connection would be a first request again and would succeed,
    // which is how a second sending would show.
    httpclient::testing::Peer server([](const httpclient::testing::Seen& s) -> std::optional<std::string> {
        if (s.OnConn > 1) return std::nullopt;
        return httpclient::testing::OK("{}");
    });
    // The default options keep connections for reuse, so the second PUT travels on the connection
    // the first one opened.
    Transport t(Transport::Options{});
    const std::string url = server.URL("/api/v3/sdc/audit");
    auto first = t.Do({"PUT", url, std::string("first"), {"Content-Type: application/json"}});
    ASSERT_TRUE(first) << first.error().Text();
    auto second = t.Do({"PUT", url, std::string("second"), {"Content-Type: application/json"}});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().As<NetError>(), nullptr);
    EXPECT_EQ(second.error().Text(), "PUT \"" + url + "\": the connection closed before an answer");
    // Counted at the peer, because the error alone does not prove that the body arrived exactly
    // once.
    int seconds = 0;
    for (const auto& s : server.Requests()) seconds += s.Body == "second";
    EXPECT_EQ(seconds, 1);
}

TEST(RootPool, SkipsWhatIsNotACertificate) {
    // The process id keeps test runs that share the temporary directory out of each other's
    // folder.
    fs::path dir = fs::temp_directory_path() / ("kvirn-roots-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before RootPool reads it.
    std::ofstream(dir / "bad.cer") << "not a certificate";
    logging::Capture logs;
    auto pool = RootPool(dir.string());
    EXPECT_TRUE(pool);
    // The bad file costs one log entry and not the pool. The subdirectory is passed over without
    // any entry, as it is not a regular file.
    EXPECT_EQ(logs.Count({"Invalid embedded TaxCore root", "file=bad.cer"}), 1u);
    EXPECT_EQ(logs.Count({"sub"}), 0u);
    fs::remove_all(dir);
}

// A card that names its reader but cannot deliver a certificate, enough for tests that fail before
// the certificate matters.
class NoCard final : public Card {
public:
    std::string TerminalName() const override { return "Virtual PCD 00 00"; }
    Result<std::vector<uint8_t>> CertificateDER() const override { return Fail(kvirn::Error::New("no card")); }
};

// A client whose surroundings are plain fields. The callbacks read them through `this` at each
// call, so a test changes a field and the client sees it at once; for the same reason a Harness
// must stay where it was constructed.
struct Harness {
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::vector<bool> tokens;
    std::vector<std::string> notices;
    bool online = true;
    std::string base = "https://127.0.0.1:9/";
    // The two clocks are separate, so a test can move `sys` and leave `now` alone.
    model::Instant now = model::Instant::FromUnix(1'740'000'000);
    std::chrono::system_clock::time_point sys = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    std::string pathsError;  // PKCS11Paths fails with this text when set
    std::unique_ptr<Client> client;

    Harness() {
        // Both subscriptions come before the client is built, so that nothing it publishes can be
        // missed.
        bus->Subscribe<events::SecureToken>([this](events::SecureToken t) { tokens.push_back(t.Granted); });
        bus->Subscribe<events::Notification>([this](events::Notification n) { notices.push_back(n.Text); });
        auto c = Client::New({.Bus = bus,
                              .Now = [this] { return now; },
                              .Online = [this] { return online; },
                              .BaseURI = [this] { return base; },
                              .Card = std::make_shared<NoCard>(),
                              .PKCS11Paths =
                                  [this]() -> Result<std::vector<std::string>> {
                                      if (!pathsError.empty()) return Fail(kvirn::Error::New(pathsError));
                                      // An empty list is a successful answer with no library in
                                      // it, a different failure for the client than the error
                                      // above.
                                      return std::vector<std::string>{};
                                  },
                              .RootsDir = "",
                              .SystemNow = [this] { return sys; }});
        EXPECT_TRUE(c);
        client = std::move(*c);
    }
};

TEST(Client, NewChecksItsDeps) {
    auto c = Client::New({});
    ASSERT_FALSE(c);
    // Only the prefix is checked, which leaves open which missing dependency is reported.
    EXPECT_NE(c.error().Text().find("taxcore: "), std::string::npos);
}

// Each case spoils one condition and leaves the others usable, so the text shows which check
// stopped the call. The first three count as connection problems and the two card failures do not.
// Being offline raises no notice, while a missing base URI or PIN does.
TEST(Client, FailuresBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        bool online;
        const char* base;
        bool pin;
        const char* text;
        bool connection;
        std::vector<std::string> notices;
        // The default lets a case leave this out; PKCS11Paths then succeeds with an empty list,
        // which is what "no module" relies on.
        std::string pathsError = {};
    };
    const Case cases[] = {
        {"offline", false, "https://127.0.0.1:9/", true, "taxcore: internet not available", true, {}},
        {"no base URI", true, "", true,
         "taxcore: Couldn't construct the endpoint path because the baseUri hasn't been set yet.", true,
         {"error.secure-connection-failed"}},
        {"no PIN", true, "https://127.0.0.1:9/", false,
         "taxcore: Can't obtain RestTemplate because the service is not initialized", true,
         {"error.secure-connection-failed"}},
        {"no module", true, "https://127.0.0.1:9/", true,
         "taxcore: Error while accessing the card key: no PKCS#11 library", false, {"error.keystore-error"}},
        // The card's general failure raises no notice (the reader's own trouble shows elsewhere).
        {"card key general error", true, "https://127.0.0.1:9/", true,
         "taxcore: Error while accessing the card key: C_Login: CKR_GENERAL_ERROR", false, {},
         "C_Login: CKR_GENERAL_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case, since notices are throttled and an earlier case could
        // otherwise swallow the notice expected here.
        Harness h;
        h.online = c.online;
        h.base = c.base;
        h.pathsError = c.pathsError;
        if (c.pin) h.client->InitService("1234", "AB12CD34");
        h.tokens.clear();
        auto r = h.client->InitializationCommands();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.text);
        EXPECT_EQ(IsConnectionProblem(r.error()), c.connection);
        EXPECT_EQ(h.notices, c.notices);
        // A failed call must also give back the in-progress state, or the client would look busy
        // from then on.
        EXPECT_FALSE(h.client->RequestInProgress());
    }
}

TEST(Client, NoticesAreThrottledForFiveMinutes) {
    Harness h;  // no PIN: every call fails with a "RestTemplate" text
    // Both calls happen at the same clock reading, so the second failure falls into the quiet
    // period and adds no notice.
    for (int i = 0; i < 2; i++) EXPECT_FALSE(h.client->NotifyOnlineStatus(true));
    EXPECT_EQ(h.notices.size(), 1u);
    // Only `sys` moves, so the throttle is measured on SystemNow. At 299 s the notice is still
    // held back; two more seconds make 301 s, past the five minutes, and a second one appears.
    h.sys += std::chrono::seconds(299);
    EXPECT_FALSE(h.client->NotifyOnlineStatus(true));
    EXPECT_EQ(h.notices.size(), 1u);
    h.sys += std::chrono::seconds(2);
    EXPECT_FALSE(h.client->NotifyOnlineStatus(true));
    EXPECT_EQ(h.notices.size(), 2u);
}

TEST(Client, InitServiceAndClear) {
    Harness h;
    // Without any token the client reports it as expired, so callers need no separate check for a
    // missing one.
    EXPECT_TRUE(h.client->TokenExpired());
    EXPECT_FALSE(h.client->Initialized());
    h.client->InitService("1234", "AB12CD34");
    EXPECT_TRUE(h.client->Initialized());
    // Setting up the service announces once that no token is granted yet.
    EXPECT_EQ(h.tokens, std::vector<bool>{false});
    h.client->InitService("1234", "AB12CD34");  // same card, no token held: nothing
    EXPECT_EQ(h.tokens, std::vector<bool>{false});
    logging::Capture logs;
    h.client->Clear();
    EXPECT_FALSE(h.client->Initialized());
    EXPECT_EQ(logs.Count({"Clear", "service=security"}), 1u);
}

TEST(Decode, Answers) {
    // A blank body is an empty command list and not an error.
    auto cmds = DecodeCommands(" \n");
    ASSERT_TRUE(cmds);
    EXPECT_TRUE(cmds->empty());
    // The command type may arrive as a number or as a string; both end up as text, 0 as "0" and
    // "7" as "7".
    cmds = DecodeCommands(R"([{"commandId":"a","type":0,"payload":"[]","uid":"X"},{"commandId":"b","type":"7"}])");
    ASSERT_TRUE(cmds) << cmds.error().Text();
    ASSERT_EQ(cmds->size(), 2u);
    EXPECT_EQ((*cmds)[0].Type.Code, "0");
    EXPECT_EQ((*cmds)[1].Type.Code, "7");
    EXPECT_FALSE(DecodeCommands("{"));

    // An empty audit answer decodes to a status that is unset, printed as null and so distinct
    // from the number 0.
    auto st = DecodeAuditStatus("");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "[status = null]");
    st = DecodeAuditStatus(R"({"status":4,"commands":[]})");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "[status = 4]");

    // An array in place of the token object must fail with the decoder's own prefix rather than
    // give an empty token.
    auto tok = DecodeToken("[]");
    ASSERT_FALSE(tok);
    EXPECT_TRUE(tok.error().Text().starts_with("invalid token response: ")) << tok.error().Text();
}

}  // namespace
}  // namespace kvirn::taxcore
