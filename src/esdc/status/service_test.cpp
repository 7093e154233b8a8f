/*
 * Tests the status service against in-memory fakes of its settings, configuration and card, and a
 * store fake that points at a real temporary directory. Rig owns the fakes and the switches for
 * network, disk and address, and Make wires them into a Service with the clock fixed at kNow. A
 * test arranges the rig, calls Make and then Status, and compares codes, fields, JSON or log
 * lines. A fresh rig has no card, an incomplete configuration, no network and plenty of disk
 * space, so a test states only what differs from that.
 */
#include "esdc/status/service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "card/testing/certs.hpp"
#include "config/testing/temp_dir.hpp"
#include "esdc/store/store.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "model/records.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::status {
namespace {

using Codes = std::vector<std::string>;
using model::Instant;
using model::LocalDateTime;

struct FakeSettings final : Settings {
    std::string Version() const override { return "3.1.4"; }
    std::string Make() const override { return "Corvanthel"; }
    std::string Model() const override { return "Kvirn"; }
};

// Incomplete by default. TaxGroups fails together with Check, so groups set by a test show only
// once complete is true.
struct FakeConfig final : Config {
    bool complete = false;
    std::vector<model::TaxGroup> groups;
    Result<void> Check() const override {
        if (!complete) return Fail(sdcerr::ConfigurationMissing());
        return {};
    }
    Result<std::shared_ptr<const std::vector<model::TaxGroup>>> TaxGroups() const override {
        TRY(Check());
        return std::make_shared<const std::vector<model::TaxGroup>>(groups);
    }
    std::string MRC() const override { return "01-0001-ABCDEFGHIJKL"; }
};

// Each result can be replaced on its own by a test. By default the amount is far below its limit
// and the version readable, but the certificate is missing, so a present card yields a status
// without UID unless cert is set.
struct FakeCard final : Card {
    bool present = false;
    bool pin = false;
    Result<model::AmountStatus> amount = model::AmountStatus{0, 10000};
    Result<std::string> version = std::string("3.2.1");
    Result<card::CertificateInfo> cert = Fail(sdcerr::CertificateNotPresent());

    bool IsCardPresent() const override { return present; }
    Result<void> CheckPINEntered() const override {
        // Absence is tested before the PIN, so a missing card fails the PIN check even when pin is
        // true.
        if (!present) return Fail(sdcerr::CardNotPresent());
        if (!pin) return Fail(sdcerr::PinRequired());
        return {};
    }
    Result<model::AmountStatus> AmountStatus() override { return amount; }
    Result<std::string> APIVersion() override { return version; }
    Result<card::CertificateInfo> CertificateInfo() const override { return cert; }
};

struct FakeStore final : Store {
    std::string dir;
    std::string DataDir() const override { return dir; }
};

// 2026-12-15 12:00 in the fiscal zone.
const Instant kNow = LocalDateTime::Of(2026, 12, 15, 12, 0, 0).AtZone();

// A certificate whose validity ends at the given time.
card::CertificateInfo CertEnding(const Instant& end) {
    card::testing::CertShape shape;
    // Only the end of validity is changed; the subject, and with it the UID seen in the status, is
    // the shape's default.
    shape.notAfter = end.Unix();
    auto info = card::testing::Parse(shape);
    EXPECT_TRUE(info) << info.error().Text();
    return *info;
}

// The fakes are shared with the Service that Make returns, and the lambdas there point back into
// the rig. The rig must therefore outlive the Service, and must not be moved while one is in use.
struct Rig {
    config::testing::TempDir dir;
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    bool online = false;
    int64_t freeMB = 10000;
    std::string baseURI;
    std::function<bool()> unstored;

    Rig() { store->dir = dir.Path(); }

