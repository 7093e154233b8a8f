#include "esdc/invoice/turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kvirn::esdc::invoice {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// One event of an arrival pattern: an invoice arrives (who, of key, costing cost), the invoice
// at the card is done, or a waiter leaves.
struct Step {
    enum Kind { In, Done, Out } kind;
    std::string who, key;
    uint64_t cost = 0;
};
Step In(std::string who, std::string key, uint64_t cost = 2 * KiB) { return {Step::In, std::move(who), std::move(key), cost}; }
Step Out(std::string who) { return {Step::Out, std::move(who), "", 0}; }
// n invoices of key, named key1 ... keyn.
std::vector<Step> Ins(const std::string& key, int n, uint64_t cost = 2 * KiB, int first = 1) {
    std::vector<Step> out;
    for (int i = first; i < first + n; ++i) out.push_back(In(key + std::to_string(i), key, cost));
    return out;
}

// Plays the steps as Turns does (the card is handed out whenever it is free) and every invoice
// through to the end; the order the card was given in.
std::vector<std::string> Play(const std::vector<std::vector<Step>>& parts, TurnOrder& order) {
    std::map<uint64_t, std::string> names;
    std::map<std::string, uint64_t> ids;
    std::vector<std::string> given;
    bool held = false;
    auto hand = [&] {
        if (held) return;
        if (auto next = order.Next()) {
            held = true;
            given.push_back(names.at(*next));
        }
    };
    for (const auto& part : parts)
        for (const auto& s : part) {
            if (s.kind == Step::In) {
                ids[s.who] = order.Arrive(s.key, s.cost);
                names[ids[s.who]] = s.who;
            } else if (s.kind == Step::Out) {
                order.Leave(ids.at(s.who));
            } else {
                held = false;
            }
            hand();
        }
    while (held) {
        held = false;
        hand();
    }
    return given;
}

