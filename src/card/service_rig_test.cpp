// The service against pcscd's virtual reader and the card simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "card/pcsc_backend.hpp"
#include "card/service.hpp"
#include "card/testing/certs.hpp"
#include "card/testing/readers.hpp"
#include "card/testing/audit_proof.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "rig/stop.hpp"
#include "sdcerr/sdcerr.hpp"

// Drives the card service through PC/SC against a simulated card and checks it from three sides:
// what the service returns, the events a recorder collects and the command journal the simulator
// keeps. The fixture gives each test its own simulator process and service, while the keys and
// certificates are made once for the suite. The simulator has to answer before the service starts,
// and the service stops before the card is taken out. Tests steer the card with knobs sent over
// the control socket. Where a test compares a whole list, what earlier steps left in the journal
// or recorder has to be cleared first.
extern char** environ;

using namespace kvirn;
using namespace kvirn::card;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The PC/SC name of the virtual reader. The service must report it as its terminal, and the reset
// script takes it as its argument.
const std::string kReader = "Virtual PCD 00 00";

using kvirn::card::testing::SourceDir;

// Starts a program without waiting for it and returns its pid, or -1 when it can't be started.
// posix_spawn doesn't search PATH, so args[0] has to be a path. The pointers in argv borrow from
// args, which outlives the call; the closing null ends the list.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Runs a program to its end and returns its exit status. A failed start, a failed wait and death
// by a signal all give -1, so comparing with 0 is enough to tell success.
int RunWait(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Polls f about every 50 ms until it holds or the limit runs out. f is called repeatedly, so it
// must not consume what it looks at: the callers use Has, State or the journal, not Take.
template <class F>
bool Eventually(F f, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
}

Bytes ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One journal record, all as text. Which fields are filled depends on the kind: Seen reads byte
// for "ctrl" and name for "apdu". Fields missing from the record stay empty.
struct Entry {
    std::string kind, name, apdu, reply, byte;
};

// The simulator process and its control socket.
class Sim {
public:
    // Starts the simulator with PIN 1234, the one the tests unlock with, and polls its control
    // socket until it answers "state". A failed start skips the polling. The constructor can't
    // report failure itself, so callers check Ready.
    Sim(const fs::path& dir, const fs::path& pki) : sock_(dir / "sim.sock") {
        pid_ = Spawn(kvirn::card::testing::SimArgs(dir, pki, "1234"));
        ready_ = pid_ > 0 && Eventually([&] { return kvirn::card::testing::SimOk(Cmd("state")); });
    }
    // The simulator is asked to quit before Stop is called on its pid. Nothing is sent when the
    // process never started.
    ~Sim() {
        if (pid_ <= 0) return;
        Cmd("quit");
        rig::Stop(pid_, 0, 5s);
    }
    bool Ready() const { return ready_; }

    // One control line and its answer.
    std::string Cmd(const std::string& line) { return kvirn::card::testing::SimCommand(sock_.string(), line); }
    // A refused knob is a fatal failure, but ASSERT leaves just this method: the calling test runs
    // on unless it checks for it.
    void Set(const std::string& knobs) { ASSERT_TRUE(kvirn::card::testing::SimOk(Cmd("set " + knobs))) << knobs; }

    std::vector<Entry> Journal() {
        std::vector<Entry> out;
        std::string text = Cmd("journal");
        auto doc = json::Parse(text);
        // An answer that doesn't parse gives an empty journal, so the comparison in the test fails
        // instead of the helper.
        if (!doc) return out;
        for (auto e : doc->Root().Find("journal")) {
            auto s = [&](const char* k) { return std::string(e.Find(k).Found() ? e.Find(k).Text() : ""); };
            out.push_back({s("kind"), s("name"), s("apdu"), s("reply"), s("byte")});
        }
        return out;
    }
    // The journal in short: "ctrl 01", command names, "violation".
    std::vector<std::string> Seen() {
        std::vector<std::string> out;
        for (const auto& e : Journal()) {
            if (e.kind == "ctrl") out.push_back("ctrl " + e.byte);
            if (e.kind == "apdu") out.push_back(e.name);
            if (e.kind == "violation") out.push_back("violation");
        }
        return out;
    }
    void Clear() { Cmd("clear"); }

private:
    fs::path sock_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The keys and certificates in pki_ are shared by the suite; dir_, the simulator, the recorder and
// the service belong to a single test.
class CardRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = fs::temp_directory_path() / fmt::format("kvirn-card-pki-{}", getpid());
        fs::create_directories(pki_);
        // Just remembers whether the script worked; SetUp turns a failure into a failure of each
        // test that needs the keys.
        pkiOK_ = RunWait({"/bin/sh", SourceDir() + "/tests/rig/pki.sh", pki_.string()}) == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(pki_); }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(kvirn::card::testing::VpcdAvailable(), "pcscd with vpcd");
        ASSERT_TRUE(pkiOK_) << "tests/rig/pki.sh failed";
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        dir_ = fs::temp_directory_path() /
               fmt::format("kvirn-card-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name holds the process id and the test name, so a repeated run in one process meets
        // the same directory again and has to begin with an empty one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sim_ = std::make_unique<Sim>(dir_, pki_);
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";
        svc_ = std::make_unique<Service>(std::shared_ptr<Backend>(PCSC::NewPCSC()), rec_,
                                         [] { return model::Instant::FromUnix(time(nullptr)); });
        svc_->Start();
    }
    // Also runs when SetUp ended early, hence the null checks. The service is stopped first, so it
    // is no longer following the reader when the card goes.
    void TearDown() override {
        if (svc_) svc_->Stop();
        svc_.reset();
        if (sim_) sim_->Cmd("remove");
        sim_.reset();
        fs::remove_all(dir_);
    }

    // Inserts the card and waits for "Locked".
    void Insert() {
        sim_->Cmd("insert");
        // The state reads "Locked" from the connection on; the certificate follows.
        ASSERT_TRUE(Eventually([&] { return rec_->Has("state Locked"); })) << "no Locked state";
    }
    // Leaves an unlocked card with an empty journal and recorder, so that a test sees just what it
    // causes itself. Insert is wrapped because a failed ASSERT inside it returns from Insert
    // alone.
    void InsertAndUnlock() {
        ASSERT_NO_FATAL_FAILURE(Insert());
        ASSERT_TRUE(svc_->VerifyPIN("1234"));
        sim_->Clear();
        rec_->Take();
    }

    static inline fs::path pki_;
    static inline bool pkiOK_ = false;
    fs::path dir_;
    std::unique_ptr<Sim> sim_;
    std::shared_ptr<card::testing::Recorder> rec_ = std::make_shared<card::testing::Recorder>();
    std::unique_ptr<Service> svc_;
};

