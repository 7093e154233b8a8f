// Package answers through the real TaxCore client against the fake TaxCore, which opens and
// checks every package: the folder each package ends in and the token state, with the card's
// key in SoftHSM; another card's packages paused on refusal until the key-reset command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "card/testing/keys.hpp"
#include "events/bus.hpp"
#include "fake/taxcore/fake.hpp"
#include "taxcore/client/testing/rig.hpp"
#include "logging/capture.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/client/error.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"

namespace kvirn::taxcore::audit {
namespace {

namespace fs = std::filesystem;

using taxcore::testing::kSoftHSM;
using taxcore::testing::Rig;
using taxcore::testing::SoftCard;

// gtest takes ownership of the environment, so nothing deletes it here. The pointer exists so that
// the call runs during static initialisation, before the tests start.
const auto* const kRig = ::testing::AddGlobalTestEnvironment(new Rig);

// The audit side of the card: TaxCore's public key from the PKI, whose private half the fake holds.
class KeyCard final : public audit::Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{}; }
    Result<card::Bytes> StartAudit() override { return card::Bytes{1}; }
    // Reads the PEM file anew at each call and closes it before the key is converted. A file that
    // cannot be opened comes back as an error, not as an empty key.
    Result<card::RSAPublicKey> ExportPublicKey() override {
        FILE* f = fopen((Rig::Pki() / "taxcore.pub").c_str(), "r");
        if (!f) return Fail(Errorf("no taxcore.pub"));
        EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        fclose(f);
        auto out = card::testing::PublicKeyOf(key);
        // PEM_read_PUBKEY hands the key over to this method, so it is freed once PublicKeyOf has
        // made its result from it.
        EVP_PKEY_free(key);
        return out;
    }
};

// A payload shaped as the device writes it, for the card uid and counter n.
std::string Payload(const std::string& uid, int n) {
    // Doubled braces are literal ones for fmt, {0} is the uid and {1} the counter: uid AB12CD34
    // with n = 3 gives invoiceNumber "AB12CD34-AB12CD34-3" and totalCounter 3. The order of the
    // members and the lack of white space matter, because the fake reports either as a problem.
    return fmt::format(R"({{"request":{{"invoiceType":"Normal","transactionType":"Sale"}},"result":{{"requestedBy":"{0}",)"
                       R"("signedBy":"{0}","sdcDateTime":"2026-12-15T20:00:00.5Z","invoiceNumber":"{0}-{0}-{1}",)"
                       R"("verificationQRCode":null,"totalCounter":{1}}}}})",
                       uid, n);
}

