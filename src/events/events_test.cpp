/*
 * Tests the bus's delivery rules: exact event type, subscription order, failing handlers, and
 * handlers that publish or subscribe while an event is being delivered. Handlers write into local
 * variables by reference, which works without waiting because Publish returns only after they have
 * run. The last test lets several threads publish and subscribe on one bus.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "events/bus.hpp"
#include "logging/capture.hpp"

using namespace kvirn;
using namespace kvirn::events;

TEST(Bus, PublishWithoutSubscribersDoesNothing) {
    Bus bus;
    logging::Capture cap;
    bus.Publish(StateChange{CardState::Active});
    bus.Publish(CardRemoved{});
    EXPECT_TRUE(cap.Lines().empty());
}

TEST(Bus, DeliversToTheExactTypeInSubscriptionOrder) {
    Bus bus;
    std::vector<std::string> got;
    bus.Subscribe<StateChange>([&](StateChange e) { got.push_back(fmt::format("a:{}", String(e.State))); });
    bus.Subscribe<Configured>([&](Configured e) { got.push_back(fmt::format("c:{}", e.configured)); });
    bus.Subscribe<StateChange>([&](StateChange e) { got.push_back(fmt::format("b:{}", String(e.State))); });
    bus.Publish(StateChange{CardState::Locked});
    bus.Publish(Configured{true});
    // No handler exists for this type, so it must add nothing, though other types have handlers on
    // the same bus.
    bus.Publish(InternetStatus{true});
    EXPECT_EQ(got, (std::vector<std::string>{"a:Locked", "b:Locked", "c:true"}));
}

TEST(Bus, FailingHandlerIsLoggedAndTheNextStillRuns) {
    Bus bus;
    logging::Capture cap;
    std::vector<std::string> got;
    bus.Subscribe<StateChange>([](StateChange) { throw std::runtime_error("listener broke"); });
    bus.Subscribe<StateChange>([&](StateChange) { got.push_back("second"); });
    // Throws an int, which is no std::exception, to show that any thrown value is caught and its
    // text logged.
    bus.Subscribe<StateChange>([](StateChange) { throw 7; });
    bus.Subscribe<StateChange>([&](StateChange) { got.push_back("fourth"); });
    bus.Publish(StateChange{CardState::Inactive});
    EXPECT_EQ(got, (std::vector<std::string>{"second", "fourth"}));
    // The event is logged as events.StateChange, without the outer namespace and with a dot as
    // separator.
    auto lines = cap.Find({"level=ERROR", "msg=\"Event listener failed\"", "event=events.StateChange"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("panic=\"listener broke\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("panic=7"), std::string::npos) << lines[1];
}

TEST(Bus, NestedPublicationCompletesBeforeTheNextHandler) {
    Bus bus;
    std::vector<std::string> got;
    bus.Subscribe<StateChange>([&](StateChange) {
        got.push_back("outer 1");
        // The inner event is delivered within this handler's call, so both of its handlers finish
        // before "outer 2" runs.
        bus.Publish(InternetStatus{false});
    });
    bus.Subscribe<StateChange>([&](StateChange) { got.push_back("outer 2"); });
    bus.Subscribe<InternetStatus>([&](InternetStatus) { got.push_back("inner 1"); });
    bus.Subscribe<InternetStatus>([&](InternetStatus) { got.push_back("inner 2"); });
    bus.Publish(StateChange{});
    EXPECT_EQ(got, (std::vector<std::string>{"outer 1", "inner 1", "inner 2", "outer 2"}));
}

TEST(Bus, HandlerAddedDuringPublicationRunsFromTheNextOne) {
    Bus bus;
    int late = 0, early = 0;
    bus.Subscribe<Clock>([&](Clock) {
        // Only the first run subscribes, or each publication would add one more handler. The new
        // handler misses the event in progress, because delivery works on a copy of the list:
        // after two events early is 2 and late is 1.
        if (++early == 1) bus.Subscribe<Clock>([&](Clock) { ++late; });
    });
    bus.Publish(Clock{true});
    EXPECT_EQ(late, 0);
    bus.Publish(Clock{true});
    EXPECT_EQ(late, 1);
    EXPECT_EQ(early, 2);
}

TEST(Bus, SameHandlerTwiceRunsTwice) {
    Bus bus;
    int n = 0;
    // A false event would add 100, so a sum of 2 proves two calls that each received true.
    std::function<void(SecureToken)> h = [&](SecureToken t) { n += t.Granted ? 1 : 100; };
    bus.Subscribe<SecureToken>(h);
    bus.Subscribe<SecureToken>(h);
    bus.Publish(SecureToken{true});
    EXPECT_EQ(n, 2);
}

TEST(Bus, NotifyConveniences) {
    Bus bus;
    std::vector<Notification> got;
    bus.Subscribe<Notification>([&](Notification n) { got.push_back(std::move(n)); });
    bus.NotifyInfo("info.secure-connection-success");
    // A whole number of any integral type is stored as int64_t, which is why the arguments are
    // read back with that type below.
    bus.NotifyWarning("info.certificate-expiring", {30});
    bus.NotifyError("update.failed", {58, "disk full"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Level, Level::Info);
    EXPECT_EQ(got[1].Level, Level::Warning);
    EXPECT_EQ(got[2].Level, Level::Error);
    for (const auto& n : got) EXPECT_TRUE(n.Title.empty());
    EXPECT_EQ(got[1].Text, "info.certificate-expiring");
    ASSERT_EQ(got[2].Args.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(got[2].Args[0].Get()), 58);
    // The literal must arrive as a string and not as a truth value, to which a pointer could also
    // convert.
    EXPECT_EQ(std::get<std::string>(got[2].Args[1].Get()), "disk full");
}

TEST(Bus, AmountStatusIsDeliveredByValue) {
    Bus bus;
    model::AmountStatus got;
    bus.Subscribe<AmountStatusChange>([&](AmountStatusChange e) { got = e.Status; });
    AmountStatusChange ev{{123400, 10000000000}};
    bus.Publish(ev);
    // Changing the event after publication must not reach what the handler stored.
    ev.Status.Sum = 0;
    EXPECT_EQ(got.Sum, 123400);
    EXPECT_EQ(got.Limit, 10000000000);
}

TEST(Bus, Names) {
    EXPECT_EQ(String(CardState::Inactive), "Inactive");
    EXPECT_EQ(String(CardState::Locked), "Locked");
    EXPECT_EQ(String(CardState::Active), "Active");
    EXPECT_EQ(String(Level::Info), "INFO");
    EXPECT_EQ(String(Level::Warning), "WARNING");
    EXPECT_EQ(String(Level::Error), "ERROR");
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
    Bus bus;
    // Atomic because handlers run on the publishers' threads, four of them at once.
    std::atomic<int> delivered{0};
    // Subscribed before the threads start, so it sees each of the 4 * 500 = 2000 events. The
    // handlers added meanwhile count nothing, since how many events they see depends on timing.
    bus.Subscribe<InternetStatus>([&](InternetStatus) { ++delivered; });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) bus.Publish(InternetStatus{true});
        });
    ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) bus.Subscribe<InternetStatus>([](InternetStatus) {});
    });
    // Join before reading the count; only then are all deliveries over.
    for (auto& t : ts) t.join();
    EXPECT_EQ(delivered.load(), 2000);
}
