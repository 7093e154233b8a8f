/*
 * Drives the monitor through a real event bus and compares its whole state, including the order of
 * the warnings. Tables of steps cover the transitions, and separate tests cover what listeners
 * hear, calls back into the monitor from a listener, and a bus that outlives it. Each test has its
 * own bus, so no subscription carries over.
 */
#include "esdc/status/monitor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <cstdlib>
#include <future>
#include <variant>

#include "events/bus.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"

namespace kvirn::esdc::status {

// gtest finds this by argument-dependent lookup, so it has to stay in State's own namespace and
// outside the unnamed one.
void PrintTo(const State& s, std::ostream* os) {
    *os << s.Code << (s.Operational ? " operational " : " not operational ") << testing::PrintToString(s.Warnings);
}

namespace {

using events::CardState;
using W = std::vector<std::string>;

using Event = std::variant<events::StateChange, events::Configured, events::SecureToken, events::InternetStatus,
                           events::Clock, events::CertificateExpiring>;

// An event and the full state expected right after it; each step builds on those before it.
struct Step {
    Event event;
    std::string code;
    bool operational;
    W warnings;
};

const events::StateChange Inactive{CardState::Inactive}, Locked{CardState::Locked}, Active{CardState::Active};

TEST(Monitor, FreshMonitorIsInactive) {
    events::Bus bus;
    auto m = NewMonitor(bus);
    EXPECT_EQ(m->State(), (State{"inactive", false, {"card-missing"}}));
    EXPECT_EQ(json::Marshal(m->State()), R"({"code":"inactive","operational":false,"warnings":["card-missing"]})");
    // A state without warnings must still write an empty array, not leave the field out.
    EXPECT_EQ(json::Marshal(State{"ok", true, {}}), R"({"code":"ok","operational":true,"warnings":[]})");
}

TEST(Monitor, EventsMoveTheState) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // Warnings are listed in the order they arrived. In the clock case, Active turns pin-required,
    // configuration-missing, clock-out-of-sync into configuration-missing, clock-out-of-sync,
    // token-missing: the PIN's entry goes, the others keep their order and the token's is
    // appended.
    const std::vector<Case> cases = {
        {"card, PIN, configuration, token",
         {{events::InternetStatus{true}, "inactive", false, {"card-missing"}},
          {Locked, "locked", false, {"pin-required", "configuration-missing"}},
          {Active, "not-configured", false, {"configuration-missing", "token-missing"}},
          {events::Configured{true}, "offline", true, {"token-missing"}},
          {events::SecureToken{true}, "ok", true, {}},
          {events::SecureToken{false}, "offline", true, {"token-missing"}}}},
        {"expiring then expired; only a removal clears both",
         {{Locked, "locked", false, {"pin-required", "configuration-missing"}},
          {Active, "not-configured", false, {"configuration-missing", "token-missing"}},
          {events::Configured{true}, "offline", true, {"token-missing"}},
          {events::SecureToken{true}, "ok", true, {}},
          {events::CertificateExpiring{5}, "ok", true, {"certificate-expiring"}},
          {events::CertificateExpiring{0}, "locked", false, {"certificate-expiring", "certificate-expired"}},
          {Locked,
           "locked",
           false,
           {"certificate-expiring", "certificate-expired", "pin-required", "configuration-missing"}},
          {Inactive, "inactive", false, {"card-missing"}}}},
        {"Internet lost before the card; removal keeps it",
         {{events::InternetStatus{false}, "inactive", false, {"card-missing", "internet-unavailable"}},
          {Locked, "locked", false, {"internet-unavailable", "pin-required", "configuration-missing"}},
          {Inactive, "inactive", false, {"internet-unavailable", "card-missing"}},
          {events::InternetStatus{true}, "inactive", false, {"card-missing"}}}},
        {"clock out of sync counts only with a card",
         {{events::Clock{false}, "inactive", false, {"card-missing"}},
          {Locked, "locked", false, {"pin-required", "configuration-missing"}},
          {events::Clock{false}, "locked", false, {"pin-required", "configuration-missing", "clock-out-of-sync"}},
          {Active, "not-configured", false, {"configuration-missing", "clock-out-of-sync", "token-missing"}},
          {events::SecureToken{true}, "time-inaccurate", false, {"configuration-missing", "clock-out-of-sync"}},
          {events::Configured{true}, "time-inaccurate", true, {"clock-out-of-sync"}},
          {Inactive, "inactive", false, {"clock-out-of-sync", "card-missing"}},
          {events::Clock{false}, "inactive", false, {"card-missing"}}}},
        {"configuration missing alone is ok but not operational; Configured false changes nothing",
         {{Active, "offline", true, {"token-missing"}},
          {events::SecureToken{true}, "ok", true, {}},
          {Locked, "locked", false, {"pin-required", "configuration-missing"}},
          {Active, "not-configured", false, {"configuration-missing", "token-missing"}},
          {events::SecureToken{true}, "ok", false, {"configuration-missing"}},
          {events::Configured{false}, "ok", false, {"configuration-missing"}},
          {events::Configured{true}, "ok", true, {}}}},
    };
    for (const auto& c : cases) {
        // A new bus and monitor start each case from "card-missing" alone.
        events::Bus bus;
        auto m = NewMonitor(bus);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // The visit passes the concrete event type to Publish, which the subscriptions are
            // keyed by.
            std::visit([&](const auto& e) { bus.Publish(e); }, s.event);
            EXPECT_EQ(m->State(), (State{s.code, s.operational, s.warnings})) << c.name << ", step " << i;
        }
    }
}

