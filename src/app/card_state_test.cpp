/*
 * Drives a CardStateHandler with fakes in place of its collaborators and checks its reaction to
 * card states and token events, along with the CardBaseURI function. Each Rig joins one handler to
 * an event bus; a test prepares the fakes, publishes an event, and the handler's calls land in one
 * shared Journal, so their order across collaborators is compared as a plain list. The base URI
 * and the notifications are kept beside the journal. Most tests run on one thread, while one uses
 * two to show that a verified PIN waits for the card's loading.
 */
#include "app/card_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kvirn;
using namespace kvirn::app;

namespace {

// One journal of everything the handler does to its collaborators, in order.
struct Journal {
    std::vector<std::string> calls;
    // Points at the mutex that the handler was given as its fiscal lock; while null, entries are
    // stored without the check.
    std::mutex* lock = nullptr;  // checked held while clearing
    void Add(std::string c) {
        // The check goes by the end of the name: "Store.Clear" is stored as "Store.Clear(locked)"
        // or "Store.Clear(unlocked)", other entries as given.
        if (lock && c.ends_with("Clear")) {
            bool held = false;
            // The probe needs a thread of its own, because try_lock on a std::mutex by the thread
            // that already owns it is undefined behaviour. A failed attempt counts as held, and
            // the join makes the answer ready before it is read.
            std::thread([&] {
                held = !lock->try_lock();
                // A successful probe has taken the mutex, so the same thread must release it, or
                // the next locker would block.
                if (!held) lock->unlock();
            }).join();
            c += held ? "(locked)" : "(unlocked)";
        }
        calls.push_back(std::move(c));
    }
};

// The test sets info before publishing, to a certificate or an error. VerifyPIN succeeds but
// publishes no Active event, so a test PIN entered on insertion ends the journal at "VerifyPIN
// 1234".
struct FakeCard final : StateCard {
    Journal& j;
    Result<card::CertificateInfo> info;
    explicit FakeCard(Journal& j) : j(j) {}
    Result<card::CertificateInfo> CertificateInfo() const override { return info; }
    Result<void> VerifyPIN(const std::string& pin) override {
        j.Add("VerifyPIN " + pin);
        return {};
    }
    // Reports a verified PIN whatever happened before; the "1234" in the expected
    // "TaxCore.InitService 1234 AB12CD34" comes from here.
    std::pair<std::string, bool> PIN() const override { return {"1234", true}; }
};
struct FakeStore final : StateStore {
    Journal& j;
    // What Initialize returns, success unless a test puts an error here. The call is journalled
    // first, so a failing store still leaves its "Store.Initialize" entry.
    Result<void> init;
    // When set, Initialize returns only once it gives true.
    std::function<bool()> hold;
    explicit FakeStore(Journal& j) : j(j) {}
    Result<void> Initialize(const model::Subject& s) override {
        j.Add("Store.Initialize " + s.SerialNumber.value_or(""));
        // Polls every 5 ms on the calling thread, which keeps the card's loading unfinished for as
        // long as the test wants.
        if (hold)
            while (!hold()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return init;
    }
    void Clear() override { j.Add("Store.Clear"); }
};
struct FakeConfig final : StateConfig {
    Journal& j;
    explicit FakeConfig(Journal& j) : j(j) {}
    void Refresh() override { j.Add("Config.Refresh"); }
    void Clear() override { j.Add("Config.Clear"); }
};
struct FakeAudit final : StateAudit {
    Journal& j;
    explicit FakeAudit(Journal& j) : j(j) {}
    void Initialize() override { j.Add("Audit.Initialize"); }
    void Clear() override { j.Add("Audit.Clear"); }
    Result<size_t> UnapprovedCount() const override { return unapproved; }
    // The count that decides whether a granted token brings the proof request forward.
    size_t unapproved = 0;
};
struct FakeTaxCore final : StateTaxCore {
    Journal& j;
    explicit FakeTaxCore(Journal& j) : j(j) {}
    void InitService(std::string pin, std::string serial) override { j.Add("TaxCore.InitService " + pin + " " + serial); }
    void Clear() override { j.Add("TaxCore.Clear"); }
};
struct FakeCommands final : StateCommands {
    Journal& j;
    explicit FakeCommands(Journal& j) : j(j) {}
    void RequestInitialization() override { j.Add("Commands.RequestInitialization"); }
    Result<void> NotifyActive() override {
        j.Add("Commands.NotifyActive");
        return {};
    }
};
// Makes background work deterministic: Go runs the body before returning and drops its result, so
// "Go VerifyPin" is directly followed by "VerifyPIN 1234". RunByName just records the name, and no
// task body runs.
struct FakeRunner final : tasks::Runner {
    Journal& j;
    explicit FakeRunner(Journal& j) : j(j) {}
    void Go(std::string name, bool, std::function<Result<void>()> fn) override {
        j.Add("Go " + name);
        (void)fn();  // at once, on this thread
    }
    void RunByName(std::string_view name) override { j.Add("RunByName " + std::string(name)); }
};

// A readable certificate in which only the production flag varies, so the expected serial and URI
// are the same in each row.
card::CertificateInfo Info(bool production) {
    card::CertificateInfo i;
    i.BaseURI = "https://127.0.0.1:8443/";
    i.Subject.SerialNumber = "AB12CD34";
    i.Production = production;
    return i;
}

// The fakes and callbacks refer to the Rig's own members, so the Rig has to stay where it was
// built; its mutexes already rule out copying and moving. The journal is declared first and the
// handler last, so on destruction the handler goes first and the journal outlives what writes to
// it.
struct Rig {
    Journal j;
    std::mutex fiscal;
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>(j);
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(j);
    std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>(j);
    std::string baseURI;
    std::vector<std::string> notes;
    std::mutex submitMu;
    std::unique_ptr<CardStateHandler> h;
    Rig(bool productionBuild, std::string testPIN) {
        // The same mutex is passed as FiscalLock below, which is what makes "(locked)" a statement
        // about the handler's own locking.
        j.lock = &fiscal;
        bus->Subscribe<events::Notification>([this](events::Notification n) { notes.push_back(n.Text); });
        // LoadWait is left at 0, which selects the default wait, so a test that publishes Active
        // without a finished loading could stall for that long. Submit runs its task at once while
        // holding submitMu, so a submitted task must not submit another.
        auto made = CardStateHandler::New({
            .Bus = bus,
            .FiscalLock = fiscal,
            .Card = card,
            .Store = store,
            .Config = std::make_shared<FakeConfig>(j),
            .Audit = audit,
            .TaxCore = std::make_shared<FakeTaxCore>(j),
            .Commands = std::make_shared<FakeCommands>(j),
            .Runner = std::make_shared<FakeRunner>(j),
            .Submit = [this](std::string name, std::function<Result<void>()> fn) {
                std::lock_guard l(submitMu);
                j.Add("Submit " + name);
                (void)fn();
            },
            .Advance = [this](std::string_view name) { j.Add("Advance " + std::string(name)); },
            .ProductionBuild = [productionBuild] { return productionBuild; },
            .Version = [] { return "1.0"; },
            .TestPIN = [testPIN] { return testPIN; },
            .SetBaseURI = [this](std::string u) { baseURI = std::move(u); },
            .Loaded = [this] { j.Add("Loaded"); },
        });
        EXPECT_TRUE(made) << made.error().Text();
        h = std::move(*made);
    }
};

}  // namespace

// Each row compares the complete journal, so an extra, missing or reordered call fails. In the row
// without a data folder the base URI is still set, which shows that it is handed over before the
// store is opened, and neither "Loaded" nor the test PIN follows.
TEST(CardState, EachStateDoesItsStepsInOrder) {
    // A signed invoice waiting to be stored gets its chance once the folder and the audit key are there.
    const std::vector<std::string> locked = {"Store.Initialize AB12CD34", "Audit.Initialize", "Loaded",
                                             "Config.Refresh", "RunByName CheckCertificateExpiring",
                                             "RunByName SyncTime"};
    // Takes its first list by value, so the shared locked list stays unchanged for the other rows.
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        std::string name;
        events::CardState state;
        bool productionCard, productionBuild;
        std::string testPIN;
        bool storeFails;
        std::vector<std::string> calls;
        std::string baseURI;
        std::vector<std::string> notes;
    } rows[] = {
        {"removed: cleared under the fiscal lock", events::CardState::Inactive, false, false, "", false,
         {"Store.Clear(locked)", "Config.Clear(locked)", "Audit.Clear(locked)", "TaxCore.Clear(locked)"}, "", {}},
        {"inserted", events::CardState::Locked, false, false, "", false, locked, "https://127.0.0.1:8443/", {}},
        {"inserted with a test PIN", events::CardState::Locked, false, false, "1234", false,
         with(locked, {"Go VerifyPin", "VerifyPIN 1234"}), "https://127.0.0.1:8443/", {}},
        {"a production build takes a test card too", events::CardState::Locked, false, true, "", false, locked,
         "https://127.0.0.1:8443/", {}},
        {"a production card in a test build is not used", events::CardState::Locked, true, false, "1234", false, {},
         "", {"error.version-mismatch"}},
        {"a PIN for a refused production card starts nothing", events::CardState::Active, true, false, "", false, {},
         "", {"error.version-mismatch"}},
        {"no data folder: nothing further", events::CardState::Locked, false, false, "1234", true,
         {"Store.Initialize AB12CD34"}, "https://127.0.0.1:8443/", {}},
        {"PIN verified",
         events::CardState::Active,
         false,
         false,
         "",
         false,
         {"TaxCore.InitService 1234 AB12CD34", "RunByName SyncTime", "Commands.RequestInitialization",
          "Submit NotifyActive", "Commands.NotifyActive"},
         "https://127.0.0.1:8443/",
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(r.productionBuild, r.testPIN);
        rig.card->info = Info(r.productionCard);
        if (r.storeFails) rig.store->init = Fail(Error::New("store: no space"));
        if (r.state == events::CardState::Active) {
            // A PIN follows the card's loading.
            rig.bus->Publish(events::StateChange{events::CardState::Locked});
            // Drops the calls made by the loading, so the row lists just those of Active. The
            // notes and the base URI are kept: for the refused production card the single
            // "error.version-mismatch" covers both events, so Active adds no second notice.
            rig.j.calls.clear();
        }
        // The handler runs on the publisher's thread, so its work is finished when Publish returns
        // and can be compared without waiting.
        rig.bus->Publish(events::StateChange{r.state});
        EXPECT_EQ(rig.j.calls, r.calls);
        EXPECT_EQ(rig.baseURI, r.baseURI);
        EXPECT_EQ(rig.notes, r.notes);
    }
}

// With no certificate there is no store call and no base URI, and the configured test PIN "1234"
// is not tried.
TEST(CardState, AnUnreadableCertificateStopsAtOnce) {
    for (auto state : {events::CardState::Locked, events::CardState::Active}) {
        Rig rig(false, "1234");
        rig.card->info = Fail(Error::New("card: no certificate"));
        // The failed loading counts as ended too, so the Active that follows returns without
        // sitting out the load wait.
        if (state == events::CardState::Active) rig.bus->Publish(events::StateChange{events::CardState::Locked});
        rig.bus->Publish(events::StateChange{state});
        EXPECT_TRUE(rig.j.calls.empty());
        EXPECT_EQ(rig.baseURI, "");
    }
}

// A PIN verified on another thread while the reader's thread still loads the card, before or
// after that loading began, is handled only once the loading has ended.
TEST(CardState, APINWaitsForTheCardToBeLoaded) {
    // Starting one thread first makes that order likely but does not force it; the expectation
    // holds for either order.
    for (bool pinFirst : {true, false}) {
        SCOPED_TRACE(pinFirst ? "PIN before the loading began" : "PIN during the loading");
        Rig rig(false, "");
        rig.card->info = Info(false);
        std::mutex m;
        bool pinDone = false;
        // Without the wait the PIN's handling ends at once and releases the loading; with it,
        // the loading goes on after a grace period.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // Called on the reader's thread while the PIN's thread sets pinDone, hence the mutex. When
        // the handler waits as it should, pinDone stays false during loading and the time limit
        // lets Initialize return after about a second.
        rig.store->hold = [&] {
            std::lock_guard l(m);
            return pinDone || std::chrono::steady_clock::now() > grace;
        };
        std::jthread reader;
        if (!pinFirst) reader = std::jthread([&] { rig.bus->Publish(events::StateChange{events::CardState::Locked}); });
        std::jthread pin([&] {
            rig.bus->Publish(events::StateChange{events::CardState::Active});
            std::lock_guard l(m);
            pinDone = true;
        });
        if (pinFirst) reader = std::jthread([&] { rig.bus->Publish(events::StateChange{events::CardState::Locked}); });
        // Both threads must have ended before the journal is read, since its vector has no lock.
        reader.join();
        pin.join();
        auto at = [&](const std::string& c) { return std::find(rig.j.calls.begin(), rig.j.calls.end(), c); };
        // Both entries must be shown to exist before they are compared: a missing InitService
        // would give end(), which lies after "Config.Refresh" and would satisfy the order check.
        ASSERT_NE(at("Config.Refresh"), rig.j.calls.end());
        ASSERT_NE(at("TaxCore.InitService 1234 AB12CD34"), rig.j.calls.end());
        EXPECT_LT(at("Config.Refresh"), at("TaxCore.InitService 1234 AB12CD34"));
    }
}

// FiscalLock is a reference and has to be bound even here; the remaining collaborators stay empty.
// Only the start of the message is compared, which leaves the rest of the list of missing names
// open.
TEST(CardState, FactoryRefusesMissingCollaborators) {
    std::mutex m;
    auto made = CardStateHandler::New({.FiscalLock = m});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Text().starts_with("card state: missing Bus, Card")) << made.error().Text();
}