    Service Make() {
        // Problems and Bus are left out, so "mssc" is an empty list and nothing is published. The
        // constructor is called directly, without the checks of New.
        return Service({.Settings = std::make_shared<FakeSettings>(),
                        .Config = config,
                        .Card = card,
                        .Store = store,
                        .Now = [] { return kNow; },
                        .Online = [this] { return online; },
                        .Languages = [] { return std::vector<std::string>{"sr-Cyrl-RS", "sr-Latin-RS"}; },
                        .BaseURI = [this] { return baseURI; },
                        .FreeMB = [this](const std::string& p) {
                            // Free space must be asked for the data directory itself and not for
                            // some other path.
                            EXPECT_EQ(p, store->dir);
                            return freeMB;
                        },
                        .Unstored = unstored});
    }
    // The state with no complaint from card or configuration: card present, PIN entered,
    // configuration complete. The network stays off, so "0220" is still expected unless online is
    // set.
    void Unlocked() {
        card->present = true;
        card->pin = true;
        config->complete = true;
    }
};

// Each case lists the full GSC vector, so a code that is missing, doubled or out of place fails
// it. The free space cases sit on both sides of the limits 20 and 2, and the amount cases on both
// sides of the rounding to 0.75.
TEST(Status, GeneralStatusCodesInTheirOrder) {
    const Instant yesterday = kNow.AddDays(-1);
    struct Case {
        std::string name;
        std::function<void(Rig&)> setup;
        Codes gsc;
    };
    const std::vector<Case> cases = {
        {"no card, unconfigured, offline", [](Rig&) {}, {"1300", "0220"}},
        {"no card, online", [](Rig& r) { r.online = true; }, {"1300", "0210"}},
        {"card without PIN, unconfigured", [](Rig& r) { r.card->present = true; }, {"1500", "2400", "0220"}},
        {"card with PIN, configured, online", [](Rig& r) { r.Unlocked(), r.online = true; }, {"0100", "0210"}},
        {"sum 7550 of 10000 rounds to 0.76",
         [](Rig& r) { r.Unlocked(), r.card->amount = model::AmountStatus{7550, 10000}; },
         {"0100", "1400", "0220"}},
        {"sum 7549 of 10000 rounds to 0.75",
         [](Rig& r) { r.Unlocked(), r.card->amount = model::AmountStatus{7549, 10000}; },
         {"0100", "0220"}},
        {"limit 0", [](Rig& r) { r.Unlocked(), r.card->amount = model::AmountStatus{5, 0}; }, {"0100", "0220"}},
        {"certificate ended yesterday",
         [&](Rig& r) { r.Unlocked(), r.card->cert = CertEnding(yesterday); },
         {"0100", "2809", "0220"}},
        {"certificate ends today", [](Rig& r) { r.Unlocked(), r.card->cert = CertEnding(kNow); }, {"0100", "0220"}},
        {"19 MiB free", [](Rig& r) { r.freeMB = 19; }, {"1300", "1100", "0220"}},
        {"20 MiB free", [](Rig& r) { r.freeMB = 20; }, {"1300", "0220"}},
        {"1 MiB free", [](Rig& r) { r.freeMB = 1; }, {"1300", "1100", "3006", "0220"}},
        {"2 MiB free", [](Rig& r) { r.freeMB = 2; }, {"1300", "1100", "0220"}},
        {"free space unreadable", [](Rig& r) { r.freeMB = -1; }, {"1300", "0220"}},
        {"a signed invoice waits to be stored", [](Rig& r) { r.unstored = [] { return true; }; },
         {"1300", "3006", "0220"}},
        {"one waits and 1 MiB free: 3006 once",
         [](Rig& r) { r.unstored = [] { return true; }, r.freeMB = 1; },
         {"1300", "1100", "3006", "0220"}},
        {"none waits", [](Rig& r) { r.unstored = [] { return false; }; }, {"1300", "0220"}},
        {"everything wrong at once",
         [&](Rig& r) {
             // The PIN is not entered and the configuration is incomplete, which puts "1500" and
             // "2400" in front. The ratio 0.90 then adds "1400", yesterday's certificate "2809",
             // and the disk and network codes close the list.
             r.card->present = true;
             r.card->amount = model::AmountStatus{9000, 10000};
             r.card->cert = CertEnding(yesterday);
             // Zero is a readable amount below both limits, unlike -1, which raises neither code.
             r.freeMB = 0;
         },
         {"1500", "2400", "1400", "2809", "1100", "3006", "0220"}},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps one setup from leaking into the next.
        Rig rig;
        c.setup(rig);
        auto s = rig.Make().Status();
        // The case name is printed because all cases share these assertions.
        ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
        EXPECT_EQ(s->GSC, c.gsc) << c.name;
    }
}

// The status stores a waiting invoice before it reads the last one, so it shows that invoice.
TEST(Status, StoresAWaitingInvoiceFirst) {
    Rig rig;
    int calls = 0;
    // Acts as a store that succeeds in saving the invoice during the call: it writes the file and
    // then reports that nothing waits any more.
    rig.unstored = [&] {
        ++calls;
        EXPECT_TRUE(fsx::WriteFileAtomic(rig.store->dir + "/last-response.json",
                                         R"({"invoiceNumber":"AB12CD34-AB12CD34-7"})"));
        return false;
    };
    auto s = rig.Make().Status();
    ASSERT_TRUE(s) << s.error().Text();
    // One request must try to store only once.
    EXPECT_EQ(calls, 1);
    // The number exists only if the callback ran before the file was read; the reverse order would
    // give an empty string.
    EXPECT_EQ(s->LastInvoiceNumber, "AB12CD34-AB12CD34-7");
    // No "3006", since the callback returned false.
    EXPECT_EQ(s->GSC, (Codes{"1300", "0220"}));
}

TEST(Status, WithoutCardOrConfiguration) {
    Rig rig;
    auto s = rig.Make().Status();
    ASSERT_TRUE(s);
    // Compares the whole JSON text, which fixes field order and the difference between an empty
    // string, an empty list and null. Without configuration, "taxCoreApi" is an empty string,
    // "allTaxRates" an empty list and "currentTaxRates" null.
    EXPECT_EQ(json::Marshal(*s),
              R"({"isPinRequired":true,"auditRequired":false,"sdcDateTime":"2026-12-15T12:00:00",)"
              R"("lastInvoiceNumber":"","protocolVersion":"1.0.0.0","secureElementVersion":"",)"
              R"("hardwareVersion":"","softwareVersion":"3.1.4","deviceSerialNumber":"01-0001-ABCDEFGHIJKL",)"
              R"("make":"Corvanthel","model":"Kvirn","mssc":[],"gsc":["1300","0220"],)"
              R"("supportedLanguages":["sr-Cyrl-RS","sr-Latin-RS"],"uid":"","taxCoreApi":"",)"
              R"("currentTaxRates":null,"allTaxRates":[]})");
}

TEST(Status, WithCardAndConfiguration) {
    // The categories are set to an empty list, as only the identity and start of a group matter
    // here.
    auto group = [](int64_t id, LocalDateTime from) {
        model::TaxGroup g;
        g.GroupID = id;
        g.ValidFrom = from;
        g.TaxCategories.emplace();
        return g;
    };
    Rig rig;
    rig.Unlocked();
    // The ratio is 0.80, above 0.75, so an audit is required.
    rig.card->amount = model::AmountStatus{8000, 10000};
    rig.card->cert = CertEnding(kNow.AddDays(30));
    // With the clock at 12:00, group 2 has been in force since 11:00 and group 3 starts only at
    // 13:00. Group 2 must be the current one, while all three stay in the full list.
    rig.config->groups = {group(1, LocalDateTime::Of(2025, 1, 1)), group(2, LocalDateTime::Of(2026, 12, 15, 11)),
                          group(3, LocalDateTime::Of(2026, 12, 15, 13))};

    auto s = rig.Make().Status();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->IsPinRequired, false);
    EXPECT_EQ(s->AuditRequired, true);
    EXPECT_EQ(s->SecureElementVersion, "3.2.1");
    EXPECT_EQ(s->UID, "AB12CD34");
    EXPECT_EQ(s->TaxCoreAPI, std::nullopt) << "the base address is not known yet";
    ASSERT_TRUE(s->CurrentTaxRates);
    EXPECT_EQ(s->CurrentTaxRates->GroupID, 2);
    ASSERT_TRUE(s->AllTaxRates);
    EXPECT_EQ(s->AllTaxRates->size(), 3u);

