// The service and its command execution against a scripted card behind the backend interface.
#include "card/service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "card/testing/certs.hpp"
#include "events/bus.hpp"
#include "lib/codec/codec.hpp"
#include "logging/capture.hpp"
#include "sdcerr/sdcerr.hpp"

using namespace kvirn;
using namespace kvirn::card;
using kvirn::card::testing::Hex;
using namespace std::chrono_literals;

namespace {


// Polls f about once a millisecond and gives up after 30 s, so a condition that never comes true
// fails the test instead of hanging it. f is checked before the clock, so a condition that already
// holds returns without sleeping.
template <class F>
bool Eventually(F f) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The status word goes after the data, high byte first: 0x6302 ends the reply with 63 02.
Bytes WithSW(Bytes data, uint16_t sw) {
    data.push_back(sw >> 8);
    data.push_back(sw & 0xFF);
    return data;
}

// A scripted applet: answers by INS; every APDU and call is recorded.
struct FakeCard {
    // Not recursive: Note, Count and Answer each take it, so none of them may be called with it
    // held.
    std::mutex mu;
    std::vector<std::string> log;  // "tx <hex>", "begin", "end", "reconnect", "disconnect"
    Bytes cert = card::testing::Make(card::testing::CertShape{});
    Bytes nextCert;  // exported after a reconnect when set
    std::string pin = "1234";
    // Two 7-byte big-endian numbers, 0x2710 = 10000 and 0x989680 = 10000000. The shared-read test
    // expects the first as Sum.
    Bytes amount = Hex("00000000002710 00000000989680");
    // A 256-byte modulus followed by a 3-byte exponent; one byte fewer makes the export fail.
    size_t keyLen = 259;
    int resets = 0;          // BeginTransaction answers a reset this many more times
    bool beginRefused = false;
    // Makes each Transmit fail while transactions and reconnects still succeed, so a run gets as
    // far as its first command.
    bool removed = false;
    // Overrides the normal answer for an INS, but only once script is empty.
    std::map<uint8_t, uint16_t> sw;  // INS -> forced status word
    std::deque<Bytes> script;        // raw replies served first, for exchange tests

    // Exchanges of a held INS wait until it is let go.
    std::mutex gateMu;
    std::condition_variable gateCv;
    std::set<uint8_t> held;
    int holding = 0;  // exchanges waiting at the gate
    void Hold(uint8_t ins) {
        std::lock_guard l(gateMu);
        held.insert(ins);
    }
    void Release(uint8_t ins) {
        {
            std::lock_guard l(gateMu);
            held.erase(ins);
        }
        // Exchanges held for different INS values share one condition variable, so all are woken
        // and each checks again whether its own is still held.
        gateCv.notify_all();
    }
    int Holding() {
        std::lock_guard l(gateMu);
        return holding;
    }

