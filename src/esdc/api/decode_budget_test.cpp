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

}  // namespace
}  // namespace kvirn::esdc::api
