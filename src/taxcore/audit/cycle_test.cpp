// The audit cycle against scripted TaxCore answers: submission and its folders, other cards,
// the proof request with its records, the recovery passes and the task bodies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "card/testing/keys.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/client/error.hpp"

namespace kvirn::taxcore::audit {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;
using namespace std::chrono_literals;

// Made once and shared. These tests use the public half only, as they look at where packages go
// and not at what is in them.
EVP_PKEY* Key() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Gives a fixed audit request and counts how often it was asked for one.
class ScriptCard : public Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return status; }
    Result<card::RSAPublicKey> ExportPublicKey() override {
        return card::testing::PublicKeyOf(Key());
    }
    Result<card::Bytes> StartAudit() override {
        // Counted before the failure check, so the totals below include the refused call.
        starts++;
        if (startFails) return Fail(Error::New("card: no"));
        return card::Bytes{1, 2, 3};
    }
    // The first number is Sum, which the proof request must carry on to TaxCore and which
    // CheckAuditIssues looks at.
    model::AmountStatus status{120000, 10000000};
    int starts = 0;
    bool startFails = false;
};

// One scripted answer: a status (none for an empty body), or a failure.
struct Answer {
    std::optional<int64_t> status;
    bool connection = false;  // a connection problem
    bool failure = false;     // any other failure
    bool commands = false;    // the answer carries one command
};

// Records what it is sent and answers from script, one entry per package, then from fallback. The
// records are what the tests use to check order, batch size and stopping points.
class ScriptTaxCore : public TaxCore {
public:
    Result<void> RequestProofOfAudit(const model::ProofOfAuditRequest& r) override {
        proofs.push_back(r);
        if (proofFails) return Fail(NewError(Error::New("down"), true));
        return {};
    }
    Result<model::AuditStatus> SubmitAuditPackage(const model::AuditPackage& p) override {
        sent.push_back(p.Payload);
        // Runs after the package is recorded and before the answer is given, so a hook sees a
        // count that includes the package now being sent.
        if (onSend) onSend();
        Answer a = fallback;
        if (!script.empty()) {
            a = script.front();
            script.pop_front();
        }
        // The flag passed to NewError marks a connection problem; the service treats the two kinds
        // of failure differently in its log.
        if (a.connection) return Fail(NewError(Error::New("taxcore: timeout"), true));
        if (a.failure) return Fail(NewError(Error::New("Error while accessing the card key: x"), false));
        model::AuditStatus s;
        s.Status = a.status;
        if (a.commands) s.Commands = std::vector<model::Command>{model::Command{"c1", model::CommandType{"0"}, {}, {}}};
        return s;
    }
    std::deque<Answer> script;
    // Status 4 counts as approved, so tests that set no script see their own packages move to the
    // unapproved folder.
    Answer fallback{4};
    std::vector<std::string> sent;  // the payload texts, in order
    std::vector<model::ProofOfAuditRequest> proofs;
    bool proofFails = false;
    std::function<void()> onSend;
};

// Adds up the commands handed over, not the calls, and checks that the service asks for forced
// execution each time.
class CountCommands : public Commands {
public:
    std::vector<model::CommandExecutionResult> Execute(const model::List<model::Command>& c, bool force) override {
        EXPECT_TRUE(force);
        calls += c ? c->size() : 0;
        return {};
    }
    size_t calls = 0;
};

class CycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cycle-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = store::New((dir_ / "data").string());
        model::Subject subject;
        subject.SerialNumber = "CARDA";
        ASSERT_TRUE(store_->Initialize(subject));
        // Two clocks that tests move apart: now_ dates the stored records and the age checks,
        // while sys_ drives the five-minute throttle of the proof request.
        now_ = model::Instant::FromUnix(1797330030);
        sys_ = std::chrono::system_clock::time_point(std::chrono::seconds(1797330030));
        // The lambdas read the fixture's members at each call, so a test can change flag,
        // parameters or time after the service is built.
        auto made = Service::New({
            .Card = card_,
            .TaxCore = taxcore_,
            .Commands = commands_,
            .Store = store_,
            .FiscalLock = fiscal_,
            .InProgress = [this] { return inProgress_; },
            .Params = [this] { return params_; },
            .Now = [this] { return now_; },
            .SystemNow = [this] { return sys_; },
        });
        ASSERT_TRUE(made) << made.error().Text();
        svc_ = std::move(*made);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Dir(store::Folder f) const { return *store_->DirPath(f); }
    // Another card's folders lie beside the current card's, under its own UID in the same data
    // folder.
    fs::path OtherDir(const std::string& uid, store::Folder f) const { return dir_ / "data" / uid / f->Path(); }
    // A package file whose payload text is its name, modified at ms.
    static void Put(const fs::path& dir, const std::string& name, int64_t ms) {
        // The store set up folders for the current card only, so those of other cards are made
        // here.
        fs::create_directories(dir);
        const fs::path p = dir / (name + ".json");
        // The stream is closed at the end of this statement; a later flush would overwrite the
        // file time set below.
        std::ofstream(p) << json::Marshal(model::AuditPackage{"k", "i", name});
        const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    static std::vector<std::string> Names(const fs::path& dir) {
        // A missing folder counts as empty. Subfolders are listed too, and the names are sorted
        // because directory order is not fixed.
        std::vector<std::string> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().stem().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string Pkg(int n) { return "CARDA-CARDA-" + std::to_string(n); }

    fs::path dir_;
    std::mutex fiscal_;
    std::shared_ptr<ScriptCard> card_ = std::make_shared<ScriptCard>();
    std::shared_ptr<ScriptTaxCore> taxcore_ = std::make_shared<ScriptTaxCore>();
    std::shared_ptr<CountCommands> commands_ = std::make_shared<CountCommands>();
    std::shared_ptr<store::Store> store_;
    bool inProgress_ = false;
    model::AuditParams params_;
    model::Instant now_;
    std::chrono::system_clock::time_point sys_;
    std::unique_ptr<Service> svc_;
};

// TaxCore, Commands and Now are empty here as well but are not named in the error, so a service
// can be built without them.
TEST_F(CycleTest, FactoryNamesWhatIsMissing) {
    std::mutex m;
    auto made = Service::New({.Card = nullptr, .TaxCore = nullptr, .Commands = nullptr, .Store = nullptr,
                              .FiscalLock = m, .InProgress = {}, .Params = {}, .Now = {}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "audit: missing Card, Store, InProgress, Params");
}

// The script gives one answer per row, and the package must end in one folder only. Status 1 and
// both kinds of failure leave it pending for another try, while status 3 or no status rejects it.
TEST_F(CycleTest, EachAnswerSendsThePackageToItsFolder) {
    struct Row {
        const char* name;
        Answer answer;
        store::Folder folder;
        size_t commands;
        const char* log;  // an expected ERROR line, or empty
    };
    const Row rows[] = {
        {"approved", {4, false, false, true}, store::UnapprovedDir, 1, ""},
        {"pending", {1, false, false, true}, store::PendingDir, 0, "wrong status recieved [status = 1]"},
        {"refused", {3, false, false, true}, store::RejectedDir, 0, "wrong status recieved [status = 3]"},
        {"no status", {std::nullopt}, store::RejectedDir, 0, "wrong status recieved [status = null]"},
        {"time-out", {std::nullopt, true}, store::PendingDir, 0, ""},
        {"card key", {std::nullopt, false, true}, store::PendingDir, 0, "Couldn't submit Audit Package"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one package name, so what the previous row left is removed first.
        for (auto f : {store::PendingDir, store::UnapprovedDir, store::RejectedDir})
            for (const auto& e : fs::directory_iterator(Dir(f))) fs::remove(e.path());
        commands_->calls = 0;
        Put(Dir(store::PendingDir), Pkg(1), 1000);
        taxcore_->script = {row.answer};
        logging::Capture logs(logging::Level::Debug);
        svc_->SubmitPending();
        EXPECT_EQ(Names(Dir(row.folder)), std::vector<std::string>{Pkg(1)});
        // The three counts add up to 1, so the package was moved and not copied or lost.
        EXPECT_EQ(*svc_->PendingCount() + *svc_->UnapprovedCount() + *svc_->RejectedCount(), 1u);
        // The pending and refused answers carry a command too, but only the approved one may have
        // it executed.
        EXPECT_EQ(commands_->calls, row.commands);
        // A time-out leaves no such error line, while a failure that is not a connection problem
        // does.
        if (*row.log) EXPECT_EQ(logs.Count({"Error while submitting Audit Package", row.log}), 1u);
        else EXPECT_EQ(logs.Count({"Error while submitting Audit Package"}), 0u);
    }
}

TEST_F(CycleTest, BatchTakesTheOldestAndLeavesTheRestForLaterRuns) {
    // Times fall as numbers rise, so Pkg(45) is the oldest. Sending by name would begin elsewhere
    // and fail the checks below.
    for (int i = 1; i <= 45; ++i) Put(Dir(store::PendingDir), Pkg(i), 100000 - i);  // newest first by name
    // Older than all the others, yet it must wait: the current card's packages come first and use
    // up the first run.
    Put(OtherDir("CARDB", store::PendingDir), "CARDB-CARDB-1", 1);
    svc_->SubmitPending();
    ASSERT_EQ(taxcore_->sent.size(), 30u);
    // Thirty packages from the oldest on are numbers 45 down to 16, which leaves 15 to 1.
    EXPECT_EQ(taxcore_->sent.front(), Pkg(45));
    EXPECT_EQ(taxcore_->sent.back(), Pkg(16));
    EXPECT_EQ(*svc_->PendingCount(), 15u);
    // The second run sends the 15 left, then 15 of the other card's budget.
    svc_->SubmitPending();
    // 30 from the first run, 15 left over and 1 of the other card make 46.
    EXPECT_EQ(taxcore_->sent.size(), 46u);
    EXPECT_EQ(taxcore_->sent.back(), "CARDB-CARDB-1");
    EXPECT_EQ(Names(OtherDir("CARDB", store::UnapprovedDir)), std::vector<std::string>{"CARDB-CARDB-1"});
    EXPECT_EQ(*svc_->PendingCount(), 0u);
}

// Only the other card's pending folder exists beforehand, so the service has to create the
// unapproved one itself when it moves the package.
TEST_F(CycleTest, AnotherCardsUnapprovedFolderHasTheStoresMode) {
    Put(OtherDir("CARDB", store::PendingDir), "CARDB-CARDB-1", 1);
    // With no mask the mode is exactly what the service asked for, so a folder made with default
    // rights would show. The mask belongs to the whole process and is put back right after the
    // run.
    const mode_t before = ::umask(0);
    svc_->SubmitPending();
    ::umask(before);
    struct stat st{};
    ASSERT_EQ(::stat(OtherDir("CARDB", store::UnapprovedDir).c_str(), &st), 0);
    // The mask 07777 drops the file type bits and keeps the permissions and special bits.
    EXPECT_EQ(st.st_mode & 07777, store::kFolderMode);
    EXPECT_EQ(Names(OtherDir("CARDB", store::UnapprovedDir)), std::vector<std::string>{"CARDB-CARDB-1"});
}

TEST_F(CycleTest, AnInvoiceBeingSignedEndsTheRunAtTheNextPackage) {
    for (int i = 1; i <= 30; ++i) Put(Dir(store::PendingDir), Pkg(i), 1000 + i);
    taxcore_->onSend = [this] {
        // Set while the fifth package is under way: that one is still finished and moved, and the
        // sixth is not begun.
        if (taxcore_->sent.size() == 5) inProgress_ = true;
    };
    logging::Capture logs(logging::Level::Debug);
    svc_->SubmitPending();
    EXPECT_EQ(taxcore_->sent.size(), 5u);
    EXPECT_EQ(*svc_->UnapprovedCount(), 5u);
    EXPECT_EQ(logs.Count({"Submitting canceled: invoice in progress"}), 1u);
}

// A refusal of another card's package leaves it in its pending folder and stops further sending
// for that card, unlike the current card, whose refused package goes to the rejected folder.
TEST_F(CycleTest, AnotherCardRefusedIsPausedUntilClear) {
    Put(OtherDir("CARDB", store::PendingDir), "CARDB-CARDB-1", 1);
    Put(OtherDir("CARDB", store::PendingDir), "CARDB-CARDB-2", 2);
    // A subfolder is not a package: it must be neither sent nor moved, though Names() lists it,
    // hence the 3 below.
    fs::create_directories(OtherDir("CARDB", store::PendingDir) / "sub");
    EXPECT_TRUE(svc_->OthersPending());
    taxcore_->script = {{3}};
    svc_->SubmitPending();
    EXPECT_EQ(taxcore_->sent.size(), 1u);
    // The two packages are still there, but a paused card no longer counts as having something to
    // send.
    EXPECT_FALSE(svc_->OthersPending());
    svc_->SubmitPending();
    EXPECT_EQ(taxcore_->sent.size(), 1u);
    EXPECT_EQ(Names(OtherDir("CARDB", store::PendingDir)).size(), 3u);

    svc_->Clear();  // the key-reset command
    EXPECT_TRUE(svc_->OthersPending());
    svc_->SubmitPending();
    // One refused attempt before, and both packages now.
    EXPECT_EQ(taxcore_->sent.size(), 3u);
    EXPECT_EQ(Names(OtherDir("CARDB", store::UnapprovedDir)),
              (std::vector<std::string>{"CARDB-CARDB-1", "CARDB-CARDB-2"}));
    EXPECT_EQ(Names(OtherDir("CARDB", store::PendingDir)), std::vector<std::string>{"sub"});
}

// A-12000 has too few parts and a-b-c has no number at the end, so neither may count; with the
// first the range would end at 12000. A folder that does not exist is passed over without an
// error.
TEST_F(CycleTest, RangeOfCountersFromNames) {
    const fs::path d = dir_ / "range";
    for (std::string n : {"A-B-12.json", "A-B-7.json", "A-B-9.JSON", "A-12000.json", "a-b-c.json"})
        Put(d, n.substr(0, n.size() - 5), 1), fs::rename(d / (n.substr(0, n.size() - 5) + ".json"), d / n);
    auto r = StartAuditRange({}, {d.string(), (dir_ / "missing").string()});
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->StartNumber, 7);
    EXPECT_EQ((*r)->EndNumber, 12);
    // A stop function that returns true ends the search with a success that holds no range.
    auto none = StartAuditRange([] { return true; }, {d.string()});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(CycleTest, ProofRequestRecordsTheRangeAndTheWait) {
    logging::Capture logs(logging::Level::Debug);
    // Nothing waiting: the card is not asked and the throttle not stamped.
    ASSERT_TRUE(svc_->StartAudit());
    // The early return matters below as well: if it had stamped the throttle, the next call would
    // be refused.
    EXPECT_EQ(card_->starts, 0);
    EXPECT_EQ(logs.Count({"No unapproved Audit Packages found"}), 1u);

    // Put in no order, since the range must come from the smallest and largest number.
    for (int n : {12, 7, 9}) Put(Dir(store::UnapprovedDir), Pkg(n), 1);
    ASSERT_TRUE(svc_->StartAudit());
    EXPECT_EQ(card_->starts, 1);
    ASSERT_EQ(taxcore_->proofs.size(), 1u);
    // Base64 of the bytes 1, 2, 3 that the card returned.
    EXPECT_EQ(taxcore_->proofs[0].AuditRequestPayload, "AQID");
    EXPECT_EQ(taxcore_->proofs[0].Sum, 120000);
    model::StartAudit range;
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "start-audit", range));
    EXPECT_EQ(range.StartNumber, 7);
    EXPECT_EQ(range.EndNumber, 12);
    model::ProofWait wait;
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "proof-wait", wait));
    // A first request opens the wait, so both times are the same.
    EXPECT_EQ(wait.Since.instant, now_);
    EXPECT_EQ(wait.Last.instant, now_);

    // Two minutes later: throttled; five minutes later it runs, an hour on keeps "since".
    sys_ += 2min;
    // An hour passes on this clock but only two minutes on the other, and the call is still
    // throttled, so the throttle does not read now_.
    now_ = now_.Add(1h);
    ASSERT_TRUE(svc_->StartAudit());
    EXPECT_EQ(card_->starts, 1);
    EXPECT_EQ(logs.Count({"Proof of Audit was requested less than 5 minutes ago"}), 1u);
    // Two and three minutes make exactly five, which is enough, as only less than five is refused.
    sys_ += 3min;
    ASSERT_TRUE(svc_->StartAudit());
    EXPECT_EQ(card_->starts, 2);
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "proof-wait", wait));
    // The wait still counts from the first request, an hour earlier; only the last request moves
    // on.
    EXPECT_EQ(wait.Since.instant, now_.Add(-1h));
    EXPECT_EQ(wait.Last.instant, now_);

    // Two hours after the last request a new wait opens.
    sys_ += 3h;
    now_ = now_.Add(2h);
    ASSERT_TRUE(svc_->StartAudit());
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "proof-wait", wait));
    // The gap is exactly two hours by now_, and that already ends the old wait.
    EXPECT_EQ(wait.Since.instant, now_);

    // A card that fails: the error is given and the throttle is not stamped.
    sys_ += 10min;
    card_->startFails = true;
    auto failed = svc_->StartAudit();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("Error while executing Start Audit command: "));
    card_->startFails = false;
    // No time has passed since the failed try, so this succeeds only because the failure left the
    // throttle alone.
    ASSERT_TRUE(svc_->StartAudit());
    // Three good calls, the failed one and this last one.
    EXPECT_EQ(card_->starts, 5);
}

