// The invoice service over real files with a card that signs at once.
#include "esdc/invoice/service.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "card/commands.hpp"
#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/invoice/validation_error.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "sysinfo/sysinfo.hpp"

namespace kvirn::esdc::invoice {
namespace {

namespace fs = std::filesystem;
using model::Text;
using namespace std::chrono_literals;

Text T(std::string s) { return Text::Of(std::move(s)); }

model::InvoiceRequestDTO Request(std::string total = "120") {
    auto r = testing::Request("Normal", "Sale", {testing::Item("1", total, total, {"A"})}, total);
    r.Cashier = T("Pera");
    r.InvoiceNumber = T("  POS-1 ");
    return r;
}

std::string Slurp(const std::string& path) {
    auto r = fsx::ReadFile(path);
    return r ? *r : "<" + r.error().Text() + ">";
}

std::string TempDir() {
    std::string t = (fs::temp_directory_path() / "kvirn-invoice-XXXXXX").string();
    return mkdtemp(t.data()) ? t : "";
}

class ServiceTest : public ::testing::Test {
public:
    void SetUp() override {
        dir = TempDir();
        ASSERT_FALSE(dir.empty());
        Build();
    }
    void TearDown() override {
        env.reset();
        fs::remove_all(dir);
    }
    void Build(std::string data = "") {
        env = std::make_unique<testing::Env>();
        auto r = env->Build(dir, data, card, testing::Subject());
        ASSERT_TRUE(r) << r.error().Text();
    }
    // A fresh folder, card and service.
    void Reset() {
        TearDown();
        dir = TempDir();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        Build();
    }
    Result<model::InvoiceResponse> Create(const model::InvoiceRequestDTO& r,
                                          std::optional<std::string> id = std::string("req-1")) {
        return env->svc->CreateInvoice(r, id, journal::DefaultLocale());
    }
    std::string Root() { return *env->store->Root(); }
    std::vector<std::string> Stored() {
        std::vector<std::string> out;
        auto files = store::ListDir(*env->store->DirPath(store::PosResponseDir));
        for (auto& f : *files) out.push_back(f.Name);
        return out;
    }

