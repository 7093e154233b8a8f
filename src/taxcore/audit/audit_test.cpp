/*
 * Tests how the audit service turns a signed invoice into an encrypted package, plus the helpers
 * Encode, Prune and Pad and the counting task PendingTask. The fixture joins a real store in a
 * temporary folder with a fake card whose public key belongs to a pair made here, so a stored
 * package can be opened again with the private half. Request() and Response() are the input and
 * kPayload is the plain text they must give, so a change to one of them needs the same change in
 * the others.
 */
#include "taxcore/audit/audit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "card/testing/keys.hpp"
#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "rig/tool.hpp"
#include "sdcerr/catalogue.hpp"
#include "taxcore/audit/payload.hpp"
#include "taxcore/audit/pending_task.hpp"

namespace kvirn::taxcore::audit {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;
using decimal::New;

// TaxCore's key pair for the whole test binary.
EVP_PKEY* TaxCoreKey() {
    // A function-local static is initialized once even when several threads arrive together, which
    // the concurrent test may cause. The pair has to stay the same for the whole run, since
    // packages are encrypted with its public half and opened with its private half.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Counts the key exports and can be told to fail them, so tests can see when the service goes to
// the card and when it uses the key it holds.
class FakeCard : public Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{}; }
    Result<card::RSAPublicKey> ExportPublicKey() override {
        // Counted before the failure check, so a refused export counts too;
        // FailedInitializeIsLoggedAndRetriedOnUse relies on this when it expects 2.
        exports++;
        if (fail) return Fail(fail);
        return card::testing::PublicKeyOf(TaxCoreKey());
    }
    Result<card::Bytes> StartAudit() override { return card::Bytes{}; }

    // Atomic because packages made on several threads may reach the card at the same moment.
    std::atomic<int> exports = 0;
    // Empty means success. Once set, exports keep failing until a test assigns {} again.
    Error fail;
};

// The values are picked for how they appear in kPayload: New(10050, 2) must be written 100.50 and
// New(1000, 3) must be written 1.000, with the trailing zeros kept, and optional members left
// unset must not appear.
model::InvoiceRequest Request() {
    model::InvoiceRequest r;
    r.DateAndTimeOfIssue = model::LocalDateTime::Of(2026, 12, 15, 10, 20, 30);
    // A JSON writer that escapes for HTML would change these characters; kPayload expects them
    // untouched.
    r.Cashier = "Ana <&>";
    r.InvoiceType = model::InvoiceType::Normal;
    r.InvoiceNumber = "POS-7";
    r.TransactionType = model::TransactionType::Sale;
    r.Payment = std::vector<model::InvoicePayment>{{New(10050, 2), model::PaymentType::Cash}};
    model::InvoiceItem item;
    item.Name = "Hleb";
    item.Quantity = New(1000, 3);
    item.Labels = std::vector<std::string>{"Ђ"};
    item.UnitPrice = New(10050, 2);
    item.TotalAmount = New(10050, 2);
    r.Items = std::vector<model::InvoiceItem>{item};
    return r;
}

model::InvoiceResponse Response() {
    model::InvoiceResponse r;
    r.RequestedBy = "RX4F7Y5L";
    r.SignedBy = "RX4F7Y5L";
    r.SdcDateTime = model::Instant::FromUnix(1797330030, 120'000'000);  // 2026-12-15T10:20:30.12Z
    r.InvoiceCounter = "12/12ПП";
    r.InvoiceNumber = "RX4F7Y5L-RX4F7Y5L-12";
    r.VerificationURL = "https://tap.example/v/?vl=A%2B";
    // Set on purpose: the payload must carry null here although the response has a value.
    r.VerificationQRCode = "R0lGODlh";
    r.Journal = "===";
    r.TotalCounter = 12;
    r.TransactionTypeCounter = 12;
    r.TotalAmount = New(10050, 2);
    r.EncryptedInternalData = "qrs=";
    r.Signature = "ESI=";
    r.TaxGroupRevision = 3;
    r.MRC = "01-0001-1";
    // The rate New(20, 0) has no decimals and is written as 20, while New(1675, 2) becomes 16.75.
    // The closing 1 has no counterpart in kPayload.
    r.TaxItems = std::vector<model::InvoiceTaxItem>{
        {model::TaxCategoryType::TaxOnNet, "Ђ", New(1675, 2), New(20, 0), "VAT", 1}};
    return r;
}