TEST_F(CycleTest, LateProofRecreatesLostPackagesFromOldEnoughData) {
    // Waiting for three hours with a request one minute ago makes the proof late, which is what
    // lets the recovery run.
    ASSERT_TRUE(store_->Persist(store::AuditDir, "proof-wait",
                    model::ProofWait{{now_.Add(-3h), 3600s}, {now_.Add(-1min), 3600s}, std::nullopt}));
    EXPECT_TRUE(svc_->ProofLate());
    model::InvoiceRequest req;
    req.InvoiceType = model::InvoiceType::Normal;
    req.TransactionType = model::TransactionType::Sale;
    model::InvoiceResponse res;
    // All three data files carry this same invoice number, yet the package made again must be
    // called Pkg(1), so its name has to come from the file.
    res.InvoiceNumber = Pkg(3);
    auto write = [&](const std::string& name, std::chrono::seconds age) {
        ASSERT_TRUE(store_->Persist(store::AuditDataDir, name, model::AuditData{req, res}));
        // The file's time decides whether the data is old enough, so it is set back by the given
        // age.
        const int64_t ms = now_.Add(-age).UnixMilli();
        const timespec t{static_cast<time_t>(ms / 1000), 0};
        const timespec times[2] = {t, t};
        ::utimensat(AT_FDCWD, (Dir(store::AuditDataDir) / (name + ".json")).c_str(), times, 0);
    };
    write(Pkg(1), 11min);  // lost
    write(Pkg(2), 5min);   // too young
    write(Pkg(3), 11min);  // has its package
    Put(Dir(store::UnapprovedDir), Pkg(3), 1);
    logging::Capture logs(logging::Level::Warn);
    svc_->RecoverStuck();
    EXPECT_EQ(Names(Dir(store::PendingDir)), std::vector<std::string>{Pkg(1)});
    EXPECT_EQ(logs.Count({"created missing Audit Packages again from the audit data", "packages=1"}), 1u);
    // The run that makes the packages again does not send them; that is left to the usual
    // submission.
    EXPECT_TRUE(taxcore_->sent.empty());
    // With a package pending the recovery does nothing.
    svc_->RecoverStuck();
    EXPECT_TRUE(taxcore_->sent.empty());
    // Not late: "last" exactly 2 hours ago.
    ASSERT_TRUE(store_->Persist(store::AuditDir, "proof-wait",
                    model::ProofWait{{now_.Add(-3h), 3600s}, {now_.Add(-2h), 3600s}, std::nullopt}));
    // A last request exactly two hours old no longer counts as part of a running wait.
    EXPECT_FALSE(svc_->ProofLate());
}

