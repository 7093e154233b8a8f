// End Audit and the raw card command through the real card service, pcscd's virtual reader
// and the card simulator, inside the rig.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "card/service.hpp"
#include "card/testing/audit_proof.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "fake/taxcore/fake.hpp"
#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"
#include "taxcore/commands/testing/fakes.hpp"

namespace kvirn::taxcore::commands {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;
using card::testing::SimCard;
using card::testing::WaitUntil;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error.
Bytes ReadBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// TaxCore's side of the audit cycle: opens every package with its private key, answers each
// with status 4 and the commands queued for the next answer, and keeps the proof requests.
class CycleTaxCore final : public audit::TaxCore {
public:
    // If the file cannot be opened or parsed, key_ stays null; EVP_PKEY_free accepts that in the
    // destructor.
    explicit CycleTaxCore(const fs::path& keyPem) {
        FILE* f = fopen(keyPem.c_str(), "r");
        if (f) key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        if (f) fclose(f);
    }
    ~CycleTaxCore() override { EVP_PKEY_free(key_); }
    Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& r) override {
        proofs.push_back(r);
        return {};
    }
    // Opens the package at once and keeps the plain text, so tests can compare it with what went
    // in. SubmitPending then finds status 4 and moves the package from pending to unapproved.
    Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage& p) override {
        opened.push_back(Open(p));
        model::AuditStatus s;
        s.Status = 4;
        // The exchange empties the queue, so the commands ride on one answer and are not repeated
        // with the next package.
        if (!next.empty()) s.Commands = std::exchange(next, {});
        return s;
    }
    std::vector<model::ProofOfAuditRequest> proofs;
    std::vector<std::string> opened;  // the plain payloads, empty when one did not open
    std::vector<model::Command> next;

private:
    // Opened as TaxCore opens it, by the fake TaxCore's own check.
    std::string Open(const model::AuditPackage& p) {
        // The fake's check takes the package as JSON, so its three fields are put back into that
        // form first.
        return fake::OpenPackage(key_, fmt::format(R"({{"key":"{}","iv":"{}","payload":"{}"}})", p.Key, p.IV, p.Payload)).plain;
    }
    EVP_PKEY* key_ = nullptr;
};

// Joins the real card service, store and command service around a simulated card. Card events and
// End Audit's new sum travel over the same bus, and the fixture collects the sums from it.
class CommandsRig : public ::testing::Test {
protected:
    // The keys are made once for the whole suite and shared by its tests. The process id in the
    // path keeps parallel runs apart. A failure is only noted here and asserted in each SetUp.
    static void SetUpTestSuite() {
        pki_ = fs::temp_directory_path() / ("kvirn-commands-pki-" + std::to_string(getpid()));
        pkiOK_ = card::testing::MakeTestPKI(pki_);
    }
    static void TearDownTestSuite() { fs::remove_all(pki_); }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(card::testing::VpcdAvailable(), "pcscd with vpcd");
        ASSERT_TRUE(pkiOK_) << "tests/rig/pki.sh failed";
        // Process id and test name together give each test its own folder; whatever an earlier run
        // left under that name is removed before use.
        dir_ = fs::temp_directory_path() / ("kvirn-commands-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        sim_ = std::make_unique<SimCard>(dir_, pki_, "1234");
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";
        card_ = card::NewService({.Events = std::make_shared<card::BusPublisher>(bus_),
                                 .Now = [] { return model::Instant::FromUnix(time(nullptr)); }}).value();
        // The service is started before the card goes in, so the tests also pass through its
        // detection of an inserted card.
        card_->Start();
        ASSERT_TRUE(sim_->Ok("insert"));
        // Detection takes time. The subject is needed as well as the state, because the store and
        // uid_ below are both taken from it.
        ASSERT_TRUE(WaitUntil([&] { return card_->State() == events::CardState::Locked && card_->Subject(); }))
            << "no Locked state";

        store_ = store::New((dir_ / "data").string());
        // Ties the store to this card's folders; the paths used by Put and Has depend on it.
        ASSERT_TRUE(store_->Initialize(*card_->Subject()));
        uid_ = card_->Subject()->UID();
        bus_->Subscribe<events::AmountStatusChange>([this](events::AmountStatusChange e) { sums_.push_back(e.Status.Sum); });

        auto svc = Service::New({.Store = store_,
                                 .Reporter = reporter_,
                                 .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                                 .Refresh = nullptr,
                                 .IsConnectionProblem = testing::IsOffline});
        ASSERT_TRUE(svc);
        svc_ = std::move(*svc);
        auto card = std::make_shared<CardOf<card::Service>>(card_);
        svc_->Register(ConfigExecutors(store_));
        // Both executors share one card adapter. With 90 days to keep, End Audit moves cleared
        // packages to the approved folder, where the tests look for them. Cleared is left empty,
        // which is allowed.
        svc_->Register({*NewSecureElement(card),
                        *NewEndAudit({.Card = card,
                                      .Store = store_,
                                      .Bus = bus_,
                                      .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                                      .FiscalLock = fiscalLock_,
                                      .KeepDays = [] { return int64_t{90}; }})});
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that stopped early, so card_ and sim_ may still be
        // null. The service is stopped before the card is removed and the simulator ends.
        if (card_) card_->Stop();
        card_.reset();
        if (sim_) sim_->Ok("remove");
        sim_.reset();
        fs::remove_all(dir_);
    }