// Checks sig over data with the certificate's public key and SHA-256. A missing or unreadable
// certificate gives false.
bool VerifySignature(const fs::path& certPem, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
    FILE* f = fopen(certPem.c_str(), "r");
    if (!f) return false;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) return false;
    EVP_PKEY* key = X509_get_pubkey(x);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for an error,
    // so the results are compared with 1 and not taken as booleans.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(x);
    return ok;
}

}  // namespace

TEST_F(CardRig, InsertionToLockedAndCertificate) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    EXPECT_EQ(rec_->Take(), (std::vector<std::string>{"inserted", "note state.locked", "state Locked"}));
    EXPECT_EQ(svc_->TerminalName(), kReader);
    // Asked as soon as "Locked" is seen, when the certificate may still be on its way. It also has
    // to come before the journal is read below, which expects ExportCertificate to be there.
    auto info = svc_->CertificateInfo();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->BaseURI, "https://127.0.0.1:8443/");
    EXPECT_FALSE(info->Production);
    EXPECT_EQ(info->Subject.UID(), "AB12CD34");
    EXPECT_EQ(info->Subject.TIN, "123456789");
    EXPECT_EQ(info->Subject.BusinessName, "Firma d.o.o.");
    EXPECT_EQ(info->Certificate.Raw, ReadFile(pki_ / "card.der"));
    // pcscd may power the card on and off before the connection powers it on for good.
    auto seen = sim_->Seen();
    // Keeps end() - 3 below inside the list.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"ctrl 01", "SelectSeApplet", "ExportCertificate"}));
    EXPECT_EQ(*svc_->APIVersion(), "3.1.2");

    auto key = svc_->ExportPublicKey();
    ASSERT_TRUE(key);
    auto evp = key->EVP();
    ASSERT_TRUE(evp);
    FILE* f = fopen((pki_ / "taxcore.pub").c_str(), "r");
    ASSERT_TRUE(f);
    EVP_PKEY* want = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    // EVP_PKEY_eq gives 1 for equal keys; its other results, 0 and negative ones, mean different
    // or not comparable.
    EXPECT_EQ(EVP_PKEY_eq(evp->get(), want), 1);
    EVP_PKEY_free(want);
}

