// The token and endpoint cases against the fake TaxCore, with the card's key in SoftHSM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "events/bus.hpp"
#include "fake/taxcore/fake.hpp"
#include "logging/capture.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/client/testing/rig.hpp"

namespace kvirn::taxcore {
namespace {

namespace fs = std::filesystem;

using taxcore::testing::kSoftHSM;
using taxcore::testing::Rig;
using taxcore::testing::SoftCard;
using taxcore::testing::Sh;

// Registered while globals are initialised, so Rig is set up before the first test runs.
// Googletest takes ownership of the object and deletes it, so nothing here may.
const auto* const kRig = ::testing::AddGlobalTestEnvironment(new Rig);

// Gives each case its own fake server, bus and client, and records what the client publishes. The
// SecureToken and Notification handlers append to tokens and notices, which the tests compare in
// full, order included. The table tests call SetUp again for each row, so it has to work on a used
// fixture as well as on a new one.
class ClientRig : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a working rig the tests are skipped, unless KVIRN_RIG_REQUIRED is exactly 1,
        // which turns the skip into a failure so that a missing rig cannot pass unnoticed. Both
        // macros return from SetUp alone.
        if (!Rig::skip.empty()) {
            if (const char* req = std::getenv("KVIRN_RIG_REQUIRED"); req && std::string(req) == "1") FAIL() << Rig::skip;
            GTEST_SKIP() << Rig::skip;
        }
        // The client goes before the fake because its BaseURI function dereferences fake.
        client.reset();
        fake.reset();
        // A new bus leaves the handlers of an earlier SetUp behind. Subscribing again on the old
        // one would record each event twice.
        bus = events::NewBus();
        notices.clear();
        std::string why;
        fake = fake::TaxCore::Start(Rig::FakeOptions(), &why);
        ASSERT_TRUE(fake) << why;
        bus->Subscribe<events::SecureToken>([this](events::SecureToken t) { tokens.push_back(t.Granted); });
        bus->Subscribe<events::Notification>([this](events::Notification n) { notices.push_back(n.Text); });
        client = NewClient(std::make_shared<SoftCard>());
        ASSERT_TRUE(client);
        // Cleared last, so that a SecureToken event published while the client was being built
        // does not count towards a test's expected list.
        tokens.clear();
    }

    // A client of the fake TaxCore with the PIN given, for the card in the reader.
    std::unique_ptr<Client> NewClient(std::shared_ptr<taxcore::Card> card) {
        // The functions are called later, so base and fake are looked up at each call: while base
        // is empty the client gets the address of the current fake. SystemNow is optional and left
        // out; New would refuse a client lacking one of the others, RootsDir excepted.
        auto c = Client::New({.Bus = bus,
                              .Now = [] { return model::Instant::FromUnix(std::time(nullptr)); },
                              .Online = [] { return true; },
                              .BaseURI = [this] { return base.empty() ? fake->BaseURI() : base; },
                              .Card = std::move(card),
                              .PKCS11Paths = [] { return Result<std::vector<std::string>>(std::vector{kSoftHSM}); },
                              .RootsDir = Rig::Roots().string(),
                              .SystemNow = {}});
        // A non-fatal check, since the ASSERT macros cannot be used in a function that returns a
        // value. The caller stops on the null pointer instead.
        EXPECT_TRUE(c) << c.error().Text();
        if (!c) return nullptr;
        (*c)->InitService("1234", "AB12CD34");
        return std::move(*c);
    }

    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::unique_ptr<fake::TaxCore> fake;
    // Declared after fake and therefore destroyed before it, the same order SetUp keeps.
    std::unique_ptr<Client> client;
    std::string base;
    // The Granted value of each SecureToken event in order of arrival: false then true for a token
    // obtained, a lone false for a failed request.
    std::vector<bool> tokens;
    std::vector<std::string> notices;
};

const std::string kOk = "info.secure-connection-success";
const std::string kWarn = "error.secure-connection-failed";