    Result<Bytes> Answer(const Bytes& apdu) {
        // The gate has its own mutex and is passed before mu is taken, so a test can still read
        // the log while an exchange is held. The held command is logged only after its release.
        if (std::unique_lock g(gateMu); apdu.size() > 1 && held.contains(apdu[1])) {
            ++holding;
            gateCv.wait(g, [&] { return !held.contains(apdu[1]); });
            --holding;
        }
        std::lock_guard l(mu);
        log.push_back("tx " + codec::HexUpper(apdu));
        // Comes after the logging, so a command sent to a removed card still counts as sent.
        if (removed) return Fail(Error::WithCause("smart card removed: SCARD_W_REMOVED_CARD", ErrCardRemoved));
        if (!script.empty()) {
            Bytes r = script.front();
            script.pop_front();
            return r;
        }
        // From here on the APDU must have at least two bytes; scripted replies are served above
        // without looking at it.
        uint8_t ins = apdu[1];
        if (sw.contains(ins)) return WithSW({}, sw[ins]);
        switch (ins) {
            case 0xA4: return WithSW({}, 0x9000);
            case 0x04: return WithSW(cert, 0x9000);
            case 0x07: return WithSW(Bytes(keyLen, 0x01), 0x9000);
            case 0x14: return WithSW(amount, 0x9000);
            case 0x11: {
                // PIN digits travel as values, not characters: "1234" must arrive as 01 02 03 04
                // right after the 5-byte header. Anything else, a different length included, gets
                // 63 02.
                Bytes want;
                for (char c : pin) want.push_back(c - '0');
                return WithSW({}, Bytes(apdu.begin() + 5, apdu.end()) == want ? 0x9000 : 0x6302);
            }
            // 577 is the shortest reply ParseSignResponse accepts: 65 bytes of fields and two
            // blocks of 256.
            case 0x13: return WithSW(Bytes(577, 0x5A), 0x9000);
            case 0x20: return WithSW({}, 0x9000);
            default: return WithSW({}, 0x6D00);
        }
    }
    void Note(std::string s) {
        std::lock_guard l(mu);
        log.push_back(std::move(s));
    }
    size_t Count(std::string_view prefix) {
        std::lock_guard l(mu);
        return std::count_if(log.begin(), log.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    }
};

class FakeConn : public Conn {
public:
    explicit FakeConn(std::shared_ptr<FakeCard> c) : c_(std::move(c)) {}
    // "begin" is logged before the outcome is known, so counts of it include refused and reset
    // attempts. Note takes mu itself, which is why the lock here follows that call.
    Result<void> BeginTransaction() override {
        c_->Note("begin");
        std::lock_guard l(c_->mu);
        if (c_->resets > 0) {
            --c_->resets;
            return Fail(Error::WithCause("SCARD_W_RESET_CARD: SCARD_W_RESET_CARD", ErrCardReset));
        }
        if (c_->beginRefused) return Fail(Error::New("SCARD_E_SHARING_VIOLATION"));
        return {};
    }
    Result<void> EndTransaction() override {
        c_->Note("end");
        return {};
    }
    Result<void> Reconnect() override {
        c_->Note("reconnect");
        std::lock_guard l(c_->mu);
        // The exchange empties nextCert, so the card is swapped once and later reconnects keep the
        // new certificate.
        if (!c_->nextCert.empty()) c_->cert = std::exchange(c_->nextCert, {});
        return {};
    }
    Result<void> Disconnect() override {
        c_->Note("disconnect");
        return {};
    }
    Result<Bytes> Transmit(const Bytes& apdu) override { return c_->Answer(apdu); }

private:
    std::shared_ptr<FakeCard> c_;
};

class FakeBackend : public Backend {
public:
    // Shared with each connection made, so the log and the scripted state survive a disconnect and
    // a new Connect.
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
    Result<std::unique_ptr<Conn>> Connect(const std::string&) override { return std::make_unique<FakeConn>(card); }
    Result<std::vector<std::string>> ReadersWithCard() override { return std::vector<std::string>{"R0"}; }
    // Returns at once without reporting anything; tests hand events to OnWatch themselves.
    void Watch(std::stop_token, const std::function<void(const WatchEvent&)>&) override {}
};

// Member order matters: svc is built from backend, rec and now, so these must be declared before
// it, and they are destroyed after it. The clock lambda reads now on each call, which lets a test
// move time by assigning to it.
struct Fixture : ::testing::Test {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<card::testing::Recorder> rec = std::make_shared<card::testing::Recorder>();
    model::Instant now = model::Instant::FromUnix(1750000000);
    Service svc{backend, rec, [this] { return now; }};
    FakeCard& card = *backend->card;

