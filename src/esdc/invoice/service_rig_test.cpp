// The invoice service with the card service against pcscd's virtual reader and the card
// simulator: the card's own counters, sums and internal data check what was signed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "card/service.hpp"
#include "card/testing/readers.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/clock/sntp.hpp"
#include "esdc/clock/testing/chrony.hpp"
#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "rig/isolated.hpp"

// Runs the invoice service end to end, with a simulated card behind a real card service in one
// fixture and an instant in-memory card in the clock test. The fixture makes its keys once per
// suite, then for each test starts the simulator, inserts the card, enters the PIN and builds the
// service over a fresh folder. What was signed is checked twice: in the service's response, and in
// the card's own internal data decrypted with the test key. The clock test needs no card reader,
// since it exercises only the refusals that depend on time.
extern char** environ;

namespace kvirn::esdc::invoice {
namespace {

namespace fs = std::filesystem;
using model::Text;
using namespace std::chrono_literals;

Text T(std::string s) { return Text::Of(std::move(s)); }

using card::testing::SourceDir;

// The pointers in argv borrow the strings of args, which must outlive the call. posix_spawn does
// not search PATH, so the first argument has to be a path to the program. A result of -1 means
// nothing was started; otherwise the caller has to reap the child.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Polls every 50 ms for up to 20 s and asks once more after the deadline, so a condition that
// turned true during the last sleep still counts. f may run many times and must bear repetition.
template <class F>
bool Eventually(F f) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if (f()) return true;
    return f();
}

// The card simulator on the first virtual reader, driven through its control socket.
class Sim {
public:
    // A started process is not enough: the simulator counts as ready only once its control socket
    // answers "state" with success. The PIN given here is the one SetUp verifies later.
    Sim(const fs::path& dir, const fs::path& pki) : sock_(dir / "sim.sock") {
        pid_ = Spawn(card::testing::SimArgs(dir, pki, "1234"));
        ready_ = pid_ > 0 && Eventually([&] { return card::testing::SimOk(Cmd("state")); });
    }
    // Asks the simulator to quit and reaps it, so no child outlives the test. A nonzero waitpid
    // result ends the wait, whether the child was reaped or the call failed. One that ignores the
    // request for 20 s is killed, and the blocking wait then collects it.
    ~Sim() {
        if (pid_ <= 0) return;
        Cmd("quit");
        int st;
        if (!Eventually([&] { return waitpid(pid_, &st, WNOHANG) != 0; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
    }
    bool Ready() const { return ready_; }
    std::string Cmd(const std::string& line) { return kvirn::card::testing::SimCommand(sock_.string(), line); }

private:
    fs::path sock_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The card service needs a publisher; these tests look at its state directly and drop the events.
class NoEvents final : public card::Publisher {
public:
    void Publish(const events::CardInserted&) override {}
    void Publish(const events::CardRemoved&) override {}
    void Publish(const events::StateChange&) override {}
    void Publish(const events::Notification&) override {}
};

// The plain internal data: "KVI1", type and total counters, the card's sum and the total.
struct Internal {
    std::string magic;
    int32_t typeCounter = 0, totalCounter = 0;
    int64_t sum = 0;
};

// On a missing key file, bad Base64 or a failed decryption the result stays at its defaults, so
// the caller's check of the magic fails instead of comparing stray numbers. The encrypted block is
// 256 bytes, one RSA block of a 2048-bit key.
Internal Decrypt(const fs::path& key, const std::string& b64) {
    Internal out;
    auto data = codec::DecodeBase64(b64);
    FILE* f = fopen(key.c_str(), "r");
    if (!data || !f) return out;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    unsigned char plain[512];
    // OpenSSL reads len as the room in plain and overwrites it with the length of the decrypted
    // text.
    size_t len = sizeof plain;
    // The fields end at byte 19 (the sum starts at 12 and takes 7), so a shorter text is not
    // parsed.
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, plain, &len, data->data(), 256) == 1 && len >= 19) {
        out.magic.assign(reinterpret_cast<char*>(plain), 4);
        // Reads n bytes, most significant first: 00 00 01 02 gives 1 * 256 + 2 = 258.
        auto be = [&](int at, int n) {
            int64_t v = 0;
            for (int i = 0; i < n; ++i) v = (v << 8) | plain[at + i];
            return v;
        };
        out.typeCounter = static_cast<int32_t>(be(4, 4));
        out.totalCounter = static_cast<int32_t>(be(8, 4));
        // The sum is in ten-thousandths: a tax of 20 is held as 200000, bytes 00 00 00 00 03 0D
        // 40.
        out.sum = be(12, 7);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
    return out;
}

class InvoiceRig : public ::testing::Test {
protected:
    // The keys are made once and shared by the suite's tests; the process id in the name keeps
    // parallel runs apart. A failure is only recorded here and reported by SetUp.
    static void SetUpTestSuite() {
        pki_ = fs::temp_directory_path() / fmt::format("kvirn-invoice-pki-{}", getpid());
        fs::create_directories(pki_);
        pid_t p = Spawn({"/bin/sh", SourceDir() + "/tests/rig/pki.sh", pki_.string()});
        int st = 0;
        pkiOK_ = p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(pki_); }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(card::testing::VpcdAvailable(), "pcscd with vpcd");
        ASSERT_TRUE(pkiOK_) << "tests/rig/pki.sh failed";
        // A card still in a reader from an earlier test could be taken for this one's, so the
        // simulator starts only when the readers are empty.
        auto empty = card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        std::string t = (fs::temp_directory_path() / "kvirn-invoice-rig-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(t.data()));
        dir_ = t;
        sim_ = std::make_unique<Sim>(dir_, pki_);
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";
        cardSvc_ = card::NewService({.Events = std::make_shared<NoEvents>(),
                                     .Now = [] { return model::InstantOf(std::chrono::system_clock::now()); }})
                       .value();
        cardSvc_->Start();
        sim_->Cmd("insert");
        ASSERT_TRUE(Eventually([&] { return cardSvc_->CertificateInfo().has_value(); })) << "card not read";
        ASSERT_TRUE(cardSvc_->VerifyPIN("1234"));
        // The deleter does nothing: cardSvc_ stays the owner, and the pointer only lends the
        // service to the adapter. The card service must therefore outlive whatever env_ built.
        auto card = std::make_shared<CardOf<card::Service>>(std::shared_ptr<card::Service>(cardSvc_.get(), [](auto*) {}));
        auto r = env_.Build(dir_.string(), "", card, cardSvc_->CertificateInfo()->Subject);
        ASSERT_TRUE(r) << r.error().Text();
    }
    // Runs even when SetUp stopped early, hence the null checks. The card service stops before its
    // card goes away, and the simulator ends before the folder holding its socket is deleted.
    void TearDown() override {
        if (cardSvc_) cardSvc_->Stop();
        if (sim_) sim_->Cmd("remove");
        sim_.reset();
        fs::remove_all(dir_);
    }

    static inline fs::path pki_;
    static inline bool pkiOK_ = false;
    fs::path dir_;
    std::unique_ptr<Sim> sim_;
    std::unique_ptr<card::Service> cardSvc_;
    // Declared after cardSvc_ so that it is destroyed first, while the card service it borrows
    // still exists.
    testing::Env env_;
};

using testing::Item;

TEST_F(InvoiceRig, SignedInvoicesMatchHandComputedTaxesAndCounters) {
    struct Row {
        const char* invoiceType;
        const char* transactionType;
        bool referent;  // names an earlier invoice of 2024-06-01
        std::vector<model::ItemDTO> items;
        std::string total;
        std::vector<std::pair<std::string, std::string>> taxes;  // label, amount
        // Type counter, then total counter, then the letters of the type: "3/11ПП" is the third
        // normal sale and the eleventh invoice of the card.
        std::string counter;
        int64_t group;
    };
    auto A120 = Item("1", "120", "120", {"A"});
    // The rows share one card and run in this order; moving or adding one changes the expected
    // counters of those after it.
    const Row rows[] = {
        {"Normal", "Sale", false, {A120}, "120", {{"A", "20"}}, "1/1ПП", 8},
        // Net and total taxes on one item, a quantity tax under a net one on the other:
        // A = r4(r4(126 / 1.05) * r4(20 / 120)) = 120 * 0.1667, T = 120 * 0.05,
        // Q = 2 * 2.5, B = r4((25 - 5) * 10 / 110).
        {"Normal", "Sale", false, {Item("1", "126", "126", {"A", "T"}), Item("2", "12.5", "25", {"Q", "B"})}, "151",
         {{"A", "20.004"}, {"T", "6"}, {"Q", "5"}, {"B", "1.8182"}}, "2/2ПП", 8},
        {"Normal", "Refund", true, {Item("2", "55", "110", {"B"})}, "110", {{"B", "10"}}, "1/3ПР", 8},
        {"Copy", "Sale", true, {Item("2", "120", "240", {"A"})}, "240", {{"A", "40"}}, "1/4КП", 8},
        {"Copy", "Refund", true, {Item("1", "105", "105", {"T"})}, "105", {{"T", "5"}}, "1/5КР", 8},
        {"Advance", "Sale", false, {Item("1", "105", "105", {"T"})}, "105", {{"T", "5"}}, "1/6АП", 8},
        {"Advance", "Refund", true, {Item("4", "10", "40", {"Q"})}, "40", {{"Q", "10"}}, "1/7АР", 8},
        {"Training", "Sale", false, {A120}, "120", {{"A", "20"}}, "1/8ОП", 8},
        {"Training", "Refund", true, {Item("2", "55", "110", {"B"})}, "110", {{"B", "10"}}, "1/9ОР", 8},
        {"Proforma", "Sale", false, {Item("3", "33.33", "99.99", {"B"})}, "99.99", {{"B", "9.09"}}, "1/10РП", 8},
        {"Normal", "Sale", false, {A120}, "120", {{"A", "20"}}, "3/11ПП", 8},
    };
    // Running total in ten-thousandths, as the card keeps it. The first row adds 200000; the
    // second adds 20.004 + 6 + 5 + 1.8182 = 32.8222, so 328222, giving 528222. Refunds, copies and
    // training invoices add to it too, none subtracts.
    int64_t sum = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.counter);
        auto req = testing::Request(row.invoiceType, row.transactionType, row.items, row.total);
        req.Payment->at(0).PaymentType = T("Card");
        // True for the refunds and copies.
        if (row.referent) {
            req.ReferentDocumentNumber = T("AB12CD34-AB12CD34-1");
            req.ReferentDocumentDT = T("2024-06-01T10:00:00");
        }
        // The counter makes each request identifier distinct, so no row can meet the stored answer
        // of another.
        auto r = env_.svc->CreateInvoice(req, std::string("rig-") + row.counter, journal::DefaultLocale());
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->InvoiceCounter, row.counter);
        EXPECT_EQ(r->TaxGroupRevision, row.group);
        EXPECT_EQ(r->TotalAmount->Cmp(decimal::MustParse(row.total)), 0) << r->TotalAmount->String();
        EXPECT_EQ(r->TIN, "123456789");
        ASSERT_TRUE(r->TaxItems);
        std::vector<std::pair<std::string, std::string>> got;
        decimal::Decimal tax = decimal::Zero;
        for (const auto& t : *r->TaxItems) {
            got.emplace_back(t.Label, decimal::MustParse(t.Amount.String()).String());
            tax = tax.Add(t.Amount);
        }
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& [l, a] : row.taxes) want.emplace_back(l, decimal::MustParse(a).String());
        // Compared as numbers: 20.0040 and 20.004 are one amount.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first);
            EXPECT_EQ(decimal::MustParse(got[i].second).Cmp(decimal::MustParse(want[i].second)), 0)
                << got[i].first << " " << got[i].second << " want " << want[i].second;
        }
        // The card counted what it was sent: its counters and the sum of the tax amounts.
        sum += *tax.Mul(decimal::New(10000, 0)).Int64();
        Internal in = Decrypt(pki_ / "taxcore.key", *r->EncryptedInternalData);
        EXPECT_EQ(in.magic, "KVI1");
        EXPECT_EQ(in.totalCounter, r->TotalCounter);
        EXPECT_EQ(in.typeCounter, r->TransactionTypeCounter);
        EXPECT_EQ(in.sum, sum);
        EXPECT_EQ(r->InvoiceNumber, "AB12CD34-AB12CD34-" + std::to_string(*r->TotalCounter));
    }
}