// Each row scripts the fake's token route or TLS mode and then makes one ordinary call on a client
// without a token, so the token request happens inside that call. HTTP refusals and bad answers
// raise the warning at once, while a reset, a time-out or most TLS failures raise none; the
// untrusted chain is the exception.
TEST_F(ClientRig, TokenCases) {
    // The field connection is compared in rows that expect an error. The field renegotiations is
    // what the fake must have counted on the token request.
    struct Case {
        std::string name;
        std::function<void(fake::TaxCore&)> script;
        std::string err;  // "" = success; a trailing '*' matches a prefix
        std::vector<std::string> notices;
        std::vector<bool> tokens;
        bool connection = true;
        int renegotiations = 0;
    };
    // The arguments are captured by value because the script runs long after this function has
    // returned.
    auto token = [](std::string form, bool empty = false) {
        return [form, empty](fake::TaxCore& f) { f.SetToken({.lifetimeS = 3600, .form = form, .empty = empty}); };
    };
    auto fault = [](std::string route, fake::Fault fl) {
        return [route, fl](fake::TaxCore& f) { f.SetFault(route, fl); };
    };
    // A refused mode ends this inner function, not the test: the row still runs, and the
    // HasFatalFailure check of the next row ends the loop.
    auto tls = [](std::string mode) { return [mode](fake::TaxCore& f) { ASSERT_TRUE(f.SetTLS(mode)); }; };
    const std::string missing = "taxcore: Couldn't obtain RestTemplate because token is missing";
    const std::vector<Case> cases = {
        {"rfc3339", token("rfc3339"), "", {kOk}, {false, true}},
        {"fraction without zone", token("fraction"), "", {kOk}, {false, true}},
        {"blank and offset", token("blank-offset"), "", {kOk}, {false, true}},
        {"negative offset", token("minus"), "", {kOk}, {false, true}},
        {"minutes without zone", token("minutes"), "", {kOk}, {false, true}},
        {"empty token", token("rfc3339", true), missing, {kWarn}, {false}},
        {"expiry unparsable", token("raw:soon"), "taxcore: *", {}, {false}},
        {"bad JSON", fault("token", {.status = 200, .body = "{\"token\":"}), "taxcore: invalid token response: *",
         {kWarn}, {false}},
        {"401", fault("token", {.status = 401}), "taxcore: token request failed: 401 Unauthorized", {kWarn}, {false}},
        {"403", fault("token", {.status = 403}), "taxcore: token request failed: 403 Forbidden", {kWarn}, {false}},
        {"500", fault("token", {.status = 500, .body = "down"}),
         "taxcore: token request failed: 500 Internal Server Error", {kWarn}, {false}},
        {"302 is not followed",
         fault("token", {.status = 302, .location = "https://127.0.0.1:9/api/v3/sdc/token"}),
         "taxcore: token request failed: 302 Found", {kWarn}, {false}},
        {"reset", fault("token", {.reset = true}), "taxcore: GET \"*", {}, {false}},
        {"time-out", fault("token", {.delayMs = 12000}), "taxcore: GET \"*", {}, {false}},
        {"TLS 1.3 only", tls("tls13-only"), "taxcore: GET \"*", {}, {false}},
        {"wrong server name", tls("wrong-san"), "taxcore: GET \"*", {}, {false}},
        // Without the tax authority's roots: the notice at once, and the roots folder named.
        {"untrusted server", tls("untrusted"), "taxcore: GET \"*", {kWarn}, {false}},
        {"renegotiation once", tls("renegotiate"), "", {kOk}, {false, true}, true, 1},
        {"renegotiation twice", tls("renegotiate-twice"), "taxcore: GET \"*", {}, {false}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each row matters twice: a token kept from an earlier row would mean
        // no token request, and a kept lastNotify_ could hold back a notice this row expects.
        SetUp();
        // A failed assertion or a skip inside SetUp returns from SetUp only, so the loop has to
        // look for it before it touches fake or client.
        if (HasFatalFailure() || IsSkipped()) return;
        c.script(*fake);
        // Started after the set-up and the script, so the counts below cover the log lines of this
        // one call.
        logging::Capture logs;
        auto r = client->InitializationCommands();
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().Text();
            EXPECT_FALSE(client->TokenExpired());
        } else {
            ASSERT_FALSE(r);
            std::string want = c.err;
            // The star is cut off before comparing: "taxcore: *" accepts any text that begins with
            // "taxcore: ". It suits errors whose tail varies, such as those quoting the URL.
            if (want.ends_with('*'))
                EXPECT_TRUE(r.error().Text().starts_with(want.substr(0, want.size() - 1))) << r.error().Text();
            else
                EXPECT_EQ(r.error().Text(), want);
            EXPECT_EQ(IsConnectionProblem(r.error()), c.connection);
            EXPECT_TRUE(client->TokenExpired());
            // Exactly one line: the failure passes through several layers but must be logged once.
            EXPECT_EQ(logs.Count({"Error while accessing resource"}), 1u);
        }
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(tokens, c.tokens);
        // The flag must be lowered on the failure paths too, or callers would see a request in
        // progress for good.
        EXPECT_FALSE(client->RequestInProgress());
        auto asked = fake->Requests("token");
        // In the first three of these modes the handshake fails, so no HTTP request reaches the
        // fake. A reset or a delay happens after the request has arrived, so those rows belong in
        // this branch.
        if (c.name != "TLS 1.3 only" && c.name != "wrong server name" && c.name != "untrusted server" &&
            c.name != "renegotiation twice") {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].tlsVersion, "TLSv1.2");
            // The fake must see the same serial that InitService was given. The request that
            // fetches a token has none to send, hence no token header.
            EXPECT_EQ(asked[0].clientUID, "AB12CD34");
            EXPECT_FALSE(asked[0].HasHeader("TaxCoreAuthenticationToken"));
            EXPECT_EQ(asked[0].renegotiations, c.renegotiations);
        } else if (c.name == "renegotiation twice") {
            // The request did arrive and one renegotiation was completed; the second one broke the
            // connection, so the count stays at 1 although the call failed.
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].renegotiations, 1);
        } else {
            EXPECT_TRUE(asked.empty());
        }
        // The line naming the roots folder must appear once for the untrusted chain and be absent
        // elsewhere, so that a wrong server name, for instance, is not reported as missing roots.
        const size_t untrusted = c.name == "untrusted server" ? 1 : 0;
        EXPECT_EQ(logs.Count({"certificate chain is not trusted", Rig::Roots().string()}), untrusted);
        if (c.name == "time-out") {
            EXPECT_EQ(logs.Count({"Error while accessing resource", "timed out"}), 1u) << logs.Lines().back();
        }
        fake->Stop();
    }
}