    // Drops the events and commands of the start-up, so a test sees only what it causes
    // afterwards. A failing ASSERT here leaves only this helper, not the calling test.
    void Init() {
        ASSERT_TRUE(svc.Initialize());
        ASSERT_EQ(svc.State(), events::CardState::Locked);
        rec->Take();
        std::lock_guard l(card.mu);
        card.log.clear();
    }
    // Works only while card.pin is still "1234". It clears the log too, so the PIN command of this
    // step does not show up in later comparisons.
    void Unlock() {
        ASSERT_TRUE(svc.VerifyPIN("1234"));
        rec->Take();
        std::lock_guard l(card.mu);
        card.log.clear();
    }
    std::vector<std::string> Log() {
        std::lock_guard l(card.mu);
        return card.log;
    }
};

struct RawConn : Conn {
    std::deque<Bytes> replies;
    std::vector<std::string> sent;
    Result<void> BeginTransaction() override { return {}; }
    Result<void> Disconnect() override { return {}; }
    Result<void> EndTransaction() override { return {}; }
    Result<void> Reconnect() override { return {}; }
    Result<Bytes> Transmit(const Bytes& apdu) override {
        sent.push_back(codec::HexUpper(apdu));
        // The command is recorded before this check, so sent has an entry even when the exchange
        // fails.
        if (replies.empty()) return Fail(Error::New("no reply"));
        Bytes r = replies.front();
        if (replies.size() > 1) replies.pop_front();  // the last reply repeats
        return r;
    }
};

}  // namespace

// After 61 xx the rest is fetched with 00 C0 and length xx, and the data parts are joined. After
// 6C xx a five-byte command is sent again with xx as its last byte. Both kinds of follow-up stop
// after eight.
TEST(TransmitRaw, ChainingAndWrongLength) {
    struct Case {
        const char* name;
        std::string apdu;
        std::vector<std::string> replies;
        std::vector<std::string> sent;  // after the APDU itself
        std::string result;             // hex, or "!" + error text
    } cases[] = {
        {"61 chain", "00A4040010A0000007484", {"AAAA6112", "BBBB9000"}, {"00C0000012"}, "AAAABBBB9000"},
        {"61 then refusal", "8814040000", {"AA6102", "6A82"}, {"00C0000002"}, "AA6A82"},
        {"6C five bytes", "8804040000", {"6C08", "01020304050607089000"}, {"8804040008"}, "01020304050607089000"},
        {"6C longer", "88130400020102", {"6C08"}, {}, "6C08"},
        {"6C loop bounded",
         "8804040000",
         {"6C08"},
         {"8804040008", "8804040008", "8804040008", "8804040008", "8804040008", "8804040008", "8804040008",
          "8804040008"},
         "6C08"},
        {"61 loop bounded",
         "8804040000",
         {"006101"},
         {"00C0000001", "00C0000001", "00C0000001", "00C0000001", "00C0000001", "00C0000001", "00C0000001",
          "00C0000001"},
         "!Response bytes still available: 1 bytes (61 01)  [2220]"},
        {"short", "8804040000", {"90"}, {}, "!card: short response (1 bytes)"},
        {"short after 61", "8804040000", {"AA6101", ""}, {"00C0000001"}, "!card: short response (0 bytes)"},
    };
    for (const auto& c : cases) {
        RawConn conn;
        for (const auto& r : c.replies) conn.replies.push_back(Hex(r));
        // The first case has 21 hex digits, so a 0 is added to make whole bytes.
        auto apdu = Hex(c.apdu.size() % 2 ? c.apdu + "0" : c.apdu);
        auto got = TransmitRaw(conn, apdu);
        // Skips the command itself; the table lists only the follow-ups.
        std::vector<std::string> sent(conn.sent.begin() + 1, conn.sent.end());
        EXPECT_EQ(sent, c.sent) << c.name;
        if (c.result.starts_with("!")) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().Text(), c.result.substr(1)) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
            EXPECT_EQ(codec::HexUpper(*got), c.result) << c.name;
        }
    }
}