// Wires the real client, store, command service and audit service to a fake of its own for each
// test. The parts are built in the order they depend on each other: fake, client, store, commands,
// audit service.
class AuditRig : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without the rig skips these tests. With KVIRN_RIG_REQUIRED set to 1 the same
        // reason fails them instead, so a run that must have the rig cannot pass by skipping.
        if (!Rig::skip.empty()) {
            if (const char* req = std::getenv("KVIRN_RIG_REQUIRED"); req && std::string(req) == "1") FAIL() << Rig::skip;
            GTEST_SKIP() << Rig::skip;
        }
        std::string why;
        auto options = Rig::FakeOptions();
        options.holdMs = 11000;  // past the client's 10 s
        fake_ = fake::TaxCore::Start(options, &why);
        ASSERT_TRUE(fake_) << why;
        // BaseURI reads fake_ whenever the client asks for it, so a test may replace the fake and
        // the same client then talks to the new one. SystemNow is left empty and Client::New fills
        // in the system clock.
        auto c = Client::New({.Bus = bus_,
                              .Now = [] { return model::Instant::FromUnix(std::time(nullptr)); },
                              .Online = [] { return true; },
                              .BaseURI = [this] { return fake_->BaseURI(); },
                              .Card = std::make_shared<SoftCard>(),
                              .PKCS11Paths = [] { return Result<std::vector<std::string>>(std::vector{kSoftHSM}); },
                              .RootsDir = Rig::Roots().string(),
                              .SystemNow = {}});
        ASSERT_TRUE(c) << c.error().Text();
        client_ = std::shared_ptr<Client>(std::move(*c));
        // Without a PIN the client refuses to ask for a token, so this has to come before the
        // first package is sent.
        client_->InitService("1234", "AB12CD34");

        // The folder carries the test's name, so packages of one test are not counted in another.
        dir_ = Rig::dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        store_ = esdc::store::New((dir_ / "data").string());
        model::Subject subject;
        subject.SerialNumber = "AB12CD34";
        // Makes AB12CD34 the current card of the store. Packages under another uid's folder then
        // count as another card's.
        ASSERT_TRUE(store_->Initialize(subject));
        // The real command service, reporting to the fake, with the key-reset command.
        auto cmds = commands::Service::New({.Store = store_,
                                            .Reporter = std::make_shared<commands::ReporterOf<Client>>(client_),
                                            .Now = [] { return model::Instant::FromUnix(std::time(nullptr)); },
                                            .Refresh = nullptr,
                                            .IsConnectionProblem = IsConnectionProblem});
        ASSERT_TRUE(cmds) << cmds.error().Text();
        commands_ = std::shared_ptr<commands::Service>(std::move(*cmds));
        // The callback looks up svc_ when the command runs, not now: svc_ is made further down and
        // is still null here.
        commands_->Register({*commands::NewTaxCorePublicKey([this] { svc_->Clear(); })});
        // The audit service gets the same client and command service as above. InProgress answers
        // false, so no run is cut short by an invoice.
        auto made = Service::New({
            .Card = std::make_shared<KeyCard>(),
            .TaxCore = std::make_shared<TaxCoreOf<Client>>(client_),
            .Commands = std::make_shared<CommandsOf<commands::Service>>(commands_),
            .Store = store_,
            .FiscalLock = fiscal_,
            .InProgress = [] { return false; },
            .Params = [] { return model::AuditParams{}; },
            .Now = {},
        });
        ASSERT_TRUE(made) << made.error().Text();
        svc_ = std::move(*made);
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped or failed SetUp too, when fake_ may still be null.
        if (fake_) fake_->Stop();
    }

    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::unique_ptr<fake::TaxCore> fake_;
    std::shared_ptr<Client> client_;
    fs::path dir_;
    std::mutex fiscal_;
    std::shared_ptr<esdc::store::Store> store_;
    std::shared_ptr<commands::Service> commands_;
    // Declared last and so destroyed first, while the lock, the store and the callbacks' other
    // targets still exist.
    std::unique_ptr<Service> svc_;
};

// Sends one package per row, checks where the first answer puts it, then lets a second run deliver
// whatever stayed pending.
TEST_F(AuditRig, EachAnswerSendsThePackageToItsFolder) {
    namespace store = esdc::store;
    struct Row {
        const char* answer;  // the fake's answer to the package
        store::Folder folder;
        bool tokenKept;
    };
    // Status 4 is accepted and 1 leaves the package pending; other decoded statuses reject it.
    // "empty" is among the rejected because a blank body decodes to a default AuditStatus. A
    // failed request (500, timeout, 401) keeps the package pending, and 401 alone also costs the
    // client its token.
    const Row rows[] = {
        {"4", store::UnapprovedDir, true},       {"1", store::PendingDir, true},
        {"3", store::RejectedDir, true},         {"null", store::RejectedDir, true},
        {"{}", store::RejectedDir, true},        {"empty", store::RejectedDir, true},
        {"500", store::PendingDir, true},        {"timeout", store::PendingDir, true},
        {"401", store::PendingDir, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        // The counter is raised here, before Payload uses it, so that the file name and the
        // invoice number inside agree: the first row is number 1 in both.
        const std::string name = "AB12CD34-AB12CD34-" + std::to_string(++n);
        const std::string payload = Payload("AB12CD34", n);
        ASSERT_TRUE(svc_->CreateFromJSON(payload, name));
        // The queued answer serves this row's first attempt; the fallback "4" accepts the retry
        // below.
        fake_->SetAuditAnswers("AB12CD34", {.queue = {row.answer}, .fallback = "4"});
        svc_->SubmitPending();
        EXPECT_TRUE(*store_->Exists(row.folder, name));
        // A dropped token counts as expired, which is how the 401 row shows here.
        EXPECT_EQ(client_->TokenExpired(), !row.tokenKept);
        // TaxCore opened what the device encrypted and found nothing wrong with it.
        auto seen = fake_->Packages();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().answer, row.answer);
        EXPECT_EQ(seen.back().plain, payload);
        EXPECT_EQ(seen.back().problems, std::vector<std::string>{});
        // A package left pending goes on once TaxCore answers normally.
        svc_->SubmitPending();
        // The rows "1", "500", "timeout" and "401" are sent a second time. After the 401 this also
        // needs a fresh token, which the client requests by itself.
        EXPECT_EQ(*svc_->PendingCount(), 0u);
    }
    // Rejected are "3", "null", "{}" and "empty", which makes 4. The other five rows end in
    // unapproved, one at once and four after the retry.
    EXPECT_EQ(*svc_->RejectedCount(), 4u);
    EXPECT_EQ(*svc_->UnapprovedCount(), 5u);

    // A connection reset leaves the package pending too.
    ASSERT_TRUE(svc_->CreateFromJSON(Payload("AB12CD34", 10), "AB12CD34-AB12CD34-10"));
    // The fault stays in force until it is replaced, so the default Fault below is what lets the
    // second run through.
    fake_->SetFault("audit", fake::Fault{.reset = true});
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 1u);
    fake_->SetFault("audit", fake::Fault{});
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 0u);
}