    rig.baseURI = "https://127.0.0.1:8443/";
    // The certificate now fails to read, yet the status must still succeed and only lose its UID.
    rig.card->cert = Fail(sdcerr::CertificateNotPresent());
    s = rig.Make().Status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->TaxCoreAPI, "https://127.0.0.1:8443/");
    EXPECT_EQ(s->UID, std::nullopt) << "unreadable certificate information";

    // A card without PIN but complete configuration: the PIN is still required.
    rig.card->pin = false;
    s = rig.Make().Status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->IsPinRequired, true);
    // There is no "2400" because the configuration is complete, and no "2809" because the
    // certificate cannot be read. The amount is still 8000 of 10000, hence "1400".
    EXPECT_EQ(s->GSC, (Codes{"1500", "1400", "0220"}));
}

// Covers both card reads that make Status fail, each with the code it must pass on and the warning
// it must log. The third case has an error without a code, which must stay without one after
// wrapping.
TEST(Status, FailsOnlyWhenTheCardCannotBeRead) {
    struct Case {
        std::string name;
        std::function<void(FakeCard&)> setup;
        std::string code, warn;
    };
    const std::vector<Case> cases = {
        {"amount status", [](FakeCard& c) { c.amount = Fail(sdcerr::CommandFailed("GetAmountStatus", Error::New("card is gone"))); }, "2220",
         "Failed to calculate if audit is required"},
        {"version", [](FakeCard& c) { c.version = Fail(sdcerr::CommandFailed("GetApiVersion", Error::New("card is gone"))); }, "2220",
         "Couldn't get the secure element version"},
        {"amount status without code",
         [](FakeCard& c) { c.amount = Fail(Error::New("card: amount status too short (3 bytes)")); },
         "", "Failed to calculate if audit is required"},
    };
    for (const auto& c : cases) {
        // Created afresh in each round, so the count below covers this case alone.
        logging::Capture logs;
        Rig rig;
        rig.card->present = true;
        c.setup(*rig.card);
        auto s = rig.Make().Status();
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(sdcerr::Code(s.error()), c.code) << c.name;
        // The bracketed code appears in the text only when there is one.
        const std::string head = c.code.empty() ? "Couldn't get status: " : "Couldn't get status [" + c.code + "]: ";
        EXPECT_TRUE(s.error().Text().starts_with(head)) << s.error().Text();
        EXPECT_EQ(logs.Count({"level=WARN", c.warn}), 1u) << c.name;
    }
    // Without a card those reads are never made.
    Rig rig;
    // The rig's card is absent by default, so this failing amount must never come into play.
    rig.card->amount = Fail(sdcerr::CommandFailed("GetAmountStatus", Error::New("card is gone")));
    EXPECT_TRUE(rig.Make().Status());
}

