/*
 * Runs the configuration cache against a real store in a temporary directory, with a card that
 * tests can take out and put back. The fixture builds one started service; a test then writes JSON
 * files, calls Refresh or Clear, and checks the getters, the published Configured events and the
 * captured log lines. Settings, store, bus and card are shared by the services a test makes, so a
 * second service over the same directory plays a restart. Tests that write configuration files
 * call InitCard first, since the store reports itself as not initialized until then.
 */
#include "esdc/configcache/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "config/testing/temp_dir.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/capture.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::configcache {
namespace {

using config::Config;
using config::Settings;

// The codes MK and 1234 come back as the prefix "MK-1234-" of MRC(), which Serial() cuts off
// again, so a change here has to be made there too.
buildinfo::Values Build() {
    buildinfo::Values v;
    v.env = "demo";
    v.version = "1.0";
    v.manufacturerCode = "MK";
    v.modelCode = "1234";
    return v;
}

// A card that is in the reader until told otherwise.
class FakeCard {
public:
    // The concurrent tests have several threads refreshing or reading at once, so the error and
    // the count are touched under the lock.
    Result<void> CheckCardPresence() {
        std::lock_guard l(mu);
        ++calls;
        if (err) return Fail(err);
        return {};
    }
    // From now on each check fails with this error, until Insert. It stays in err so that a test
    // can compare a getter's error with it through Is.
    void Remove() {
        std::lock_guard l(mu);
        err = sdcerr::CardNotPresent();
    }
    void Insert() {
        std::lock_guard l(mu);
        // An empty Error tests as false, so the next check succeeds.
        err = {};
    }
    std::mutex mu;
    Error err;
    int calls = 0;
};

// The outcome of a getter without its value.
template <class T>
Result<void> Void(const Result<T>& r) {
    // Passes the error on as it is, so its code, text and wrapped cause can still be checked once
    // the value's type is gone. That lets getters of different types share one table.
    if (!r) return Fail(r.error());
    return {};
}

// Checks the shape alone: 12 characters from A-Z and 0-9. With the 8 characters of "MK-1234-" they
// make the 20 expected of MRC().
bool IsSerial(const std::string& s) {
    if (s.size() != 12) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A failed read comes back as its error text in angle brackets, so a comparison of contents fails
// with the reason shown instead of dereferencing an empty result.
std::string Get(const std::string& path) {
    auto r = fsx::ReadFile(path);
    return r ? *r : "<" + r.error().Text() + ">";
}

// One group with id 3: the concurrent readers take any other count or id for a torn list.
constexpr std::string_view kTaxGroups = R"([{"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[
  {"categoryId":1,"name":"VAT","categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"A"}]}]}])";
constexpr std::string_view kEnvironment = R"({"organizationName":"Poreska uprava","country":"RS"})";

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test meets the null
        // pointers that an early return here leaves behind.
        auto s = config::Load(dir.Path(), {}, Build());
        ASSERT_TRUE(s) << s.error().Text();
        settings = *s;
        settings->SetPKCS11Candidates({"/bin/sh"});  // any file that exists
        st = store::New(fsx::Join({dir.Path(), "data"}));
        bus = events::NewBus();
        // Subscribed before the service is made. The expected event lists begin with the test's
        // own first Refresh or Clear, so they also require that making and starting a service
        // publish nothing.
        bus->Subscribe<events::Configured>([this](events::Configured c) {
            // Tests look at published right after Refresh or Clear without waiting, so they count
            // on this handler having run by then. The lock is for refreshes on several threads.
            std::lock_guard l(evMu);
            published.push_back(c.configured);
        });
        svc = Make();
    }
    // The braces fill the members by position. The lambda holds its own shared pointer to the
    // card, so Remove and Insert reach the services already made.
    Service::Deps Deps() {
        return {settings, st, bus, [card = card] { return card->CheckCardPresence(); }};
    }
    // Does what a start does: New, then Init. It returns a value, so it can't use the ASSERT
    // macros, which need a void function.
    std::unique_ptr<Service> Make() {
        auto s = New(Deps());
        EXPECT_TRUE(s) << s.error().Text();
        (*s)->Init();
        return std::move(*s);
    }
    // Gives the store its card folder. RefreshWithoutCardRoot shows what a refresh does without
    // it.
    void InitCard() {
        model::Subject sub;
        sub.SerialNumber = "CARD01";
        ASSERT_TRUE(st->Initialize(sub));
    }
    // The store names the file, and the content goes in unchecked, so a test can plant broken
    // JSON. A failed ASSERT leaves this helper but not the test that called it.
    void PutConfig(std::string_view name, std::string_view content) {
        auto p = st->Path(store::ConfigDir, name);
        ASSERT_TRUE(p);
        ASSERT_TRUE(store::WriteFile(*p, content));
    }
    // Together these four make Check succeed. The NTP server and the verification URL are JSON
    // texts too, hence the inner quotes.
    void PutAll() {
        PutConfig("ntp", "\"ntp.invalid\"");
        PutConfig("environment", kEnvironment);
        PutConfig("tax-groups", kTaxGroups);
        PutConfig("verification-url", "\"https://verify.invalid/v/?vl=\"");
    }
    std::vector<bool> Published() {
        std::lock_guard l(evMu);
        return published;
    }
    std::string SerialFile() const { return fsx::Join({dir.Path(), "data", "serial.json"}); }
    std::string Serial() const { return svc->MRC().substr(std::string("MK-1234-").size()); }

    // Declared first and so destroyed last, after the store and the service that work in it.
    config::testing::TempDir dir;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<store::Store> st;
    std::shared_ptr<events::Bus> bus;
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    std::unique_ptr<Service> svc;
    std::mutex evMu;
    std::vector<bool> published;
};

// No configuration file exists here, so each getter refuses in both rounds, and the card decides
// the code. No Refresh runs between Remove or Insert and the getter, so the card has to be asked
// when the answer is given.
TEST_F(CacheTest, RefusalsCarryTheCardCodeOrConfigurationMissing) {
    InitCard();
    using Getter = std::function<Result<void>(Service&)>;
    struct {
        std::string name;
        Getter get;
    } getters[] = {
        {"Environment", [](Service& s) { return Void(s.Environment()); }},
        {"TaxGroups", [](Service& s) { return Void(s.TaxGroups()); }},
        {"VerificationURL", [](Service& s) { return Void(s.VerificationURL()); }},
        {"NTP", [](Service& s) { return Void(s.NTP()); }},
        {"Check", [](Service& s) { return s.Check(); }},
    };
    for (auto& g : getters) {
        card->Remove();
        auto r = g.get(*svc);
        ASSERT_FALSE(r) << g.name;
        // The outer error takes over the code of the card error it wraps, which is why 1300
        // appears twice in the text.
        EXPECT_EQ(sdcerr::Code(r.error()), "1300") << g.name;
        EXPECT_EQ(r.error().Text(), "Configuration missing [1300]: Smart card is not present [1300]") << g.name;
        EXPECT_TRUE(r.error().Is(card->err)) << g.name;

        card->Insert();
        r = g.get(*svc);
        ASSERT_FALSE(r) << g.name;
        EXPECT_EQ(sdcerr::Code(r.error()), "2400") << g.name;
        EXPECT_EQ(r.error().Text(), "Configuration missing [2400]") << g.name;
        // With the card in there is no cause to wrap, and the error carries its own code 2400.
        EXPECT_FALSE(r.error().Unwrap()) << g.name;
    }
    EXPECT_FALSE(svc->Initialized());
}

TEST_F(CacheTest, RefreshAndClearPublishConfigured) {
    InitCard();
    PutAll();
    svc->Refresh();
    ASSERT_TRUE(svc->Check()) << svc->Check().error().Text();
    EXPECT_TRUE(svc->Initialized());
    EXPECT_EQ(*svc->NTP(), "ntp.invalid");
    EXPECT_EQ(*svc->VerificationURL(), "https://verify.invalid/v/?vl=");
    EXPECT_EQ((*svc->Environment())->OrganizationName, "Poreska uprava");
    // Held across the Clear below, which may drop the cache's hold on the list but must not empty
    // the list itself.
    auto groups = *svc->TaxGroups();
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].GroupID, 3);