// The payload of Request() and Response(): nulls gone, the QR code null, the time in UTC.
constexpr std::string_view kPayload =
    R"({"request":{"dateAndTimeOfIssue":"2026-12-15T10:20:30","cashier":"Ana <&>","invoiceType":0,)"
    R"("invoiceNumber":"POS-7","transactionType":0,"payment":[{"amount":100.50,"paymentType":1}],)"
    R"("items":[{"name":"Hleb","quantity":1.000,"labels":["Ђ"],"unitPrice":100.50,"totalAmount":100.50}]},)"
    R"("result":{"requestedBy":"RX4F7Y5L","signedBy":"RX4F7Y5L","sdcDateTime":"2026-12-15T10:20:30.12Z",)"
    R"("invoiceCounter":"12/12ПП","invoiceNumber":"RX4F7Y5L-RX4F7Y5L-12",)"
    R"("verificationUrl":"https://tap.example/v/?vl=A%2B","verificationQRCode":null,"journal":"===",)"
    R"("totalCounter":12,"transactionTypeCounter":12,"totalAmount":100.50,"encryptedInternalData":"qrs=",)"
    R"("signature":"ESI=","taxGroupRevision":3,"mrc":"01-0001-1",)"
    R"("taxItems":[{"categoryType":0,"label":"Ђ","amount":16.75,"rate":20,"categoryName":"VAT"}]}})";

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// openssl tool is started on them.
void WriteBytes(const fs::path& p, std::span<const uint8_t> b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class AuditTest : public ::testing::Test {
protected:
    // Builds folder, card, store and service from nothing, because Failures calls it again for
    // each of its cases. The process id and test name in the path keep test processes running side
    // by side out of each other's folders.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("audit-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        card_ = std::make_shared<FakeCard>();
        store_ = store::New(dir_ / "data");
        model::Subject subject;
        subject.SerialNumber = "RX4F7Y5L";
        ASSERT_TRUE(store_->Initialize(subject));
        // Only packaging is tested here, which needs the card, the store and the lock, so TaxCore
        // and Commands can stay null. A test that submits needs the fuller set-up of the cycle
        // tests.
        service_ = std::make_unique<Service>(Service::Deps{
            .Card = card_,
            .TaxCore = nullptr,
            .Commands = nullptr,
            .Store = store_,
            .FiscalLock = fiscal_,
            .InProgress = [] { return false; },
            .Params = [] { return model::AuditParams{}; },
            .Now = {},
        });
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Dereferences the result unchecked, so the store must have been initialized with a subject
    // first.
    fs::path Folder(store::Folder f) const { return *store_->DirPath(f); }
    bool Has(store::Folder f, const std::string& name) const { return fs::exists(Folder(f) / (name + ".json")); }

    // Decrypts a stored package with the openssl command line; the plain payload.
    std::string OpenWithOpenSSL(const std::string& name) {
        model::AuditPackage pkg;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
        // compile in a function that returns a string.
        EXPECT_TRUE(store::ReadJSON(Folder(store::PendingDir) / (name + ".json"), pkg));
        const fs::path keyPem = dir_ / "taxcore.key";
        FILE* f = fopen(keyPem.c_str(), "w");
        // Written without a cipher or passphrase, so the tool can read the key without asking for
        // one.
        PEM_write_PrivateKey(f, TaxCoreKey(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        WriteBytes(dir_ / "key.bin", *codec::DecodeBase64(pkg.Key));
        WriteBytes(dir_ / "iv.bin", *codec::DecodeBase64(pkg.IV));
        WriteBytes(dir_ / "payload.bin", *codec::DecodeBase64(pkg.Payload));
        const std::string log = dir_ / "tool.out";
        // Key and IV are each encrypted with RSA on their own, under PKCS#1 v1.5 padding; only the
        // payload is under AES.
        for (std::string part : {"key", "iv"})
            EXPECT_EQ(rig::RunTool({"openssl", "pkeyutl", "-decrypt", "-inkey", keyPem, "-pkeyopt",
                               "rsa_padding_mode:pkcs1", "-in", dir_ / (part + ".bin"), "-out",
                               dir_ / (part + ".plain")},
                              log),
                      0)
                << part;
        const std::string keyText = ReadFile(dir_ / "key.plain"), ivText = ReadFile(dir_ / "iv.plain");
        auto key = codec::AsBytes(keyText);
        auto iv = codec::AsBytes(ivText);
        // AES-256 takes a 32-byte key and CBC an IV of one 16-byte block.
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(iv.size(), 16u);
        const std::string plain = dir_ / "payload.plain";
        // The tool takes key and IV as hex, and on decryption it checks and strips the block
        // padding, so this also proves that Pad's output is what a standard reader expects.
        EXPECT_EQ(rig::RunTool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", codec::HexLower(key), "-iv",
                           codec::HexLower(iv), "-in", dir_ / "payload.bin", "-out", plain},
                          log),
                  0);
        return ReadFile(plain);
    }

    fs::path dir_;
    std::mutex fiscal_;
    std::shared_ptr<FakeCard> card_;
    std::shared_ptr<store::Store> store_;
    std::unique_ptr<Service> service_;
};

TEST_F(AuditTest, PackageOpensWithOpenSSLToThePrunedData) {
    RIG_REQUIRE_PEER(access("/usr/bin/openssl", X_OK) == 0, "openssl");
    logging::Capture logs(logging::Level::Debug);
    ASSERT_TRUE(service_->Create(Request(), Response()));

    const std::string name = "RX4F7Y5L-RX4F7Y5L-12";
    EXPECT_EQ(OpenWithOpenSSL(name), kPayload);

    // The stored audit data is complete, in the response's own time style.
    model::AuditData stored;
    ASSERT_TRUE(store::ReadJSON(Folder(store::AuditDataDir) / (name + ".json"), stored));
    EXPECT_EQ(json::MarshalIndent(stored), json::MarshalIndent(model::AuditData{Request(), Response()}));
    // Compares the raw file as well, since the parsed comparison above would miss a difference in
    // layout or number format that parsing evens out.
    EXPECT_EQ(ReadFile(Folder(store::AuditDataDir) / (name + ".json")),
              json::MarshalIndent(model::AuditData{Request(), Response()}));
    EXPECT_EQ(logs.Count({"Creating Audit Package", name}), 1u);
    EXPECT_EQ(logs.Count({"Audit Package created", name}), 1u);
}

// Both packages hold the same text, so their payloads can differ only because key and IV differ.
TEST_F(AuditTest, EveryPackageHasItsOwnKey) {
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-1"));
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-2"));
    model::AuditPackage a, b;
    ASSERT_TRUE(store_->Retrieve(store::PendingDir, "A-B-1", a));
    ASSERT_TRUE(store_->Retrieve(store::PendingDir, "A-B-2", b));
    EXPECT_NE(a.Key, b.Key);
    EXPECT_NE(a.IV, b.IV);
    EXPECT_NE(a.Payload, b.Payload);
    EXPECT_EQ(codec::DecodeBase64(a.Payload)->size(), 16u);  // "{}" and 14 bytes of padding
}

// Each case breaks a later step of Create: storing the audit data, fetching the key, storing the
// package. dataStays is false only for the first, because the data is written before the other two
// steps and is left in place when they fail.
TEST_F(AuditTest, Failures) {
    const std::string name = "RX4F7Y5L-RX4F7Y5L-12";
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string prefix;
        bool dataStays;
    } cases[] = {
        {"data folder unusable",
         [this] {
             // A plain file in place of the folder makes writes below it fail even for root, which
             // permission bits would not.
             fs::remove_all(Folder(store::AuditDataDir));
             std::ofstream(Folder(store::AuditDataDir)) << "x";
         },
         "Couldn't persist Audit Data: store: couldn't store object to file", false},
        {"no public key",
         [this] { card_->fail = sdcerr::CardNotPresent(); },
         "Couldn't create Audit Package: Smart card is not present", true},
        {"pending folder unusable",
         [this] {
             fs::remove_all(Folder(store::PendingDir));
             std::ofstream(Folder(store::PendingDir)) << "x";
         },
         "Couldn't persist Audit Package: store: couldn't store object to file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture has already run SetUp once, and earlier cases leave broken folders behind,
        // so each case starts over. arrange() has to follow, since SetUp replaces the card and the
        // store it changes.
        TearDown();
        SetUp();
        c.arrange();
        logging::Capture logs(logging::Level::Debug);
        auto r = service_->Create(Request(), Response());
        ASSERT_FALSE(r);
        // rfind from position 0 is a starts-with test; what follows the prefix may depend on the
        // system.
        EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
        EXPECT_EQ(fs::is_regular_file(Folder(store::AuditDataDir) / (name + ".json")), c.dataStays);
        // Pending is itself a file in the last case, so it is checked for being a folder first.
        EXPECT_FALSE(fs::is_directory(Folder(store::PendingDir)) && Has(store::PendingDir, name));
        EXPECT_EQ(logs.Count({"Audit Package created"}), 0u);
    }
    // A fiscal error keeps its code through the wrapping.
    TearDown();
    SetUp();
    card_->fail = sdcerr::CardNotPresent();
    auto r = service_->Create(Request(), Response());
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "1300");
}