TEST_F(Fixture, InitializeAndQueries) {
    // Without a card queries answer 1300; with a card but no verified PIN the answer is 1500, as
    // the last check shows.
    EXPECT_EQ(sdcerr::Code(svc.CheckCardPresence().error()), "1300");
    EXPECT_EQ(sdcerr::Code(svc.AmountStatus().error()), "1300");
    ASSERT_TRUE(svc.Initialize());
    EXPECT_EQ(rec->Take(), (std::vector<std::string>{"inserted", "note state.locked", "state Locked"}));
    // The selection came over the new connection, then the export without a transaction.
    EXPECT_EQ(Log(), (std::vector<std::string>{"tx 00A4040010A000000748464A492D546178436F7265", "tx 8804040000"}));
    EXPECT_EQ(svc.TerminalName(), "R0");
    EXPECT_EQ(svc.Subject()->UID(), "AB12CD34");
    EXPECT_EQ(sdcerr::Code(svc.CheckPINEntered().error()), "1500");
}

TEST_F(Fixture, CertificateFailureReleasesTheCard) {
    card::testing::CertShape bad;
    // The serial number becomes the card's UID, so this value passes the export and is refused
    // only when the UID is checked. By then the card is connected, which is why "inserted" has
    // been told and a disconnect must follow.
    card::testing::Set(bad, "serialNumber", "../x");
    card.cert = card::testing::Make(bad);
    auto r = svc.Initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "2220");
    EXPECT_TRUE(r.error().Text().starts_with("Error while exporting certificate [2220]: card: unsafe card UID"));
    EXPECT_EQ(rec->Take(), (std::vector<std::string>{"inserted", "note error.certificate-export-failed"}));
    EXPECT_FALSE(svc.IsCardPresent());
    EXPECT_EQ(svc.State(), events::CardState::Inactive);
    EXPECT_EQ(card.Count("disconnect"), 1u);
}

TEST_F(Fixture, PIN) {
    Init();
    // The cases run in order on one service, so each starts from the state the previous one left.
    // "12345678901" and "12a4" both follow a successful PIN: a malformed PIN locks an Active card
    // without the card being asked.
    struct Case {
        const char* pin;
        std::string code;
        events::CardState after;
        bool cardAsked;
    } cases[] = {
        {"1234", "", events::CardState::Active, true},
        {"12345678901", "2806", events::CardState::Locked, false},
        {"1234", "", events::CardState::Active, true},
        {"12a4", "2806", events::CardState::Locked, false},
        {"", "2806", events::CardState::Locked, false},
        {"9999", "2100", events::CardState::Locked, true},
    };
    for (const auto& c : cases) {
        // The log grows across the cases, so only the difference shows whether this PIN reached
        // the card.
        size_t before = card.Count("tx 881104");
        auto r = svc.VerifyPIN(c.pin);
        EXPECT_EQ(r ? "" : sdcerr::Code(r.error()), c.code) << c.pin;
        EXPECT_EQ(svc.State(), c.after) << c.pin;
        EXPECT_EQ(card.Count("tx 881104") > before, c.cardAsked) << c.pin;
    }
    auto wrong = svc.VerifyPIN("9999");
    EXPECT_EQ(sdcerr::SW(wrong.error()), 0x6302);
    EXPECT_EQ(wrong.error().As<sdcerr::Error>()->Msg, "PIN verification failed \u2013 wrong PIN code (63 02) ");

    card.amount = Hex("00000000989680 00000000989680");  // sum equals limit
    // The card accepts the PIN, so the state turns Active even though the call itself returns 2210
    // because of the amounts.
    auto locked = svc.VerifyPIN("1234");
    EXPECT_EQ(sdcerr::Code(locked.error()), "2210");
    EXPECT_EQ(svc.State(), events::CardState::Active);
}