// The fake's checks find what a wrong payload would carry to TaxCore.
TEST_F(AuditRig, TaxCoreFindsWhatIsWrongInAPayload) {
    const std::string good = Payload("AB12CD34", 1);
    // Changes the first match in a copy of the good payload. The text in from must occur there:
    // otherwise find gives npos and replace throws std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Row {
        std::string payload;
        std::string problem;  // "" for none
    };
    // Each wrong row differs from the good payload in one respect, so exactly one problem is
    // expected. The row with +01:00 names the same moment as 20:00:00.5Z and is still reported,
    // since the check is on the form, not the time.
    const Row rows[] = {
        {good, ""},
        {R"({"result":{"sdcDateTime":"2026-12-15T20:00:00Z"},"request":{}})", "members other than request, result in this order"},
        {with(R"("invoiceType":"Normal","transactionType":"Sale")", R"("transactionType":"Sale","invoiceType":"Normal")"),
         "request: member invoiceType out of order"},
        {with(R"("invoiceType":"Normal")", R"("buyerId":null,"invoiceType":"Normal")"), "request.buyerId is null"},
        {with(R"("verificationQRCode":null)", R"("verificationQRCode":"iVBOR")"), "result.verificationQRCode is not null"},
        {with("20:00:00.5Z", "21:00:00.5+01:00"), "result.sdcDateTime is not in UTC"},
        {with(R"("request":{)", R"("request": {)"), "white space between tokens"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        ASSERT_TRUE(svc_->CreateFromJSON(row.payload, "AB12CD34-AB12CD34-" + std::to_string(++n)));
        svc_->SubmitPending();
        auto seen = fake_->Packages();
        // One new package per row also shows that the earlier ones left the pending folder: one
        // still there would be sent again and raise the count.
        ASSERT_EQ(seen.size(), static_cast<size_t>(n));
        // The wrong payloads must arrive byte for byte as well, or the problem found could come
        // from the packing and not from the row.
        EXPECT_EQ(seen.back().plain, row.payload);
        const std::vector<std::string> want = row.problem.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{row.problem};
        EXPECT_EQ(seen.back().problems, want);
    }
}