TEST_F(CycleTest, ResendPassesRunInBudgetsThenPauseSixHours) {
    ASSERT_TRUE(store_->Persist(store::AuditDir, "proof-wait",
                    model::ProofWait{{now_.Add(-3h), 3600s}, {now_.Add(-1min), 3600s}, std::nullopt}));
    // Seventy packages with one and the same time, so only the name can order them; two-digit
    // numbers sort the same as text and as numbers.
    for (int i = 10; i < 80; ++i) Put(Dir(store::UnapprovedDir), Pkg(i), 1);
    svc_->RecoverStuck();
    // The first budget of 30 covers numbers 10 to 39.
    EXPECT_EQ(taxcore_->sent.size(), 30u);
    // Status 1 in the middle stops the pass; the next run begins with that same file.
    taxcore_->script = {{4}, {4}, {1}};
    svc_->RecoverStuck();
    // Numbers 40, 41 and 42 went out before status 1 ended the run.
    EXPECT_EQ(taxcore_->sent.size(), 33u);
    EXPECT_EQ(taxcore_->sent[32], Pkg(42));
    svc_->RecoverStuck();
    EXPECT_EQ(taxcore_->sent[33], Pkg(42));
    // Another budget of 30, from 42 again up to 71.
    EXPECT_EQ(taxcore_->sent.size(), 63u);
    svc_->RecoverStuck();
    // Only 72 to 79 are left, eight packages, which ends the pass before the budget is used up.
    EXPECT_EQ(taxcore_->sent.size(), 71u);
    EXPECT_EQ(taxcore_->sent.back(), Pkg(79));
    model::ProofWait wait;
    ASSERT_TRUE(store_->Retrieve(store::AuditDir, "proof-wait", wait));
    // Written at the end of the pass; the six-hour pause counts from it.
    ASSERT_TRUE(wait.Resent);
    EXPECT_EQ(wait.Resent->instant, now_);
    EXPECT_EQ(Names(Dir(store::UnapprovedDir)).size(), 70u);  // they all stay

    // No new pass before six hours after "resent".
    now_ = now_.Add(5h);
    // Last is renewed because otherwise it would be five hours old and the proof not late, and the
    // test would pass without reaching the pause.
    ASSERT_TRUE(store_->Persist(store::AuditDir, "proof-wait",
                    model::ProofWait{wait.Since, {now_.Add(-1min), 3600s}, wait.Resent}));
    svc_->RecoverStuck();
    EXPECT_EQ(taxcore_->sent.size(), 71u);
    // Five hours and one make exactly six, which is enough for a new pass.
    now_ = now_.Add(1h);
    ASSERT_TRUE(store_->Persist(store::AuditDir, "proof-wait",
                    model::ProofWait{wait.Since, {now_.Add(-1min), 3600s}, wait.Resent}));
    svc_->RecoverStuck();
    // The new pass begins with a full budget: 71 and 30 make 101.
    EXPECT_EQ(taxcore_->sent.size(), 101u);
}

