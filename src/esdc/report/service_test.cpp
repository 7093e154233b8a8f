#include "esdc/report/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/testing/temp_dir.hpp"
#include "esdc/report/closed.hpp"
#include "esdc/report/sums.hpp"
#include "esdc/report/totals.hpp"
#include "esdc/tax/tax.hpp"
#include "events/bus.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/fsx/testing/file_flags.hpp"
#include "lib/text/text.hpp"
#include "logging/capture.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::report {
namespace {

namespace fs = std::filesystem;

using decimal::MustParse;
using model::LocalDate;
using model::LocalDateTime;

constexpr std::string_view kUID = "AAAA0001";

// Ђ 20 %, Е 10 % and Г 0 % now; a later group adds Ж, which must not show yet.
constexpr std::string_view kTaxGroups = R"([
 {"validFrom":"2024-01-01T00:00:00","groupId":7,"taxCategories":[
  {"categoryId":1,"name":"ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"Ђ"},{"rateId":2,"rate":10,"label":"Е"}]},
  {"categoryId":2,"name":"Без ПДВ","categoryType":0,"orderId":2,"taxRates":[{"rateId":3,"rate":0,"label":"Г"}]}]},
 {"validFrom":"2027-06-01T00:00:00","groupId":8,"taxCategories":[
  {"categoryId":1,"name":"ПДВ","categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"Ђ"},{"rateId":4,"rate":8,"label":"Ж"}]}]}])";

buildinfo::Values Build() {
    buildinfo::Values v;
    v.env = "demo";
    v.version = "1.0";
    v.manufacturerCode = "MK";
    v.modelCode = "1234";
    return v;
}

model::Subject CardSubject(std::string uid) {
    model::Subject s;
    s.SerialNumber = std::move(uid);
    s.TIN = "100000001";
    s.BusinessName = "Пекара Клас";
    s.LocationName = "Продавница 1";
    s.Address = "Кнеза Милоша 10";
    s.District = "Београд";
    s.City = "Београд";
    return s;
}

class FakeCard final : public Card {
public:
    Result<void> CheckCardPresence() override {
        std::lock_guard l(mu);
        if (!present) return Fail(sdcerr::CardNotPresent());
        return {};
    }
    Result<model::Subject> Subject() override {
        std::lock_guard l(mu);
        if (subjectErr) return Fail(subjectErr);
        if (subject) return *subject;
        return CardSubject(std::string(kUID));
    }
    std::mutex mu;
    bool present = true;
    Error subjectErr;
    std::optional<model::Subject> subject;
};

class FakeClock {
public:
    model::Instant Now() const {
        std::lock_guard l(mu);
        return now;
    }
    void Set(LocalDateTime t) {
        std::lock_guard l(mu);
        now = t.AtZone();
    }
    mutable std::mutex mu;
    model::Instant now = LocalDateTime::Of(2026, 12, 15, 18, 0).AtZone();
};

struct Line {
    std::string label;  // as the point of sale sends it
    std::string total;
};
struct Pay {
    std::string type;
    std::string amount;
};
struct Inv {
    std::string type;
    std::string txn;
    std::vector<Line> items;
    std::vector<Pay> pays;
};

// "Other 0.00, Cash 10.00, ..." in the summary's order.
std::string Pays(const model::Summary& s) {
    std::vector<std::string> out;
    for (const auto& p : model::V(s.Payments)) out.push_back(fmt::format("{} {}", p.PaymentType, p.Amount.SetScale(2)));
    return fmt::format("{}", fmt::join(out, ", "));
}
// "Ђ 40.00/240.00, ..." (tax amount / item totals) in the summary's order.
std::string Taxes(const model::Summary& s) {
    std::vector<std::string> out;
    for (const auto& t : model::V(s.TaxItems))
        out.push_back(fmt::format("{} {}/{}", t.Label, t.Amount.SetScale(2), t.Total.SetScale(2)));
    return fmt::format("{}", fmt::join(out, ", "));
}
std::string Types(const model::Report& r) {
    std::vector<std::string> out;
    for (const auto& e : model::V(r.PerTransactionType))
        out.push_back(fmt::format("{}/{} x{}", e.InvoiceType, e.TransactionType, e.InvoiceCount));
    return fmt::format("{}", fmt::join(out, ", "));
}
const model::TransactionTypeSummary* Entry(const model::Report& r, model::InvoiceType it, model::TransactionType tt) {
    if (!r.PerTransactionType) return nullptr;
    for (const auto& e : *r.PerTransactionType)
        if (e.InvoiceType == it && e.TransactionType == tt) return &e;
    return nullptr;
}

const std::string kZeroPays = "Other 0.00, Cash 0.00, Card 0.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00";
const std::string kZeroTaxes = "Ђ 0.00/0.00, Е 0.00/0.00, Г 0.00/0.00";

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write(config::DefaultFileText());
        auto s = config::Load(dir.Path(), {}, Build());
        ASSERT_TRUE(s) << s.error().Text();
        settings = *s;
        settings->SetPKCS11Candidates({"/bin/sh"});
        st = store::New(fsx::Join({dir.Path(), "data"}));
        ASSERT_TRUE(st->Initialize(CardSubject(std::string(kUID))));
        cache = *configcache::New({settings, st, events::NewBus(), [card = card] { return card->CheckCardPresence(); }});
        cache->Init();
        auto p = st->Path(store::ConfigDir, "tax-groups");
        ASSERT_TRUE(p);
        ASSERT_TRUE(store::WriteFile(*p, kTaxGroups));
        cache->Refresh();
        ASSERT_TRUE(cache->TaxGroups());
        svc = NewService();
        ASSERT_TRUE(svc);
    }

    // A service over the fixture's collaborators, as one just started.
    std::unique_ptr<Service> NewService() {
        auto made = Service::New({.Settings = settings,
                                  .Config = cache,
                                  .Store = st,
                                  .Card = card,
                                  .Now = [c = clock] { return c->Now(); },
                                  .Messages = journal::NewMessages(""),
                                  .Renderer = std::make_shared<journal::Renderer>()});
        EXPECT_TRUE(made) << made.error().Text();
        return made ? std::move(*made) : nullptr;
    }

    // Signs nothing, but builds the request and response an invoice of this shape has, with
    // the tax items of the group in force, and hands them to the report service.
    std::string Save(const Inv& inv) {
        int n = ++counter;
        std::vector<std::string> items, pays;
        std::vector<model::InvoiceItem> typed;
        decimal::Decimal total = decimal::Zero;
        for (const auto& l : inv.items) {
            items.push_back(fmt::format(R"({{"gtin":"860000000000{}","name":"Артикал {}","quantity":"1","unitPrice":"{}","labels":["{}"],"totalAmount":"{}"}})",
                                        n % 10, l.label, l.total, l.label, l.total));
            model::InvoiceItem t;
            t.Quantity = MustParse("1");
            t.UnitPrice = t.TotalAmount = MustParse(l.total);
            t.Labels = std::vector<std::string>{text::ToUpper(l.label)};
            typed.push_back(t);
            total = total.Add(t.TotalAmount);
        }
        for (const auto& p : inv.pays)
            pays.push_back(fmt::format(R"({{"amount":"{}","paymentType":"{}"}})", p.amount, p.type));
        std::string ref = inv.txn == "Refund" ? R"(,"referentDocumentNumber":"AAAA0001-AAAA0001-1","referentDocumentDT":"2026-12-15T09:00:00")" : "";
        auto body = fmt::format(R"({{"dateAndTimeOfIssue":"2026-12-15T10:00:00","cashier":"Ана"{},"invoiceType":"{}","transactionType":"{}","payment":[{}],"items":[{}]}})",
                                ref, inv.type, inv.txn, fmt::join(pays, ","), fmt::join(items, ","));
        model::InvoiceRequestDTO req;
        auto dec = json::Unmarshal(body, req);
        EXPECT_TRUE(dec) << dec.error().Text() << "\n" << body;

        auto groups = *cache->TaxGroups();
        auto group = tax::CurrentTaxGroup(*groups, clock->Now());
        auto taxes = tax::CalculateTaxes(typed, *group);
        EXPECT_TRUE(taxes) << taxes.error().Text();

        model::InvoiceResponse resp;
        resp.RequestedBy = resp.SignedBy = std::string(kUID);
        resp.SdcDateTime = clock->Now();
        resp.InvoiceCounter = fmt::format("{}/{}ПП", n, n);
        resp.InvoiceNumber = fmt::format("{}-{}-{}", kUID, kUID, n);
        resp.TotalCounter = n;
        resp.TotalAmount = total;
        resp.TaxItems = taxes ? *taxes : std::vector<model::InvoiceTaxItem>{};
        EXPECT_TRUE(svc->SaveInvoice(req, resp, [] {}));
        return *resp.InvoiceNumber + ".json";
    }

    std::string CardDir() const { return fsx::Join({dir.Path(), "data", std::string(kUID)}); }
    std::string ReportDir() const { return fsx::Join({CardDir(), "report"}); }
    // The folder replaced by a copy of it, as cp -a and mv do, changed by edit first.
    static void ReplaceByCopy(const fs::path& folder, const std::function<void(const fs::path&)>& edit) {
        const fs::path copy = folder.string() + ".new", old = folder.string() + ".old";
        fs::remove_all(old);
        fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        edit(copy);
        fs::rename(folder, old);
        fs::rename(copy, folder);
    }
    std::string ClosedPath(std::string_view name) const { return fsx::Join({ReportDir(), "closed", name}); }
    size_t Copies() const { return st->JSONFiles(store::ReportDir)->size(); }
    // A closing's report, once the copies it counted are removed.
    model::Report Daily(bool close) {
        auto r = svc->Daily(close, 40, journal::DefaultLocale());
        EXPECT_TRUE(r) << r.error().Text();
        if (close) svc->Settled();
        return r ? *r : model::Report{};
    }
    model::Report Periodic(std::string uid, std::optional<LocalDate> a, std::optional<LocalDate> b) {
        auto r = svc->Periodic(uid, a, b, 40, journal::DefaultLocale());
        EXPECT_TRUE(r) << r.error().Text();
        return r ? *r : model::Report{};
    }

    config::testing::TempDir dir;
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<store::Store> st;
    std::shared_ptr<configcache::Service> cache;
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Service> svc;
    int counter = 0;
};

// Sales with change given back and mixed payments, a refund, an advance sale, and a proforma
// and a training invoice that count nowhere.
const std::vector<Inv> kDay = {
    {"Normal", "Sale", {{"Ђ", "1200.00"}, {"Е", "220.00"}}, {{"Cash", "1500.00"}}},
    {"Normal", "Sale", {{"ђ", "240.00"}}, {{"Card", "240.00"}}},
    {"0", "0", {{"е", "110.00"}, {"Г", "50.00"}}, {{"card", "100.00"}, {"1", "60.00"}}},
    {"Normal", "Refund", {{"Ђ", "240.00"}}, {{"Card", "240.00"}}},
    {"Advance", "Sale", {{"Ђ", "600.00"}}, {{"WireTransfer", "600.00"}}},
    {"Proforma", "Sale", {{"Ђ", "9000.00"}}, {{"Cash", "9000.00"}}},
    {"Training", "Sale", {{"Е", "1100.00"}}, {{"Cash", "1100.00"}}},
};

TEST_F(ReportTest, ClosingSumsADayOfInvoices) {
    for (const auto& inv : kDay) Save(inv);
    ASSERT_EQ(Copies(), kDay.size());

    auto overview = Daily(false);
    EXPECT_EQ(overview.Title, "ПРЕСЕК СТАЊА");
    EXPECT_FALSE(overview.Number);
    EXPECT_EQ(Copies(), kDay.size());

    auto r = Daily(true);
    EXPECT_EQ(r.Title, "ДНЕВНИ ИЗВЕШТАЈ");
    EXPECT_EQ(r.Number, 1);
    EXPECT_EQ(r.DateTime, LocalDateTime::Of(2026, 12, 15, 18, 0));
    EXPECT_EQ(model::V(r.UID), kUID);
    EXPECT_EQ(model::V(r.BusinessName), "Пекара Клас");
    EXPECT_EQ(model::V(r.District), "Београд");
    EXPECT_EQ(Types(r), "Normal/Sale x3, Normal/Refund x1, Advance/Sale x1");

    using IT = model::InvoiceType;
    using TT = model::TransactionType;
    struct {
        const model::Summary* s;
        std::string pays, taxes;
        int64_t count;
    } want[] = {
        {Entry(r, IT::Normal, TT::Sale),
         "Other 0.00, Cash 1480.00, Card 340.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00",
         "Ђ 240.00/1440.00, Е 30.00/330.00, Г 0.00/50.00", 3},
        {Entry(r, IT::Normal, TT::Refund),
         "Other 0.00, Cash 0.00, Card 240.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00",
         "Ђ 40.00/240.00, Е 0.00/0.00, Г 0.00/0.00", 1},
        {Entry(r, IT::Advance, TT::Sale),
         "Other 0.00, Cash 0.00, Card 0.00, Check 0.00, WireTransfer 600.00, Voucher 0.00, MobileMoney 0.00",
         "Ђ 100.00/600.00, Е 0.00/0.00, Г 0.00/0.00", 1},
        {&*r.Total, "Other 0.00, Cash 1480.00, Card 100.00, Check 0.00, WireTransfer 600.00, Voucher 0.00, MobileMoney 0.00",
         "Ђ 300.00/1800.00, Е 30.00/330.00, Г 0.00/50.00", 5},
        {&*overview.Total, "Other 0.00, Cash 1480.00, Card 100.00, Check 0.00, WireTransfer 600.00, Voucher 0.00, MobileMoney 0.00",
         "Ђ 300.00/1800.00, Е 30.00/330.00, Г 0.00/50.00", 5},
    };
    for (const auto& w : want) {
        ASSERT_NE(w.s, nullptr);
        EXPECT_EQ(Pays(*w.s), w.pays);
        EXPECT_EQ(Taxes(*w.s), w.taxes);
        EXPECT_EQ(w.s->InvoiceCount, w.count);
    }

    // Stored without journal, every copy removed (the proforma and training ones too).
    EXPECT_EQ(Copies(), 0u);
    model::Report stored;
    ASSERT_TRUE(store::ReadJSON(ClosedPath("000001.json"), stored));
    EXPECT_FALSE(stored.Journal);
    EXPECT_EQ(stored.Number, 1);
    EXPECT_EQ(model::Marshal(*stored.Total), model::Marshal(*r.Total));
    EXPECT_EQ(Types(stored), Types(r));
    EXPECT_EQ(fsx::ReadFile(ClosedPath("000001.json"))->find("journal"), std::string::npos);
}

TEST_F(ReportTest, ChangeGivenBackIsTakenFromCash) {
    struct {
        std::vector<Pay> pays;
        std::string want;
    } cases[] = {
        {{{"Cash", "1200.00"}}, "Other 0.00, Cash 1000.00, Card 0.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00"},
        {{{"Card", "1200.00"}}, "Other 0.00, Cash -200.00, Card 1200.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00"},
        {{{"Voucher", "300.00"}, {"Cash", "700.00"}}, "Other 0.00, Cash 700.00, Card 0.00, Check 0.00, WireTransfer 0.00, Voucher 300.00, MobileMoney 0.00"},
        // Types that are neither a known name nor a number in range count as Other.
        {{{"Barter", "400.00"}, {"9", "600.00"}}, "Other 1000.00, Cash 0.00, Card 0.00, Check 0.00, WireTransfer 0.00, Voucher 0.00, MobileMoney 0.00"},
    };
    for (const auto& c : cases) {
        Save({"Normal", "Sale", {{"Ђ", "1000.00"}}, c.pays});
        auto r = Daily(true);
        ASSERT_TRUE(r.Total);
        EXPECT_EQ(Pays(*r.Total), c.want);
        EXPECT_EQ(Taxes(*r.Total), "Ђ 166.67/1000.00, Е 0.00/0.00, Г 0.00/0.00");
    }
}

TEST_F(ReportTest, SaleAndRefundOfTheSameAmountCancelInTheTotal) {
    Save({"Normal", "Sale", {{"Е", "550.00"}}, {{"Cash", "550.00"}}});
    Save({"Normal", "Refund", {{"Е", "550.00"}}, {{"Cash", "550.00"}}});
    auto r = Daily(false);
    EXPECT_EQ(Types(r), "Normal/Sale x1, Normal/Refund x1");
    EXPECT_EQ(r.Total->InvoiceCount, 2);
    EXPECT_EQ(Pays(*r.Total), kZeroPays);
    EXPECT_EQ(Taxes(*r.Total), kZeroTaxes);
    for (const auto& e : *r.PerTransactionType) EXPECT_EQ(Taxes(e), "Ђ 0.00/0.00, Е 50.00/550.00, Г 0.00/0.00");
}

TEST_F(ReportTest, EmptyDaysAndRepeatedClosings) {
    auto empty = Daily(false);
    EXPECT_FALSE(empty.PerTransactionType && !empty.PerTransactionType->empty());
    EXPECT_EQ(empty.Total->InvoiceCount, 0);
    EXPECT_EQ(Pays(*empty.Total), kZeroPays);
    EXPECT_EQ(Taxes(*empty.Total), kZeroTaxes);
    EXPECT_EQ(model::Marshal(empty).find("perTransactionType"), std::string::npos);

    Save(kDay[0]);
    EXPECT_EQ(Daily(true).Total->InvoiceCount, 1);
    EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
    auto again = Daily(true);
    EXPECT_EQ(again.Number, 2);
    EXPECT_EQ(again.Total->InvoiceCount, 0);
    EXPECT_TRUE(fsx::Exists(ClosedPath("000002.json")));
}

TEST_F(ReportTest, OnlySixDigitFilesNumberClosedReports) {
    Daily(true);  // creates the folder as 000001.json
    for (auto name : {"000002.json", "000005.json", "notes.json", "7.json", "0000009.json", "000000.json", "00000x.json"})
        ASSERT_TRUE(store::WriteFile(ClosedPath(name), "{}"));
    ASSERT_TRUE(fsx::MkdirAll(ClosedPath("000008.json")));
    EXPECT_EQ(Daily(true).Number, 6);
    EXPECT_TRUE(fsx::Exists(ClosedPath("000006.json")));

    // UIDs: folders with a closed report only.
    auto other = fsx::Join({dir.Path(), "data", "BBBB0002", "report", "closed"});
    ASSERT_TRUE(fsx::MkdirAll(other));
    EXPECT_EQ(svc->UIDs(), std::vector<std::string>{std::string(kUID)});
    ASSERT_TRUE(store::WriteFile(fsx::Join({other, "000001.json"}), "{}"));
    EXPECT_EQ(svc->UIDs(), (std::vector<std::string>{std::string(kUID), "BBBB0002"}));
}

TEST_F(ReportTest, FailuresCarryACode) {
    struct {
        std::string name;
        std::function<void()> arrange;
        std::string message, code;
    } cases[] = {
        {"no card", [&] { card->present = false; }, "Failed to generate report", "1300"},
        {"no subject", [&] { card->subjectErr = Error::New("card: no certificate"); }, "Failed to generate report", "1999"},
        {"no tax groups", [&] { cache->Clear(); }, "Failed to get active tax rates", "2400"},
        {"bad item total",
         [&] {
             Save({"Normal", "Sale", {{"Ђ", "100.00"}}, {{"Cash", "100.00"}}});
             auto path = fsx::Join({ReportDir(), "AAAA0001-AAAA0001-1.json"});
             auto text = *fsx::ReadFile(path);
             text.replace(text.find("\"totalAmount\": \"100.00\""), 23, "\"totalAmount\": \"1O0.00\"");
             ASSERT_TRUE(store::WriteFile(path, text));
         },
         "Failed to generate report", "1999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->present = true;
        card->subjectErr = {};
        SetUp();
        c.arrange();
        for (bool close : {false, true}) {
            auto r = svc->Daily(close, 40, journal::DefaultLocale());
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Text().starts_with(c.message + " [" + c.code + "]: ")) << r.error().Text();
            EXPECT_EQ(sdcerr::Code(r.error()), c.code);
        }
        EXPECT_FALSE(fsx::Exists(ClosedPath("000001.json")));
    }
}

TEST_F(ReportTest, FailedStoreRemovesNothing) {
    Save(kDay[0]);
    ASSERT_TRUE(store::WriteFile(fsx::Join({ReportDir(), "closed"}), "not a folder"));
    auto r = svc->Daily(true, 40, journal::DefaultLocale());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Failed to store the report [1999]: ")) << r.error().Text();
    EXPECT_EQ(Copies(), 1u);
    EXPECT_EQ(Daily(false).Total->InvoiceCount, 1);
}

using fsx::testing::Immutable;

TEST_F(ReportTest, CopiesThatCouldNotBeRemovedAreNotCountedAgain) {
    Daily(true);  // the closed folder exists from here on
    Save(kDay[0]);
    Save(kDay[1]);
    {
        Immutable lock(ReportDir());
        if (!lock.On()) GTEST_SKIP() << "the file system does not take the immutable attribute here";
        EXPECT_EQ(Daily(true).Total->InvoiceCount, 2);
        EXPECT_EQ(Copies(), 2u);
        EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
    }
    Save(kDay[2]);
    auto r = Daily(true);
    EXPECT_EQ(r.Number, 3);
    EXPECT_EQ(r.Total->InvoiceCount, 1);
    EXPECT_EQ(Copies(), 0u);
    EXPECT_FALSE(fsx::Exists(ClosedPath("counted.json")));
    EXPECT_EQ(Daily(true).Total->InvoiceCount, 0);
}

// A closing of many copies removes them several at a time: exactly those that could not be
// removed, spread through the list, are recorded, in name order, and skipped until they go.
TEST_F(ReportTest, ManyCopiesLeftAtOnceAreRecordedExactly) {
    Daily(true);
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back(Save(kDay[i % 5]));
    std::sort(names.begin(), names.end());
    const std::vector<std::string> stuck = {names[0], names[1], names[97], names[211], names[299]};
    const int64_t all = Daily(false).Total->InvoiceCount;
    {
        std::vector<std::unique_ptr<Immutable>> locks;
        for (const auto& name : stuck) {
            locks.push_back(std::make_unique<Immutable>(fsx::Join({ReportDir(), name})));
            if (!locks.back()->On()) GTEST_SKIP() << "the file system does not take the immutable attribute here";
        }
        auto r = Daily(true);
        EXPECT_EQ(r.Total->InvoiceCount, all);
        EXPECT_EQ(Copies(), stuck.size());
        Counted left;
        ASSERT_TRUE(store::ReadJSON(ClosedPath("counted.json"), left));
        EXPECT_EQ(left.Number, r.Number);
        Names recorded;
        ASSERT_TRUE(Names::Load(left.Copies, recorded));
        auto got = recorded.List();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, stuck);
        EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
    }
    EXPECT_EQ(Daily(true).Total->InvoiceCount, 0);
    EXPECT_EQ(Copies(), 0u);
    EXPECT_FALSE(fsx::Exists(ClosedPath("counted.json")));
}

TEST_F(ReportTest, InterruptedClosingIsNotCountedTwice) {
    Daily(true);
    auto a = Save(kDay[0]);
    auto b = Save(kDay[1]);
    // A closing that wrote its record but not its report (number 2) counts for nothing.
    ASSERT_TRUE(store::WriteJSON(ClosedPath("counted.json"), Counted{2, {.Others = {a, b}}}));
    EXPECT_EQ(Daily(false).Total->InvoiceCount, 2);
    // One that stored report 2 and stopped before removing its copies.
    ASSERT_TRUE(store::WriteJSON(ClosedPath("000002.json"), model::Report{}));
    EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
    auto r = Daily(true);
    EXPECT_EQ(r.Number, 3);
    EXPECT_EQ(r.Total->InvoiceCount, 0);
    EXPECT_EQ(Copies(), 0u);
}

TEST_F(ReportTest, UnreadableCopyIsMovedAside) {
    logging::Capture logs;
    Save(kDay[0]);
    for (auto [name, content] : {std::pair{"broken.json", "{\"request\": {"}, {"empty.JSON", ""}}) {
        ASSERT_TRUE(store::WriteFile(fsx::Join({ReportDir(), name}), content));
    }
    auto r = Daily(false);
    EXPECT_EQ(r.Total->InvoiceCount, 1);
    EXPECT_EQ(Copies(), 1u);
    EXPECT_EQ(*fsx::ReadFile(fsx::Join({ReportDir(), "bad", "broken.json"})), "{\"request\": {");
    EXPECT_TRUE(fsx::Exists(fsx::Join({ReportDir(), "bad", "empty.JSON"})));
    EXPECT_EQ(logs.Count({"ERROR", "Unreadable invoice copy moved aside", "broken.json"}), 1u);
    EXPECT_EQ(Daily(true).Total->InvoiceCount, 1);
}

TEST_F(ReportTest, SavesDuringClosingsAreNeitherLostNorCountedTwice) {
    constexpr int kWriters = 4, kEach = 40;
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    std::mutex saveMu;  // the fixture's counter and cache handle are not shared-safe
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::lock_guard l(saveMu);
                Save(kDay[i % 5]);
            }
            ++done;
        });
    int64_t counted = 0;
    int closings = 0;
    while (done < kWriters && closings < 50) {
        counted += Daily(true).Total->InvoiceCount;
        ++closings;
    }
    for (auto& t : writers) t.join();
    counted += Daily(true).Total->InvoiceCount;
    EXPECT_EQ(counted, kWriters * kEach);
    EXPECT_EQ(Copies(), 0u);
    EXPECT_EQ(Periodic("", std::nullopt, std::nullopt).Total->InvoiceCount, kWriters * kEach);
    EXPECT_GT(closings, 0);
}

