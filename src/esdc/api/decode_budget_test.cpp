#include "esdc/api/decode_budget.hpp"

#include <gtest/gtest.h>

#include <future>

#include "esdc/api/testing/fixture.hpp"

namespace kvirn::esdc::api {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

TEST(DecodeBudget, GrantsHoldTheirBytesUntilGivenBack) {
    DecodeBudget b(100, 50ms);
    auto whole = b.Take(1000, {});  // more than the budget: all of it, so it is decoded alone
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Bytes(), 100u);
    auto none = b.Take(1, {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrDecodeBusy()));

    whole->Shrink(30);
    EXPECT_EQ(b.Held(), 30u);
    whole->Shrink(60);  // growing is not shrinking
    EXPECT_EQ(b.Held(), 30u);
    auto rest = b.Take(70, {});
    ASSERT_TRUE(rest);
    EXPECT_FALSE(b.Take(1, {}));

    DecodeGrant moved = std::move(*rest);
    EXPECT_EQ(b.Held(), 100u);
    moved = std::move(*whole);  // the 70 moved over are given back
    EXPECT_EQ(b.Held(), 30u);
    moved.Release();
    EXPECT_EQ(b.Held(), 0u);
    { auto scoped = b.Take(100, {}); }
    EXPECT_EQ(b.Held(), 0u);
}

TEST(DecodeBudget, AWaitingTakeGetsTheRoomGivenBackOrEndsOnStop) {
    DecodeBudget b(100, 60s);
    auto held = b.Take(100, {});
    ASSERT_TRUE(held);

    auto waiting = std::async(std::launch::async, [&] { return b.Take(60, {}); });
    ASSERT_TRUE(Eventually([&] { return b.Waiting() == 1; }));
    held->Shrink(40);
    auto got = waiting.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(b.Held(), 100u);

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return b.Take(1, stop.get_token()); });
    ASSERT_TRUE(Eventually([&] { return b.Waiting() == 1; }));
    stop.request_stop();
    auto refused = stopped.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrDecodeBusy()));
    EXPECT_EQ(b.Waiting(), 0u);
}

// A part of a grant lent under a key is adopted once, by that key only; what is adopted is
// given back by its adopter, what is not by the end of the loan, each byte once.
TEST(DecodeBudget, ALentGrantIsAdoptedOnceAndGivenBackOnce) {
    DecodeBudget b(100, 50ms);
    auto own = b.Take(90, {});
    ASSERT_TRUE(own);
    DecodeLoan loan = b.Lend("ticket", own->Split(60));
    EXPECT_EQ(own->Bytes(), 30u);
    EXPECT_EQ(b.Held(), 90u);
    for (std::string_view wrong : {"", "Ticket", "ticket ", "other"}) EXPECT_FALSE(b.Adopt(wrong)) << wrong;
    auto adopted = b.Adopt("ticket");
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->Bytes(), 60u);
    EXPECT_FALSE(b.Adopt("ticket")) << "adopted twice";
    loan.End();
    EXPECT_EQ(b.Held(), 90u) << "the loan ended after its grant was adopted";
    adopted->Release();
    EXPECT_EQ(b.Held(), 30u);

    // Not adopted: given back when the loan ends, and then no longer adoptable.
    {
        DecodeLoan unused = b.Lend("late", own->Split(1000));
        EXPECT_EQ(own->Bytes(), 0u);
        EXPECT_EQ(b.Held(), 30u);
    }
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_FALSE(b.Adopt("late"));
    // Nothing to lend lends nothing.
    EXPECT_FALSE(b.Adopt(""));
    DecodeLoan none = b.Lend("empty", DecodeGrant());
    EXPECT_FALSE(b.Adopt("empty"));
    EXPECT_EQ(b.Held(), 0u);
}

}  // namespace
}  // namespace kvirn::esdc::api
