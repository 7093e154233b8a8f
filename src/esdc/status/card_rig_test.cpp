// The status and the state monitor over the real card service, with pcscd's virtual reader
// and the card simulator, the real configuration cache and the real network check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "card/service.hpp"
#include "card/testing/readers.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/status/monitor.hpp"
#include "esdc/status/service.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "netcheck/monitor.hpp"
#include "rig/isolated.hpp"
#include "sdcerr/sdcerr.hpp"

namespace kvirn::esdc::status {
namespace {

namespace fs = std::filesystem;
using card::testing::SimCard;
using card::testing::WaitUntil;
using namespace std::chrono_literals;
using Codes = std::vector<std::string>;

// A loopback TCP port that accepts connections, or refuses them.
class Port {
public:
    // The zeroed port makes bind take a free port from the kernel, and getsockname reads the
    // chosen number back for the address text. Without listen the port stays bound, so a
    // connection to it is refused and no other program can take it while the object lives.
    explicit Port(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        if (listening) listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~Port() { close(fd_); }
    const std::string& Address() const { return address_; }

private:
    int fd_ = -1;
    std::string address_;
};

class CardRig : public ::testing::Test {
protected:
    // The keys and certificates are made once and shared by the suite's tests; the process ID in
    // the folder name keeps parallel runs apart. The result is only stored here, and SetUp asserts
    // it, so a failed generation is reported by the tests themselves.
    static void SetUpTestSuite() {
        pki_ = fs::temp_directory_path() / ("kvirn-status-pki-" + std::to_string(getpid()));
        pkiOK_ = card::testing::MakeTestPKI(pki_);
    }
    static void TearDownTestSuite() { fs::remove_all(pki_); }

