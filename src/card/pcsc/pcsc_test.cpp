/*
 * Checks the PC/SC binding at two levels. The Pcsc tests need no running resource manager: they
 * give fixed codes, state words, multi-strings and a scripted reader list to the helper functions
 * and hold the computed reader-state layout against pcsc-lite's header. The PcscRig test needs a
 * live pcscd with virtual readers and walks one card session in order, from context and reader
 * list through insertion, connection and transaction to disconnect and release. Its fixture first
 * waits for empty readers, so the insertion it sees is the test's own.
 */
#include "card/pcsc/pcsc.hpp"

#include <gtest/gtest.h>
#include <winscard.h>

#include <cstddef>
#include <thread>

#include "card/testing/readers.hpp"
#include "card/testing/vpcd_card.hpp"
#include "rig/isolated.hpp"

using namespace kvirn::card::pcsc;
using namespace std::chrono_literals;

// The unnamed codes lie next to named ones, 0x80100035 just after READ_ONLY_CARD and 0x80100064
// just before UNSUPPORTED_CARD, so a name range that is off by one fails here.
TEST(Pcsc, CodeNames) {
    EXPECT_EQ(CodeName(0x8010002E), "SCARD_E_NO_READERS_AVAILABLE");
    EXPECT_EQ(CodeName(0x80100035), "SCARD 0x80100035");
    EXPECT_EQ(CodeName(0x80100001), "SCARD_F_INTERNAL_ERROR");
    EXPECT_EQ(CodeName(0x80100034), "SCARD_E_READ_ONLY_CARD");
    EXPECT_EQ(CodeName(0x80100065), "SCARD_W_UNSUPPORTED_CARD");
    EXPECT_EQ(CodeName(0x80100068), "SCARD_W_RESET_CARD");
    EXPECT_EQ(CodeName(0x80100072), "SCARD_W_CACHE_ITEM_TOO_BIG");
    EXPECT_EQ(CodeName(0x80100064), "SCARD 0x80100064");
    EXPECT_TRUE(IsCode(kvirn::Wrap(CodeError(SCARD_E_TIMEOUT), "wait"), SCARD_E_TIMEOUT));
    EXPECT_FALSE(IsCode(CodeError(SCARD_E_TIMEOUT), SCARD_E_NO_SERVICE));
}

TEST(Pcsc, StateAndProtocolTexts) {
    // The count sits in the upper half: 2u << 16 with flags 0x2 and 0x20 makes 0x20022, and the
    // count is printed apart from the flag names.
    EXPECT_EQ(StateText(StateChanged | StatePresent | (2u << 16)), "CHANGED|PRESENT (count=2)");
    EXPECT_EQ(StateText(0), "UNAWARE");
    EXPECT_EQ(StateText(0x800), "0x800");
    EXPECT_EQ(StateText(StateEmpty | 0x1000), "EMPTY|0x1000");
    EXPECT_EQ(ProtocolText(2), "T=1");
    EXPECT_EQ(ProtocolText(0x10000), "raw");
    EXPECT_EQ(ProtocolText(7), "0x7");
}

TEST(Pcsc, MultiStringsAndTimeouts) {
    const char names[] = "A\0B\0\0";
    EXPECT_EQ(ParseMultiString8(names, sizeof names, 5), (std::vector<std::string>{"A", "B"}));
    const char longer[] = "A\0Bcd\0\0";
    // n ends the list here, not the double NUL: four characters are A, NUL, B and c, so the last
    // name is cut to Bc though the buffer goes on.
    EXPECT_EQ(ParseMultiString8(longer, sizeof longer, 4), (std::vector<std::string>{"A", "Bc"}));
    const char16_t wide[] = {u'Č', 0, 0xD800, u'x', 0, 0};
    // 0xD800 is a high surrogate with no partner, so it becomes U+FFFD (EF BF BD in UTF-8) and the
    // x after it survives.
    EXPECT_EQ(ParseMultiString16(wide, 6, 6), (std::vector<std::string>{"Č", "\xEF\xBF\xBDx"}));
    EXPECT_EQ(TimeoutMillis(1s), 1000u);
    EXPECT_EQ(TimeoutMillis(1ns), 1u);
    EXPECT_EQ(TimeoutMillis(0s), 0u);
    EXPECT_EQ(TimeoutMillis(-1s), 0xFFFFFFFFu);
    // Sixty days are 5,184,000,000 ms, more than 32 bits hold; the cap stops one below 0xFFFFFFFF,
    // so a long finite wait cannot turn into an endless one.
    EXPECT_EQ(TimeoutMillis(std::chrono::hours(24 * 60)), 0xFFFFFFFEu);
}