    std::string dir;
    std::shared_ptr<testing::InstantCard> card = std::make_shared<testing::InstantCard>(testing::Subject());
    std::unique_ptr<testing::Env> env;
};

TEST_F(ServiceTest, SignedResponseIsNumberedStoredAndFinalized) {
    std::vector<events::AmountStatusChange> amounts;
    env->bus->Subscribe<events::AmountStatusChange>([&](events::AmountStatusChange e) { amounts.push_back(e); });
    auto before = env->clock->Now();
    auto r = Create(Request());
    ASSERT_TRUE(r) << r.error().Text();
    const auto& resp = *r;
    EXPECT_EQ(resp.RequestedBy, "AB12CD34");
    EXPECT_EQ(resp.SignedBy, "AB12CD34");
    EXPECT_EQ(resp.InvoiceNumber, "AB12CD34-AB12CD34-1");
    EXPECT_EQ(resp.InvoiceCounter, "1/1ПП");
    EXPECT_EQ(resp.InvoiceCounterExtension, "ПП");
    EXPECT_EQ(resp.TotalCounter, 1);
    EXPECT_EQ(resp.TransactionTypeCounter, 1);
    EXPECT_EQ(resp.TotalAmount->String(), "120.0000");
    EXPECT_EQ(resp.TIN, "123456789");  // the card's 20 bytes, padding trimmed
    EXPECT_EQ(resp.TaxGroupRevision, 8);
    EXPECT_EQ(resp.BusinessName, "Firma d.o.o.");
    EXPECT_EQ(resp.LocationName, "Radnja 1");
    EXPECT_EQ(resp.Address, "Ulica 1");
    EXPECT_EQ(resp.District, "Beograd");
    EXPECT_EQ(resp.MRC, env->config->MRC());
    EXPECT_EQ(resp.Messages, "Success");
    ASSERT_TRUE(resp.TaxItems && resp.TaxItems->size() == 1);
    EXPECT_EQ((*resp.TaxItems)[0].Label, "A");
    EXPECT_EQ((*resp.TaxItems)[0].Amount.Cmp(decimal::MustParse("20")), 0);
    // Signed at the clock's time in whole seconds, shown with the zone's offset.
    EXPECT_EQ(resp.SdcDateTime.Nanosecond(), 0);
    EXPECT_LE(resp.SdcDateTime.Sub(before), 1s);
    EXPECT_EQ(resp.SdcDateTime.Style(), model::StyleOffset);
    card::Bytes internal(512);
    for (int i = 0; i < 512; ++i) internal[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(resp.EncryptedInternalData, codec::Base64(std::span(internal).first(256)));
    EXPECT_EQ(resp.Signature, codec::Base64(std::span(internal).subspan(256)));
    ASSERT_TRUE(resp.VerificationURL);
    EXPECT_TRUE(resp.VerificationURL->starts_with(testing::kVerificationPrefix));
    EXPECT_TRUE(resp.VerificationQRCode);
    EXPECT_EQ(resp.Journal, "path= row=40 lang=sr-Cyrl-RS number=AB12CD34-AB12CD34-1 counter=1/1ПП tin=123456789");

    // Stored under the request id's hash and as the last response, byte for byte alike.
    const std::string key = HashRequestID("req-1");
    EXPECT_EQ(Stored(), std::vector<std::string>{key + ".json"});
    EXPECT_EQ(Slurp(*env->store->Path(store::PosResponseDir, key)), Slurp(env->store->RootPath("last-response.json")));
    EXPECT_TRUE(fs::exists(*env->store->Path(store::AuditDataDir, "AB12CD34-AB12CD34-1")));
    EXPECT_EQ(env->reports->saved, std::vector<std::string>{"AB12CD34-AB12CD34-1"});

    // Read back after admit has seen the stored file's size; declined, it is not read.
    std::vector<uint64_t> asked;
    auto got = env->svc->GetInvoice("req-1", [&](uint64_t bytes) { return asked.push_back(bytes), true; });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(json::Marshal(**got), json::Marshal(resp));
    const auto size = fs::file_size(*env->store->Path(store::PosResponseDir, key));
    EXPECT_EQ(asked, std::vector<uint64_t>{size});
    auto declined = env->svc->GetInvoice("req-1", [](uint64_t) { return false; });
    ASSERT_TRUE(declined);
    EXPECT_FALSE(*declined);

    // Finalize: the last-invoice record, the amount status and the submission.
    EXPECT_EQ(env->runner->gone, std::vector<std::string>{"Finalize"});
    EXPECT_EQ(env->runner->byName, std::vector<std::string>{"SubmitPending"});
    ASSERT_EQ(amounts.size(), 1u);
    EXPECT_EQ(amounts[0].Status.Limit, 1'000'000'000);
    model::LastInvoiceInfo last;
    ASSERT_TRUE(env->store->Retrieve(nullptr, "last.json", last));
    EXPECT_EQ(last.Pos, "POS-1");
    EXPECT_EQ(last.Number, "AB12CD34-AB12CD34-1");
    EXPECT_EQ(last.Counter, "1/1ПП");
    EXPECT_EQ(last.Amount->Cmp(decimal::MustParse("120")), 0);
    EXPECT_FALSE(env->svc->InProgress());

    // The next invoice counts on; a repeated request id replaces the stored response.
    auto second = Create(Request("60"));
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->InvoiceCounter, "2/2ПП");
    EXPECT_EQ(Stored(), std::vector<std::string>{key + ".json"});
    EXPECT_EQ((*env->svc->GetInvoice("req-1"))->InvoiceNumber, "AB12CD34-AB12CD34-2");
}

TEST_F(ServiceTest, StorageKeys) {
    // Without an identifier: a fresh lower-case UUID that no GET can name.
    ASSERT_TRUE(Create(Request(), std::nullopt));
    auto names = Stored();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
        << names[0];
    EXPECT_FALSE(*env->svc->GetInvoice("null"));

    // An empty identifier is hashed like any other.
    ASSERT_TRUE(Create(Request(), std::string()));
    EXPECT_TRUE(fs::exists(*env->store->Path(store::PosResponseDir, "D41D8CD98F00B204E9800998ECF8427E")));
    EXPECT_TRUE(*env->svc->GetInvoice(""));
    EXPECT_FALSE(*env->svc->GetInvoice("other"));
}

// Every collaborator but Reports and Updating is required; without those two it signs.
TEST_F(ServiceTest, NewServiceChecksTheCollaborators) {
    struct {
        const char* name;
        std::function<void(Service::Deps&)> drop;
    } rows[] = {
        {"Card", [](auto& d) { d.Card = nullptr; }},         {"Config", [](auto& d) { d.Config = nullptr; }},
        {"Store", [](auto& d) { d.Store = nullptr; }},       {"Clock", [](auto& d) { d.Clock = nullptr; }},
        {"Audit", [](auto& d) { d.Audit = nullptr; }},       {"Runner", [](auto& d) { d.Runner = nullptr; }},
        {"Bus", [](auto& d) { d.Bus = nullptr; }},           {"Messages", [](auto& d) { d.Messages = nullptr; }},
        {"Renderer", [](auto& d) { d.Renderer = nullptr; }},
    };
    for (const auto& row : rows) {
        Service::Deps d = env->deps;
        row.drop(d);
        auto s = NewService(d);
        ASSERT_FALSE(s) << row.name;
        EXPECT_EQ(s.error().Text(), std::string("invoice: the service needs its ") + row.name);
    }
    Service::Deps d = env->deps;
    d.Reports = nullptr;
    d.Updating = {};
    auto s = NewService(d);
    ASSERT_TRUE(s) << s.error().Text();
    auto r = (*s)->CreateInvoice(Request(), std::string("req-1"), journal::DefaultLocale());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(env->reports->saved.empty());
}

TEST(HashAndUUID, Forms) {
    struct {
        std::optional<std::string> id;
        std::string want;
    } rows[] = {
        {std::nullopt, "null"},
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (auto& row : rows) EXPECT_EQ(HashRequestID(row.id), row.want);
    // The bytes as received: no trimming, no case change.
    EXPECT_NE(HashRequestID(" abc"), HashRequestID("abc"));
    EXPECT_NE(HashRequestID("ABC"), HashRequestID("abc"));
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto u = newUUID();
        ASSERT_TRUE(u);
        EXPECT_TRUE(std::regex_match(*u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << *u;
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(TransactionTypeExt, EveryCodeInBothScriptsAndFallback) {
    auto m = journal::NewMessages("");
    using IT = model::InvoiceType;
    using TT = model::TransactionType;
    struct {
        IT it;
        TT tt;
        std::string cyrl, latin;
    } rows[] = {
        {IT::Normal, TT::Sale, "ПП", "NS"},   {IT::Normal, TT::Refund, "ПР", "NR"},
        {IT::Copy, TT::Sale, "КП", "CS"},     {IT::Copy, TT::Refund, "КР", "CR"},
        {IT::Advance, TT::Sale, "АП", "AS"},  {IT::Advance, TT::Refund, "АР", "AR"},
        {IT::Proforma, TT::Sale, "РП", "PS"}, {IT::Proforma, TT::Refund, "РР", "PR"},
        {IT::Training, TT::Sale, "ОП", "TS"}, {IT::Training, TT::Refund, "ОР", "TR"},
    };
    // The Latin texts keep the Cyrillic extensions; a language without them gives the letters.
    auto latin = journal::ParseTag("sr-Latin-RS").first;
    auto unknown = journal::ParseTag("en-US").first;
    for (auto& row : rows) {
        EXPECT_EQ(transactionTypeExt(*m, row.it, row.tt, journal::DefaultLocale()), row.cyrl);
        EXPECT_EQ(transactionTypeExt(*m, row.it, row.tt, latin), row.cyrl);
        EXPECT_EQ(transactionTypeExt(*m, row.it, row.tt, unknown), row.latin);
    }
    // Only a text of exactly two characters counts.
    std::string dir = TempDir();
    ASSERT_TRUE(store::WriteFile(dir + "/xx.yaml", "NSX: \"Н\"\nNRX: \"ПРР\"\nCSX: \"ЖЖ\"\n"));
    auto own = journal::NewMessages(dir);
    auto xx = journal::ParseTag("xx").first;
    EXPECT_EQ(transactionTypeExt(*own, IT::Normal, TT::Sale, xx), "NS");
    EXPECT_EQ(transactionTypeExt(*own, IT::Normal, TT::Refund, xx), "NR");
    EXPECT_EQ(transactionTypeExt(*own, IT::Copy, TT::Sale, xx), "ЖЖ");
    fs::remove_all(dir);
}

struct Refusal {
    const char* name;
    std::function<void(ServiceTest&, model::InvoiceRequestDTO&)> setup;
    std::string code;  // fiscal code, or the ValidationError's "property=code"
    std::string text;  // a part of the error text
};

// The first failing check decides; nothing is signed or stored.
TEST_F(ServiceTest, RefusalsInOrder) {
    auto lastAt = [](ServiceTest& t, std::chrono::nanoseconds d) {
        model::LastInvoiceInfo last;
        last.Timestamp = t.env->clock->Now().Add(d);
        ASSERT_TRUE(t.env->store->Persist(nullptr, "last.json", last));
    };
    const Refusal rows[] = {
        {"updating, even without a card",
         [](auto& t, auto&) {
             t.env->deps.Updating = [] { return true; };
             ASSERT_TRUE(t.env->Make());
             t.card->SetPresent(false, false);
         },
         "3008", "Application is updating"},
        {"no card before everything else",
         [](auto& t, auto& r) {
             t.card->SetPresent(false, false);
             r.InvoiceType = T("Bill");
         },
         "1300", "not present"},
        {"no PIN", [](auto& t, auto&) { t.card->SetPresent(true, false); }, "1500", "PIN code is required"},
        {"no tax groups",
         [](auto& t, auto& r) {
             ASSERT_TRUE(t.env->store->Remove(store::ConfigDir, "tax-groups.json"));
             t.env->config->Refresh();
             r.InvoiceType = T("Bill");
         },
         "2400", "Configuration missing"},
        {"validation before the clock",
         [&](auto& t, auto& r) {
             t.env->clock->Set(2h);
             r.InvoiceType = T("Bill");
         },
         "invoiceType=2805", "Invoice Request validation failed"},
        {"offset of one hour", [](auto& t, auto&) { t.env->clock->Set(-1h); }, "3005", "Time offset too big"},
        {"offset of one hour ahead", [](auto& t, auto&) { t.env->clock->Set(1h); }, "3005", "Time offset too big"},
        {"last invoice one second ahead", [&](auto& t, auto&) { lastAt(t, 1s); }, "3005",
         "Last signed invoice time is after the current clock time"},
        {"undefined second label",
         [](auto&, auto& r) {
             (*r.Items)[0].Labels = std::vector<Text>{T("A"), T("Z")};
         },
         "items[0].labels[1]=2310", "Request validation failed"},
        {"no group for the referent date",
         [](auto&, auto& r) {
             r.InvoiceType = T("Copy");
             r.ReferentDocumentNumber = T("AB12CD34-AB12CD34-1");
             r.ReferentDocumentDT = T("2019-05-01T10:00:00");
         },
         "", "Couldn't find appropriate tax group for referentDocumentDT = 2019-05-01T10:00:00"},
        {"card refuses",
         [](auto& t, auto&) { t.card->FailSigning(card::CardErr(0x63, 0x05)); }, "2210",
         "Maximum amount of tax exceeded (Sign Invoice)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Reset());
        auto req = Request();
        row.setup(*this, req);
        int signsBefore = card->Signs();
        auto r = Create(req);
        ASSERT_FALSE(r);
        if (const auto* ve = r.error().As<ValidationError>()) {
            ASSERT_EQ(ve->Errors.size(), 1u);
            EXPECT_EQ(ve->Errors[0].Property.value_or("") + "=" + ve->Errors[0].Errors->at(0), row.code);
            EXPECT_EQ(ve->Message, row.text);
        } else {
            EXPECT_EQ(sdcerr::Code(r.error()), row.code) << r.error().Text();
            ASSERT_NE(r.error().As<sdcerr::Error>(), nullptr) << r.error().Text();
            EXPECT_NE(r.error().Text().find(row.text), std::string::npos) << r.error().Text();
        }
        EXPECT_EQ(card->Signs(), signsBefore + (row.code == "2210" ? 1 : 0));
        EXPECT_TRUE(Stored().empty());
        EXPECT_FALSE(fs::exists(env->store->RootPath("last-response.json")));
        EXPECT_TRUE(env->runner->gone.empty());
        EXPECT_FALSE(env->svc->InProgress());
    }
}

TEST_F(ServiceTest, ClockEdgesThatPass) {
    env->clock->Set(1h - 1ns);
    EXPECT_TRUE(Create(Request())) << "59:59.999999999";
    env->clock->Set(-(1h - 1ns));
    // The last invoice was signed an hour "later" than the clock now shows.
    auto r = Create(Request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Last signed invoice time is after the current clock time [3005]");
    env->clock->Set(1h - 1ns);
    EXPECT_TRUE(Create(Request())) << "the clock passed the last invoice again";

    // An unreadable last.json is logged and passes.
    ASSERT_TRUE(store::WriteFile(Root() + "/last.json", "{broken"));
    logging::Capture cap;
    EXPECT_TRUE(Create(Request()));
    EXPECT_EQ(cap.Count({"Error while loading last signed invoice info"}), 1u);
}

TEST_F(ServiceTest, OptionsAndResponseParts) {
    struct {
        const char* name;
        std::optional<std::pair<std::string, std::string>> options;  // omitQRCodeGen, omitTextualRepresentation
        bool url, qr, journal;
    } rows[] = {
        {"no options", std::nullopt, true, true, true},
        {"both 0", std::pair{"0", "0"}, true, true, true},
        {"qr 1", std::pair{"1", "0"}, true, false, true},
        {"text 1", std::pair{"0", "1"}, true, true, false},
    };
    for (auto& row : rows) {
        auto req = Request();
        if (row.options) req.Options = model::InvoiceOptions{T(row.options->first), T(row.options->second)};
        auto r = Create(req);
        ASSERT_TRUE(r) << row.name << ": " << r.error().Text();
        EXPECT_EQ(r->VerificationURL.has_value(), row.url) << row.name;
        EXPECT_EQ(r->VerificationQRCode.has_value(), row.qr) << row.name;
        EXPECT_EQ(r->Journal.has_value(), row.journal) << row.name;
    }

    // A failed journal gives the empty text; a missing prefix neither URL nor QR code.
    logging::Capture cap;
    env->renderer->fail = true;
    ASSERT_TRUE(env->store->Remove(store::ConfigDir, "verification-url.json"));
    env->config->Refresh();
    auto r = Create(Request());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Journal, "");
    EXPECT_FALSE(r->VerificationURL);
    EXPECT_FALSE(r->VerificationQRCode);
    EXPECT_EQ(cap.Count({"Couldn't generate journal", "template: broken"}), 1u);
    EXPECT_EQ(cap.Count({"Couldn't generate verification URL"}), 1u);
}

// The URL is the one built from the card's reply, and the QR code carries it (read back by zbarimg).
TEST_F(ServiceTest, QRCodeCarriesTheURL) {
    if (!fs::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "missing zbarimg";
    auto req = Request();
    req.BuyerID = T("10:123456789");
    auto r = Create(req);
    ASSERT_TRUE(r) << r.error().Text();
    auto gif = codec::DecodeBase64(*r->VerificationQRCode);
    ASSERT_TRUE(gif);
    std::string path = dir + "/qr.gif";
    ASSERT_TRUE(store::WriteFile(path, codec::AsString(*gif)));
    std::string out;
    FILE* p = popen(("/usr/bin/zbarimg --nodbus --quiet --raw " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, *r->VerificationURL);
}

// Once the card has signed, a failure to keep the invoice logs the whole signed response.
TEST_F(ServiceTest, SignedButNotStoredIsLogged) {
    struct {
        const char* name;
        std::function<void(ServiceTest&)> breakIt;
        bool storedUnderKey;
    } rows[] = {
        {"audit data", [](ServiceTest& t) { t.env->audit->FailWith(Error::New("disk gone")); }, false},
        {"response under its key",
         [](ServiceTest& t) {
             auto p = *t.env->store->Path(store::PosResponseDir, HashRequestID("req-1"));
             fs::create_directories(p);  // a folder where the file goes
         },
         false},
        {"last response", [](ServiceTest& t) { fs::create_directories(t.env->store->RootPath("last-response.json")); },
         true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Reset());
        row.breakIt(*this);
        logging::Capture cap;
        auto r = Create(Request());
        ASSERT_FALSE(r);
        EXPECT_EQ(sdcerr::Code(r.error()), "1999") << r.error().Text();
        EXPECT_EQ(r.error().Text().rfind("Error while processing invoice [1999]: ", 0), 0u) << r.error().Text();
        EXPECT_EQ(card->Signs(), 1);
        EXPECT_FALSE(env->svc->InProgress());
        auto lines = cap.Find({"ERROR", "Signed invoice not stored", "AB12CD34-AB12CD34-1", "encryptedInternalData",
                               "signature", "1/1ПП"});
        ASSERT_EQ(lines.size(), 1u);
        // The response with its QR code is beyond a line's limit: written whole all the same.
        EXPECT_GT(lines[0].size(), logging::kLineLimit);
        EXPECT_EQ(lines[0].find("more bytes]"), std::string::npos);
        EXPECT_TRUE(env->runner->gone.empty());
        EXPECT_TRUE(env->reports->saved.empty());
        auto got = env->svc->GetInvoice("req-1");
        EXPECT_EQ(got && *got, row.storedUnderKey);
    }
}

// The fiscal lock is held and the flag set while the card signs; the flag drops afterwards.
TEST_F(ServiceTest, SignsUnderTheFiscalLockWithTheFlagSet) {
    struct Watching final : Card {
        std::shared_ptr<testing::InstantCard> inner;
        std::mutex* lock;
        Service* svc;
        bool locked = false, flagged = false;
        bool IsCardPresent() const override { return inner->IsCardPresent(); }
        Result<void> CheckPINEntered() const override { return inner->CheckPINEntered(); }
        Result<card::CertificateInfo> CertificateInfo() const override { return inner->CertificateInfo(); }
        Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override {
            locked = !lock->try_lock();
            if (!locked) lock->unlock();
            flagged = svc->InProgress();
            return inner->SignInvoice(r);
        }
        Result<model::AmountStatus> AmountStatus() override {
            flagged = flagged && !svc->InProgress();  // Finalize runs after the flag dropped
            return inner->AmountStatus();
        }
    };
    auto w = std::make_shared<Watching>();
    w->inner = card;
    w->lock = &env->fiscalLock;
    env->deps.Card = w;
    ASSERT_TRUE(env->Make());
    w->svc = env->svc.get();
    ASSERT_TRUE(Create(Request()));
    EXPECT_TRUE(w->locked);
    EXPECT_TRUE(w->flagged);
    EXPECT_FALSE(env->svc->InProgress());
}

// Invoices wait for the card in their callers' turns, not on the service's lock: while one is
// at the card another address's waits and leaves at once when its client goes, unsigned; a
// caller already gone gets no turn; each way out gives the card back. A closing asking for
// the report copies still to be made (none) does not wait for the invoice at the card.
TEST_F(ServiceTest, WaitsForItsTurnAndLeavesWhenItsClientGoes) {
    struct Gated final : Card {
        std::shared_ptr<testing::InstantCard> inner;
        std::mutex mu;
        std::condition_variable cv;
        bool open = false, entered = false;
        bool IsCardPresent() const override { return inner->IsCardPresent(); }
        Result<void> CheckPINEntered() const override { return inner->CheckPINEntered(); }
        Result<card::CertificateInfo> CertificateInfo() const override { return inner->CertificateInfo(); }
        Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override {
            std::unique_lock l(mu);
            entered = true;
            cv.notify_all();
            cv.wait(l, [&] { return open; });
            return inner->SignInvoice(r);
        }
        Result<model::AmountStatus> AmountStatus() override { return inner->AmountStatus(); }
    };
    auto gated = std::make_shared<Gated>();
    gated->inner = card;
    env->deps.Card = gated;
    ASSERT_TRUE(env->Make());
    auto create = [&](Caller c, std::string id) {
        return std::async(std::launch::async, [this, c, id] {
            return env->svc->CreateInvoice(Request(), id, journal::DefaultLocale(), c);
        });
    };
    auto first = create({.Key = "127.0.0.10"}, "first");
    {
        std::unique_lock l(gated->mu);
        ASSERT_TRUE(gated->cv.wait_for(l, 30s, [&] { return gated->entered; }));
    }
    std::stop_source leaving;
    auto second = create({.Key = "127.0.0.11", .Done = leaving.get_token()}, "second");
    leaving.request_stop();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the leaving caller waited for the card";
    auto left = second.get();
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().Is(ErrClientGone()));
    auto copies = std::async(std::launch::async, [this] { env->svc->MakeCopies(); });
    EXPECT_EQ(copies.wait_for(30s), std::future_status::ready) << "the closing waited for the invoice at the card";

    auto gone = env->svc->CreateInvoice(Request(), "gone", journal::DefaultLocale(), {.Gone = [] { return true; }});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrClientGone()));
    {
        std::lock_guard l(gated->mu);
        gated->open = true;
    }
    gated->cv.notify_all();
    EXPECT_TRUE(first.get());
    // A refusal gives the card back too.
    auto invalid = Request();
    invalid.Items = std::nullopt;
    EXPECT_FALSE(env->svc->CreateInvoice(invalid, "invalid", journal::DefaultLocale(), {.Key = "127.0.0.10"}));
    EXPECT_TRUE(env->svc->CreateInvoice(Request(), "third", journal::DefaultLocale(), {.Key = "127.0.0.11"}));
    EXPECT_EQ(card->Signs(), 2);
}

// The card signs only for a caller that still waits, asked at the last moment: under the
// fiscal lock. An invoice whose caller has left is neither signed nor stored (one that has
// left before its turn not even read); one whose caller leaves once the card is asked is
// finished.
TEST_F(ServiceTest, TheCardSignsOnlyForACallerThatStillWaits) {
    // Runs atSign when the card is asked.
    struct Asked final : Card {
        std::shared_ptr<testing::InstantCard> inner;
        std::function<void()> atSign;
        bool IsCardPresent() const override { return inner->IsCardPresent(); }
        Result<void> CheckPINEntered() const override { return inner->CheckPINEntered(); }
        Result<card::CertificateInfo> CertificateInfo() const override { return inner->CertificateInfo(); }
        Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override {
            if (atSign) atSign();
            return inner->SignInvoice(r);
        }
        Result<model::AmountStatus> AmountStatus() override { return inner->AmountStatus(); }
    };
    enum When { Before, StoppedBefore, AtTheLock, AtTheCard };
    struct Case {
        const char* name;
        When when;
        bool valid;
        bool signs;
    };
    const Case cases[] = {
        {"gone before", Before, true, false},
        {"stopped before", StoppedBefore, true, false},
        {"gone while it waits for the fiscal lock", AtTheLock, true, false},
        {"gone once the card was asked", AtTheCard, true, true},
        {"gone, and invalid: not read", Before, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        auto asked = std::make_shared<Asked>();
        asked->inner = card;
        std::atomic<bool> gone{c.when == Before};
        if (c.when == AtTheCard) asked->atSign = [&] { gone = true; };
        env->deps.Card = asked;
        ASSERT_TRUE(env->Make());
        std::stop_source stop;
        if (c.when == StoppedBefore) stop.request_stop();
        Caller caller{.Key = "127.0.0.1", .Cost = 0, .Done = stop.get_token(), .Gone = [&] { return gone.load(); }};
        auto dto = Request();
        if (!c.valid) dto.InvoiceType = T("Bill");
        Result<model::InvoiceResponse> r = Fail(Error::New("not run"));
        if (c.when == AtTheLock) {
            std::unique_lock fiscal(env->fiscalLock);
            std::thread t([&] { r = env->svc->CreateInvoice(dto, std::string("req-1"), journal::DefaultLocale(), caller); });
            bool waits = false;
            for (int i = 0; i < 1000 && !(waits = env->svc->InProgress()); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(waits) << "at the fiscal lock";
            gone = true;
            fiscal.unlock();
            t.join();
        } else {
            r = env->svc->CreateInvoice(dto, std::string("req-1"), journal::DefaultLocale(), caller);
        }
        const bool audited = fs::exists(*env->store->Path(store::AuditDataDir, "AB12CD34-AB12CD34-1"));
        if (c.signs) {
            ASSERT_TRUE(r) << r.error().Text();
            EXPECT_EQ(card->Signs(), 1);
            EXPECT_EQ(Stored(), std::vector<std::string>{HashRequestID("req-1") + ".json"});
            EXPECT_TRUE(audited);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrClientGone())) << r.error().Text();
        EXPECT_EQ(card->Signs(), 0);
        EXPECT_TRUE(Stored().empty());
        EXPECT_FALSE(audited);
        EXPECT_FALSE(fs::exists(env->store->RootPath("last-response.json")));
        EXPECT_TRUE(env->reports->saved.empty());
        EXPECT_FALSE(env->svc->InProgress());
    }
}

// The free space of the data directory's volume, on a small tmpfs of its own.
TEST_F(ServiceTest, DiskFullOnASmallVolume) {
    if (geteuid() != 0 || !rig::Isolated()) {
        RIG_REQUIRE_ISOLATED_NETWORK();
        GTEST_SKIP() << "mounting a tmpfs needs root in the rig's mount namespace";
    }
    std::string mnt = dir + "/small";
    fs::create_directories(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << ErrnoText(errno);
    struct Unmount {
        std::string p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    ASSERT_NO_FATAL_FAILURE(Build(mnt + "/data"));
    struct statvfs st{};
    ASSERT_EQ(statvfs(mnt.c_str(), &st), 0);
    const uint64_t freeBytes = uint64_t(st.f_bavail) * st.f_frsize;
    const uint64_t fill = freeBytes - 5 * 1048576;  // leaves exactly 5 MiB
    {
        std::ofstream f(mnt + "/filler", std::ios::binary);
        std::string chunk(65536, 'x');
        for (uint64_t n = 0; n < fill; n += chunk.size()) f.write(chunk.data(), std::min<uint64_t>(chunk.size(), fill - n));
    }
    ASSERT_EQ(sysinfo::FreeMB(mnt), 5);
    // Exactly 5 MiB passes; the invoice's own files then take the volume below it.
    ASSERT_TRUE(Create(Request())) << "5 MiB free";
    ASSERT_LT(sysinfo::FreeMB(mnt), 5);
    auto r = Create(Request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Disk is full [3006]");
    EXPECT_EQ(card->Signs(), 1);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