    svc->Clear();
    EXPECT_EQ(Published(), (std::vector<bool>{true, false}));
    auto r = svc->Check();
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "2400");
    // What was handed out stays whole after the clear.
    EXPECT_EQ((*groups)[0].GroupID, 3);

    // A complete configuration without a card is not configured.
    svc->Refresh();
    // Clear leaves the files on disk, so the refresh above reports true again. The next one reads
    // the same files and reports false because of the card alone.
    card->Remove();
    svc->Refresh();
    EXPECT_EQ(Published(), (std::vector<bool>{true, false, true, false}));
}

// present tells whether the file's getter has a value after a refresh, warned whether the store
// logged a failed read. An empty list or text counts as a value, null is quietly no value except
// for the environment, and JSON of the wrong type warns.
TEST_F(CacheTest, FileContents) {
    struct {
        std::string file, content;
        bool present, warned;
    } cases[] = {
        {"tax-groups", "[]", true, false},
        {"tax-groups", "null", false, false},
        {"tax-groups", "{}", false, true},
        {"environment", "null", true, false},
        {"environment", "[1]", false, true},
        {"ntp", "null", false, false},
        {"ntp", "123", false, true},
        {"ntp", "\"\"", true, false},
        {"verification-url", "null", false, false},
        {"verification-url", "not json", false, true},
    };
    InitCard();
    for (auto& c : cases) {
        // Puts back the file that the previous case spoiled, so one file at a time is bad.
        PutAll();
        PutConfig(c.file, c.content);
        logging::Capture logs;
        // The same service refreshes in each case, so a bad file has to drop the value cached
        // before it: the environment rows leave a good NTP server behind, and the null row after
        // them expects none.
        svc->Refresh();
        const bool warned = logs.Count({"WARN", "store: couldn't retrieve object", c.file}) > 0;
        EXPECT_EQ(warned, c.warned) << c.file << " " << c.content;
        Result<void> r = c.file == "tax-groups"    ? Void(svc->TaxGroups())
                         : c.file == "environment" ? Void(svc->Environment())
                         : c.file == "ntp"         ? Void(svc->NTP())
                                                   : Void(svc->VerificationURL());
        EXPECT_EQ(r.has_value(), c.present) << c.file << " " << c.content;
        // Asks r as well, so a mismatch already reported above does not go on to read an error
        // that isn't there.
        if (!c.present && !r) {
            EXPECT_EQ(sdcerr::Code(r.error()), "2400");
        }
    }
    PutConfig("tax-groups", "[]");
    svc->Refresh();
    EXPECT_TRUE((*svc->TaxGroups())->empty());
    PutConfig("environment", "null");
    svc->Refresh();
    // A null environment yields an object with empty members, not a missing one.
    EXPECT_EQ((*svc->Environment())->OrganizationName, "");
}