// Both conditions are needed: a grant with 2 unapproved packages gives one "Advance POARequest",
// while a grant with 0, or a refusal with 2, gives no call.
TEST(CardState, AGrantedTokenBringsTheProofRequestForwardOnlyWithUnapprovedPackages) {
    struct Row {
        bool granted;
        size_t unapproved;
        std::vector<std::string> calls;
    } rows[] = {{true, 2, {"Advance POARequest"}}, {true, 0, {}}, {false, 2, {}}};
    for (const auto& r : rows) {
        Rig rig(false, "");
        rig.audit->unapproved = r.unapproved;
        rig.bus->Publish(events::SecureToken{r.granted});
        EXPECT_EQ(rig.j.calls, r.calls) << r.granted << " " << r.unapproved;
    }
}

// An empty string and no value mean different things: a refused card gives "", which replaces the
// address in use, while an unreadable certificate gives nullopt, which keeps it. Comparing
// optionals tells the two apart.
TEST(CardState, ARefusedCardGivesNoBaseURI) {
    struct Row {
        std::string name;
        bool readable, productionCard, productionBuild;
        std::optional<std::string> want;
    } rows[] = {
        {"test card, test build", true, false, false, "https://127.0.0.1:8443/"},
        {"production card, production build", true, true, true, "https://127.0.0.1:8443/"},
        {"test card, production build", true, false, true, "https://127.0.0.1:8443/"},
        {"production card, test build: refused", true, true, false, ""},
        {"no certificate: the last one known", false, false, false, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Result<card::CertificateInfo> info = Info(r.productionCard);
        if (!r.readable) info = Fail(Error::New("card: no certificate"));
        EXPECT_EQ(CardBaseURI(info, r.productionBuild), r.want);
    }
}