TEST_F(CardRig, PIN) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    sim_->Set(R"({"pin_reply": "cx"})");
    // The tries run in order on one card and build on each other. The third leaves the state
    // Active, so the fourth also shows that a refused PIN takes the service back to Locked,
    // although 1234 was right a moment before. An empty code with status word 0 stands for
    // success. In 0x63C4 the last digit is the number of tries left, 4. The last case allows one
    // try and spends it, so it reports 2110 like the blocked card and not 2100 like a plain wrong
    // PIN.
    struct Case {
        const char* name;
        const char* knobs;  // set before the try
        const char* pin;
        std::string code;
        int sw;
        events::CardState after;
    } cases[] = {
        {"wrong, tries left", nullptr, "9999", "2100", 0x63C4, events::CardState::Locked},
        {"wrong size", nullptr, "12345", "2100", 0x6303, events::CardState::Locked},
        {"right", nullptr, "1234", "", 0, events::CardState::Active},
        {"blocked", R"({"blocked": true})", "1234", "2110", 0x6983, events::CardState::Locked},
        {"unblocked, last try wrong", R"({"tries": 1})", "1111", "2110", 0x6310, events::CardState::Locked},
    };
    for (const auto& c : cases) {
        if (c.knobs) sim_->Set(c.knobs);
        auto r = svc_->VerifyPIN(c.pin);
        EXPECT_EQ(r ? "" : sdcerr::Code(r.error()), c.code) << c.name;
        EXPECT_EQ(r ? 0 : sdcerr::SW(r.error()), c.sw) << c.name;
        EXPECT_EQ(svc_->State(), c.after) << c.name;
    }
}

TEST_F(CardRig, SignatureMatchesTheCard) {
    ASSERT_NO_FATAL_FAILURE(InsertAndUnlock());
    // Capturing starts after the unlock, so the single PinVerify counted at the end is the one
    // sent for the signature.
    logging::Capture logs(logging::Level::Trace);
    SignRequest req;
    // The odd 123 milliseconds show up a loss of precision when the time is compared after the
    // round trip through the card.
    req.DateTime = model::Instant::FromUnixMilli(1750000000123);
    req.TIN = "123456789";
    req.BuyerID = "10:123456789";
    req.Amount = *decimal::Parse("123.45");
    model::InvoiceTaxItem t;
    t.CategoryOrderID = 1;
    t.Amount = *decimal::Parse("20.575");
    req.TaxItems = {t};
    auto resp = svc_->SignInvoice(req);
    ASSERT_TRUE(resp) << resp.error().Text();

    auto journal = sim_->Journal();
    std::string reply;
    for (const auto& e : journal)
        if (e.name == "SignInvoice") reply = e.reply;
    // The journal holds hex, two digits a byte: 577 bytes of data and the 2-byte status word make
    // 579 bytes, or 1158 digits.
    ASSERT_EQ(reply.size(), 2 * (577 + 2));
    Bytes card = *codec::DecodeHex(reply.substr(0, 2 * 577));
    EXPECT_EQ(resp->Raw, card);
    // The reply ends with two blocks of 256 bytes: the encrypted internal data at 65 to 320 and
    // the signature at 321 to 576. The signature covers the 321 bytes before it, encrypted block
    // included.
    EXPECT_EQ(resp->DigitalSignature, Bytes(card.begin() + 321, card.end()));
    EXPECT_EQ(resp->EncryptedInternalData, Bytes(card.begin() + 65, card.begin() + 321));
    EXPECT_TRUE(VerifySignature(pki_ / "card.pem", std::span(resp->Raw).first(321), resp->DigitalSignature));
    EXPECT_EQ(resp->DateTime, req.DateTime);
    EXPECT_EQ(resp->Amount.String(), "123.4500");
    EXPECT_EQ(resp->TotalCounter, 1);
    EXPECT_EQ(resp->TransactionTypeCounter, 1);
    // The PIN is presented again for the signature, after the applet is selected; the earlier
    // VerifyPIN is no longer in the journal.
    EXPECT_EQ(sim_->Seen(), (std::vector<std::string>{"SelectSeApplet", "PinVerify", "SignInvoice"}));

    auto status = svc_->AmountStatus();  // the tax went onto the card's sum
    ASSERT_TRUE(status);
    // The card counts in ten-thousandths: 20.575 becomes 205750.
    EXPECT_EQ(status->Sum, 205750);

    // The log shows the PIN command by header and length only.
    EXPECT_EQ(logs.Count({"APDU Request (PinVerify) : 88 11 04 00 04"}), 1u);
    // The same text with a space after it would match if data bytes followed the header, so it
    // must not occur.
    EXPECT_EQ(logs.Count({"APDU Request (PinVerify) : 88 11 04 00 04 "}), 0u);
    EXPECT_EQ(logs.Count({"01 02 03 04"}), 0u);
    EXPECT_EQ(logs.Count({"APDU Request (SignInvoice) : 88 13 04 00 42"}), 1u);
}