TEST_F(CacheTest, RefreshWithoutCardRoot) {
    logging::Capture logs;
    svc->Refresh();
    // One warning for each of the four files that PutAll would write.
    EXPECT_EQ(logs.Count({"WARN", "store: service not initialized"}), 4u);
    EXPECT_EQ(logs.Count({"DEBUG", "Refreshing configuration"}), 1u);
    EXPECT_EQ(Published(), std::vector<bool>{false});
    // Without a card folder the audit parameters fall back to their defaults as for a missing
    // file, with no failure logged.
    EXPECT_EQ(svc->AuditParams().AuditInterval, 20);
    EXPECT_EQ(logs.Count({"Failed to read configuration"}), 0u);
}

TEST_F(CacheTest, RefreshChecksParameters) {
    InitCard();
    settings->SetPKCS11Candidates({"/nonexistent/opensc-pkcs11.so"});
    // Both settings change after the service was built, so Refresh has to look at their current
    // values. The relative template path is resolved against the data directory, as the logged
    // path shows.
    settings->Apply([](Config& c) { c.Journal.Template = "tpl/receipt.tmpl"; });
    logging::Capture logs;
    svc->Refresh();
    EXPECT_EQ(logs.Count({"ERROR", "PKCS#11 provider library doesn't exist", "err="}), 1u);
    EXPECT_EQ(logs.Count({"ERROR", "Template does not exist", "path=" + dir.Path() + "/tpl/receipt.tmpl"}), 1u);
    EXPECT_EQ(Published(), std::vector<bool>{false});
}