TEST_F(ReportTest, PeriodicMergesTheClosedDays) {
    // Three closed days; the first closed half an hour after midnight.
    clock->Set(LocalDateTime::Of(2026, 12, 13, 0, 30));
    Save(kDay[0]);
    Save(kDay[3]);
    auto d13 = Daily(true);
    clock->Set(LocalDateTime::Of(2026, 12, 14, 21, 0));
    Save(kDay[1]);
    Save(kDay[4]);
    auto d14 = Daily(true);
    clock->Set(LocalDateTime::Of(2026, 12, 15, 23, 59, 59));
    Save(kDay[2]);
    Daily(true);
    Save(kDay[0]);  // not closed: in no periodic report

    auto p = Periodic("", LocalDate::Of(2026, 12, 13), LocalDate::Of(2026, 12, 14));
    EXPECT_EQ(p.Title, "ПЕРИОДИЧНИ ИЗВЕШТАЈ");
    EXPECT_EQ(p.StartDate, LocalDate::Of(2026, 12, 13));
    EXPECT_EQ(p.EndDate, LocalDate::Of(2026, 12, 14));
    EXPECT_FALSE(p.Number);
    EXPECT_EQ(Types(p), "Normal/Sale x2, Normal/Refund x1, Advance/Sale x1");
    model::Summary sum;
    sum.Merge(*Entry(p, model::InvoiceType::Normal, model::TransactionType::Sale));
    model::Summary want;
    want.Merge(*Entry(d13, model::InvoiceType::Normal, model::TransactionType::Sale));
    want.Merge(*Entry(d14, model::InvoiceType::Normal, model::TransactionType::Sale));
    EXPECT_EQ(Pays(sum), Pays(want));
    EXPECT_EQ(Taxes(sum), Taxes(want));
    EXPECT_EQ(Pays(*p.Total), "Other 0.00, Cash 1420.00, Card 0.00, Check 0.00, WireTransfer 600.00, Voucher 0.00, MobileMoney 0.00");
    EXPECT_EQ(Taxes(*p.Total), "Ђ 300.00/1800.00, Е 20.00/220.00, Г 0.00/0.00");
    EXPECT_EQ(p.Total->InvoiceCount, 4);

    struct {
        std::optional<LocalDate> from, to;
        int64_t count;
    } ranges[] = {
        {std::nullopt, std::nullopt, 5},
        {LocalDate::Of(2026, 12, 13), LocalDate::Of(2026, 12, 13), 2},
        {LocalDate::Of(2026, 12, 15), std::nullopt, 1},
        {std::nullopt, LocalDate::Of(2026, 12, 12), 0},
        {LocalDate::Of(2026, 12, 16), LocalDate::Of(2026, 12, 31), 0},
    };
    for (const auto& c : ranges) {
        auto r = Periodic("", c.from, c.to);
        EXPECT_EQ(r.Total->InvoiceCount, c.count);
        if (c.count == 0) {
            EXPECT_FALSE(r.PerTransactionType && !r.PerTransactionType->empty());
            EXPECT_EQ(Pays(*r.Total), kZeroPays);
            EXPECT_EQ(Taxes(*r.Total), kZeroTaxes);
        }
    }
    auto all = Periodic("", std::nullopt, std::nullopt);
    EXPECT_EQ(all.StartDate, LocalDate::Of(1970, 1, 1));
    // The end defaults to the host's own date.
    time_t t = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    EXPECT_EQ(all.EndDate, LocalDate::Of(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

TEST_F(ReportTest, PeriodicForAUIDReadsThatCardsFolder) {
    Save(kDay[0]);
    Save(kDay[1]);
    Daily(true);
    // Another card's folder with its subject and one closed report; that card is in the
    // reader now, and the subject the card service gives plays no part.
    auto other = st->Initialize(CardSubject("BBBB0002"));
    ASSERT_TRUE(other);
    card->subjectErr = Error::New("card: no certificate");
    auto otherClosed = fsx::Join({dir.Path(), "data", "BBBB0002", "report", "closed"});
    ASSERT_TRUE(fsx::MkdirAll(otherClosed));
    ASSERT_TRUE(store::WriteFile(fsx::Join({otherClosed, "000001.json"}), *fsx::ReadFile(ClosedPath("000001.json"))));

    struct {
        std::string uid;
        bool subject;
        int64_t count;
    } cases[] = {
        {"BBBB0002", true, 2},
        {std::string(kUID), true, 2},
        {"CCCC0003", false, 0},  // no such folder
        {"../AAAA0001", false, 0},
        {"AAAA0001/..", false, 0},
        {"..", false, 0},
        {".", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto r = Periodic(c.uid, std::nullopt, std::nullopt);
        EXPECT_EQ(model::V(r.UID), c.uid);
        EXPECT_EQ(r.BusinessName.has_value(), c.subject);
        EXPECT_EQ(r.TIN.has_value(), c.subject);
        EXPECT_EQ(r.Total->InvoiceCount, c.count);
        if (!c.count) {
            EXPECT_EQ(model::Marshal(r).find("perTransactionType"), std::string::npos);
        }
    }
    auto r = svc->Periodic("", std::nullopt, std::nullopt, 40, journal::DefaultLocale());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Failed to create periodic report [1999]: card: no certificate")) << r.error().Text();
    card->present = false;
    r = svc->Periodic("", std::nullopt, std::nullopt, 40, journal::DefaultLocale());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("Failed to create periodic report [1300]: ")) << r.error().Text();
}

TEST_F(ReportTest, JournalsRender) {
    for (const auto& inv : kDay) Save(inv);
    auto overview = Daily(false);
    auto daily = Daily(true);
    auto periodic = Periodic("", std::nullopt, std::nullopt);
    struct {
        const model::Report* r;
        std::string heading;
    } cases[] = {
        {&overview, "П Р Е С Е К   С Т А Њ А"},
        {&daily, "Д Н Е В Н И   И З В Е Ш Т А Ј"},
        {&periodic, "П Е Р И О Д И Ч Н И   И З В Е Ш Т А Ј"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading);
        ASSERT_TRUE(c.r->Journal);
        for (const auto& part : {c.heading, std::string("AAAA0001"), std::string("Пекара Клас"),
                                 std::string("Укупно плаћено                  2.180,00")})
            EXPECT_NE(c.r->Journal->find(part), std::string::npos) << part << "\n" << *c.r->Journal;
    }
    EXPECT_NE(daily.Journal->find("Број извештаја                         1"), std::string::npos);
    // The stored report never holds the journal.
    EXPECT_EQ(fsx::ReadFile(ClosedPath("000001.json"))->find("journal"), std::string::npos);

    auto latin = svc->Daily(false, 40, {"sr", "RS", "Latin"});
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->Title, "PRESEK STANJA");
    ASSERT_TRUE(latin->Journal);
    EXPECT_NE(latin->Journal->find("P R E S E K   S T A N J A"), std::string::npos) << *latin->Journal;
}

TEST_F(ReportTest, AJournalThatFailsLeavesTheReportWithoutOne) {
    logging::Capture logs;
    Save(kDay[0]);
    card->subject = CardSubject(std::string(kUID));
    card->subject->SerialNumber.reset();  // the report's layout needs the UID
    auto r = Daily(false);
    EXPECT_FALSE(r.Journal);
    EXPECT_EQ(r.Total->InvoiceCount, 1);
    EXPECT_EQ(logs.Count({"ERROR", "Couldn't set report journal", "layout: missing value"}), 1u);
}

TEST_F(ReportTest, SavingCopies) {
    logging::Capture logs;
    model::InvoiceRequestDTO req;
    ASSERT_TRUE(json::Unmarshal(R"({"invoiceType":"Normal","transactionType":"Sale","buyerId":"  10:123 ","items":[{"labels":["ђ","е"],"totalAmount":"1"}]})", req));
    model::InvoiceResponse resp;
    ASSERT_TRUE(svc->SaveInvoice(req, resp, [] {}));  // no invoice number: named by the time
    auto files = *st->JSONFiles(store::ReportDir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::all_of(files[0].Name.begin(), files[0].Name.end() - 5, [](char c) { return c >= '0' && c <= '9'; })) << files[0].Name;
    model::InvoiceComplete copy;
    ASSERT_TRUE(store::ReadJSON(files[0].Path, copy));
    EXPECT_EQ(copy.Request->BuyerID.S, "10:123");
    EXPECT_EQ((*copy.Request->Items)[0].Labels, (std::vector<model::Text>{model::Text::Of("Ђ"), model::Text::Of("Е")}));
    EXPECT_EQ(logs.Count({"DEBUG", "Invoce saved in report storage"}), 1u);

    st->Clear();
    EXPECT_FALSE(svc->SaveInvoice(req, resp, [] {}));
    EXPECT_EQ(logs.Count({"ERROR", "Failed to save complete invoice", "store: service not initialized"}), 1u);
}

TEST_F(ReportTest, ActivateKeepsTheSettingsFileComments) {
    EXPECT_FALSE(svc->Activated());
    ASSERT_TRUE(svc->Activate());
    EXPECT_TRUE(svc->Activated());
    auto text = dir.Read();
    EXPECT_NE(text.find("  enabled: true  # daily and periodic reports"), std::string::npos) << text;
    auto [before, after] = config::testing::Changed(config::DefaultFileText(), text);
    EXPECT_EQ(before, "fals");
    EXPECT_EQ(after, "tru");
    ASSERT_TRUE(svc->Activate());
    EXPECT_EQ(dir.Read(), text);
}


// The copies of the report folder, in name order, as a report reads them.
std::vector<model::InvoiceComplete> ReadCopies(const store::Store& st) {
    std::vector<model::InvoiceComplete> out;
    auto files = st.JSONFiles(store::ReportDir);
    for (const auto& f : *files) {
        model::InvoiceComplete c;
        EXPECT_TRUE(store::ReadJSON(f.Path, c)) << f.Path;
        out.push_back(std::move(c));
    }
    return out;
}

// The running sums and names of the copies as a reading of the folder gives them.
std::pair<Running, Names> ReadSums(const store::Store& st) {
    std::pair<Running, Names> out;
    auto files = st.JSONFiles(store::ReportDir);
    for (const auto& f : *files) {
        model::InvoiceComplete c;
        EXPECT_TRUE(store::ReadJSON(f.Path, c)) << f.Path;
        out.first.Add(c);
        out.second.Insert(f.Name);
    }
    return out;
}

std::string Sums(const model::Report& r) {
    return model::Marshal(r.Total) + "\n" + model::Marshal(r.PerTransactionType);
}

// Running sums against a Tally over the same copies, seeded with either tax group: equal
// whenever the running sums call themselves exact, and they do unless a label lies outside
// the group or a total does not parse.
TEST_F(ReportTest, RunningSumsAreTheTallysSums) {
    const auto day = LocalDateTime::Of(2026, 12, 15, 18, 0);
    const auto later = LocalDateTime::Of(2027, 7, 1, 12, 0);  // Ђ and Ж only
    struct Part {
        LocalDateTime when;
        std::vector<Inv> invs;
    };
    struct Case {
        std::string name;
        std::vector<Part> parts;
        int seedGroup;  // 7 or 8
        bool exact;
    } cases[] = {
        {"a day of every type", {{day, kDay}}, 7, true},
        {"refunds only", {{day, {kDay[3], {"Advance", "Refund", {{"Е", "110.00"}, {"Г", "5.00"}}, {{"Cash", "200.00"}}}}}}, 7, true},
        {"change and odd payment types",
         {{day, {{"Normal", "Sale", {{"Ђ", "1000.00"}}, {{"Card", "1200.00"}}},
                 {"Normal", "Sale", {{"Ђ", "400.00"}}, {{"Barter", "400.00"}, {"9", "10.00"}}},
                 {"Advance", "Sale", {{"Е", "10.00"}}, {{"Voucher", "3.00"}, {"Cash", "70.00"}}}}}},
         7, true},
        {"seeded with a group that lacks labels met", {{day, kDay}}, 8, false},
        {"labels of two groups", {{day, {kDay[0], kDay[3]}}, {later, {{"Normal", "Refund", {{"Ж", "108.00"}}, {{"Cash", "108.00"}}}, {"Normal", "Sale", {{"Ђ", "120.00"}}, {{"Cash", "120.00"}}}}}}, 7, false},
        {"the later group only", {{later, {{"Normal", "Sale", {{"Ж", "108.00"}, {"ђ", "12.00"}}, {{"Cash", "200.00"}}}, {"Advance", "Refund", {{"Ж", "54.00"}}, {{"MobileMoney", "54.00"}}}}}}, 8, true},
        {"none", {}, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto old = st->JSONFiles(store::ReportDir);
        for (const auto& f : *old) ASSERT_TRUE(store::RemoveFile(f.Path));
        for (const auto& part : c.parts) {
            clock->Set(part.when);
            for (const auto& inv : part.invs) Save(inv);
        }
        auto groups = *cache->TaxGroups();
        std::optional<model::TaxGroup> group;
        for (const auto& g : *groups)
            if (g.GroupID == c.seedGroup) group = g;
        ASSERT_TRUE(group);

        Tally tally(group);
        Running running;
        for (const auto& copy : ReadCopies(*st)) {
            tally.Add(copy);
            running.Add(copy);
        }
        ASSERT_EQ(running.Exact(group), c.exact);
        if (!c.exact) continue;
        auto summaries = std::move(tally).Finish();
        ASSERT_TRUE(summaries) << summaries.error().Text();
        model::Report fromCopies, fromRunning;
        report::Build(fromCopies, std::move(*summaries), group);
        report::Build(fromRunning, running.Summaries(group), group);
        EXPECT_EQ(Sums(fromRunning), Sums(fromCopies));
    }
}

// The service's reports, answered from its running totals, against those of a service that
// has just started and so reads every copy: after saves, closings, copies that came or went
// behind its back, a closing that died half way, a new tax group and a restart.
TEST_F(ReportTest, TotalsFollowTheCopies) {
    auto fresh = [&] { return NewService(); };
    auto copyPath = [&](std::string_view name) { return fsx::Join({ReportDir(), name}); };
    Daily(false);  // the totals are known from here on
    std::string first, kept;
    std::ofstream writing;
    struct Step {
        std::string what;
        std::function<void()> act;
        bool close = false;  // the step's report closes the day
    } steps[] = {
        {"saved", [&] { for (const auto& inv : kDay) kept = Save(inv); first = Save(kDay[4]); }},
        {"closed", [&] {}, true},
        {"saved after the closing", [&] { for (int i = 2; i >= 0; i--) kept = Save(kDay[i]); }},
        {"a copy written by another program", [&] {
             ASSERT_TRUE(store::WriteFile(copyPath("AAAA0001-AAAA0001-900.json"), *fsx::ReadFile(copyPath(kept))));
         }},
        {"a copy removed by another program", [&] { ASSERT_TRUE(store::RemoveFile(copyPath(kept))); }},
        {"a copy rewritten by another program", [&] {
             auto text = *fsx::ReadFile(copyPath("AAAA0001-AAAA0001-900.json"));
             text.replace(text.find("\"invoiceType\": \"Normal\""), 23, "\"invoiceType\": \"Advance\"");
             ASSERT_TRUE(store::WriteFile(copyPath("AAAA0001-AAAA0001-900.json"), text));
         }},
        {"a copy being rewritten in place with another amount, not yet closed", [&] {
             auto text = *fsx::ReadFile(copyPath("AAAA0001-AAAA0001-900.json"));
             text.replace(text.find("1500.00"), 7, "15.00");
             writing.open(copyPath("AAAA0001-AAAA0001-900.json"), std::ios::trunc);
             writing << text << std::flush;
         }},
        {"the folder of copies replaced by a copy with one copy fewer", [&] {
             writing.close();
             Save(kDay[1]);
             ReplaceByCopy(ReportDir(), [&](const fs::path& copy) { fs::remove(copy / "AAAA0001-AAAA0001-900.json"); });
         }},
        {"the card's folder replaced by a copy with one copy fewer", [&] {
             kept = Save(kDay[2]);
             ReplaceByCopy(CardDir(), [&](const fs::path& copy) { fs::remove(copy / "report" / kept); });
             Save(kDay[0]);
         }},
        {"a closing that died after storing its report", [&] {
             first = Save(kDay[3]);
             ASSERT_TRUE(store::WriteJSON(ClosedPath("counted.json"), Counted{2, {.Others = {first}}}));
             ASSERT_TRUE(store::WriteJSON(ClosedPath("000002.json"), model::Report{}));
         }},
        {"closed again", [&] { Save(kDay[0]); }, true},
        {"a new tax group", [&] {
             clock->Set(LocalDateTime::Of(2027, 7, 1, 12, 0));
             Save({"Normal", "Refund", {{"Ж", "108.00"}}, {{"Cash", "108.00"}}});
         }},
        {"restarted", [&] { svc = fresh(); Save({"Normal", "Sale", {{"Ђ", "120.00"}}, {{"Cash", "150.00"}}}); }},
        {"closed once more", [&] {}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        auto want = fresh()->Daily(false, 40, journal::DefaultLocale());
        ASSERT_TRUE(want) << want.error().Text();
        auto got = Daily(step.close);
        EXPECT_EQ(Sums(got), Sums(*want));
        if (step.close) {
            EXPECT_EQ(Copies(), 0u);
            EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
        }
    }
}

}  // namespace
}  // namespace kvirn::esdc::report

namespace kvirn::esdc::report {
namespace {

// A reading of the copies is kept as the totals only when nothing but the saves told changed
// the copies while they were read; a closing counts only such a reading, and after it the
// saves it did not count are the totals.
TEST_F(ReportTest, ReadingsThatRacedAreNotKept) {
    struct Case {
        std::string name;
        bool closing;
        std::function<void(Totals&)> during;
        bool current;                  // the reading held still
        std::optional<int64_t> after;  // the invoices the totals count afterwards; none: unknown
    };
    const std::string extra = "AAAA0001-AAAA0001-77.json";
    auto saved = [&](Totals& t) {
        auto copy = ReadCopies(*st).front();
        ASSERT_TRUE(t.Save(extra, copy, [&] { return store::WriteJSON(fsx::Join({ReportDir(), extra}), copy); }));
    };
    auto written = [&](Totals&) { ASSERT_TRUE(store::WriteFile(fsx::Join({ReportDir(), extra}), "{}")); };
    auto rewritten = [&](Totals&) {
        auto first = st->JSONFiles(store::ReportDir)->front().Path;
        auto text = *fsx::ReadFile(first);
        std::ofstream(first, std::ios::trunc) << text;
    };
    auto removed = [&](Totals&) { fs::remove(st->JSONFiles(store::ReportDir)->front().Path); };
    const Case cases[] = {
        {"nothing changed", false, [](Totals&) {}, true, 3},
        {"a copy saved", false, saved, true, 4},
        {"a copy written by another program", false, written, false, std::nullopt},
        {"a copy rewritten in place", false, rewritten, false, std::nullopt},
        {"a copy removed", false, removed, false, std::nullopt},
        {"closing, nothing changed", true, [](Totals&) {}, true, 0},
        {"closing, a copy saved", true, saved, true, 1},
        {"closing, a copy written by another program", true, written, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto old = st->JSONFiles(store::ReportDir);
        for (const auto& f : *old) ASSERT_TRUE(store::RemoveFile(f.Path));
        for (const auto& inv : {kDay[0], kDay[1], kDay[3]}) Save(inv);
        const auto group = tax::CurrentTaxGroup(**cache->TaxGroups(), clock->Now());
        Totals t(watch::Watcher::New(), fsx::Join({dir.Path(), "data"}));

        t.BeginRead(ReportDir());
        auto [read, names] = ReadSums(*st);
        c.during(t);
        if (c.closing) {
            EXPECT_EQ(!t.Raced(), c.current);
            for (const auto& n : names.List()) ASSERT_TRUE(store::RemoveFile(fsx::Join({ReportDir(), n})));
            t.Closed(names);
        } else {
            EXPECT_EQ(t.EndRead(std::move(read), names), c.current);
        }
        auto sums = t.Sums(ReportDir(), group, {});
        std::optional<int64_t> count;
        if (sums) {
            model::Report r;
            report::Build(r, sums->Summaries(group), group);
            count = r.Total->InvoiceCount;
        }
        EXPECT_EQ(count, c.after);
    }
}

}  // namespace
}  // namespace kvirn::esdc::report

namespace kvirn::esdc::report {
namespace {

// The totals kept at a stop are taken back at the next start only while the folder of copies
// is provably as they saw it: the same folder (and card folder) and times its changes would
// have moved, the totals written in a later tick. Taken, they equal a reading of the copies.
TEST_F(ReportTest, KeptTotalsAreTakenOnlyWhileTheyStandForTheCopies) {
    auto copyPath = [&](std::string_view name) { return fsx::Join({ReportDir(), name}); };
    std::string last;
    struct Case {
        std::string name;
        std::function<void(Kept&)> whileStopped;
        bool taken;
        int64_t later = 1;  // nanoseconds from the folder's last change to the totals' writing
    };
    const Case cases[] = {
        {"nothing changed", [](Kept&) {}, true},
        {"a closed report and the kept totals written beside them", [&](Kept&) {
             ASSERT_TRUE(store::WriteJSON(ClosedPath("000001.json"), model::Report{}));
             ASSERT_TRUE(store::WriteJSON(ClosedPath("sums.json"), model::Report{}));
         }, true},
        {"a copy added", [&](Kept&) { ASSERT_TRUE(store::WriteFile(copyPath("AAAA0001-AAAA0001-900.json"), *fsx::ReadFile(copyPath(last)))); }, false},
        {"a copy removed", [&](Kept&) { ASSERT_TRUE(store::RemoveFile(copyPath(last))); }, false},
        {"a copy replaced by another", [&](Kept&) {
             auto text = *fsx::ReadFile(copyPath(last));
             const std::string cashier = "\"Ана\"";
             text.replace(text.find(cashier), cashier.size(), "\"Ања\"");
             ASSERT_TRUE(store::WriteFile(copyPath(last), text));
         }, false},
        {"the folder of copies replaced by a copy of it", [&](Kept&) { ReplaceByCopy(ReportDir(), [](const fs::path&) {}); }, false},
        {"the card's folder replaced by a copy of it", [&](Kept&) { ReplaceByCopy(CardDir(), [](const fs::path&) {}); }, false},
        {"kept in the tick of the folder's last change", [](Kept&) {}, false, 0},
        {"kept by another version", [&](Kept& k) { k.Version = Kept::kVersion + 1; }, false},
        {"kept sums of another shape", [&](Kept& k) { k.Sums.pop_back(); }, false},
        {"kept names out of order", [&](Kept& k) { k.Copies.Runs = {5, 3}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& inv : kDay) last = Save(inv);
        const auto group = tax::CurrentTaxGroup(**cache->TaxGroups(), clock->Now());
        std::optional<Kept> kept;
        {
            Totals before(watch::Watcher::New(), fsx::Join({dir.Path(), "data"}));
            before.BeginRead(ReportDir());
            auto [read, names] = ReadSums(*st);
            ASSERT_TRUE(before.EndRead(std::move(read), names));
            kept = before.Keep(ReportDir());
            ASSERT_TRUE(kept);
        }
        c.whileStopped(*kept);
        Totals after(watch::Watcher::New(), fsx::Join({dir.Path(), "data"}));
        const int64_t written = std::max(kept->Modified, kept->Changed) + c.later;
        EXPECT_EQ(after.Restore(ReportDir(), *kept, written), c.taken);
        auto sums = after.Sums(ReportDir(), group, {});
        ASSERT_EQ(sums.has_value(), c.taken);
        if (!sums) continue;
        auto want = NewService()->Daily(false, 40, journal::DefaultLocale());
        ASSERT_TRUE(want) << want.error().Text();
        model::Report got;
        report::Build(got, sums->Summaries(group), group);
        EXPECT_EQ(Sums(got), Sums(*want));
        // Taken, they follow the copies as ever: a copy removed behind their back ends them.
        ASSERT_TRUE(store::RemoveFile(copyPath(last)));
        EXPECT_FALSE(after.Sums(ReportDir(), group, {}));
    }
}

// Across stops and starts (each start reading its kept sums in the background, as the
// program does), and a closing killed after its report was stored, with none or some of its
// copies removed: every report equals a recount of the copies by a service that reads them.
TEST_F(ReportTest, ReportsAcrossStartsEqualARecount) {
    auto restart = [&] {
        svc.reset();  // a stop: the sums kept
        svc = NewService();
        svc->Warm();
    };
    auto recount = [&] {
        auto r = NewService()->Daily(false, 40, journal::DefaultLocale());
        EXPECT_TRUE(r) << r.error().Text();
        return r ? Sums(*r) : std::string();
    };
    std::vector<std::string> saved;
    // A closing killed once its report and the record of its copies were stored, before
    // removing more than `removed` of them.
    auto killedClosing = [&](size_t removed) {
        auto numbers = *Closed(fsx::Join({ReportDir(), "closed"})).Numbers();
        const int64_t number = numbers.empty() ? 1 : numbers.back() + 1;
        Names counted;
        auto files = st->JSONFiles(store::ReportDir);
        for (const auto& f : *files) counted.Insert(f.Name);
        ASSERT_TRUE(store::WriteJSON(ClosedPath("counted.json"), Counted{number, counted.Store()}));
        ASSERT_TRUE(store::WriteJSON(ClosedPath(ClosedName(number)), model::Report{}));
        auto names = counted.List();
        for (size_t i = 0; i < removed && i < names.size(); ++i)
            ASSERT_TRUE(store::RemoveFile(fsx::Join({ReportDir(), names[i]})));
    };
    struct Step {
        std::string what;
        std::function<void()> act;
    } steps[] = {
        {"saved, stopped, started", [&] { for (const auto& inv : kDay) saved.push_back(Save(inv)); }},
        {"started again with nothing changed", [] {}},
        {"a copy added while stopped", [&] { ASSERT_TRUE(store::WriteFile(fsx::Join({ReportDir(), "AAAA0001-AAAA0001-900.json"}), *fsx::ReadFile(fsx::Join({ReportDir(), saved[0]})))); }},
        {"a copy removed while stopped", [&] { ASSERT_TRUE(store::RemoveFile(fsx::Join({ReportDir(), saved[1]}))); }},
        {"the folder of copies replaced while stopped", [&] {
             ReplaceByCopy(ReportDir(), [&](const fs::path& copy) { fs::remove(copy / saved[2]); });
         }},
        {"a closing killed before removing a copy", [&] { killedClosing(0); }},
        {"saved after it", [&] { for (const auto& inv : kDay) saved.push_back(Save(inv)); }},
        {"a closing killed half way through its removals", [&] { killedClosing(3); }},
        {"closed and saved", [&] {
             Daily(true);
             for (int i = 0; i < 3; ++i) saved.push_back(Save(kDay[i]));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        restart();
        const std::string want = recount();
        EXPECT_EQ(Sums(Daily(false)), want);
        // An invoice after the start is counted as ever.
        saved.push_back(Save(kDay[3]));
        EXPECT_EQ(Sums(Daily(false)), recount());
    }
    // The last closing counts all that is left, and nothing is left to count after it.
    const std::string all = recount();
    EXPECT_EQ(Sums(Daily(true)), all);
    EXPECT_EQ(Copies(), 0u);
    restart();
    EXPECT_EQ(Daily(false).Total->InvoiceCount, 0);
}

}  // namespace
}  // namespace kvirn::esdc::report

namespace kvirn::esdc::report {
namespace {

// Names held as runs of counters answer as a plain set of the same names would, through
// inserts in any order, other names beside them, overlaps, merges and their stored form.
TEST(Names, AnswerAsASetOfTheNames) {
    std::mt19937 rng(20261218);
    const std::string p = "AAAA0001-AAAA0001-";
    for (int round = 0; round < 20; ++round) {
        Names a, b;
        std::set<std::string> sa, sb;
        for (int i = 0; i < 300; ++i) {
            std::string name;
            switch (rng() % 8) {
                case 0: name = "BBBB0002-BBBB0002-" + std::to_string(rng() % 50) + ".json"; break;  // another card's
                case 1: name = p + "0" + std::to_string(rng() % 9) + ".json"; break;  // a leading zero
                case 2: name = std::to_string(rng() % 1000) + ".json"; break;       // no prefix
                default: name = p + std::to_string(rng() % 400) + ".json";
            }
            auto [names, set] = rng() % 2 ? std::tie(a, sa) : std::tie(b, sb);
            EXPECT_EQ(names.Insert(name), set.insert(name).second) << name;
        }
        for (auto [names, set] : {std::tie(a, sa), std::tie(b, sb)}) {
            EXPECT_EQ(names.Size(), set.size());
            auto list = names.List();
            EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), set);
            for (int c = 0; c < 420; ++c) EXPECT_EQ(names.Contains(p + std::to_string(c) + ".json"), set.contains(p + std::to_string(c) + ".json"));
            Names back;
            ASSERT_TRUE(Names::Load(names.Store(), back));
            EXPECT_EQ(back.List(), list);
            // Through its JSON too, as records hold it.
            Names::Stored stored;
            ASSERT_TRUE(json::Unmarshal(json::Marshal(names.Store()), stored));
            ASSERT_TRUE(Names::Load(stored, back));
            EXPECT_EQ(back.List(), list);
        }
        bool overlap = false;
        for (const auto& n : sa) overlap = overlap || sb.contains(n);
        EXPECT_EQ(a.Overlaps(b), overlap);
        EXPECT_EQ(b.Overlaps(a), overlap);
        a.Merge(b);
        sa.insert(sb.begin(), sb.end());
        EXPECT_EQ(a.Size(), sa.size());
    }
    // Stored forms that do not hold together are refused.
    Names out;
    for (const auto& bad : {Names::Stored{"X-", {1, 2, 3}, {}}, Names::Stored{"X-", {5, 3}, {}},
                            Names::Stored{"X-", {1, 4, 3, 9}, {}}, Names::Stored{"X-", {1, 2}, {"X-7.json"}}}) {
        EXPECT_FALSE(Names::Load(bad, out));
        EXPECT_TRUE(out.Empty());
    }
    // Names listed one by one, as older records keep them.
    ASSERT_TRUE(Names::Load({"", {}, {p + "3.json", p + "4.json", "z.json"}}, out));
    EXPECT_TRUE(out.Contains(p + "4.json"));
    EXPECT_EQ(out.Size(), 3u);
}

}  // namespace
}  // namespace kvirn::esdc::report
