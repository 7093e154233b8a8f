/*
 * Exercises address splitting, dialling, name resolution and the monitor against real sockets on
 * loopback addresses. Peer plays the remote hosts, Events collects what a monitor publishes, and
 * Gate holds a thread at a known point so that a test can act in the middle of a check or lookup.
 * Waits for something to happen are bounded by 60 s, while tests that nothing more happens sleep
 * for a short fixed time. Objects that a monitor's callbacks use are declared before the monitor,
 * so its destructor joins the threads while they still exist.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "netcheck/dial.hpp"
#include "netcheck/monitor.hpp"

namespace kvirn::netcheck {
namespace {

using namespace std::chrono_literals;

// A loopback TCP socket in one of three roles: listening, closed (bound, refuses) or
// silent (a full accept queue, so new connections hang in SYN-SENT).
class Peer {
public:
    enum Kind { Listening, Closed, Silent };

    explicit Peer(Kind kind, std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        // Reads back the chosen port. The address is also what the filler connects to below, so
        // this must come before it.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // A Closed peer skips both branches: the port stays bound, so no other socket takes it,
        // but without listen a connection is refused.
        if (kind == Listening) {
            EXPECT_EQ(listen(fd_, 16), 0);
        }
        if (kind == Silent) {
            // On Linux a backlog of 0 still leaves room for one finished connection. The filler
            // takes that place and is not accepted, so a later connection attempt gets no answer
            // and runs into its time-out.
            EXPECT_EQ(listen(fd_, 0), 0);
            filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
    }
    ~Peer() {
        for (int c : accepted_) close(c);
        if (filler_ >= 0) close(filler_);
        close(fd_);
    }
    std::string Address() const { return fmt::format("{}:{}", ip_, port_); }
    int Port() const { return port_; }

    // Connections that reached the listener so far.
    int Connections() {
        // Drains the accept queue without blocking, as poll has a zero time-out. Accepted sockets
        // are kept, so the result is a running total and callers that want the connections of one
        // step subtract the earlier total.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) break;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 also fails on a socket that does not listen, which ends the loop with
            // nothing added.
            if (c < 0) break;
            accepted_.push_back(c);
        }
        return static_cast<int>(accepted_.size());
    }

private:
    std::string ip_;
    int fd_ = -1;
    int filler_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Records published results and the threads they came on.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> results;
    std::vector<std::thread::id> threads;

    // The returned function keeps a pointer to this object, so Events must outlive the monitor
    // that publishes to it.
    Monitor::Publish Publisher() {
        return [this](bool ok) {
            std::lock_guard lk(mu);
            results.push_back(ok);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    // True once at least n results have arrived, including those that came before the call; false
    // after 60 s.
    bool WaitFor(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return results.size() >= n; });
    }
    size_t Count() {
        std::lock_guard lk(mu);
        return results.size();
    }
};

// Holds a caller until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    // Announces the arrival, then blocks with no time limit. The gate stays open once opened, so
    // later passes go straight through.
    void Pass() {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    bool WaitEntered() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return entered; });
    }
    void Open() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

// The 30 s interval keeps the ticker out of short tests, and 500 ms bounds what a silent peer
// costs.
const Timing kFast{.interval = 30s, .dialTimeout = 500ms};

// A missing port and an empty one after the colon both give the default. More than one colon
// without brackets means a bare IPv6 address, so "2001:db8::1" stays whole rather than losing "1"
// as a port.
TEST(SplitHostPort, Forms) {
    struct Case {
        std::string in, host, port;
    } cases[] = {
        {"1.1.1.1:53", "1.1.1.1", "53"},
        {"api.example.test:8443", "api.example.test", "8443"},
        {"api.example.test", "api.example.test", "443"},
        {"api.example.test:", "api.example.test", "443"},
        {"[::1]:53", "::1", "53"},
        {"[2001:db8::1]", "2001:db8::1", "443"},
        {"2001:db8::1", "2001:db8::1", "443"},
        {"", "", "443"},
    };
    for (const auto& c : cases) {
        auto hp = SplitHostPort(c.in, "443");
        EXPECT_EQ(hp.host, c.host) << c.in;
        EXPECT_EQ(hp.port, c.port) << c.in;
    }
}

// Covers the ways an attempt can end: accepted, refused, timed out, and an empty address that has
// no host to dial.
TEST(Dial, LoopbackPeers) {
    Peer listening(Peer::Listening), closed(Peer::Closed, "127.0.0.2"), silent(Peer::Silent, "127.0.0.3");
    struct Case {
        std::string addr;
        bool ok;
    } cases[] = {
        {listening.Address(), true},
        {fmt::format("localhost:{}", listening.Port()), true},  // through the resolver thread
        {closed.Address(), false},
        {silent.Address(), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = Dial(c.addr, 500ms);
        EXPECT_EQ(r.has_value(), c.ok) << c.addr << ": " << (r ? "" : r.error().Text());
    }
    // The numeric address and localhost each reached the listener once. The kernel completes
    // handshakes from the backlog, so the dials succeed before anything accepts them.
    EXPECT_EQ(listening.Connections(), 2);
}

// The threads of this process.
size_t Threads() {
    size_t n = 0;
    // Linux shows one directory under /proc/self/task for each thread of the process.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// Polls until the condition holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // sleeping.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Resolve, ANameThatNeverResolvesHoldsOneThread) {
    // The resolver stand-in hangs until the gate opens, then answers loopback; it outlives
    // the test on its threads, so what it touches is shared.
    struct StandIn {
        Gate gate;
        std::atomic<int> calls = 0;
    };
    auto in = std::make_shared<StandIn>();
    struct Opener {
        std::shared_ptr<StandIn> in;
        // A failed ASSERT returns from the test early; the destructor then still opens the gate
        // and lets the waiting lookup threads end.
        ~Opener() { in->gate.Open(); }
    } opener{in};
    Lookup hang = [in](const char*, const char* port, const addrinfo* hints, addrinfo** res) {
        // Counted before the gate, so the number shows lookups begun, not lookups finished.
        ++in->calls;
        in->gate.Pass();
        return getaddrinfo("127.0.0.1", port, hints, res);
    };
    auto resolve = [&](const std::string& host, std::chrono::milliseconds wait) {
        return Resolve({host, "9100"}, SOCK_STREAM, std::chrono::steady_clock::now() + wait, hang);
    };

    // Taken before the first lookup, as the base for the thread counts below.
    const size_t before = Threads();
    // Twenty rounds over two names make 40 calls, yet the first round's two lookups are still
    // hanging and the later calls join them.
    for (int i = 0; i < 20; ++i) {
        for (const std::string host : {"never.resolves", "nor.this.one"}) {
            auto r = resolve(host, 10ms);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Text(), "dial tcp: lookup " + host + ": i/o timeout");
        }
    }
    // The counter rises on the resolver threads and may lag behind a caller that gave up after 10
    // ms, so the test waits for 2 first and then checks that it is not more.
    ASSERT_TRUE(Eventually([&] { return in->calls >= 2; }));
    EXPECT_EQ(in->calls, 2);  // one lookup per name, however often asked
    EXPECT_EQ(Threads(), before + 2);
    // The same name on another port or for another socket type is another lookup.
    EXPECT_FALSE(Resolve({"never.resolves", "9101"}, SOCK_STREAM, std::chrono::steady_clock::now() + 10ms, hang));
    EXPECT_FALSE(Resolve({"never.resolves", "9100"}, SOCK_DGRAM, std::chrono::steady_clock::now() + 10ms, hang));
    // The new port and the new socket type add one lookup each to the two already hanging: 2 + 2 =
    // 4.
    ASSERT_TRUE(Eventually([&] { return in->calls >= 4; }));
    EXPECT_EQ(in->calls, 4);

    // Once the lookups return their threads end, and the name is looked up afresh.
    in->gate.Open();
    // Waiting for the thread count to fall back shows that the four lookups are over. Without it
    // the next call could join one that is just ending, and the count of 5 below would not be
    // certain.
    ASSERT_TRUE(Eventually([&] { return Threads() == before; })) << Threads() << " threads, " << before << " before";
    auto r = resolve("never.resolves", 60s);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().family, AF_INET);
    EXPECT_EQ(in->calls, 5);
}

TEST(Dial, IPv6Loopback) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // A host without IPv6 fails at socket or at bind; the test is then skipped, as it has nothing
    // to connect to.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "no ::1";
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(listen(fd, 4), 0);
    // The brackets part the address from the port. Nothing calls accept, since the listen backlog
    // is enough for the handshake.
    EXPECT_TRUE(Dial(fmt::format("[::1]:{}", ntohs(a.sin6_port)), 1s));
    close(fd);
}

// Each row gives the expected result and how many connections each listener gets, which shows
// where the check stopped. In "later one answers" the refused and the silent target come first,
// the second listener gets 1 connection and the TaxCore function is not called.
TEST(Check, ProbeOrderAndFallback) {
    Peer first(Peer::Listening, "127.0.0.4"), second(Peer::Listening, "127.0.0.5");
    Peer closed(Peer::Closed, "127.0.0.6"), silent(Peer::Silent, "127.0.0.7");
    Peer taxcore(Peer::Listening, "127.0.0.8");

    struct Case {
        std::string name;
        std::vector<std::string> targets;
        std::string extra;  // "-" means no extra function
        bool available;
        int firstConns, secondConns, extraCalls, taxcoreConns;
    } cases[] = {
        {"first answers", {first.Address(), second.Address()}, taxcore.Address(), true, 1, 0, 0, 0},
        {"later one answers", {closed.Address(), silent.Address(), second.Address()}, taxcore.Address(), true, 0, 1, 0, 0},
        {"only taxcore", {closed.Address(), silent.Address()}, taxcore.Address(), true, 0, 0, 1, 1},
        {"no taxcore address yet", {closed.Address(), silent.Address()}, "", false, 0, 0, 1, 0},
        {"no extra function", {closed.Address()}, "-", false, 0, 0, 0, 0},
        {"taxcore refuses", {closed.Address()}, closed.Address(), false, 0, 0, 1, 0},
    };
    // Peers live through all rows and count in total, so the totals after the previous row are
    // subtracted to get the connections of this one.
    int firstSeen = 0, secondSeen = 0, taxcoreSeen = 0;
    for (const auto& c : cases) {
        int extraCalls = 0;
        // Left empty for "-", which makes Check skip the fallback. An empty string in the row is
        // different: the function is called, but there is no address to dial.
        Monitor::Extra extra;
        if (c.extra != "-") extra = [&] {
            ++extraCalls;
            return c.extra;
        };
        Events ev;
        Monitor m(ev.Publisher(), extra, c.targets, kFast);
        // Set up after the monitor is built and before Check, so that it captures the debug line
        // of this check.
        logging::Capture logs;
        EXPECT_EQ(m.Check(), c.available) << c.name;
        EXPECT_EQ(logs.Count({"DEBUG", "Couldn't connect to the Internet"}), c.available ? 0u : 1u) << c.name;
        EXPECT_EQ(m.Available(), c.available) << c.name;
        EXPECT_EQ(extraCalls, c.extraCalls) << c.name;
        EXPECT_EQ(first.Connections() - firstSeen, c.firstConns) << c.name;
        EXPECT_EQ(second.Connections() - secondSeen, c.secondConns) << c.name;
        EXPECT_EQ(taxcore.Connections() - taxcoreSeen, c.taxcoreConns) << c.name;
        firstSeen = first.Connections(), secondSeen = second.Connections(), taxcoreSeen = taxcore.Connections();
        // Stops the test unless exactly one result came, as the next line reads element 0. That
        // read needs no lock, because Check published on this same thread.
        ASSERT_EQ(ev.Count(), 1u) << c.name;
        EXPECT_EQ(ev.results[0], c.available) << c.name;
    }
}

// The one target always refuses, so the result rests on the TaxCore address alone. The function
// returns the variable's current value, so changing it between checks changes the outcome without
// a new monitor.
TEST(Check, ResultFollowsTheNetwork) {
    Peer up(Peer::Listening);
    Peer down(Peer::Closed, "127.0.0.2");
    std::string taxcore = up.Address();
    Events ev;
    Monitor m(ev.Publisher(), [&] { return taxcore; }, {down.Address()}, kFast);
    EXPECT_TRUE(m.Check());
    taxcore = down.Address();
    EXPECT_FALSE(m.Check());
    EXPECT_FALSE(m.Available());
    taxcore = up.Address();
    EXPECT_TRUE(m.Check());
    EXPECT_EQ(ev.results, (std::vector<bool>{true, false, true}));
}

TEST(Monitor, PublishesEveryCheckOnItsThread) {
    Peer up(Peer::Listening);
    Events ev;
    // The constructor takes a null TaxCore function, which New would reject; the listening target
    // answers first, so the fallback is not needed.
    Monitor m(ev.Publisher(), nullptr, {up.Address()}, Timing{.interval = 20ms, .dialTimeout = 1s});
    m.Start();
    ASSERT_TRUE(ev.WaitFor(3));
    m.Stop();
    // Stop does not wait, so a last check may still be adding to the vectors. The lock is declared
    // after the monitor and therefore released before its destructor joins that thread.
    std::lock_guard lk(ev.mu);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(ev.results[i]);  // the same result is published again
        EXPECT_NE(ev.threads[i], std::this_thread::get_id());
        EXPECT_EQ(ev.threads[i], ev.threads[0]);
    }
}

// A started monitor whose first check is held in the TaxCore address lookup until the gate
// opens; the check then reaches a listening TaxCore host.
struct HeldCheck {
    // Member order matters: m comes last, so it is destroyed first and joins its thread while the
    // peers, gate and events still exist. The gate must be open by then, or the join waits for the
    // held check.
    Peer down{Peer::Closed}, up{Peer::Listening, "127.0.0.2"};
    Gate gate;
    Events ev;
    Monitor m;

    explicit HeldCheck(Timing timing)
        : m(ev.Publisher(), [this] {
              // Reached because the only target refuses. Once the gate is open, later checks pass
              // here without stopping.
              gate.Pass();
              return up.Address();
          }, {down.Address()}, timing) {
        m.Start();
    }
};

TEST(Monitor, UnavailableUntilTheFirstCheckEnds) {
    HeldCheck h(kFast);
    // From here the first check is known to be under way and held, so false below means "no result
    // yet" and not "no thread yet".
    ASSERT_TRUE(h.gate.WaitEntered());
    EXPECT_FALSE(h.m.Available());
    EXPECT_EQ(h.ev.Count(), 0u);
    h.gate.Open();
    ASSERT_TRUE(h.ev.WaitFor(1));
    // True as soon as the result has been published, because Check stores the value before it
    // calls the publisher.
    EXPECT_TRUE(h.m.Available());
    h.m.Stop();
}

// A stop takes effect between checks and does not cut one short: the held check still dials,
// stores and publishes, and then the loop ends.
TEST(Monitor, StopDuringACheckLetsItFinish) {
    HeldCheck h(Timing{.interval = 10ms, .dialTimeout = 1s});
    auto& ev = h.ev;
    auto& m = h.m;
    ASSERT_TRUE(h.gate.WaitEntered());
    m.Stop();  // returns while the check is held
    h.gate.Open();
    ASSERT_TRUE(ev.WaitFor(1));
    EXPECT_TRUE(m.Available());
    // With a 10 ms ticker a thread that missed the stop would publish again soon.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ev.Count(), 1u);
    EXPECT_TRUE(m.Available());  // kept after Stop
}

// The TaxCore address becoming known between two ticks an hour apart: the check asked for
// runs at once and reaches it; one asked for during a check runs right after that one.
TEST(Monitor, CheckSoonChecksBetweenTicks) {
    Peer down(Peer::Closed), up(Peer::Listening, "127.0.0.2");
    // Guards the address, which the test writes while the checking thread may read it.
    std::mutex mu;
    std::string taxcore;
    Events ev;
    Monitor m(ev.Publisher(), [&] {
        std::lock_guard lk(mu);
        return taxcore;
    }, {down.Address()}, Timing{.interval = 1h, .dialTimeout = 1s});
    m.Start();
    // The first check finds no address and ends unavailable. The next tick is an hour away, so a
    // second result within the wait can come only from CheckSoon.
    ASSERT_TRUE(ev.WaitFor(1));
    EXPECT_FALSE(m.Available());
    {
        std::lock_guard lk(mu);
        taxcore = up.Address();
    }
    m.CheckSoon();
    ASSERT_TRUE(ev.WaitFor(2));
    EXPECT_TRUE(m.Available());
    EXPECT_EQ(up.Connections(), 1);
    m.Stop();
}

TEST(Monitor, CheckSoonDuringACheckChecksOnceMore) {
    HeldCheck h(Timing{.interval = 1h, .dialTimeout = 1s});
    ASSERT_TRUE(h.gate.WaitEntered());
    // The held check cleared the request flag when it began, so this request stays set and starts
    // a second check without a wait.
    h.m.CheckSoon();
    h.gate.Open();
    ASSERT_TRUE(h.ev.WaitFor(2));
    // One connection from the held check and one from the check that followed it.
    EXPECT_EQ(h.up.Connections(), 2);
    h.m.Stop();
}

TEST(Monitor, StopAndStartAgain) {
    Peer up(Peer::Listening);
    Events ev;
    Monitor m(ev.Publisher(), nullptr, {up.Address()}, kFast);
    m.Stop();  // not running: nothing happens
    m.Start();
    m.Start();  // already running: no second thread
    ASSERT_TRUE(ev.WaitFor(1));
    m.Stop();
    m.Stop();
    // The stopped thread's handle was moved aside, so this starts a new thread, which checks at
    // once and gives the second result.
    m.Start();
    ASSERT_TRUE(ev.WaitFor(2));
    m.Stop();
    // Leaves time for a stray extra thread, from the double Start for instance, to publish a third
    // result.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ev.Count(), 2u);  // 30 s ticker: one check per start
}

}  // namespace
}  // namespace kvirn::netcheck