// The fixture's start has already made the serial, before any card was initialized. The file holds
// it as a JSON text with a newline after it.
TEST_F(CacheTest, SerialIsMadeStoredAndKept) {
    const std::string serial = Serial();
    EXPECT_TRUE(IsSerial(serial)) << serial;
    EXPECT_EQ(Get(SerialFile()), "\"" + serial + "\"\n");
    EXPECT_EQ(svc->MRC(), "MK-1234-" + serial);
    EXPECT_EQ(svc->MRC().size(), 20u);

    // The next start and every refresh keep it.
    svc = Make();
    EXPECT_EQ(Serial(), serial);
    svc->Refresh();
    EXPECT_EQ(Serial(), serial);
}

// An empty text and a number are valid JSON but no serial, so they are replaced just like a file
// that doesn't parse.
TEST_F(CacheTest, BadSerialFileIsReplacedOnce) {
    struct {
        std::string name, content;
    } cases[] = {
        {"null", "null"}, {"number", "42"}, {"empty text", "\"\""}, {"empty file", ""}, {"not JSON", "ABC"},
        {"object", "{\"serial\":\"X\"}"},
    };
    for (auto& c : cases) {
        // Overwrites the good serial stored by the previous case, so each start meets a bad file.
        ASSERT_TRUE(store::WriteFile(SerialFile(), c.content));
        logging::Capture logs;
        svc = Make();
        EXPECT_EQ(logs.Count({"WARN", "Failed to read serial number"}), 1u) << c.name;
        const std::string serial = Serial();
        EXPECT_TRUE(IsSerial(serial)) << c.name << ": " << serial;
        EXPECT_EQ(Get(SerialFile()), "\"" + serial + "\"\n") << c.name;
        // Stable from now on: the device code does not change at every answer or start.
        EXPECT_EQ(svc->MRC(), svc->MRC()) << c.name;
        // Another start reads the file just written, which shows that the replacement itself is
        // accepted.
        EXPECT_EQ(Make()->MRC(), svc->MRC()) << c.name;
    }
}

TEST_F(CacheTest, UnwritableSerialStaysInMemory) {
    // A folder in the file's place: it can be neither read nor replaced.
    ASSERT_TRUE(store::RemoveFile(SerialFile()));
    // The x inside keeps the folder from being empty, so a rename can't put a file in its place
    // either.
    ASSERT_TRUE(fsx::MkdirAll(SerialFile() + "/x"));
    logging::Capture logs;
    svc = Make();
    EXPECT_EQ(logs.Count({"WARN", "Failed to read serial number"}), 1u);
    EXPECT_EQ(logs.Count({"WARN", "Failed to store serial number", "err="}), 1u);
    const std::string serial = Serial();
    EXPECT_TRUE(IsSerial(serial));
    // Asked twice: with nothing stored, the serial has to be held in memory and not made anew for
    // each answer.
    EXPECT_EQ(Serial(), serial);
    EXPECT_TRUE(fsx::IsDir(SerialFile()));
}

TEST_F(CacheTest, ConcurrentRefreshesAgreeOnOneSerial) {
    ASSERT_TRUE(store::RemoveFile(SerialFile()));
    // Init is left out here, unlike in Make, so the eight refreshes are the first to run on a
    // service without a serial file.
    svc = std::move(*New(Deps()));
    {
        // Leaving the block joins the threads, so the file is compared after the last refresh has
        // finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { svc->Refresh(); });
    }
    EXPECT_EQ(Get(SerialFile()), "\"" + Serial() + "\"\n");
}

TEST_F(CacheTest, GettersDuringRefreshAndClear) {
    InitCard();
    PutAll();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                auto g = svc->TaxGroups();
                // A reader may see the one whole group or the refusal 2400. The card stays in, so
                // a 1300 would count as bad too.
                if (g ? (*g)->size() != 1 || (**g)[0].GroupID != 3 : sdcerr::Code(g.error()) != "2400") ++bad;
                (void)svc->MRC();
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        svc->Refresh();
        svc->Clear();
    }
    // Has to come before readers.clear(), which joins the threads: their loop watches done and not
    // the stop token, so the other order would never return.
    done = true;
    readers.clear();
    EXPECT_EQ(bad, 0);
}