// A reset raises no notice but still starts the throttle interval. The 401 that follows on the
// same client would raise the warning by itself, as the token table shows, yet here it stays
// silent.
TEST_F(ClientRig, ATransportFailureTakesTheNoticeWindow) {
    if (IsSkipped()) return;
    fake->SetFault("token", {.reset = true});
    EXPECT_FALSE(client->InitializationCommands());
    fake->SetFault("token", {.status = 401});
    // The first call obtained no token, so this one asks again and meets the new fault.
    auto r = client->InitializationCommands();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "taxcore: token request failed: 401 Unauthorized");
    EXPECT_TRUE(notices.empty());
}

// Here the token request succeeds and the endpoint answers vary. A row's call folds its result
// into one text, empty for success, and its check then inspects what the fake received.
TEST_F(ClientRig, EndpointCases) {
    struct Case {
        std::string name;
        std::function<void(fake::TaxCore&)> script;
        std::function<std::string(Client&)> call;  // "" on success, else the error text
        std::string err;
        std::function<void(const fake::TaxCore&)> check;
    };
    // Generic because the calls return different Result types; the value of a success is dropped.
    auto errText = [](const auto& r) { return r ? std::string() : r.error().Text(); };
    // In the 500 row the body " \n boom \t\n" ends up in the error as "boom". The oversized audit
    // answer is 16777217 spaces, one byte over the limit: it must fail as an exchange error and
    // not pass as a blank answer, which would be a success.
    const std::vector<Case> cases = {
        {"commands delivered",
         [](fake::TaxCore& f) {
             // The type comes once as the number 0 and once as the string "7", so the decoder has
             // to accept both forms.
             f.QueueCommands("AB12CD34", "init",
                             {R"({"commandId":"c1","type":0,"payload":"[]","uid":"AB12CD34"})",
                              R"({"commandId":"c2","type":"7","payload":"{}","uid":"AB12CD34"})"});
         },
         [&](Client& c) {
             auto r = c.InitializationCommands();
             if (!r) return r.error().Text();
             return r->size() == 2 && (*r)[1].Type.Code == "7" ? std::string() : std::string("wrong commands");
         },
         "",
         [](const fake::TaxCore& f) {
             auto r = f.Requests("commands");
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].Header("Accept"), "application/json");
             EXPECT_FALSE(r[0].HasHeader("Content-Type"));
             EXPECT_FALSE(r[0].HasHeader("Expect"));
             EXPECT_FALSE(r[0].Header("TaxCoreAuthenticationToken").empty());
         }},
        {"offline notice, 204",
         [](fake::TaxCore& f) { f.SetFault("status", {.status = 204}); },
         [&](Client& c) {
             auto r = c.NotifyOnlineStatus(false);
             if (!r) return r.error().Text();
             return r->empty() ? std::string() : std::string("commands");
         },
         "",
         [](const fake::TaxCore& f) {
             auto r = f.Requests("status");
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].body, "false");
             EXPECT_EQ(r[0].Header("Content-Type"), "application/json");
         }},
        {"500 trimmed",
         [](fake::TaxCore& f) { f.SetFault("status", {.status = 500, .body = " \n boom \t\n"}); },
         [&](Client& c) { return errText(c.NotifyOnlineStatus(true)); },
         "taxcore: 500 Internal Server Error: boom", nullptr},
        {"result id unescaped",
         nullptr,
         [&](Client& c) { return errText(c.NotifyCommandProcessed({.CommandID = "a/b", .Success = true})); },
         "",
         [](const fake::TaxCore& f) {
             // The id goes into the path as it stands, so its slash arrives as a slash; an escaped
             // one would be sent as a%2Fb. The body is the Success value alone.
             auto r = f.Results();
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].commandId, "a/b");
             EXPECT_EQ(r[0].body, "true");
         }},
        {"audit empty answer",
         [](fake::TaxCore& f) { f.SetFault("audit", {.status = 200, .body = ""}); },
         [&](Client& c) {
             auto r = c.SubmitAuditPackage({.Key = "k", .IV = "i", .Payload = "p"});
             if (!r) return r.error().Text();
             // This text marks a record without status. Any other is returned as it is, so a
             // mismatch shows what was decoded.
             return r->String() == "[status = null]" ? std::string() : r->String();
         },
         "",
         [](const fake::TaxCore& f) {
             auto r = f.Requests("audit");
             ASSERT_EQ(r.size(), 1u);
             // Compared as a whole string, which fixes the field names, their order and the
             // absence of spaces.
             EXPECT_EQ(r[0].body, R"({"key":"k","iv":"i","payload":"p"})");
         }},
        {"audit undecodable", [](fake::TaxCore& f) { f.SetFault("audit", {.status = 200, .body = "{\"status\":"}); },
         [&](Client& c) { return errText(c.SubmitAuditPackage({})); }, "taxcore: *", nullptr},
        {"audit answer over 16 MiB",
         [](fake::TaxCore& f) { f.SetFault("audit", {.status = 200, .body = std::string((16 << 20) + 1, ' ')}); },
         [&](Client& c) { return errText(c.SubmitAuditPackage({})); }, "taxcore: POST \"*", nullptr},
        {"proof request", nullptr,
         [&](Client& c) { return errText(c.RequestProofOfAudit({.AuditRequestPayload = "AQ==", .Sum = 5, .Limit = 9})); },
         "",
         [](const fake::TaxCore& f) {
             auto r = f.Requests("audit-proof");
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].body, R"({"auditRequestPayload":"AQ==","sum":5,"limit":9})");
         }},
        {"401 drops the token",
         [](fake::TaxCore& f) { f.SetFault("commands", {.status = 401, .count = 1}); },
         [&](Client& c) {
             // The fault applies once. The first call gets a token, meets the 401 and must forget
             // the token; the second then requests another and succeeds, which makes two tokens
             // issued. Had the token been kept, the count would be 1.
             auto first = c.InitializationCommands();
             if (first) return std::string("the 401 passed");
             if (!c.TokenExpired()) return std::string("the token was kept");
             return errText(c.InitializationCommands());
         },
         "", [](const fake::TaxCore& f) { EXPECT_EQ(f.TokensIssued(), 2); }},
        {"base URI ending in / gives //", nullptr,
         [&](Client& c) { return errText(c.InitializationCommands()); }, "",
         [](const fake::TaxCore& f) {
             // The path is appended with its own leading slash and the join is not tidied, so a
             // base URI ending in a slash gives a double one.
             auto r = f.Requests("commands");
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0].target, "//api/v3/sdc/commands");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (c.script) c.script(*fake);
        std::string got = c.call(*client);
        if (c.err.ends_with('*'))
            EXPECT_TRUE(got.starts_with(c.err.substr(0, c.err.size() - 1))) << got;
        else
            EXPECT_EQ(got, c.err);
        // Counted rather than compared with an empty list, because obtaining the token raises the
        // success notice. An endpoint failure must not add the connection warning.
        EXPECT_EQ(std::count(notices.begin(), notices.end(), kWarn), 0);
        if (c.check) c.check(*fake);
        fake->Stop();
    }
}