    // The id is built from the type, so type "5" is reported as "id-5=true". The command carries
    // the UID of the inserted card.
    model::CommandExecutionResult Run(std::string type, std::string payload) {
        auto r = svc_->execute(model::List<model::Command>{{{"id-" + type, {type}, payload, uid_}}}, false, false);
        return r.at(0);
    }
    std::string Pkg(int64_t n) const { return fmt::format("{}-{}-{}", uid_, uid_, n); }
    // Writes the file directly at the store's path, without going through the services under test.
    // A failed ASSERT leaves this helper but not the calling test.
    void Put(store::Folder f, const std::string& name, const std::string& content = "{}") {
        ASSERT_TRUE(store::WriteFile(*store_->Path(f, name), content));
    }
    bool Has(store::Folder f, const std::string& name) { return *store_->Exists(f, name); }
    // The simulator's journal: "name apdu-hex" per APDU.
    std::vector<std::string> Apdus() {
        std::vector<std::string> out;
        // Asks the simulator over its socket in the test folder. The journal also has entries of
        // other kinds, which are filtered out below.
        auto doc = json::Parse(card::testing::SimCommand((dir_ / "sim.sock").string(), "journal"));
        if (!doc) return out;
        for (auto e : doc->Root().Find("journal"))
            if (e.Find("kind").Found() && e.Find("kind").Text() == "apdu")
                out.push_back(std::string(e.Find("name").Text()) + " " + std::string(e.Find("apdu").Text()));
        return out;
    }

    static inline fs::path pki_;
    static inline bool pkiOK_ = false;
    fs::path dir_;
    std::unique_ptr<SimCard> sim_;
    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::shared_ptr<card::Service> card_;
    std::shared_ptr<store::Store> store_;
    std::string uid_;
    std::shared_ptr<testing::FakeReporter> reporter_ = std::make_shared<testing::FakeReporter>();
    // End Audit keeps a reference to this mutex. It is declared before svc_, so it is destroyed
    // after the service that owns the executor.
    std::mutex fiscalLock_;
    std::unique_ptr<Service> svc_;
    std::vector<int64_t> sums_;
};