TEST_F(CardRig, AmountStatusAndLimit) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    sim_->Set(R"({"sum": 10000, "limit": 10000000})");
    auto s = svc_->AmountStatus();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Sum, 10000);
    EXPECT_EQ(s->Limit, 10000000);
    // Sum equal to limit already counts as reached.
    sim_->Set(R"({"sum": 10000000})");
    auto r = svc_->VerifyPIN("1234");
    // The error is about the limit, not the PIN: the card accepted 1234, so the state still
    // becomes Active.
    EXPECT_EQ(sdcerr::Code(r.error()), "2210");
    EXPECT_EQ(svc_->State(), events::CardState::Active);
    // One byte less than the 14 of a full reply.
    sim_->Set(R"({"amount_len": 13})");
    EXPECT_EQ(svc_->AmountStatus().error().Text(), "card: amount status too short (13 bytes)");
}

TEST_F(CardRig, Audit) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    Bytes key = ReadFile(pki_ / "proof.key");
    auto first = svc_->StartAudit();
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_EQ(first->size(), 310u);
    // A second start while the first audit is open. It replaces the first, which makes the proof
    // built from the first reply stale.
    auto second = svc_->StartAudit();
    ASSERT_TRUE(second);
    // The order matters: both refused proofs come while the audit is still open and must leave it
    // open for the good one. The last case repeats the good proof to show that it works once.
    struct Case {
        const char* name;
        Bytes proof;
        bool accepted;
    } cases[] = {
        {"stale id", kvirn::card::testing::AuditProof(*first, key), false},
        {"forged", kvirn::card::testing::AuditProof(*second, Bytes(32, 7)), false},
        {"good", kvirn::card::testing::AuditProof(*second, key), true},
        {"after the end", kvirn::card::testing::AuditProof(*second, key), false},
    };
    // TaxCore's card command passes through unchanged, and so does the answer.
    sim_->Set(R"({"se_reply": "CAFE"})");
    // Sent between starting and ending the audit, so the good proof below also shows that the
    // command leaves the audit untouched.
    auto se = svc_->ExecuteSECommand(Bytes{1, 2, 3});
    ASSERT_TRUE(se) << se.error().Text();
    EXPECT_EQ(*se, (Bytes{0xCA, 0xFE}));
    bool sent = false;
    // The frame is the header 88 40 04 00, the length 03 and the three data bytes.
    for (const auto& e : sim_->Journal()) sent = sent || e.apdu == "8840040003010203";
    EXPECT_TRUE(sent);
    for (const auto& c : cases) {
        auto r = svc_->EndAudit(c.proof);
        // A refused proof is a successful call that returns false; an error would mean the
        // exchange itself failed.
        ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
        EXPECT_EQ(*r, c.accepted) << c.name;
    }
}

TEST_F(CardRig, ResetMidRunReconnects) {
    ASSERT_NO_FATAL_FAILURE(InsertAndUnlock());
    ASSERT_EQ(RunWait({"/usr/bin/python3", SourceDir() + "/tests/sim/pcsc_reset.py", kReader}), 0);
    // Cleared after the reset, so the list below starts with what the service does about it.
    sim_->Clear();
    auto s = svc_->AmountStatus();
    ASSERT_TRUE(s) << s.error().Text();
    // The certificate is read again to learn whether the same card is still there. As it is, the
    // applet is selected once more and the interrupted command repeated, and the PIN is kept, so
    // the state stays Active.
    EXPECT_EQ(sim_->Seen(),
              (std::vector<std::string>{"SelectSeApplet", "ExportCertificate", "SelectSeApplet", "GetAmountStatus"}));
    EXPECT_EQ(svc_->State(), events::CardState::Active);

    // Another card after the reset: initialised afresh, so the PIN-protected repeat needs a PIN.
    sim_->Set(R"({"identity_switch": true})");
    ASSERT_EQ(RunWait({"/usr/bin/python3", SourceDir() + "/tests/sim/pcsc_reset.py", kReader}), 0);
    // Drops the earlier events, so the list below holds those of the new card alone. It has
    // "inserted" without a "removed" before it.
    rec_->Take();
    auto r = svc_->SignInvoice(card::testing::ZeroSignRequest());
    EXPECT_EQ(sdcerr::Code(r.error()), "1500");
    EXPECT_EQ(svc_->Subject()->UID(), "ZX98WV76");
    EXPECT_EQ(svc_->State(), events::CardState::Locked);
    EXPECT_EQ(rec_->Take(), (std::vector<std::string>{"inserted", "note state.locked", "state Locked"}));
    // The journal was last cleared after the first reset, so this covers both recoveries.
    for (const auto& v : sim_->Seen()) EXPECT_NE(v, "violation");
}

