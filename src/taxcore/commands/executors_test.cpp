// End Audit with a scripted card over a real store.
#include "taxcore/commands/executors.hpp"

#include <gtest/gtest.h>

#include "esdc/store/marks.hpp"
#include "lib/codec/codec.hpp"
#include "taxcore/commands/test_env.hpp"

namespace kvirn::taxcore::commands {
namespace {

// The command payload is Base64 text, and the executor decodes it before the card sees it.
// ClosesTheCycle therefore compares the fake card's record with the eleven plain bytes of
// "proof-bytes".
const std::string kProof = codec::Base64(std::string_view("proof-bytes"));

// A package is named by a UID twice and then its counter. Names are passed without an extension,
// but a folder listing returns them with ".json".
std::string Pkg(int64_t n) { return fmt::format("AB12CD34-AB12CD34-{}", n); }

// Drives End Audit through the command service, with a scripted card and a real store. A bus
// subscriber notes each published sum and whether the fiscal lock was free at that moment, so
// tests can check the order of unlocking and publishing.
class EndAuditTest : public CommandsEnv {
protected:
    void SetUp() override {
        CommandsEnv::SetUp();
        // The first status answers the read before the proof and the second the read after it.
        // Sums carry four implied decimals: 500000 is logged as 50.0000 and 12345 as 1.2345.
        card_->amounts = {{500000, 1000000}, {12345, 1000000}};
        bus_->Subscribe<events::AmountStatusChange>([this](events::AmountStatusChange e) {
            published_.push_back(e.Status.Sum);
            // Probes the lock during delivery and gives it straight back, since the next command
            // has to take it.
            lockFreeAtPublish_ = fiscalLock_.try_lock();
            if (lockFreeAtPublish_) fiscalLock_.unlock();
        });
    }
    // Writes the start record that tells End Audit which counters the cycle covers. Both ends are
    // included, so Range(7, 7) covers package 7 alone.
    void Range(int64_t from, int64_t to) {
        Put(store::AuditDir, "start-audit", fmt::format(R"({{"startNumber":{},"endNumber":{}}})", from, to));
    }
    // A package leaves two files under one name, the package itself and its audit data, and End
    // Audit has to clear both.
    void Package(store::Folder f, int64_t n) {
        Put(f, Pkg(n));
        Put(store::AuditDataDir, Pkg(n));
    }
    // Goes through the service rather than calling the executor, so decoding errors and logging
    // are exercised too. Both flags are false, which makes it an unforced run.
    model::CommandExecutionResult Run(std::optional<std::string> payload = kProof) {
        auto r = svc_->execute(model::List<model::Command>{{Cmd("ea", "5", std::move(payload))}}, false, false);
        return r.at(0);
    }