// All four threads may find no token. The lock is held through the token request, so the later
// ones wait and then use the token the first obtained. The handlers also run under that lock, so
// appending to tokens needs no lock of its own.
TEST_F(ClientRig, ConcurrentCallsShareOneTokenRequest) {
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] { ok += client->NotifyOnlineStatus(true).has_value(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(fake->TokensIssued(), 1);
    EXPECT_EQ(tokens, (std::vector<bool>{false, true}));
}

// The card's key reached, but TLS refuses it as the client key (here a 512-bit RSA key): the
// token request fails as a card-key failure, with its notice, before anything is sent.
TEST_F(ClientRig, ACardKeyTLSRefusesIsACardKeyFailure) {
    const fs::path d = Rig::dir / "weak";
    fs::create_directories(d);
    // Removes the token on every way out, a failed assertion included. It stands before the set-up
    // command so that a half-built token goes too.
    struct Drop {
        ~Drop() { Sh("softhsm2-util --delete-token --token KvirnWeak"); }
    } drop;
    // The key is converted to PKCS#8 for the import and the certificate to DER for the token and
    // for WeakCard. Both are stored under id 01, which pairs them. The PIN and the serialNumber
    // match what NewClient passes to InitService.
    ASSERT_EQ(Sh("cd " + d.string() +
                 "; { openssl req -x509 -newkey rsa:512 -nodes -keyout weak.key -out weak.pem -days 365 "
                 "-subj '/CN=Slaba Kasa/serialNumber=AB12CD34';"
                 "openssl pkcs8 -topk8 -nocrypt -in weak.key -out weak.p8;"
                 "openssl x509 -in weak.pem -outform DER -out weak.der;"
                 "softhsm2-util --init-token --free --label KvirnWeak --pin 1234 --so-pin 12345678;"
                 "softhsm2-util --import weak.p8 --token KvirnWeak --label card --id 01 --pin 1234;"
                 "pkcs11-tool --module " + kSoftHSM + " --token-label KvirnWeak --login --pin 1234 "
                 "--write-object weak.der --type cert --id 01 --label card; }"),
              0);
    // Presents the weak certificate as the card's own. A fallback slot is used only when it holds
    // the card's certificate, so this leads the client to the KvirnWeak token and not to another
    // one in the same module.
    class WeakCard final : public taxcore::Card {
    public:
        explicit WeakCard(fs::path der) : der_(std::move(der)) {}
        std::string TerminalName() const override { return "Virtual PCD 00 00"; }
        Result<std::vector<uint8_t>> CertificateDER() const override { return taxcore::testing::ReadBytes(der_); }

    private:
        fs::path der_;
    };
    // This second client shares the fixture's bus, so its events land in the same lists.
    auto weak = NewClient(std::make_shared<WeakCard>(d / "weak.der"));
    ASSERT_TRUE(weak);
    tokens.clear();
    logging::Capture logs;

    auto r = weak->InitializationCommands();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("taxcore: Error while accessing the card key: pkcs11: cannot use the client certificate"))
        << r.error().Text();
    // A key failure must be told apart from a network one: no NetError may be found in the error,
    // or it could be taken for a connection problem and raise the wrong notice.
    EXPECT_TRUE(IsKeystoreError(r.error()));
    EXPECT_EQ(r.error().As<NetError>(), nullptr);
    EXPECT_FALSE(IsConnectionProblem(r.error()));
    EXPECT_EQ(notices, (std::vector<std::string>{"error.keystore-error"}));
    EXPECT_EQ(tokens, (std::vector<bool>{false}));
    EXPECT_EQ(logs.Count({"Error in security layer"}), 1u);
    EXPECT_EQ(logs.Count({"Error while accessing resource"}), 0u);
    // The refusal comes while the client's TLS is being prepared, so the fake sees no request.
    EXPECT_TRUE(fake->Requests("token").empty());
    EXPECT_FALSE(weak->RequestInProgress());
}

}  // namespace
}  // namespace kvirn::taxcore