// A PIN verified the moment the card has been read, before its state was told, as a POS
// sending the PIN in a loop does: the card is still told Locked (where it is loaded), then
// Active, and a PIN verified before its certificate is in waits for it.
TEST_F(Fixture, APinVerifiedAsTheCardIsReadIsToldAfterLocked) {
    struct Typist : card::testing::Recorder {
        Service* svc = nullptr;
        void Publish(const events::CardInserted& e) override {
            Recorder::Publish(e);
            if (svc) {
                // Verified from inside the callback, before Publish returns, so the service must
                // not hold anything here that VerifyPIN waits for.
                EXPECT_TRUE(svc->VerifyPIN("1234"));
            }
        }
    };
    auto typist = std::make_shared<Typist>();
    Service s{backend, typist, [this] { return now; }};
    // The recorder has to exist before the service, so the pointer is filled in afterwards; until
    // then Publish only records.
    typist->svc = &s;
    ASSERT_TRUE(s.Initialize());
    std::vector<std::string> states;
    for (const auto& e : typist->Take())
        if (e.starts_with("state ")) states.push_back(e);
    EXPECT_EQ(states, (std::vector<std::string>{"state Locked", "state Active"}));
    EXPECT_EQ(s.State(), events::CardState::Active);
}

TEST_F(Fixture, SignInvoiceRuns) {
    Init();
    const SignRequest req = card::testing::ZeroSignRequest();
    EXPECT_EQ(sdcerr::Code(svc.SignInvoice(req).error()), "1500");
    EXPECT_EQ(card.Count("tx 881304"), 0u);
    // An amount the card's fields cannot carry is refused before anything else.
    const size_t begun = card.Count("begin");
    SignRequest tooBig = req;
    tooBig.Amount = decimal::MustParse("7205759403792.7936");  // 2^56 ten-thousandths
    // The PIN has not been entered, and a proper request just got 1500, so this error shows that
    // the range is checked ahead of the PIN.
    auto big = svc.SignInvoice(tooBig);
    EXPECT_EQ(big.error().Text(), "card: amount 7205759403792.7936 out of range for the card");
    EXPECT_EQ(card.Count("begin"), begun);
    Unlock();

    logging::Capture logs(logging::Level::Trace);
    auto r = svc.SignInvoice(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Raw, Bytes(577, 0x5A));
    // Selection, PIN and signing share one transaction, with the PIN from the earlier VerifyPIN
    // presented again. Length 3A is 58, the size of a request without tax items, hence 116 zero
    // digits.
    EXPECT_EQ(Log(), (std::vector<std::string>{"begin", "tx 00A4040010A000000748464A492D546178436F7265",
                                               "tx 881104000401020304", "tx 881304003A" + std::string(116, '0'),
                                               "end"}));
    // The PIN command is logged by header and length only.
    EXPECT_EQ(logs.Count({"APDU Request (PinVerify) : 88 11 04 00 04"}), 1u);
    EXPECT_EQ(logs.Count({"01 02 03 04"}), 0u);
    // One for each of the selection, the PIN and the signature.
    EXPECT_EQ(logs.Count({"APDU Response (90 00) :"}), 3u);

    card.pin = "4321";  // the card no longer takes the cached PIN: the command is not sent
    size_t signs = card.Count("tx 881304");
    auto refused = svc.SignInvoice(req);
    EXPECT_EQ(sdcerr::SW(refused.error()), 0x6302);
    EXPECT_EQ(card.Count("tx 881304"), signs);

    struct Case {
        int64_t at;
        std::string code;
    } clocks[] = {{1699999999, "3001"}, {1800000001, "2809"}};
    // One clock lies before the certificate's validity and one after it, each with its own code.
    // The card still refuses the PIN at this point, so getting these codes shows that the dates
    // are judged first.
    for (const auto& c : clocks) {
        now = model::Instant::FromUnix(c.at);
        auto e = svc.SignInvoice(req);
        EXPECT_EQ(sdcerr::Code(e.error()), c.code);
        EXPECT_TRUE(e.error().Text().starts_with("Invalid certificate [" + c.code + "]: certificate "));
    }
}