TEST_F(CycleTest, AuditIssuesWarnOfOldFoldersAndADelayedEndAudit) {
    std::vector<std::string> warned;
    auto warn = [&](const std::string& t) { warned.push_back(t); };
    const int64_t day = 86'400'000;
    // One minute past two days for the unapproved package and one minute short of three days for
    // the pending one, so only the first is too old.
    Put(Dir(store::UnapprovedDir), Pkg(1), now_.UnixMilli() - 2 * day - 60'000);
    Put(Dir(store::PendingDir), Pkg(2), now_.UnixMilli() - 3 * day + 60'000);
    svc_->CheckAuditIssues(warn);
    EXPECT_EQ(warned, std::vector<std::string>{"warning.unapproved-package-too-old"});

    warned.clear();
    // Now one minute past three days, so the pending folder is reported as well.
    Put(Dir(store::PendingDir), Pkg(3), now_.UnixMilli() - 3 * day - 60'000);
    ASSERT_TRUE(store_->Persist(store::AuditDir, "end-audit",
                                model::EndAuditRecord{now_.Local().AddDays(-3), std::nullopt}));
    svc_->CheckAuditIssues(warn);
    // The old unapproved package is still there, but the delayed End Audit is reported in its
    // place.
    EXPECT_EQ(warned, (std::vector<std::string>{"warning.end-audit-delayed", "warning.pending-package-too-old"}));

    warned.clear();
    // With a sum of zero neither the End Audit warning nor the one for unapproved packages is
    // given; the pending one does not depend on it.
    card_->status.Sum = 0;
    svc_->CheckAuditIssues(warn);
    EXPECT_EQ(warned, std::vector<std::string>{"warning.pending-package-too-old"});
}

TEST_F(CycleTest, ResubmitPackagesAgainAndSubmits) {
    model::InvoiceRequest req;
    req.InvoiceType = model::InvoiceType::Normal;
    req.TransactionType = model::TransactionType::Sale;
    model::InvoiceResponse res;
    ASSERT_TRUE(store_->Persist(store::ResubmitDir, Pkg(1), model::AuditData{req, res}));
    ASSERT_TRUE(store_->Persist(store::ResubmitDir, Pkg(2), model::AuditData{req, res}));
    // The second package already has audit data under its name, which must not keep it from being
    // submitted again.
    ASSERT_TRUE(store_->Persist(store::AuditDataDir, Pkg(2), model::AuditData{req, res}));
    std::ofstream(Dir(store::ResubmitDir) / "bad.json") << "{";
    // Valid JSON, but without a result there is nothing to make a package from, so it counts as a
    // bad file too.
    ASSERT_TRUE(store_->Persist(store::ResubmitDir, "no-result", model::AuditData{req, std::nullopt}));
    // A bad file of an earlier run keeps its place.
    fs::create_directories(Dir(store::AuditDir) / "bad");
    std::ofstream(Dir(store::AuditDir) / "bad/bad.json") << "earlier";
    EXPECT_TRUE(*svc_->ResubmitWaiting());
    logging::Capture logs;
    ASSERT_TRUE(svc_->ResubmitPackages([] { return true; }));
    EXPECT_TRUE(Names(Dir(store::ResubmitDir)).empty());
    // What came from outside is set aside, never deleted.
    EXPECT_EQ(logs.Count({"WARN", "Bad file moved aside"}), 2u);
    EXPECT_TRUE(fs::exists(Dir(store::AuditDir) / "bad/no-result.json"));
    // The name was taken by the earlier file, so the new one gets a number added, and the check
    // below shows the old content unchanged.
    EXPECT_TRUE(fs::exists(Dir(store::AuditDir) / "bad/bad.json.1"));
    std::ifstream earlier(Dir(store::AuditDir) / "bad/bad.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
    EXPECT_EQ(Names(Dir(store::AuditDataDir)), (std::vector<std::string>{Pkg(1), Pkg(2)}));
    // The packages are made and submitted in the same call; the fallback answer then takes both to
    // unapproved.
    EXPECT_EQ(Names(Dir(store::UnapprovedDir)), (std::vector<std::string>{Pkg(1), Pkg(2)}));
    EXPECT_FALSE(*svc_->ResubmitWaiting());
}

// The first flag says whether there is a network, the second whether the token has expired.
// Without network or token the task returns success and leaves the card alone, although packages
// are waiting.
TEST_F(CycleTest, TaskBodiesWaitForTheNetworkAndAToken) {
    for (int n : {1, 2}) Put(Dir(store::UnapprovedDir), Pkg(n), 1);
    ASSERT_TRUE(svc_->RequestProofTask(false, false));
    ASSERT_TRUE(svc_->RequestProofTask(true, true));
    EXPECT_EQ(card_->starts, 0);
    ASSERT_TRUE(svc_->RequestProofTask(true, false));
    EXPECT_EQ(card_->starts, 1);
}

}  // namespace
}  // namespace kvirn::taxcore::audit