// Another card's packages refused by TaxCore wait until TaxCore's key-reset command, which
// arrives in the answer to one of the current card's packages and runs through the command
// service; the same run then sends the other card's packages.
TEST_F(AuditRig, AnotherCardRefusedIsPausedUntilTheKeyResetCommand) {
    namespace store = esdc::store;
    // The same path that the service builds for another card: data folder, uid, then the audit
    // folder's pending part.
    const fs::path other = dir_ / "data/EF56GH78/audit";
    fs::create_directories(other / "pending");
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "EF56GH78-EF56GH78-" + std::to_string(n);
        ASSERT_TRUE(svc_->CreateFromJSON(Payload("EF56GH78", n), name));
        // CreateFromJSON writes to the current card's pending folder, so the finished package is
        // moved over by hand. Path takes the name without its extension, while the target needs
        // ".json" to be picked up.
        fs::rename(*store_->Path(store::PendingDir, name), other / "pending" / (name + ".json"));
    }
    // The first package of that card is refused with 3; whatever follows is accepted.
    fake_->SetAuditAnswers("EF56GH78", {.queue = {"3"}, .fallback = "4"});
    ASSERT_TRUE(svc_->OthersPending());
    svc_->SubmitPending();
    // Two packages wait but one request is made, because a refusal ends the run for that card and
    // pauses it.
    EXPECT_EQ(fake_->Requests("audit").size(), 1u);
    EXPECT_FALSE(svc_->OthersPending());
    svc_->SubmitPending();  // paused: nothing of that card is sent
    EXPECT_EQ(fake_->Requests("audit").size(), 1u);
    // The refused package is still in pending along with the unsent one; for another card nothing
    // goes to the rejected folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(other / "pending"), fs::directory_iterator()), 2);

    // The command travels in the answer to the next audit request, which has to be accepted for
    // the command to be run.
    fake_->QueueCommands("AB12CD34", "audit", {R"({"commandId":"key-1","type":4,"payload":"","uid":"AB12CD34"})"});
    ASSERT_TRUE(svc_->CreateFromJSON(Payload("AB12CD34", 1), "AB12CD34-AB12CD34-1"));
    // The current card's package goes first, and its answer runs the command, which clears the
    // pause. The other cards are looked up after that, so both of their packages go in this same
    // run.
    svc_->SubmitPending();
    EXPECT_TRUE(*store_->Exists(store::UnapprovedDir, "AB12CD34-AB12CD34-1"));
    // The command service reports the outcome back to TaxCore, with "true" in the body for
    // success.
    ASSERT_EQ(fake_->Results().size(), 1u);
    EXPECT_EQ(fake_->Results()[0].commandId, "key-1");
    EXPECT_NE(fake_->Results()[0].body.find("true"), std::string::npos) << fake_->Results()[0].body;
    EXPECT_TRUE(fs::is_empty(other / "pending"));
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(fs::exists(other / "unapproved" / ("EF56GH78-EF56GH78-" + std::to_string(n) + ".json"))) << n;
    auto seen = fake_->Packages();
    // Four in all: the refused first package, the current card's one, then the refused one again
    // and the second of the other card.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& p : seen) EXPECT_EQ(p.problems, std::vector<std::string>{}) << p.plain;
    EXPECT_EQ(seen.back().card, "EF56GH78");
    EXPECT_EQ(seen.back().uid, "AB12CD34");  // sent with the current card's token
}

// Packages sent while nothing listens must all stay pending, with none rejected, and go out once
// each when TaxCore is back.
TEST_F(AuditRig, TaxCoreDownLosesNothing) {
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(svc_->CreateFromJSON(Payload("AB12CD34", i), "AB12CD34-AB12CD34-" + std::to_string(i)));
    fake_->Stop();  // the listener closed
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 12u);
    EXPECT_EQ(*svc_->RejectedCount(), 0u);
    std::string why;
    // The client is kept and finds the new fake through BaseURI.
    fake_ = fake::TaxCore::Start(Rig::FakeOptions(), &why);
    ASSERT_TRUE(fake_) << why;
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 0u);
    EXPECT_EQ(*svc_->UnapprovedCount(), 12u);
    // Twelve requests for twelve packages: none was sent twice after the outage.
    EXPECT_EQ(fake_->Requests("audit").size(), 12u);
    for (const auto& p : fake_->Packages()) EXPECT_EQ(p.problems, std::vector<std::string>{}) << p.plain;
}

}  // namespace
}  // namespace kvirn::taxcore::audit