// Covers End Audit alone: the card's audit is started directly and the files of the cycle are laid
// out by hand, without the audit service.
TEST_F(CommandsRig, EndAuditThroughTheCard) {
    // The sum has to be set before StartAudit, because the card later takes off the sum it had at
    // that moment. That is what brings the final status to 0.
    ASSERT_TRUE(sim_->Ok(R"(set {"sum": 250000})"));
    auto request = card_->StartAudit();
    ASSERT_TRUE(request) << request.error().Text();
    // Covers counters 1 and 2. Package 1 is pending with audit data, package 2 is unapproved
    // without any, and package 3 lies outside and has to stay.
    Put(store::AuditDir, "start-audit", R"({"startNumber":1,"endNumber":2})");
    Put(store::AuditDir, "proof-wait", "{}");
    Put(store::PendingDir, Pkg(1));
    Put(store::AuditDataDir, Pkg(1));
    Put(store::UnapprovedDir, Pkg(2));
    Put(store::PendingDir, Pkg(3));
    // The proof is made from this very request, so it fits the audit the card has just started and
    // no later one.
    const std::string proof = codec::Base64(card::testing::AuditProof(*request, ReadBytes(pki_ / "proof.key")));

    auto r = Run("5", proof);
    EXPECT_TRUE(r.Success);
    EXPECT_FALSE(Has(store::PendingDir, Pkg(1)));
    EXPECT_FALSE(Has(store::UnapprovedDir, Pkg(2)));
    EXPECT_TRUE(Has(store::PendingDir, Pkg(3)));
    EXPECT_TRUE(Has(store::ApprovedDir, Pkg(1)));
    EXPECT_FALSE(Has(store::AuditDir, "start-audit"));
    EXPECT_FALSE(Has(store::AuditDir, "proof-wait"));
    auto amount = card_->AmountStatus();
    ASSERT_TRUE(amount);
    EXPECT_EQ(amount->Sum, 0);  // the card's audit closed: the sum at its start is taken off
    model::EndAuditRecord record;
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "end-audit", record));
    // The record stores the sum with four decimals, so zero reads "0.0000".
    EXPECT_EQ(record.Sum->String(), "0.0000");
    EXPECT_EQ(sums_, std::vector<int64_t>{0});
    EXPECT_EQ(reporter_->Reports(), std::vector<std::string>{"id-5=true"});

    // The same proof again is stale: the card refuses it, the command still counts as done
    // and nothing of the next cycle is touched.
    Put(store::AuditDir, "start-audit", R"({"startNumber":3,"endNumber":3})");
    logging::Capture logs;
    EXPECT_TRUE(Run("5", proof).Success);
    // The new range, 3 to 3, covers this package, so it would have been cleared had the card
    // accepted the old proof.
    EXPECT_TRUE(Has(store::PendingDir, Pkg(3)));
    EXPECT_TRUE(Has(store::AuditDir, "start-audit"));
    // Still the one sum from the first run: a refusal publishes nothing.
    EXPECT_EQ(sums_.size(), 1u);
    EXPECT_EQ(logs.Count({"EndAudit command failed. This is ok if another Audit Cycle started before this call"}), 1u);
}