TEST_F(Fixture, TransactionsAndResets) {
    Init();
    card.beginRefused = true;  // a refusal other than reset or removal: the run goes on
    ASSERT_TRUE(svc.AmountStatus());
    // The transaction never began, so there is none to end.
    EXPECT_EQ(card.Count("end"), 0u);
    EXPECT_EQ(card.Count("tx 8814040000"), 1u);
    card.beginRefused = false;

    card.resets = 100;  // a reset on every run: four runs, three reconnections
    auto r = svc.AmountStatus();
    ASSERT_FALSE(r);
    EXPECT_EQ(sdcerr::Code(r.error()), "2220");
    EXPECT_TRUE(r.error().Text().starts_with("Command execution attempt count reached [2220]: SCARD_W_RESET_CARD"));
    // One from the refused transaction above and four from the runs that met a reset.
    EXPECT_EQ(card.Count("begin"), 5u);
    EXPECT_EQ(card.Count("reconnect"), 3u);

    // Assigned afresh, since the four runs above used up only 4 of the 100 resets.
    card.resets = 1;  // one reset: reconnect, select, export, then the run again
    {
        std::lock_guard l(card.mu);
        card.log.clear();
    }
    ASSERT_TRUE(svc.AmountStatus());
    // The selection and export after the reconnect run outside a transaction. The repeated run
    // then selects again inside its own.
    EXPECT_EQ(Log(), (std::vector<std::string>{"begin", "reconnect", "tx 00A4040010A000000748464A492D546178436F7265",
                                               "tx 8804040000", "begin",
                                               "tx 00A4040010A000000748464A492D546178436F7265", "tx 8814040000",
                                               "end"}));
    EXPECT_EQ(svc.State(), events::CardState::Locked);
}

TEST_F(Fixture, ResetWithAnotherCard) {
    Init();
    Unlock();
    card::testing::CertShape other;
    card::testing::Set(other, "serialNumber", "EF56GH78");
    card.nextCert = card::testing::Make(other);
    // The reset forces a reconnect, which puts nextCert in place. A different UID in the export
    // makes the service treat it as a newly inserted card: the verified PIN no longer counts and
    // the insertion events are told again.
    card.resets = 1;
    auto r = svc.SignInvoice(card::testing::ZeroSignRequest());
    EXPECT_EQ(sdcerr::Code(r.error()), "1500");  // the new card is locked
    EXPECT_EQ(svc.Subject()->UID(), "EF56GH78");
    EXPECT_EQ(rec->Take(), (std::vector<std::string>{"inserted", "note state.locked", "state Locked"}));
}

TEST_F(Fixture, FailuresWithoutCode) {
    Init();
    card.removed = true;
    logging::Capture logs(logging::Level::Debug);
    auto r = svc.SignInvoice(card::testing::ZeroSignRequest());  // the selection fails before the PIN is looked at
    EXPECT_EQ(sdcerr::Code(r.error()), "2220");
    EXPECT_EQ(logs.Count({"SignInvoice command failed"}), 1u);
    auto a = svc.AmountStatus();
    EXPECT_EQ(sdcerr::Code(a.error()), "2220");
    EXPECT_TRUE(a.error().Text().starts_with("Error while executing APDU command GetAmountStatus [2220]: smart card "));
    EXPECT_EQ(logs.Count({"Executing SECommand", "[name=GetAmountStatus, pinProtected=false]", "attempt=1"}), 1u);

    card.removed = false;
    card.sw[0x14] = 0x6C08;  // a 5-byte command: resent with Le 08, still 6C
    auto w = svc.AmountStatus();
    EXPECT_EQ(w.error().As<sdcerr::Error>()->Msg, "Wrong length (Correct length: 8) (6C 08) ");
}