    // The order matters: the simulator must be ready before the card service looks for readers,
    // and the monitor must be subscribed before card_->Start(), or it could miss the first card
    // events.
    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(card::testing::VpcdAvailable(), "pcscd with vpcd");
        ASSERT_TRUE(pkiOK_) << "tests/rig/pki.sh failed";
        // pcscd's virtual readers outlive a single test, so the next simulator starts only when
        // the previous card has gone from them.
        auto empty = card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        dir_ = fs::temp_directory_path() /
               ("kvirn-status-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same ID may have left, so the store starts
        // empty.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        sim_ = std::make_unique<SimCard>(dir_, pki_, "1234");
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";

        monitor_ = NewMonitor(*bus_);
        card_ = card::NewService({.Events = std::make_shared<card::BusPublisher>(bus_),
                                 .Now = [] { return model::Instant::FromUnix(time(nullptr)); }}).value();
        store_ = store::New((dir_ / "data").string());
        auto settings = config::Defaults({});
        ASSERT_TRUE(settings) << settings.error().Text();
        settings_ = *settings;
        // The presence callback captures its own shared pointer to the card service, so it does
        // not depend on the fixture's card_ member still being set.
        config_ = *configcache::New({settings_, store_, bus_, [card = card_] { return card->CheckCardPresence(); }});
        config_->Init();
        card_->Start();
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null checks. Stop() is called
    // explicitly because card_.reset() drops only the fixture's reference, while config_ was given
    // a callback that shares ownership.
    void TearDown() override {
        if (card_) card_->Stop();
        card_.reset();
        if (sim_) sim_->Ok("remove");
        sim_.reset();
        fs::remove_all(dir_);
    }

    // Inserts the card and waits until it has been read: "Locked" comes with the connection,
    // the certificate after it.
    void Insert() {
        // ASSERT leaves only this helper, not the test, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop there as well.
        ASSERT_TRUE(sim_->Ok("insert"));
        ASSERT_TRUE(WaitUntil([&] {
            return card_->State() == events::CardState::Locked && card_->CertificateInfo().has_value();
        })) << "card not read";
    }
    void Remove() {
        ASSERT_TRUE(sim_->Ok("remove"));
        ASSERT_TRUE(WaitUntil([&] { return card_->State() == events::CardState::Inactive; })) << "card still present";
    }
    // What the application does when a card has been read: the card's folder and its
    // configuration as TaxCore's commands leave it.
    void Configure() {
        // The subject comes from the card, so Insert must have succeeded first.
        auto subject = card_->Subject();
        ASSERT_TRUE(subject) << subject.error().Text();
        ASSERT_TRUE(store_->Initialize(*subject));
        auto cfg = *store_->DirPath(store::ConfigDir);
        // The value is a bare JSON string, so the quotes inside the raw literal are part of the
        // file.
        ASSERT_TRUE(store::WriteFile(cfg + "/ntp.json", R"("127.0.0.1")"));
        ASSERT_TRUE(store::WriteFile(cfg + "/environment.json", "{}"));
        ASSERT_TRUE(store::WriteFile(cfg + "/verification-url.json", R"("https://127.0.0.1/v/")"));
        // The group's start lies in the past, which makes group 4 the current one that the status
        // test expects.
        ASSERT_TRUE(store::WriteFile(cfg + "/tax-groups.json",
                                     R"([{"validFrom": "2020-01-01T00:00:00", "groupId": 4, "taxCategories": []}])"));
        // The files were written directly to disk, so the cache has to be told to read them; the
        // monitor test sees "configuration-missing" go right after this call.
        config_->Refresh();
    }

    // Builds a new service on each call over the fixture's shared objects, so it sees the card and
    // configuration as they are now. The online answer is fixed by the argument and needs no
    // network check.
    Service Status(bool online) {
        return Service({.Settings = std::make_shared<SettingsOf<config::Settings>>(settings_),
                        .Config = std::make_shared<ConfigOf<configcache::Service>>(config_),
                        .Card = std::make_shared<CardOf<card::Service>>(card_),
                        .Store = std::make_shared<StoreOf<store::Store>>(store_),
                        .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                        .Online = [online] { return online; },
                        .Languages = [] { return std::vector<std::string>{"sr-Cyrl-RS"}; },
                        .BaseURI = [] { return std::string(); },
                        .FreeMB = {}});
    }
    // Returns a value, so it cannot use ASSERT; on failure it gives "failed", which is no status
    // code and makes the caller's comparison fail too. An absent list counts as an empty one.
    Codes GSC(bool online = false) {
        auto s = Status(online).Status();
        EXPECT_TRUE(s) << s.error().Text();
        return s ? s->GSC.value_or(Codes{}) : Codes{"failed"};
    }

    // The static members last for the suite; the others are new for each test, because gtest
    // builds a new fixture object every time.
    static inline fs::path pki_;
    static inline bool pkiOK_ = false;
    fs::path dir_;
    std::unique_ptr<SimCard> sim_;
    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::shared_ptr<Monitor> monitor_;
    std::shared_ptr<card::Service> card_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<config::Settings> settings_;
    std::shared_ptr<configcache::Service> config_;
};

TEST_F(CardRig, StatusFollowsTheCard) {
    EXPECT_EQ(GSC(), (Codes{"1300", "0220"}));

    ASSERT_NO_FATAL_FAILURE(Insert());
    auto s = Status(true).Status();
    ASSERT_TRUE(s) << s.error().Text();
    // A card without PIN or configuration gives both 1500 and 2400; only the Internet code differs
    // through the argument true.
    EXPECT_EQ(s->GSC, (Codes{"1500", "2400", "0210"}));
    EXPECT_EQ(s->UID, "AB12CD34");
    EXPECT_EQ(s->SecureElementVersion, "3.1.2");
    EXPECT_EQ(s->IsPinRequired, true);

    // The right PIN turns 1500 into 0100, but 2400 stays until Configure has written the card's
    // files.
    ASSERT_TRUE(card_->VerifyPIN("1234"));
    EXPECT_EQ(GSC(), (Codes{"0100", "2400", "0220"}));
    ASSERT_NO_FATAL_FAILURE(Configure());
    s = Status(false).Status();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->GSC, (Codes{"0100", "0220"}));
    ASSERT_TRUE(s->CurrentTaxRates);
    EXPECT_EQ(s->CurrentTaxRates->GroupID, 4);
    EXPECT_EQ(s->IsPinRequired, false);

    // 7550 of 10000 is 75.5 percent and brings 1400, while 7549, at 75.49 percent, does not. The
    // second command names only the sum and relies on the limit staying 10000.
    ASSERT_TRUE(sim_->Ok(R"(set {"sum": 7550, "limit": 10000})"));
    EXPECT_EQ(GSC(), (Codes{"0100", "1400", "0220"}));
    ASSERT_TRUE(sim_->Ok(R"(set {"sum": 7549})"));
    EXPECT_EQ(GSC(), (Codes{"0100", "0220"}));

    // The card refuses its amount status: the whole status fails with the card's code.
    ASSERT_TRUE(sim_->Ok(R"(set {"sw": {"14": "6F00"}})"));
    // The card is asked directly first, so the status error can be compared with the card's own
    // code instead of a fixed one.
    auto cardErr = card_->AmountStatus();
    ASSERT_FALSE(cardErr);
    s = Status(false).Status();
    ASSERT_FALSE(s);
    EXPECT_EQ(sdcerr::Code(s.error()), sdcerr::Code(cardErr.error()));
    EXPECT_TRUE(s.error().Text().starts_with("Couldn't get status")) << s.error().Text();
    // Ends the refusal, so that the status after the removal can succeed.
    ASSERT_TRUE(sim_->Ok(R"(set {"sw": null})"));

    ASSERT_NO_FATAL_FAILURE(Remove());
    s = Status(false).Status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GSC, (Codes{"1300", "0220"}));
    EXPECT_EQ(s->UID, "");
}

TEST_F(CardRig, StatusShowsAnExpiredCertificate) {
    // The certificate is chosen before the insertion because the service reads it when the card
    // arrives.
    ASSERT_TRUE(sim_->Ok(R"(set {"cert": "expired"})"));
    ASSERT_NO_FATAL_FAILURE(Insert());
    EXPECT_EQ(GSC(), (Codes{"1500", "2400", "2809", "0220"}));
}

TEST_F(CardRig, MonitorFollowsTheDevice) {
    // Card events can reach the listener on another thread while the test reads the list.
    std::mutex mu;
    std::vector<std::string> heard;
    monitor_->Listen([&](const State& s) {
        // Reading the monitor from inside a listener must not block.
        auto again = monitor_->State();
        // The lock is taken after the monitor has been read. A "?" marks a call whose state
        // differed from the monitor's own, and would fail the final comparison.
        std::lock_guard l(mu);
        heard.push_back(s.Code + (again == s ? "" : "?"));
    });
    auto heardNow = [&] {
        std::lock_guard l(mu);
        return heard;
    };
    // The monitor's state changes before its listeners hear of it: wait for the hearing.
    auto heardLast = [&](const std::string& code) {
        return WaitUntil([&] {
            auto h = heardNow();
            return !h.empty() && h.back() == code;
        });
    };
    auto warnings = [&] { return monitor_->State().Warnings; };

    Port open(true), closed(false);
    auto publish = [this](bool available) { bus_->Publish(events::InternetStatus{available}); };
    // Both checks publish to the same bus, so calling one or the other switches the Internet on or
    // off for the monitor.
    netcheck::Monitor online(publish, nullptr, {open.Address()}), offline(publish, nullptr, {closed.Address()});
    // There is no Internet warning to remove yet, so this check adds nothing to the heard list.
    ASSERT_TRUE(online.Check());

    ASSERT_NO_FATAL_FAILURE(Insert());
    ASSERT_TRUE(heardLast("locked"));
    EXPECT_EQ(warnings(), (Codes{"pin-required", "configuration-missing"}));

    // The state is compared without waiting, so the card's change must have been published by the
    // time VerifyPIN returns.
    ASSERT_TRUE(card_->VerifyPIN("1234"));
    EXPECT_EQ(monitor_->State(), (State{"not-configured", false, {"configuration-missing", "token-missing"}}));
    ASSERT_NO_FATAL_FAILURE(Configure());
    EXPECT_EQ(monitor_->State(), (State{"offline", true, {"token-missing"}}));
    bus_->Publish(events::SecureToken{true});
    EXPECT_EQ(monitor_->State(), (State{"ok", true, {}}));

    ASSERT_FALSE(offline.Check());
    bus_->Publish(events::Clock{false});
    bus_->Publish(events::CertificateExpiring{3});
    // Each of the three events adds one warning, and the code is "offline" because missing
    // Internet ranks above a wrong clock.
    EXPECT_EQ(monitor_->State(),
              (State{"offline", true, {"internet-unavailable", "clock-out-of-sync", "certificate-expiring"}}));

    ASSERT_NO_FATAL_FAILURE(Remove());
    ASSERT_TRUE(heardLast("inactive"));
    // Removal clears the certificate's warning with the card, but the Internet and clock warnings
    // stay and keep their places before the new "card-missing".
    EXPECT_EQ(warnings(), (Codes{"internet-unavailable", "clock-out-of-sync", "card-missing"}));
    // The first entry comes from registering, the others from one change each. The three "offline"
    // after "ok" are the Internet, clock and certificate events: listeners are called when the
    // warnings change, even if the code does not.
    EXPECT_EQ(heardNow(), (Codes{"inactive", "locked", "not-configured", "offline", "ok", "offline", "offline",
                                 "offline", "inactive"}));
}

}  // namespace
}  // namespace kvirn::esdc::status