// Counts exports over five packages: the first two share one, Clear makes the next two need a
// second, and after another Clear the call to Initialize and the package after it together cost
// one more.
TEST_F(AuditTest, PublicKeyIsCachedUntilCleared) {
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-1"));
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-2"));
    EXPECT_EQ(card_->exports, 1);

    service_->Clear();
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-3"));
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-4"));
    EXPECT_EQ(card_->exports, 2);

    service_->Clear();
    service_->Initialize();
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-5"));
    EXPECT_EQ(card_->exports, 3);
}

TEST_F(AuditTest, ConcurrentPackagesAskTheCardOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 6; i++)
        threads.emplace_back([&, i] {
            // Each thread uses its own package name, so the threads compete for the key and not
            // for a file.
            if (!service_->CreateFromJSON("{}", "A-B-" + std::to_string(i + 1))) failures++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(card_->exports, 1);
}

// Initialize reports a failed export in the log only, and the failure is not remembered: the next
// package asks the card again, which makes one failed and one good export.
TEST_F(AuditTest, FailedInitializeIsLoggedAndRetriedOnUse) {
    logging::Capture logs;
    card_->fail = Error::New("card: gone");
    service_->Initialize();
    EXPECT_EQ(logs.Count({"Failed to set PublicKey", "card: gone"}), 1u);
    card_->fail = {};
    ASSERT_TRUE(service_->CreateFromJSON("{}", "A-B-1"));
    EXPECT_EQ(card_->exports, 2);
}

TEST(Encode, NullMembersAndTheQRCode) {
    auto resp = Response();
    // An unset code is left out altogether, unlike the set one in kPayload, which turns into null.
    resp.VerificationQRCode.reset();
    resp.SdcDateTime = {};
    auto p = Encode(Request(), resp);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->find("verificationQRCode"), std::string::npos);
    EXPECT_EQ(p->find("sdcDateTime"), std::string::npos);
    // Request() leaves options and gtin unset, so their names must not appear either.
    EXPECT_EQ(p->find("options"), std::string::npos);
    EXPECT_EQ(p->find("gtin"), std::string::npos);
    EXPECT_EQ(p->find("null"), std::string::npos);
    // The stored form keeps the null time.
    EXPECT_NE(json::MarshalIndent(model::AuditData{Request(), resp}).find("\"sdcDateTime\": null"),
              std::string::npos);

    // The caller's response keeps its own time style.
    auto offset = Response();
    ASSERT_TRUE(Encode(Request(), offset));
    EXPECT_EQ(offset.SdcDateTime.Style(), model::StyleOffset);
}