TEST_F(CacheTest, AuditParams) {
    struct {
        std::string name;
        std::optional<std::string> content;  // none: no file
        int64_t interval, batch;
        std::string log;  // a line expected once, even after two calls
    } cases[] = {
        {"no file", std::nullopt, 20, 30, ""},
        {"batch only", R"({"submitAtOnce":50})", 20, 50, ""},
        {"short interval", R"({"auditInterval":3})", 3, 30,
         "auditInterval=3 in audit-params.json is below the minimum; using 5 minutes"},
        {"zero interval", R"({"auditInterval":0,"submitAtOnce":0})", 0, 0, ""},
        {"keepUnapproved", R"({"keepUnapproved":false,"auditInterval":60})", 60, 30,
         "keepUnapproved=false in audit-params.json is ignored: audit packages are kept until a proof of audit covers "
         "them"},
        {"auditDisabled", R"({"auditDisabled":true})", 20, 30,
         "auditDisabled=true in audit-params.json is ignored: the proof of audit is always requested"},
        {"not JSON", "auditInterval: 7", 20, 30, "Failed to read configuration"},
        {"wrong type", R"({"auditInterval":"7","submitAtOnce":9})", 20, 30, "Failed to read configuration"},
    };
    InitCard();
    for (auto& c : cases) {
        // Made before the file is written, so the values have to come from a read at the time of
        // the call. Whatever this service reports once is then counted inside the case.
        auto s = Make();
        auto p = *st->Path(store::ConfigDir, "audit-params");
        // The first case finds no file here, so removing a missing one has to succeed.
        ASSERT_TRUE(store::RemoveFile(p));
        if (c.content) PutConfig("audit-params", *c.content);
        logging::Capture logs;
        for (int round = 0; round < 2; ++round) {
            auto a = s->AuditParams();
            // Values come back as written, even the 3 that the log line calls too short. Absent
            // members give 20 and 30, and so does a file that fails as a whole: the 9 in the last
            // case is not used.
            EXPECT_EQ(a.AuditInterval, c.interval) << c.name;
            EXPECT_EQ(a.SubmitAtOnce, c.batch) << c.name;
        }
        // A file that can't be read is reported at both calls, a value that is overruled or
        // ignored at the first one.
        const size_t want = c.log.empty() ? 0u : c.log == "Failed to read configuration" ? 2u : 1u;
        if (!c.log.empty()) {
            EXPECT_EQ(logs.Count({c.log}), want) << c.name;
        }
        // Counts all warnings and errors, so a case also fails on a line it does not name.
        EXPECT_EQ(logs.Count({"WARN"}) + logs.Count({"ERROR"}), want) << c.name;
    }
}

TEST_F(CacheTest, NewRefusesMissingMembers) {
    struct {
        std::function<void(Service::Deps&)> unset;
        const char* want;
    } cases[] = {
        {[](auto& d) { d.Settings = nullptr; }, "configcache: missing Settings"},
        {[](auto& d) { d.Store = nullptr; }, "configcache: missing Store"},
        {[](auto& d) { d.Bus = nullptr; }, "configcache: missing Bus"},
        {[](auto& d) { d.CardPresence = nullptr; }, "configcache: missing CardPresence"},
    };
    for (const auto& c : cases) {
        // A fresh, complete set each time, so the member unset next is the one thing New can
        // complain about.
        Service::Deps d = Deps();
        c.unset(d);
        auto r = New(std::move(d));
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().Text(), c.want);
    }
}

TEST_F(CacheTest, ClearLogs) {
    logging::Capture logs;
    svc->Clear();
    EXPECT_EQ(logs.Count({"DEBUG", "Clear", "service=config"}), 1u);
    // Clear publishes false even though nothing had been configured before it.
    EXPECT_EQ(Published(), std::vector<bool>{false});
}

}  // namespace
}  // namespace kvirn::esdc::configcache