TEST_F(CardRig, RemovalMidCommand) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    rec_->Take();
    // Holds back the GetAmountStatus reply for 1.5 seconds, which leaves time to pull the card
    // while the command is running.
    sim_->Set(R"({"delay_ms": {"14": 1500}})");
    Result<model::AmountStatus> r;
    std::thread t([&] { r = svc_->AmountStatus(); });
    // The command has to be in the journal before the card goes; otherwise the removal could come
    // first and the call would end with 1300, no card, instead of 2220.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& e : sim_->Journal())
            if (e.name == "GetAmountStatus") return true;
        return false;
    }));
    sim_->Cmd("remove");
    // r is written by the thread, so it may be read only after the join.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "2220");
    EXPECT_TRUE(r.error().Text().starts_with("Error while executing APDU command GetAmountStatus [2220]"))
        << r.error().Text();
    ASSERT_TRUE(Eventually([&] { return svc_->State() == events::CardState::Inactive; }));
    // The state can read Inactive before its event is published, so the recorder is waited for
    // separately before Take.
    ASSERT_TRUE(Eventually([&] { return rec_->Has("state Inactive"); }));
    EXPECT_EQ(rec_->Take(), (std::vector<std::string>{"removed", "note state.inactive", "state Inactive"}));
    EXPECT_EQ(sdcerr::Code(svc_->AmountStatus().error()), "1300");
}

TEST_F(CardRig, ChainingAndBoundedLoops) {
    ASSERT_NO_FATAL_FAILURE(Insert());
    sim_->Set(R"({"sum": 10000, "limit": 10000000})");
    // Knobs stay set between cases, so each case switches off the one before it with null. A reply
    // in 4 parts needs 3 GetResponse commands, as the first part answers the command itself. A 6C
    // answer makes the service send the command again with the right length, hence 2 commands. The
    // endless loops stop after 8 rounds: 8 GetResponse for 61, and for 6C the first command plus 8
    // repeats, 9 in all. The error then carries the card's last status word, where 0E is the
    // length 14.
    struct Case {
        const char* name;
        const char* knobs;
        std::string err;  // empty: the amount status reads
        size_t getResponses, amountCommands;
    } cases[] = {
        {"chain 4", R"({"chain": 4})", "", 3, 1},
        {"6C resend", R"({"chain": null, "6c": "14"})", "", 0, 2},
        {"61 loop", R"({"6c": null, "loop61": true})", "Response bytes still available: 1 bytes (61 01)  [2220]", 8,
         1},
        {"6C loop", R"({"loop61": null, "loop6c": "14"})", "Wrong length (Correct length: 14) (6C 0E)  [2220]", 0, 9},
    };
    for (const auto& c : cases) {
        sim_->Set(c.knobs);
        // Clearing for each case keeps the counts below from adding up across cases.
        sim_->Clear();
        auto r = svc_->AmountStatus();
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
            EXPECT_EQ(r->Sum, 10000) << c.name;
            EXPECT_EQ(r->Limit, 10000000) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().Text(), c.err) << c.name;
        }
        size_t gets = 0, amounts = 0;
        for (const auto& e : sim_->Journal()) {
            if (e.name == "GetResponse") {
                ++gets;
                // Just the four header bytes are compared, as the length that follows varies with
                // what the card still holds.
                EXPECT_TRUE(e.apdu.starts_with("00C00000")) << c.name;
            }
            if (e.name == "GetAmountStatus") ++amounts;
        }
        EXPECT_EQ(gets, c.getResponses) << c.name;
        EXPECT_EQ(amounts, c.amountCommands) << c.name;
    }
}