// Null members are dropped from objects at any depth, but nulls in arrays stay, as removing them
// would shift the other elements. An object that loses its last member stays as {}. Text that is
// not an object or array comes back as it was, spaces included.
TEST(Prune, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"("text")", R"("text")"},
        {"  42 ", "  42 "},
        {"", ""},
        {R"( {"a":null,"b":1.50,"c":{"d":null,"e":[null,1e3,{"f":null}]}} )", R"({"b":1.50,"c":{"e":[null,1e3,{}]}})"},
        {R"([{"verificationQRCode":"R0l"},{"verificationQRCode":null}])", R"([{"verificationQRCode":null},{}])"},
        {R"({"x":{"verificationQRCode":{"deep":1}}})", R"({"x":{"verificationQRCode":null}})"},
        {R"({"\u0042":"\u0041<&>\n"})", R"({"B":"\u0041<&>\n"})"},  // values as written, keys quoted anew
    };
    for (const auto& c : cases) {
        auto got = Prune(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
        EXPECT_EQ(*got, c.out) << c.in;
    }
    // Input cut off in the middle is an error, not a shorter result.
    EXPECT_FALSE(Prune(R"({"a":)"));
}

// Padding adds at least one byte, so a length that is already a multiple of 16 grows by a whole
// block: 16 gives 32. Each added byte holds the number added: 33 bytes become 48 with fifteen
// bytes of value 15.
TEST(Pad, WholeBlocks) {
    struct Case {
        size_t in, out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {32, 48}, {33, 48}, {47, 48}};
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.in, 'x');
        auto padded = Pad(data);
        ASSERT_EQ(padded.size(), c.out) << c.in;
        const uint8_t n = static_cast<uint8_t>(c.out - c.in);
        for (size_t i = c.in; i < c.out; i++) EXPECT_EQ(padded[i], n) << c.in;
    }
}