TEST(Monitor, ListenersHearChangesOnly) {
    // Created before the monitor, so every log line of the test is captured.
    logging::Capture logs;
    events::Bus bus;
    auto m = NewMonitor(bus);
    std::vector<State> heard;
    m->Listen([&](const State& s) { heard.push_back(s); });
    ASSERT_EQ(heard.size(), 1u) << "called once at once";
    EXPECT_EQ(heard[0].Code, "inactive");

    bus.Publish(events::InternetStatus{true});  // nothing to remove
    bus.Publish(events::Configured{false});
    // The list holds only "card-missing", so none of these three events can change it, and neither
    // a call nor a log line may follow.
    bus.Publish(events::Clock{true});
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(logs.Count({"App state changed"}), 0u);

    bus.Publish(events::InternetStatus{false});
    // The warning is already present, so the repeated event must stay silent: one call and one log
    // line for the two.
    bus.Publish(events::InternetStatus{false});
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], (State{"inactive", false, {"card-missing", "internet-unavailable"}}));
    EXPECT_EQ(logs.Count({"level=INFO", "App state changed", "code=inactive",
                          "warnings=\"[card-missing internet-unavailable]\""}),
              1u);

    // A second listener starts with the current state and hears the next change after the first.
    std::vector<std::string> order;
    m->Listen([&](const State&) { order.push_back("second"); });
    m->Listen([&](const State&) { order.push_back("third"); });
    // Drops the entries from the two calls made at registration, leaving only what the next event
    // causes.
    order.clear();
    bus.Publish(Locked);
    EXPECT_EQ(order, (std::vector<std::string>{"second", "third"}));
    // The three calls are the registration, the lost Internet and the card.
    EXPECT_EQ(heard.size(), 3u);
}

TEST(Monitor, ListenerMayCallBackIntoTheMonitor) {
    events::Bus bus;
    auto m = NewMonitor(bus);
    std::vector<std::string> seen;
    bool nested = false;
    // If the monitor called listeners under its lock, the first read in here would block on a
    // mutex its own thread already holds.
    m->Listen([&](const State& s) {
        // Reads, registers and causes a further change, all from inside a listener call.
        seen.push_back(m->State().Code + "/" + s.Code);
        // The nested change reports "locked" again, so without the flag this listener would
        // register a second inner one.
        if (s.Code == "locked" && !nested) {
            nested = true;
            // The inner listener is called at once with "locked". The outer round works on a list
            // copied earlier, so it does not reach the new listener again.
            m->Listen([&](const State& inner) { seen.push_back("new:" + inner.Code); });
            bus.Publish(events::InternetStatus{false});
        }
    });
    // On another thread, so a deadlock fails the test instead of hanging it.
    auto done = std::async(std::launch::async, [&] { bus.Publish(Locked); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: a listener called back into the monitor under its lock";
        // Returning would not help: the future from std::async waits for its thread in the
        // destructor. _Exit ends the process without running destructors.
        std::_Exit(1);  // the stuck thread cannot be joined
    }
    // Registration gives the first entry and Locked the second. Inside that call the inner
    // listener registers, and the lost Internet then reaches both listeners, which gives the last
    // two entries.
    EXPECT_EQ(seen, (std::vector<std::string>{"inactive/inactive", "locked/locked", "new:locked", "locked/locked",
                                              "new:locked"}));
    EXPECT_EQ(m->State().Warnings, (W{"pin-required", "configuration-missing", "internet-unavailable"}));
}

TEST(Monitor, BusOutlivesTheMonitor) {
    events::Bus bus;
    int calls = 0;
    {
        // This pointer is the only owner, so the monitor is destroyed at the end of the block
        // while its handlers stay on the bus.
        auto m = NewMonitor(bus);
        m->Listen([&](const State&) { ++calls; });
    }
    bus.Publish(Locked);
    // The one call is the registration's; the handler finds its weak pointer expired and does
    // nothing.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kvirn::esdc::status