TEST(Status, LastInvoiceNumber) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string want;
        bool warn;
    };
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, "", false},
        {"a stored response", R"({"invoiceNumber": "AB12CD34-AB12CD34-7", "totalCounter": 7})", "AB12CD34-AB12CD34-7",
         false},
        {"a response without number", R"({"invoiceNumber": null})", "", false},
        {"not JSON", "{", "", true},
    };
    for (const auto& c : cases) {
        logging::Capture logs;
        Rig rig;
        // No value leaves the directory without the file, which differs from a file that cannot be
        // parsed: only the latter is logged.
        if (c.file) {
            ASSERT_TRUE(store::WriteFile(rig.dir.Path() + "/last-response.json", *c.file));
        }
        auto s = rig.Make().Status();
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->LastInvoiceNumber, c.want) << c.name;
        // The count is checked for the quiet cases too, so a warning for a missing file or a null
        // number would fail the test.
        EXPECT_EQ(logs.Count({"level=WARN", "Couldn't get last invoice number"}), c.warn ? 1u : 0u) << c.name;
    }
}

TEST(Status, CertificateExpiredComparesFiscalDates) {
    struct Case {
        Instant end, now;
        bool expired;
    };
    // The last second of the 14th: the certificate still holds at that instant and is expired one
    // second later, when the fiscal date becomes the 15th.
    const Instant endOfDay = LocalDateTime::Of(2026, 12, 14, 23, 59, 59).AtZone();
    const std::vector<Case> cases = {
        {endOfDay, endOfDay, false},
        {endOfDay, endOfDay.Add(std::chrono::seconds(1)), true},
        // 00:30 on the 15th in the fiscal zone is still the 14th in UTC.
        {LocalDateTime::Of(2026, 12, 15, 0, 30).AtZone(), LocalDateTime::Of(2026, 12, 15, 23, 59).AtZone(), false},
        {LocalDateTime::Of(2026, 12, 15, 0, 30).AtZone(), LocalDateTime::Of(2026, 12, 16, 0, 0).AtZone(), true},
        {kNow.AddDays(5), kNow, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CertificateExpired(c.end, c.now), c.expired) << c.end.String() << " " << c.now.String();
    }
}

TEST(Status, SingleChecks) {
    Rig rig;
    // One Service is used throughout while the rig changes beneath it, which shows that each check
    // reads the current state and keeps no earlier answer.
    auto svc = rig.Make();
    EXPECT_TRUE(svc.PinRequired()) << "no card";
    rig.Unlocked();
    EXPECT_FALSE(svc.PinRequired());
    rig.freeMB = 1;
    EXPECT_TRUE(svc.LittleFreeSpace());
    EXPECT_TRUE(svc.DiskFull());
    // Unreadable free space must not raise a false alarm in either check.
    rig.freeMB = -1;
    EXPECT_FALSE(svc.LittleFreeSpace());
    EXPECT_FALSE(svc.DiskFull());
}

}  // namespace
}  // namespace kvirn::esdc::status