    std::vector<int64_t> published_;
    bool lockFreeAtPublish_ = false;
};

TEST_F(EndAuditTest, ClosesTheCycle) {
    Range(1, 3);
    Package(store::UnapprovedDir, 1);
    Package(store::PendingDir, 2);
    Package(store::UnapprovedDir, 3);
    Put(store::PendingDir, Pkg(3));  // in both folders: removed from both
    Package(store::PendingDir, 4);   // outside the range
    Put(store::AuditDir, "proof-wait", "{}");
    bool heldDuringCard = false;
    card_->onEndAudit = [&] {
        heldDuringCard = !fiscalLock_.try_lock();
        if (!heldDuringCard) fiscalLock_.unlock();
    };
    logging::Capture logs;

    EXPECT_TRUE(Run().Success);

    // One entry means the card got the proof once, already decoded.
    EXPECT_EQ(card_->proofs, (std::vector<std::vector<uint8_t>>{{'p', 'r', 'o', 'o', 'f', '-', 'b', 'y', 't', 'e', 's'}}));
    EXPECT_EQ(Names(store::UnapprovedDir), std::vector<std::string>{});
    EXPECT_EQ(Names(store::PendingDir), std::vector<std::string>{Pkg(4) + ".json"});
    // Package 3 lay in two folders but ends up as a single approved file.
    EXPECT_EQ(Names(store::ApprovedDir),
              (std::vector<std::string>{Pkg(1) + ".json", Pkg(2) + ".json", Pkg(3) + ".json"}));
    EXPECT_EQ(Names(store::AuditDataDir), std::vector<std::string>{Pkg(4) + ".json"});
    EXPECT_FALSE(Has(store::AuditDir, "start-audit"));
    EXPECT_FALSE(Has(store::AuditDir, "proof-wait"));
    // The audited counters stay shown once their files are cleared, and the store's check is asked.
    EXPECT_EQ(store::ReadMarks(*store_).Audited, 3);
    EXPECT_EQ(cleared_, 1);
    // The record holds the sum read after the proof (12345, written as 1.2345), not the 50.0000
    // from before it.
    EXPECT_EQ(Read(store::AuditDir, "end-audit"), "{\n  \"timestamp\": \"2025-06-15T17:06:40.123\",\n  \"sum\": 1.2345\n}\n");
    EXPECT_EQ(published_, std::vector<int64_t>{12345});
    EXPECT_TRUE(heldDuringCard);
    EXPECT_TRUE(lockFreeAtPublish_);
    EXPECT_EQ(logs.Count({"AmountStatus before End Audit", "[sum = 50.0000, limit = 100.0000]"}), 1u);
    EXPECT_EQ(logs.Count({"AmountStatus after End Audit", "[sum = 1.2345, limit = 100.0000]"}), 1u);
    EXPECT_EQ(logs.Count({"Removing audit packages", "from=1", "to=3"}), 1u);
    EXPECT_EQ(logs.Count({"WARN"}), 0u);
}

// A positive number of days moves the audited package to the approved folder; 0 and -1 both delete
// it. In all three cases it leaves the unapproved folder and its audit data goes.
TEST_F(EndAuditTest, KeepDaysDecideBetweenKeepingAndDeleting) {
    for (int64_t keep : {90, 0, -1}) {
        SCOPED_TRACE(keep);
        keepDays_ = keep;
        Range(7, 7);
        Package(store::UnapprovedDir, 7);
        EXPECT_TRUE(Run().Success);
        EXPECT_FALSE(Has(store::UnapprovedDir, Pkg(7)));
        EXPECT_FALSE(Has(store::AuditDataDir, Pkg(7)));
        EXPECT_EQ(Has(store::ApprovedDir, Pkg(7)), keep > 0);
        // Clears the copy kept by the 90-day pass, which would otherwise still be there when the
        // next pass expects no approved file.
        fs::remove(File(store::ApprovedDir, Pkg(7)));
    }
}

// The visit stops kMaxEndAuditSpan past the start number: 1 + 100000 = 100001 is the last counter
// cleared, so 100002 and 250000 stay although the record's range reaches 250000.
TEST_F(EndAuditTest, RangeIsBoundedAndMayBeEmpty) {
    Range(1, 250000);
    for (int64_t n : {1, 100001, 100002, 250000}) Package(store::PendingDir, n);
    EXPECT_TRUE(Run().Success);
    EXPECT_EQ(Names(store::PendingDir), (std::vector<std::string>{Pkg(100002) + ".json", Pkg(250000) + ".json"}));

    // An end below the start covers no counter, so neither neighbour, 9 or 10, is touched. The
    // start record is still removed, as the cycle is closed.
    Range(10, 9);
    Package(store::PendingDir, 9);
    Package(store::PendingDir, 10);
    EXPECT_TRUE(Run().Success);
    EXPECT_TRUE(Has(store::PendingDir, Pkg(9)));
    EXPECT_TRUE(Has(store::PendingDir, Pkg(10)));
    EXPECT_FALSE(Has(store::AuditDir, "start-audit"));
}

// The card's acceptance closes the cycle even if no range is known. Without a range nothing says
// which packages were audited, so package 1 stays pending, while the wait marker goes and the end
// record is written.
TEST_F(EndAuditTest, WithoutAStartRecordTheCycleStillCloses) {
    Put(store::AuditDir, "proof-wait", "{}");
    Package(store::PendingDir, 1);
    logging::Capture logs;
    EXPECT_TRUE(Run().Success);
    EXPECT_EQ(logs.Count({"No unapproved Audit Packages for this Audit Cycle"}), 1u);
    EXPECT_TRUE(Has(store::PendingDir, Pkg(1)));
    EXPECT_FALSE(Has(store::AuditDir, "proof-wait"));
    EXPECT_TRUE(Has(store::AuditDir, "end-audit"));
    EXPECT_EQ(published_, std::vector<int64_t>{12345});
}

// A refusal is an answer, not an error, so the command reports success. Every file of the running
// cycle has to survive, because its own proof may still come.
TEST_F(EndAuditTest, RefusedProofIsProcessedButChangesNothing) {
    card_->accept = false;
    Range(1, 1);
    Package(store::UnapprovedDir, 1);
    Put(store::AuditDir, "proof-wait", "{}");
    EXPECT_TRUE(Run().Success);
    EXPECT_TRUE(Has(store::UnapprovedDir, Pkg(1)));
    EXPECT_TRUE(Has(store::AuditDir, "start-audit"));
    EXPECT_TRUE(Has(store::AuditDir, "proof-wait"));
    EXPECT_FALSE(Has(store::AuditDir, "end-audit"));
    EXPECT_EQ(store::ReadMarks(*store_).Audited, 0) << "a refused proof audits nothing";
    EXPECT_EQ(cleared_, 0);
    EXPECT_TRUE(published_.empty());
    // The one call is the read before the proof; the status is read again only once the card has
    // accepted.
    EXPECT_EQ(card_->amountCalls, 1);
}

// Each failure stops the command with its text, leaves the audit folder as it was at that
// moment and releases the fiscal lock.
TEST_F(EndAuditTest, Failures) {
    // cardTouched says whether the proof reached the card before the failure. In the first row the
    // asterisk of "no*base64" sits at index 2, the byte the error names, and decoding fails before
    // the card is asked.
    struct Case {
        const char* name;
        std::function<void(testing::FakeCard&)> script;
        std::optional<std::string> payload;
        std::string err;
        bool cardTouched;
        bool packageKept;
    } cases[] = {
        {"bad Base64", nullptr, "no*base64", "illegal base64 data at input byte 2", false, true},
        {"first amount status", [](auto& c) { c.amountError = Error::New("card: gone"); }, kProof,
         "Couldn't execute End Audit command: card: gone", false, true},
        {"card failure", [](auto& c) { c.endAuditError = Error::New("card: io"); }, kProof,
         "Couldn't execute End Audit command: card: io", true, true},
        {"second amount status",
         [](auto& c) {
             // The failing call is counted from zero, so 1 picks the read after the proof. The
             // card has the proof by then, yet the files stay as they were.
             c.amountError = Error::New("card: short");
             c.amountErrorAt = 1;
         },
         kProof, "Couldn't execute End Audit command: card: short", true, true},
        {"subject", [](auto& c) { c.subjectError = Error::New("card: no certificate"); }, kProof,
         "card: no certificate", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the proofs and scripted errors of the previous case, which would otherwise decide
        // this one.
        card_->Reset();
        card_->amounts = {{500000, 1000000}, {12345, 1000000}};
        if (c.script) c.script(*card_);
        Range(1, 1);
        Package(store::UnapprovedDir, 1);
        logging::Capture logs;
        EXPECT_FALSE(Run(c.payload).Success);
        EXPECT_EQ(logs.Count({"Error while executing command", "type=EndProofOfAudit", c.err}), 1u)
            << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
        EXPECT_EQ(!card_->proofs.empty(), c.cardTouched);
        EXPECT_EQ(Has(store::UnapprovedDir, Pkg(1)), c.packageKept);
        EXPECT_TRUE(Has(store::AuditDir, "start-audit"));
        EXPECT_FALSE(Has(store::AuditDir, "end-audit"));
        EXPECT_TRUE(published_.empty());
        // Has to be an ASSERT: unlocking a mutex that try_lock did not obtain is undefined.
        ASSERT_TRUE(fiscalLock_.try_lock());
        fiscalLock_.unlock();
    }
    // An unreadable start record.
    card_->Reset();
    Put(store::AuditDir, "start-audit", "{broken");
    logging::Capture logs;
    EXPECT_FALSE(Run().Success);
    EXPECT_EQ(logs.Count({"Could't read Start Audit record: store: couldn't retrieve object"}), 1u);
}

// The card's audit is already closed when the record is written, so a failed write is logged and
// does not fail the command. The new sum is still published.
TEST_F(EndAuditTest, FailedRecordWriteStillSucceeds) {
    fs::remove_all(File(store::AuditDir, ""));  // no audit folder: nothing can be written there
    logging::Capture logs;
    EXPECT_TRUE(Run().Success);
    EXPECT_EQ(logs.Count({"ERROR", "Couldn't save EndAuditRecord"}), 1u);
    EXPECT_EQ(published_, std::vector<int64_t>{12345});
}

// The braces follow the member order of EndAuditDeps: Card, Store, Bus, Now, FiscalLock, KeepDays.
// Each call nulls one required member, and Cleared is left empty throughout. FiscalLock is a
// reference, so mu has to outlive the executor made from it.
TEST(Executors, FactoriesRefuseMissingMembers) {
    std::mutex mu;
    auto st = store::New(fs::temp_directory_path().string());
    auto card = std::make_shared<testing::FakeCard>();
    auto now = [] { return kNow; };
    EXPECT_EQ(NewSecureElement(nullptr).error().Text(), "commands: SecureElement needs a Card");
    EXPECT_EQ(NewTaxCorePublicKey(nullptr).error().Text(), "commands: TaxCorePublicKey needs Reload");
    EXPECT_EQ(NewEndAudit({nullptr, st, events::NewBus(), now, mu, nullptr}).error().Text(),
              "commands: EndAudit needs a Card");
    EXPECT_EQ(NewEndAudit({card, nullptr, events::NewBus(), now, mu, nullptr}).error().Text(),
              "commands: EndAudit needs a Store");
    EXPECT_EQ(NewEndAudit({card, st, nullptr, now, mu, nullptr}).error().Text(), "commands: EndAudit needs a Bus");
    EXPECT_EQ(NewEndAudit({card, st, events::NewBus(), nullptr, mu, nullptr}).error().Text(),
              "commands: EndAudit needs Now");
    auto ea = NewEndAudit({card, st, events::NewBus(), now, mu, nullptr});  // KeepDays may be absent
    ASSERT_TRUE(ea);
    EXPECT_EQ((*ea)->Type().Code, "5");
    EXPECT_FALSE((*ea)->Initialized());
    EXPECT_FALSE((*ea)->RefreshConfiguration());

    std::vector<std::string> types;
    // The store was never initialised with a card, so there is no config folder to look in and no
    // executor may claim to be initialised.
    for (const auto& e : ConfigExecutors(st)) {
        types.push_back(e->Type().Code);
        EXPECT_TRUE(e->RefreshConfiguration());
        EXPECT_FALSE(e->Initialized());  // no card root
    }
    EXPECT_EQ(types, (std::vector<std::string>{"0", "1", "2", "7"}));
}

}  // namespace
}  // namespace kvirn::taxcore::commands
