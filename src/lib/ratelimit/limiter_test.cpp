/*
 * Drives Limiter with scripted reports at made-up times, so window ends are hit to the second
 * without waiting. Play feeds the steps to Admit and compares each verdict; the later tests also
 * check what Expire and TakeUnkeyed hand back. The last test runs a Sweeper on a clock the test
 * moves by hand, and only there does real time pass, while polling for the callback.
 */
#include "lib/ratelimit/limiter.hpp"
#include "lib/ratelimit/sweeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kvirn::ratelimit::Clock;
using kvirn::ratelimit::Limiter;
using kvirn::ratelimit::Options;

// Far past the clock's zero, where the limiter's total window and next prune start out, so the
// first report already finds both due.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// One report: when (seconds after t0), which key, and the verdict expected.
struct Step {
    int at;
    const char* key;
    bool pass;
    uint64_t leftOut;
    bool always = false;  // let through whatever the limits
};

// Steps run in order against one limiter, with times that never go back within a script; the step
// index in a failure message counts from 0.
void Play(Limiter& l, std::initializer_list<Step> steps, const char* name) {
    int i = 0;
    for (const auto& s : steps) {
        auto v = l.Admit(s.key, t0 + std::chrono::seconds(s.at), 1, s.always);
        EXPECT_EQ(v.pass, s.pass) << name << ", step " << i;
        EXPECT_EQ(v.leftOut, s.leftOut) << name << ", step " << i;
        ++i;
    }
}

// A window ends exactly 60 seconds after the key's first report: a step at 59 is still inside it,
// one at 60 opens the next and brings the count back.
TEST(Limiter, LetsAFewThroughPerKeyAndCountsTheRest) {
    // In the first case with shares, a and b use up the total of 6 with three each. Then c makes
    // three keys and a share of 2, so its third report is left out; d makes four keys and a share
    // of 1. In the second, b's own window ends at 110 while the total's, begun at 61, still runs:
    // b keeps its one report there, the share of 4 over three keys is 1, and b is left out where
    // the new key d passes.
    struct Case {
        const char* name;
        Options opts;
        std::initializer_list<Step> steps;
    } cases[] = {
        {"three a minute, the count with the first of the next window",
         {.PerKey = 3},
         {{0, "a", true, 0}, {1, "a", true, 0}, {2, "a", true, 0}, {3, "a", false, 0}, {59, "a", false, 0},
          {60, "a", true, 2}, {61, "a", true, 0}}},
        {"keys are apart",
         {.PerKey = 1},
         {{0, "a", true, 0}, {0, "b", true, 0}, {1, "a", false, 0}, {1, "b", false, 0}, {1, "b", false, 0},
          {60, "b", true, 2}, {60, "a", true, 1}}},
        {"the window runs from the key's first report, not from its last",
         {.PerKey = 1},
         {{0, "a", true, 0}, {30, "a", false, 0}, {59, "a", false, 0}, {60, "a", true, 2}, {119, "a", false, 0},
          {120, "a", true, 1}}},
        {"a total across keys: beyond it lines are counted under their own keys",
         {.PerKey = 2, .Total = 3},
         {{0, "a", true, 0}, {0, "b", true, 0}, {0, "c", true, 0}, {1, "d", false, 0}, {1, "a", false, 0},
          {61, "d", true, 1}, {61, "a", true, 1}}},
        {"shares kept: beyond the total a key has its share of it, the total over the keys so far",
         {.PerKey = 5, .Total = 6, .KeepShares = true},
         {{0, "a", true, 0}, {0, "a", true, 0}, {0, "a", true, 0}, {0, "b", true, 0}, {0, "b", true, 0},
          {0, "b", true, 0}, {1, "a", false, 0}, {1, "c", true, 0}, {1, "c", true, 0}, {1, "c", false, 0},
          {1, "d", true, 0}, {1, "d", false, 0}, {61, "a", true, 1}, {61, "c", true, 1}}},
        {"shares kept: a key's own window ending does not count it twice",
         {.PerKey = 2, .Total = 4, .KeepShares = true},
         {{0, "a", true, 0}, {50, "b", true, 0}, {61, "a", true, 0}, {61, "a", true, 0}, {62, "b", true, 0},
          {62, "c", true, 0}, {110, "b", false, 0}, {110, "d", true, 0}}},
        {"what always passes counts against the key and the total, the rest shares what is left",
         {.PerKey = 2, .Total = 4},
         {{0, "a", true, 0, true}, {0, "a", true, 0, true}, {0, "a", true, 0, true}, {0, "a", false, 0},
          {0, "b", true, 0}, {0, "b", false, 0}, {0, "c", false, 0}, {0, "a", true, 0, true}, {61, "a", true, 1},
          {61, "b", true, 1}}},
    };
    for (const auto& c : cases) {
        // A fresh limiter, so that no counts carry over between cases.
        Limiter l(c.opts);
        Play(l, c.steps, c.name);
    }
}