const Step kDone{Step::Done, "", "", 0};

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The card is handed out in the keys' turns, each key's invoices in their order, the cost of
// each counting against its key's turn; exact orders for arrival patterns.
TEST(TurnOrder, HandsOutTheCardInTheKeysTurns) {
    struct Case {
        const char* name;
        std::vector<std::vector<Step>> steps;
        std::string order;
    };
    const Case cases[] = {
        {"one key alone: in its order", {Ins("a", 4)}, "a1 a2 a3 a4"},
        {"keys in turn, each in its own order",
         {{In("x1", "x")}, Ins("a", 3), Ins("b", 2), Ins("c", 1)},
         "x1 a1 b1 c1 a2 b2 a3"},
        // An address looping its invoices behind the first holds the card no longer than the rest.
        {"a key that already had the card waits behind those that have not",
         {Ins("a", 3), Ins("b", 1), Ins("c", 1)},
         "a1 b1 c1 a2 a3"},
        // Arriving mid-round, a key goes after those already waiting, before any second turn.
        {"a late key: within one turn of every other",
         {{In("x1", "x")}, Ins("b", 3), Ins("c", 3), Ins("d", 3), {kDone, kDone, kDone, kDone}, {In("z1", "z")}},
         "x1 b1 c1 d1 b2 c2 d2 z1 b3 c3 d3"},
        // An invoice of 1 MiB takes 17 turns of 2 KiB ones: 64 KiB + its size against 66 KiB each.
        {"cost counts: 1 MiB invoices against 2 KiB ones",
         {{In("x1", "x")}, Ins("a", 3, MiB), Ins("b", 20)},
         "x1 a1 b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 b11 b12 b13 b14 b15 b16 b17 a2 b18 b19 b20 a3"},
        {"equal sizes count as invoices", {{In("x1", "x")}, Ins("a", 3, MiB), Ins("b", 3, MiB)}, "x1 a1 b1 a2 b2 a3 b3"},
        {"every empty key is a turn of its own",
         {{In("x1", "x")}, Ins("a", 3), {In("e1", ""), In("e2", ""), In("e3", "")}},
         "x1 a1 e1 e2 e3 a2 a3"},
        {"a waiter that leaves keeps no place, its key keeps its own",
         {{In("x1", "x")}, Ins("a", 2), Ins("b", 2), {Out("a1"), Out("b2")}},
         "x1 a2 b1"},
        {"a key whose every waiter left still owes for what it had",
         {{In("a1", "a", MiB), In("a2", "a")}, Ins("b", 2), {Out("a2")}, {kDone}, {In("a3", "a")}},
         "a1 b1 b2 a3"},
        // Idle between: the 16 MiB invoice before no longer counts.
        {"an idle card forgets the past",
         {{In("a1", "a", 16 * MiB)}, {kDone}, {In("b1", "b"), In("a2", "a"), In("b2", "b"), In("a3", "a")}},
         "a1 b1 a2 b2 a3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnOrder order(64 * KiB);
        EXPECT_EQ(Play(c.steps, order), Split(c.order));
        EXPECT_EQ(order.Waiting(), 0u);
        EXPECT_EQ(order.Next(), std::nullopt);
        EXPECT_EQ(order.Lines(), 0u) << "a line kept once the card is idle";
    }
}

// Clients that each send one invoice at a time, a new key for each (fresh addresses cycling),
// beside the shop's one key sending one at a time, under a card that is never idle: each comes
// back as soon as its answer is out, once the next invoice is at the card. The shop's invoice
// waits for at most one turn of each other line waiting when it came (with a stream of fresh
// keys starting where the virtual time stood, it used to wait for ever), and has its share.
TEST(TurnOrder, FreshKeysCyclingStarveNoKey) {
    struct Case {
        const char* name;
        int fresh;           // clients of fresh keys
        uint64_t cost;       // the size of their invoices and of the piping keys' ones
        int piped;           // invoices each of the piping keys keeps waiting
        int pipers = 1;
    };
    const Case cases[] = {
        {"one fresh key at a time", 1, 2 * KiB, 0},
        {"12 fresh keys at a time", 12, 2 * KiB, 0},
        {"30 fresh keys at a time", 30, 2 * KiB, 0},
        {"12 fresh keys of 1 MiB invoices", 12, MiB, 0},
        {"12 fresh keys beside a key with 4 waiting", 12, 2 * KiB, 4},
        {"a key with 4 waiting alone", 0, 2 * KiB, 4},
        {"16 keys with 4 waiting each", 0, 2 * KiB, 4, 16},
        {"12 keys with 4 waiting each, of 1 MiB invoices", 0, MiB, 4, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnOrder order;
        // Who sent a waiter: the shop, a fresh client, or piping key k (from 2).
        std::map<uint64_t, int> who;
        constexpr int Shop = 0, Fresh = 1;
        int keys = 0, handed = 0, shopSince = 0, shopTurns = 0, worst = 0;
        auto arrive = [&](int w) {
            const std::string key = w == Shop ? "shop" : w == Fresh ? "fresh" + std::to_string(++keys) : "piped" + std::to_string(w);
            who[order.Arrive(key, w == Shop ? 2 * KiB : c.cost)] = w;
            if (w == Shop) shopSince = handed;
        };
        arrive(Shop);
        for (int i = 0; i < c.fresh; ++i) arrive(Fresh);
        for (int k = 0; c.piped > 0 && k < c.pipers; ++k)
            for (int i = 0; i < c.piped; ++i) arrive(2 + k);
        const int lines = c.fresh + (c.piped > 0 ? c.pipers : 0);
        auto held = order.Next();
        ASSERT_TRUE(held);
        for (int step = 0; step < 100 * (lines + 1); ++step) {
            const int done = who.at(*held);
            held = order.Next();
            ASSERT_TRUE(held) << step;
            ++handed;
            if (who.at(*held) == Shop) {
                ++shopTurns;
                worst = std::max(worst, handed - shopSince - 1);
            }
            arrive(done);
        }
        EXPECT_LE(worst, lines) << "the shop waited for more than one turn of each line";
        EXPECT_GE(shopTurns, 100 - 1) << "the shop had less than its share";
        // A fresh key is kept while it owes: up to a turn for each quantum of its invoice.
        const size_t owing = 2 + c.cost / kTurnQuantum;
        EXPECT_LE(order.Lines(), static_cast<size_t>(lines + 1) * owing) << "lines kept beyond what they owe";
    }
}

// Keys come and go under a card that is never idle: what is kept stays with the keys that
// still wait or owe, not with every key seen.
TEST(TurnOrder, KeepsOnlyTheKeysThatWaitOrOwe) {
    TurnOrder order;
    (void)order.Arrive("keeper", 0);
    ASSERT_TRUE(order.Next());
    for (int i = 0; i < 1000; ++i) {
        (void)order.Arrive("keeper", 0);
        (void)order.Arrive("k" + std::to_string(i), 0);
        const uint64_t gone = order.Arrive("", 0);
        order.Leave(gone);
        ASSERT_TRUE(order.Next());
        ASSERT_TRUE(order.Next());
        EXPECT_LE(order.Lines(), 4u) << i;
    }
}

// Callers on threads get the card in the order TurnOrder gives, one at a time; one whose client
// leaves while it waits leaves at once with ErrClientGone, and one that has left gets no turn.
TEST(Turns, WaitersGetTheCardInTurnAndLeaveWhenTheirClientGoes) {
    Turns turns;
    Caller holder{.Key = "x"};
    auto first = turns.Take(holder);
    ASSERT_TRUE(first);

    std::mutex mu;
    std::vector<std::string> given;
    std::vector<std::jthread> waiters;
    std::stop_source leaving;
    std::promise<bool> left;
    auto wait = [&](std::string name, Caller c, size_t waiting) {
        waiters.emplace_back([&, name, c] {
            auto t = turns.Take(c);
            if (name == "b2") {
                left.set_value(!t && t.error().Is(ErrClientGone()));
                return;
            }
            ASSERT_TRUE(t) << name;
            std::lock_guard l(mu);
            given.push_back(name);
        });
        for (auto until = std::chrono::steady_clock::now() + 30s; turns.Waiting() < waiting;) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << name << " never waited";
            std::this_thread::yield();
        }
    };
    wait("a1", {.Key = "a"}, 1);
    wait("a2", {.Key = "a"}, 2);
    wait("b1", {.Key = "b"}, 3);
    wait("b2", {.Key = "b", .Done = leaving.get_token()}, 4);
    wait("c1", {.Key = "c"}, 5);

    leaving.request_stop();
    auto f = left.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "the leaving waiter had no ErrClientGone";
    EXPECT_EQ(turns.Waiting(), 4u);

    std::stop_source gone;
    gone.request_stop();
    auto refused = turns.Take({.Key = "d", .Done = gone.get_token()});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrClientGone()));
    auto goneByConn = turns.Take({.Key = "d", .Gone = [] { return true; }});
    EXPECT_FALSE(goneByConn);

    first->End();
    first->End();  // twice: nothing more
    for (auto& w : waiters) w.join();
    EXPECT_EQ(given, (std::vector<std::string>{"a1", "b1", "c1", "a2"}));
    EXPECT_EQ(turns.Waiting(), 0u);
    EXPECT_TRUE(turns.Take({.Key = "a"})) << "the card was not given back";
}

}  // namespace
}  // namespace kvirn::esdc::invoice
