/*
 * Checks the error mapping from a table, then follows one virtual card through insertion, use and
 * removal with a live card service. The second test runs the watcher on its own thread and waits
 * for its events before it touches the card, since readers are noticed with a delay.
 */
#include "card/pcsc_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "card/testing/readers.hpp"
#include "card/testing/vpcd_card.hpp"
#include "card/testing/watch_events.hpp"
#include "rig/isolated.hpp"

using namespace kvirn;
using namespace kvirn::card;
using namespace std::chrono_literals;

TEST(Backend, MapErr) {
    // A null want marks a code that must come back unchanged.
    struct Case {
        uint32_t rc;
        const Error* want;
    } cases[] = {
        {pcsc::SCARD_W_RESET_CARD, &ErrCardReset},         {pcsc::SCARD_W_REMOVED_CARD, &ErrCardRemoved},
        {pcsc::SCARD_E_NO_SMARTCARD, &ErrCardRemoved},     {pcsc::SCARD_E_READER_UNAVAILABLE, &ErrCardRemoved},
        {pcsc::SCARD_E_INVALID_HANDLE, &ErrCardRemoved},   {pcsc::SCARD_E_SERVICE_STOPPED, &ErrCardRemoved},
        {pcsc::SCARD_E_NO_SERVICE, &ErrCardRemoved},       {pcsc::SCARD_E_UNKNOWN_READER, &ErrCardRemoved},
        {pcsc::SCARD_E_TIMEOUT, nullptr},
    };
    for (const auto& c : cases) {
        Error in = pcsc::CodeError(c.rc);
        Error out = MapErr(in);
        if (!c.want) {
            EXPECT_EQ(out, in);
            continue;
        }
        EXPECT_TRUE(out.Is(*c.want)) << out.Text();
        EXPECT_EQ(out.Text(), c.want->Text() + ": " + pcsc::CodeName(c.rc));
    }
    EXPECT_FALSE(MapErr(Error{}));
}

TEST(BackendRig, WatchSeesInsertionAndRemoval) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    RIG_REQUIRE_PEER(kvirn::card::testing::VpcdAvailable(), "pcscd with vpcd");
    // A card left in a reader would spoil the exact reader list expected below.
    auto empty = kvirn::card::testing::WaitReadersEmpty();
    ASSERT_TRUE(empty) << empty.error().Text();
    auto pcsc = PCSC::NewPCSC();
    kvirn::card::testing::WatchEvents events;
    // Declared after pcsc and events, so it is destroyed first: its destructor requests stop and
    // joins, even when a failed ASSERT leaves the test early.
    std::jthread watch([&](std::stop_token st) { pcsc->Watch(st, [&](const WatchEvent& e) { events.Add(e); }); });

    size_t seen = 0;
    {
        kvirn::card::testing::VpcdCard card(35964);  // "Virtual PCD 00 01"
        ASSERT_TRUE(events.WaitFor(WatchInserted, "Virtual PCD 00 01", seen, 15s));
        auto readers = pcsc->ReadersWithCard();
        ASSERT_TRUE(readers) << readers.error().Text();
        EXPECT_EQ(*readers, std::vector<std::string>{"Virtual PCD 00 01"});
        auto conn = pcsc->Connect("Virtual PCD 00 01");
        ASSERT_TRUE(conn) << conn.error().Text();
        auto reply = (*conn)->Transmit({0x88, 0x14, 0x04, 0x00, 0x00});
        ASSERT_TRUE(reply);
        // 90 00 is the smart card status for success, here without any data before it.
        EXPECT_EQ(*reply, (std::vector<uint8_t>{0x90, 0x00}));
        card.Remove();
        ASSERT_TRUE(events.WaitFor(WatchRemoved, "Virtual PCD 00 01", seen, 15s));
        // The old connection must report the removal through the sentinel, not as a raw PC/SC
        // code.
        auto gone = (*conn)->Transmit({0x88, 0x14, 0x04, 0x00, 0x00});
        ASSERT_FALSE(gone);
        EXPECT_TRUE(gone.error().Is(ErrCardRemoved)) << gone.error().Text();
    }
    auto none = pcsc->Connect("Virtual PCD 00 01");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrCardRemoved)) << none.error().Text();
    watch.request_stop();
}