// The whole cycle through the card: packages sent and approved, the proof of audit from the
// card's Start Audit, End Audit delivered in a package answer, the covered packages cleared.
TEST_F(CommandsRig, WholeAuditCycle) {
    ASSERT_TRUE(sim_->Ok(R"(set {"sum": 250000})"));
    auto taxcore = std::make_shared<CycleTaxCore>(pki_ / "taxcore.key");
    // The auditor borrows the command service through a shared_ptr with an empty deleter, so the
    // fixture stays its owner and has to outlive the auditor. Both use the same fiscal lock, which
    // End Audit takes itself; the auditor must therefore not hold it while running the commands of
    // an answer.
    auto made = audit::Service::New({
        .Card = std::make_shared<audit::CardOf<card::Service>>(card_),
        .TaxCore = taxcore,
        .Commands = std::make_shared<audit::CommandsOf<Service>>(std::shared_ptr<Service>(svc_.get(), [](auto*) {})),
        .Store = store_,
        .FiscalLock = fiscalLock_,
        .InProgress = [] { return false; },
        .Params = [] { return model::AuditParams{}; },
        .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
    });
    ASSERT_TRUE(made) << made.error().Text();
    auto& auditor = **made;
    for (int n = 1; n <= 3; ++n) {
        // Stands in for the audit data of invoice n; the package itself is made from the JSON on
        // the next line.
        Put(store::AuditDataDir, Pkg(n), R"({"request":null,"result":null})");
        ASSERT_TRUE(auditor.CreateFromJSON(fmt::format(R"({{"request":{{}},"result":{{"totalCounter":{}}}}})", n), Pkg(n)));
    }
    auditor.SubmitPending();
    ASSERT_EQ(taxcore->opened.size(), 3u);
    // The package opens with TaxCore's private key to exactly the JSON it was created from.
    EXPECT_EQ(taxcore->opened[0], R"({"request":{},"result":{"totalCounter":1}})");
    // Accepted packages wait here until an End Audit covers them; none is left pending.
    EXPECT_EQ(*auditor.UnapprovedCount(), 3u);
    EXPECT_EQ(*auditor.PendingCount(), 0u);

    // Starts the audit on the card, sends its request with the sum of 250000 to TaxCore and
    // records the range of packages sent so far, 1 to 3.
    ASSERT_TRUE(auditor.StartAudit());
    ASSERT_EQ(taxcore->proofs.size(), 1u);
    EXPECT_EQ(taxcore->proofs[0].Sum, 250000);
    model::StartAudit range;
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "start-audit", range));
    EXPECT_EQ(range.StartNumber, 1);
    EXPECT_EQ(range.EndNumber, 3);
    EXPECT_TRUE(Has(store::AuditDir, "proof-wait"));

    // TaxCore's End Audit rides on the answer to the next package.
    auto startAnswer = codec::DecodeBase64(taxcore->proofs[0].AuditRequestPayload);
    ASSERT_TRUE(startAnswer);
    // Built from the request TaxCore received, so the proof depends on the card's answer having
    // reached it intact.
    const std::string proof = codec::Base64(card::testing::AuditProof(*startAnswer, ReadBytes(pki_ / "proof.key")));
    taxcore->next = {model::Command{"end-1", {"5"}, proof, uid_}};
    // Created after the range was recorded, so package 4 carries the End Audit command back
    // without being covered by it.
    ASSERT_TRUE(auditor.CreateFromJSON(R"({"n":4})", Pkg(4)));
    auditor.SubmitPending();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_FALSE(Has(store::UnapprovedDir, Pkg(n))) << n;
        EXPECT_TRUE(Has(store::ApprovedDir, Pkg(n))) << n;
    }
    EXPECT_TRUE(Has(store::UnapprovedDir, Pkg(4)));  // outside the range: the next cycle's
    EXPECT_TRUE(Has(store::AuditDir, "end-audit"));
    EXPECT_FALSE(Has(store::AuditDir, "start-audit"));
    EXPECT_FALSE(Has(store::AuditDir, "proof-wait"));
    // One sum of 0: the 250000 at the start of the audit has been taken off.
    EXPECT_EQ(sums_, std::vector<int64_t>{0});
    EXPECT_EQ(reporter_->Reports(), std::vector<std::string>{"end-1=true"});

    // The same proof again is stale: the card refuses it and the new cycle keeps its package.
    ASSERT_TRUE(auditor.StartAudit());  // throttled: within 5 minutes of the last request
    // The range covers package 4, now unapproved. If the stale proof were accepted, this package
    // and the start record would both be gone.
    Put(store::AuditDir, "start-audit", fmt::format(R"({{"startNumber":4,"endNumber":4}})"));
    taxcore->next = {model::Command{"end-2", {"5"}, proof, uid_}};
    ASSERT_TRUE(auditor.CreateFromJSON(R"({"n":5})", Pkg(5)));
    auditor.SubmitPending();
    EXPECT_TRUE(Has(store::UnapprovedDir, Pkg(4)));
    EXPECT_TRUE(Has(store::AuditDir, "start-audit"));
    EXPECT_EQ(sums_.size(), 1u);
}

// The payload has to reach the card as the data of a single APDU, byte for byte.
TEST_F(CommandsRig, CardCommandReachesTheCardUnchanged) {
    // Empties the journal, so the APDUs of SetUp do not count.
    ASSERT_TRUE(sim_->Ok("clear"));
    EXPECT_TRUE(Run("8", codec::Base64(Bytes{0x01, 0x02, 0x03})).Success);
    auto seen = Apdus();
    ASSERT_FALSE(seen.empty());
    // A four-byte header, 88 40 04 00, then the length 03 and the three payload bytes 01 02 03.
    EXPECT_EQ(seen.back(), "SeCommand 8840040003010203");

    // Bad Base64: the card sees nothing.
    ASSERT_TRUE(sim_->Ok("clear"));
    logging::Capture logs;
    // "AQID" is a complete group for 01 02 03, so the stray character is at index 4, the position
    // the error names.
    EXPECT_FALSE(Run("8", "AQID!").Success);
    EXPECT_TRUE(Apdus().empty());
    EXPECT_EQ(logs.Count({"Error while executing command", "illegal base64 data at input byte 4"}), 1u);

    // The card's refusal is the command's failure.
    ASSERT_TRUE(sim_->Ok(R"(set {"sw": {"40": "6A80"}})"));
    // The payload is valid this time, so the failure comes from the status word 6A80 set for
    // instruction 40, the second byte of the APDU above.
    EXPECT_FALSE(Run("8", "AQID").Success);
    EXPECT_EQ(logs.Count({"Error while executing Secure Element command: "}), 1u);
    // A failed command is reported too, so there is one entry for each of the three runs.
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"id-8=true", "id-8=false", "id-8=false"}));
}

}  // namespace
}  // namespace kvirn::taxcore::commands