TEST(Pcsc, ReaderListTries) {
    // Each round answers the length call, then the fill call.
    struct Round {
        uint32_t lenRc;
        std::string list;  // the multi-string the manager holds now
        uint32_t fillRc;
        size_t fillLen;    // the length the fill call reports; 0: the list's own
    };
    // The explicit lengths keep the embedded NULs; a plain C string would end after A.
    const std::string ab("A\0B\0\0", 5), abc("A\0B\0C\0\0", 7);
    const Round grew{0, ab, SCARD_E_INSUFFICIENT_BUFFER, 0};
    struct Case {
        std::string name;
        std::vector<Round> rounds;
        std::vector<std::string> want;
        uint32_t wantRc;
    } cases[] = {
        {"first try", {{0, ab, 0, 0}}, {"A", "B"}, 0},
        {"grew three times, then read", {grew, grew, grew, {0, abc, 0, 0}}, {"A", "B", "C"}, 0},
        {"grew four times", {grew, grew, grew, grew}, {}, SCARD_E_INSUFFICIENT_BUFFER},
        {"length call fails", {{SCARD_E_NO_SERVICE, ab, 0, 0}}, {}, SCARD_E_NO_SERVICE},
        {"fill call fails", {{0, ab, SCARD_E_NO_SERVICE, 0}}, {}, SCARD_E_NO_SERVICE},
        {"a length below two", {{0, std::string(1, '\0'), 0, 0}}, {}, SCARD_E_NO_READERS_AVAILABLE},
        {"an empty list", {{0, std::string(2, '\0'), 0, 0}}, {}, SCARD_E_NO_READERS_AVAILABLE},
        {"shrank: the shorter length counts", {{0, ab, 0, 2}}, {"A"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t calls = 0;
        auto got = ReadReaderList([&](char* buf, size_t& n) -> uint32_t {
            // Two calls make one round: calls 0 and 1 read round 0, calls 2 and 3 round 1.
            const size_t i = calls++ / 2;
            // After four grown rounds a fifth try would land here, which holds the limit of four.
            if (i >= c.rounds.size()) {
                ADD_FAILURE() << "call " << calls << " beyond the script";
                return SCARD_E_NO_SERVICE;
            }
            const Round& r = c.rounds[i];
            if (!buf) {
                n = r.list.size();
                return r.lenRc;
            }
            EXPECT_EQ(n, r.list.size());
            std::copy_n(r.list.data(), std::min(n, r.list.size()), buf);
            if (r.fillRc) return r.fillRc;
            // With fillLen 2 just A and its NUL count out of the five characters copied, so B must
            // not appear.
            n = r.fillLen ? r.fillLen : r.list.size();
            return 0;
        });
        if (c.wantRc) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(IsCode(got.error(), c.wantRc)) << got.error().Text();
        } else {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(Pcsc, ReaderStateLayout) {
    // The documented Windows x64 record, computed by the same rule.
    ABI win = NewABI(8, 4, 8, true, 36, false);
    // Two 8-byte pointers end at 16, three 4-byte fields at 28, and 36 ATR bytes bring the record
    // to 64, already a multiple of 8.
    EXPECT_EQ(win.offUser, 8);
    EXPECT_EQ(win.offCurrent, 16);
    EXPECT_EQ(win.offEvent, 20);
    EXPECT_EQ(win.offAtrLen, 24);
    EXPECT_EQ(win.offAtr, 28);
    EXPECT_EQ(win.recordSize, 64);
    // And ours against pcsc-lite's own header.
    const ABI& n = NativeABI();
    EXPECT_EQ(n.recordSize, static_cast<int>(sizeof(SCARD_READERSTATE)));
    EXPECT_EQ(n.offUser, static_cast<int>(offsetof(SCARD_READERSTATE, pvUserData)));
    EXPECT_EQ(n.offCurrent, static_cast<int>(offsetof(SCARD_READERSTATE, dwCurrentState)));
    EXPECT_EQ(n.offEvent, static_cast<int>(offsetof(SCARD_READERSTATE, dwEventState)));
    EXPECT_EQ(n.offAtrLen, static_cast<int>(offsetof(SCARD_READERSTATE, cbAtr)));
    EXPECT_EQ(n.offAtr, static_cast<int>(offsetof(SCARD_READERSTATE, rgbAtr)));
    EXPECT_EQ(n.atrSize, MAX_ATR_SIZE);
}

class PcscRig : public ::testing::Test {
protected:
    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(kvirn::card::testing::VpcdAvailable(), "pcscd with vpcd");
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
    }
};

TEST_F(PcscRig, ReadersStatesAndTransmit) {
    auto ctx = Context::EstablishContext();
    ASSERT_TRUE(ctx) << ctx.error().Text();
    auto readers = (*ctx)->ListReaders();
    ASSERT_TRUE(readers) << readers.error().Text();
    ASSERT_GE(readers->size(), 2u);
    EXPECT_EQ((*readers)[0], "Virtual PCD 00 00");

    std::vector<ReaderState> states{{"Virtual PCD 00 00", 7, 0, 0, {}}};
    kvirn::card::testing::VpcdCard card;
    // Wait for the insertion.
    bool present = false;
    for (int i = 0; i < 50 && !present; ++i) {
        // The last reported state goes back in as the known one, so the next call waits for a
        // difference; StateChanged is an output bit and is masked off. The first round passes 0,
        // StateUnaware, which asks for the present state. Fifty rounds of 200 ms bound the wait at
        // about ten seconds.
        states[0].CurrentState = states[0].EventState & ~uint32_t(StateChanged);
        auto r = (*ctx)->GetStatusChange(states, 200ms);
        ASSERT_TRUE(r || IsCode(r.error(), SCARD_E_TIMEOUT)) << r.error().Text();
        present = states[0].EventState & StatePresent;
    }
    ASSERT_TRUE(present);
    EXPECT_EQ(states[0].Atr, (std::vector<uint8_t>{0x3B, 0x80, 0x80, 0x01, 0x01}));
    EXPECT_EQ(states[0].UserData, 7u);

    auto conn = (*ctx)->Connect("Virtual PCD 00 00", ShareShared, ProtocolT1);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->ActiveProtocol(), ProtocolT1);
    ASSERT_TRUE((*conn)->BeginTransaction());
    auto reply = (*conn)->Transmit({0x00, 0xA4, 0x04, 0x00, 0x02, 0xAB, 0xCD});
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, (std::vector<uint8_t>{0xAB, 0xCD, 0x90, 0x00}));
    ASSERT_TRUE((*conn)->EndTransaction(LeaveCard));
    auto status = (*conn)->Status();
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->reader, "Virtual PCD 00 00");
    ASSERT_TRUE((*conn)->Disconnect(LeaveCard));
    // A closed card refuses a second Disconnect with the invalid-handle code, and a released
    // context does the same below.
    auto again = (*conn)->Disconnect(LeaveCard);
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsCode(again.error(), SCARD_E_INVALID_HANDLE));

    ASSERT_TRUE((*ctx)->Release());
    auto twice = (*ctx)->Release();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().Text(), "SCARD_E_INVALID_HANDLE");
    EXPECT_FALSE((*ctx)->IsValid());
}