TEST(Limiter, ExpireHandsBackWhatEndedWindowsLeftOut) {
    Limiter l({.PerKey = 1});
    Play(l, {{0, "a", true, 0}, {1, "a", false, 0}, {2, "a", false, 0}, {10, "b", true, 0}, {20, "c", true, 0},
            {21, "c", false, 0}},
        "setup");
    // The oldest key, a, is one second short of its window's end.
    EXPECT_TRUE(l.Expire(t0 + 59s).empty());
    auto ended = l.Expire(t0 + 75s);  // a and b ended; c not yet
    // b is forgotten too, but left nothing out and so is not listed.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].key, "a");
    EXPECT_EQ(ended[0].leftOut, 2u);
    // Expired keys start afresh, their count already handed back.
    Play(l, {{76, "a", true, 0}, {80, "c", true, 1}}, "after");
    // Both windows have ended with nothing left out; c's count already went out with its verdict
    // at 80.
    EXPECT_TRUE(l.Expire(t0 + 200s).empty());
}

TEST(Limiter, NewKeysBeyondTheTableWaitForRoom) {
    Limiter l({.PerKey = 1, .MaxKeys = 2});
    // c and d find the table full and count as unkeyed; a already has an entry, so its second
    // report counts under a.
    Play(l, {{0, "a", true, 0}, {0, "b", true, 0}, {1, "c", false, 0}, {2, "d", false, 0}, {3, "a", false, 0}},
        "full");
    EXPECT_EQ(l.TakeUnkeyed(), 2u);
    // Taking the count resets it.
    EXPECT_EQ(l.TakeUnkeyed(), 0u);
    // Once b's window has ended (nothing left out) it makes room; a still holds a count.
    Play(l, {{61, "c", true, 0}, {62, "d", false, 0}}, "room");
    EXPECT_EQ(l.TakeUnkeyed(), 1u);
    // a was kept through the pruning because of its count, and only Expire releases it.
    auto ended = l.Expire(t0 + 62s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].key, "a");
    EXPECT_EQ(ended[0].leftOut, 1u);
}

TEST(Sweeper, ReportsAnEndedWindowWithoutALaterReportOfItsKey) {
    Limiter l({.PerKey = 1, .MaxKeys = 1});
    // Atomic, since the sweeper's thread reads the time while the test changes it.
    std::atomic<int64_t> secs{0};
    std::mutex mu;
    std::vector<Limiter::Ended> got;
    uint64_t unkeyed = 0;
    // Declared last and so destroyed first, while the limiter, mutex and results its callbacks
    // refer to still exist.
    kvirn::ratelimit::Sweeper s(
        l,
        [&](const std::vector<Limiter::Ended>& ended, uint64_t n) {
            std::lock_guard g(mu);
            got.insert(got.end(), ended.begin(), ended.end());
            unkeyed += n;
        },
        {.Every = 5ms, .Now = [&] { return t0 + std::chrono::seconds(secs.load()); }});
    // With room for one key, b is left out unkeyed while a collects a count of 2.
    Play(l, {{0, "a", true, 0}, {0, "a", false, 0}, {0, "a", false, 0}, {0, "b", false, 0}}, "flood");
    s.Owe();
    s.Owe();  // one thread
    // Reads both results under the lock the callback takes, as one consistent pair.
    auto taken = [&] {
        std::lock_guard g(mu);
        return std::pair{got.size(), unkeyed};
    };
    // Ends a's window with no further report of a, so the count can only come from a sweep.
    secs = 60;
    // Gives up after 2000 rounds, at least ten seconds, so a sweep that never comes fails the test
    // instead of hanging it.
    for (int i = 0; i < 2000 && taken() != std::pair<size_t, uint64_t>{1, 1}; ++i)
        std::this_thread::sleep_for(5ms);  // polled: the thread's own period
    ASSERT_EQ(taken(), (std::pair<size_t, uint64_t>{1, 1}));
    EXPECT_EQ(got[0].key, "a");
    EXPECT_EQ(got[0].leftOut, 2u);
    s.Stop();
    // Stopped: nothing runs; what is still owed is swept by the caller.
    Play(l, {{61, "c", true, 0}, {61, "c", false, 0}}, "after stop");
    s.Owe();
    s.Sweep(t0 + 200s);
    // The direct call to Sweep adds c's count as the second entry.
    EXPECT_EQ(taken().first, 2u);
    EXPECT_EQ(got[1].key, "c");
}

}  // namespace