TEST_F(Fixture, AuditKeyAndCommands) {
    EXPECT_EQ(sdcerr::Code(svc.EndAudit(Bytes(64)).error()), "1300");
    Init();
    EXPECT_EQ(*svc.EndAudit(Bytes(64)), true);
    card.sw[0x20] = 0x6A80;
    auto refused = svc.EndAudit(Bytes(64));
    // A refusal by status word is a successful call with the value false; an error is kept for
    // cases such as no card at all.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);

    auto key = svc.ExportPublicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Modulus.size(), 256u);
    EXPECT_EQ(key->Exponent, Bytes(3, 1));
    card.keyLen = 258;
    auto shortKey = svc.ExportPublicKey();
    EXPECT_EQ(shortKey.error().Text(), "Couldn't export the public key: short key (258 bytes)");
    // This failure carries no service code, unlike those of the other commands.
    EXPECT_EQ(sdcerr::Code(shortKey.error()), "");
}

TEST_F(Fixture, WatchEvents) {
    svc.OnWatch({WatchUnavailable, "", Error::New("gone")});
    svc.OnWatch({WatchUnavailable, "", Error::New("gone")});
    // The second report repeats the notification but not the state event, since the state was
    // already Inactive.
    EXPECT_EQ(rec->Take(), (std::vector<std::string>{"note state.inactive", "state Inactive", "note state.inactive"}));

    Init();
    svc.OnWatch({WatchRemoved, "other reader", {}});  // the probe answers: the card stays
    EXPECT_TRUE(svc.IsCardPresent());
    EXPECT_TRUE(rec->Take().empty());

    svc.OnWatch({WatchInserted, "R1", {}});  // a card is present: only the skip
    EXPECT_TRUE(rec->Take().empty());

    card.removed = true;
    // Same kind of event as the one ignored above, but now the probe fails, so the card is
    // dropped.
    svc.OnWatch({WatchRemoved, "R0", {}});
    EXPECT_FALSE(svc.IsCardPresent());
    EXPECT_EQ(rec->Take(), (std::vector<std::string>{"removed", "note state.inactive", "state Inactive"}));
    EXPECT_EQ(card.Count("disconnect"), 1u);

    card.removed = false;
    ASSERT_TRUE(svc.Initialize());
    svc.Stop();
    EXPECT_FALSE(svc.IsCardPresent());
    // Stopping releases the card but keeps the name of the last reader.
    EXPECT_EQ(svc.TerminalName(), "R0");
}

TEST(BusPublisher, DeliversOnTheBus) {
    auto bus = events::NewBus();
    std::vector<std::string> got;
    bus->Subscribe<events::CardInserted>([&](events::CardInserted) { got.push_back("inserted"); });
    bus->Subscribe<events::Notification>([&](events::Notification n) { got.push_back(n.Text); });
    bus->Subscribe<events::StateChange>([&](events::StateChange e) { got.push_back(std::string(events::String(e.State))); });
    auto svc = NewService({.Backend = std::make_shared<FakeBackend>(),
                           .Events = std::make_shared<BusPublisher>(bus),
                           .Now = [] { return model::Instant::FromUnix(1750000000); }})
                   .value();
    ASSERT_TRUE(svc->Initialize());
    // Read without waiting, so the handlers must have run, in this order, by the time Initialize
    // returns.
    EXPECT_EQ(got, (std::vector<std::string>{"inserted", "state.locked", "Locked"}));
}