// The offline and expired-token runs are counted apart and never reset; each count warns on
// its own multiples, and only a run with both online and a token submits.
TEST(PendingTask, WarnsEveryTwentyThirdOfflineAndThirtyThirdTokenlessRun) {
    // The task reads both flags through references, so each phase can switch them without building
    // a new task.
    bool online = false, expired = true;
    int run = 0, submitted = 0;
    std::vector<std::pair<int, std::string>> warned;
    auto task = PendingTask::New({
        .Online = [&] { return online; },
        .TokenExpired = [&] { return expired; },
        .Warn = [&](const std::string& code) { warned.emplace_back(run, code); },
        .Submit = [&]() -> Result<void> { ++submitted; return {}; },
    });
    ASSERT_TRUE(task) << task.error().Text();
    // The first phase is offline and tokenless at once and must count as offline only; if it
    // counted for both, the tokenless warning would come at run 33 instead of run 63. The last
    // phase shows that the offline count goes on from 30, so its 16th run is number 46.
    struct Phase {
        bool online, expired;
        int runs;
    } phases[] = {{false, true, 30}, {true, true, 40}, {true, false, 2}, {false, false, 20}};
    for (const auto& p : phases) {
        online = p.online, expired = p.expired;
        for (int i = 0; i < p.runs; ++i) {
            ++run;
            // A run that only counts or warns is still a success.
            ASSERT_TRUE((*task)->Run());
        }
    }
    // Offline runs 1-30 and 73-92: the 23rd and the 46th (run 88); tokenless runs 31-70: the 33rd (run 63).
    EXPECT_EQ(warned, (std::vector<std::pair<int, std::string>>{{23, "0220"}, {63, "3000"}, {88, "0220"}}));
    // Just the two runs of the third phase had both network and token.
    EXPECT_EQ(submitted, 2);
    EXPECT_FALSE(PendingTask::New({}));
}

}  // namespace
}  // namespace kvirn::taxcore::audit