// The card's refusal reaches the caller unchanged; nothing is stored.
TEST_F(InvoiceRig, CardRefusalIsReturnedUnchanged) {
    // Makes the simulator answer with status 6305, which must reach the caller as code 2210.
    sim_->Cmd(R"(set {"sw": {"13": "6305"}})");
    auto req = testing::Request("Normal", "Sale", {Item("1", "120", "120", {"A"})}, "120");
    auto r = env_.svc->CreateInvoice(req, std::string("x"), journal::DefaultLocale());
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "2210") << r.error().Text();
    // The star unwraps the Result; the optional inside must be empty, as no response was stored
    // under "x".
    EXPECT_FALSE(*env_.svc->GetInvoice("x"));
    // The flag must be cleared on the failure path as well.
    EXPECT_FALSE(env_.svc->InProgress());
}

// The fiscal clock synchronised with a time server an hour ahead refuses every invoice;
// one a little less ahead passes, and then an invoice signed in the future holds back the
// next one once the clock is back on time.
TEST(InvoiceClock, TimeServerAnHourOff) {
    namespace ct = esdc::clock::testing;
    RIG_REQUIRE_ISOLATED_NETWORK();
    RIG_REQUIRE_PEER(ct::Chrony::Missing().empty(), ct::Chrony::Missing());
    std::string t = (fs::temp_directory_path() / "kvirn-invoice-clock-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    // This card counts its signatures, which the last check relies on.
    auto card = std::make_shared<testing::InstantCard>(testing::Subject());
    testing::Env env;
    ASSERT_TRUE(env.Build(t, "", card, testing::Subject()));
    auto clk = std::make_shared<esdc::clock::Service>(env.bus, nullptr, esdc::clock::sntpOffset);
    env.deps.Clock = std::make_shared<ClockOf<esdc::clock::Service>>(clk);
    // Build made a service with the environment's own clock; Make builds it again from deps, now
    // with the synchronised one.
    ASSERT_TRUE(env.Make());

    auto req = testing::Request("Normal", "Sale", {Item("1", "120", "120", {"A"})}, "120");
    // Reads env.svc at each call, so the three attempts go through the same service and store.
    auto create = [&] { return env.svc->CreateInvoice(req, std::string("c"), journal::DefaultLocale()); };

    {
        // Past the hour by more than a measurement's error.
        auto ahead = ct::Chrony::Start(std::chrono::hours(1) + std::chrono::seconds(2));
        ASSERT_TRUE(ahead) << ahead.error().Text();
        ASSERT_TRUE(clk->Sync((*ahead)->Server())) << (*ahead)->Log();
        auto r = create();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "Time offset too big [3005]") << "offset " << clk->Offset().count();
    }
    {
        // Fifty minutes is within the hour, so this invoice is signed and its time, well ahead of
        // the real one, becomes the last signed time.
        auto near = ct::Chrony::Start(std::chrono::minutes(50));
        ASSERT_TRUE(near) << near.error().Text();
        ASSERT_TRUE(clk->Sync((*near)->Server())) << (*near)->Log();
        auto r = create();
        ASSERT_TRUE(r) << r.error().Text();
    }
    {
        auto onTime = ct::Chrony::Start(std::chrono::milliseconds(0));
        ASSERT_TRUE(onTime) << onTime.error().Text();
        ASSERT_TRUE(clk->Sync((*onTime)->Server())) << (*onTime)->Log();
        auto r = create();
        ASSERT_FALSE(r);
        // Both refusals carry code 3005, so the text is what tells this one from the offset
        // refusal.
        EXPECT_EQ(r.error().Text(), "Last signed invoice time is after the current clock time [3005]");
    }
    // Of three attempts only the middle one reached the card; the refusals came before any
    // signature and used up no counter.
    EXPECT_EQ(card->Signs(), 1);
    fs::remove_all(t);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