// Status reads asked for while one waits for the card share it: one run of the command
// answers them all, and a read asked for once that run is at the card starts the next.
TEST_F(Fixture, ReadsWaitingForTheCardShareOneRun) {
    Init();
    constexpr int kCallers = 16;
    card.Hold(0x14);
    std::jthread first([&] { EXPECT_TRUE(svc.AmountStatus()); });
    // Without this wait some callers could ask before the first run reaches the card and share it,
    // and the count of two runs would no longer hold.
    ASSERT_TRUE(Eventually([&] { return card.Holding() == 1; }));  // the first run is at the card
    std::vector<std::jthread> callers;
    std::atomic<int> ok = 0;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            auto r = svc.AmountStatus();
            if (r && r->Sum == 10000) ++ok;
        });
    // All 16 must have joined the waiting read before the release; a caller arriving later could
    // start a third run.
    ASSERT_TRUE(Eventually([&] { return svc.AmountReadSharers() == kCallers; }));
    card.Release(0x14);
    first.join();
    // Destroying a jthread joins it, so ok is final afterwards.
    callers.clear();
    EXPECT_EQ(ok, kCallers);
    EXPECT_EQ(card.Count("tx 8814040000"), 2u) << "one run for the first caller, one for all the others";
    EXPECT_EQ(svc.AmountReadSharers(), 0u);

    // Each failure reaches every caller that shared the run.
    card.sw[0x14] = 0x6A82;
    EXPECT_FALSE(svc.AmountStatus());
    // A failed run is not kept for later callers: the next read goes to the card again and
    // succeeds.
    card.sw.erase(0x14);
    ASSERT_TRUE(svc.AmountStatus());
}

// A sign that comes while an ordinary exchange selects the applet goes before the rest of it;
// the exchange selects again after the sign, each run in a transaction of its own.
TEST_F(Fixture, AnExchangeAtTheCardLetsAWaitingSignGoFirst) {
    Init();
    Unlock();
    // Both commands select first, so the hold stops the read at its selection; the sign is started
    // while the read is still there.
    card.Hold(0xA4);
    std::jthread read([&] { EXPECT_TRUE(svc.AmountStatus()); });
    ASSERT_TRUE(Eventually([&] { return card.Holding() == 1; }));  // the read's selection is at the card
    std::jthread sign([&] { EXPECT_TRUE(svc.SignInvoice(card::testing::ZeroSignRequest())); });
    // The read must find the sign waiting when its selection returns, or it would carry on to the
    // amount command.
    ASSERT_TRUE(Eventually([&] { return svc.SignsWaiting() == 1; }));
    card.Release(0xA4);
    read.join();
    sign.join();
    std::vector<std::string> seen;
    for (const auto& e : Log()) {
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"tx 00A4", "select"}, {"tx 8811", "pin"}, {"tx 8813", "sign"}, {"tx 8814", "amount"}};
        std::string name = e;
        for (const auto& [prefix, n] : names)
            if (e.starts_with(prefix)) name = n;
        seen.push_back(name);
    }
    // The first transaction ends right after its selection. The sign then runs whole, and the read
    // starts again from "begin".
    EXPECT_EQ(seen, (std::vector<std::string>{"begin", "select", "end", "begin", "select", "pin", "sign", "end", "begin",
                                              "select", "amount", "end"}));
}

// A sign waiting for the card goes before every ordinary exchange waiting with it.
TEST(IoLock, UrgentLockersGoFirst) {
    IoLock io;
    // Held by the test until everyone has arrived, so that the order of the threads' start cannot
    // decide the outcome.
    io.lock();
    std::mutex orderMu;
    std::vector<char> order;
    auto note = [&](char c) {
        std::lock_guard l(orderMu);
        order.push_back(c);
    };
    std::vector<std::jthread> ordinary;
    std::atomic<int> started = 0;
    for (int i = 0; i < 8; ++i)
        ordinary.emplace_back([&] {
            ++started;
            io.lock();
            note('o');
            io.unlock();
        });
    // started is raised before lock(), so this shows that the threads are running, not that each
    // is already blocked.
    ASSERT_TRUE(Eventually([&] { return started == 8; }));
    std::jthread urgent([&] {
        // Holds the lock until the end of the scope, so 'u' is noted while no ordinary locker can
        // get in.
        IoLock::Urgent u(io);
        note('u');
    });
    ASSERT_TRUE(Eventually([&] { return io.UrgentWaiting() == 1; }));
    // Only now may anyone enter; releasing before the urgent locker was waiting could let an 'o'
    // go first.
    io.unlock();
    urgent.join();
    ordinary.clear();
    ASSERT_EQ(order.size(), 9u);
    EXPECT_EQ(order.front(), 'u');
}
