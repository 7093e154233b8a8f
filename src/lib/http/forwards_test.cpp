#include "lib/http/forwards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"

namespace kvirn::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Eventually;
using testing::From;
using testing::Raw;

TEST(Forwards, OnlyALiveTicketFromLoopbackIsClaimedAndTheFieldIsAlwaysRemoved) {
    Forwards f;
    auto ticket = f.Issue("192.0.2.7:51234");
    auto ended = f.Issue("[2001:db8::5]:443");
    ASSERT_TRUE(ticket && ended);
    ASSERT_EQ(ticket->ID().size(), 32u);
    EXPECT_NE(ticket->ID(), ended->ID());
    const std::string endedID = ended->ID();
    ended->End();
    EXPECT_EQ(f.Live(), 1u);

    std::string upper = ticket->ID();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::vector<std::string> values;
        bool loopback;
        std::string client;
    };
    const Case cases[] = {
        {"no field", {}, true, ""},
        {"the live ticket", {ticket->ID()}, true, "192.0.2.7"},
        {"from another address", {ticket->ID()}, false, ""},
        {"an ended ticket", {endedID}, true, ""},
        {"an id never issued", {std::string(32, 'a')}, true, ""},
        {"in other case", {upper}, true, ""},
        {"with more after it", {ticket->ID() + "0"}, true, ""},
        {"sent twice", {ticket->ID(), ticket->ID()}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request r;
        for (const auto& v : c.values) r.Header.Add(kForwardHeader, v);
        r.Header.Add("Other", "kept");
        EXPECT_EQ(f.Claim(r, c.loopback), c.client);
        EXPECT_EQ(r.Forward, c.client.empty() ? "" : ticket->ID());
        EXPECT_EQ(r.ForwardFor, c.client);
        EXPECT_FALSE(r.Header.Has(kForwardHeader));
        EXPECT_EQ(r.Header.Get("Other"), "kept");
    }

    // The forward tells whether the client of its original has gone, as the ticket does.
    bool gone = false;
    auto told = f.Issue("192.0.2.8:4000", [&] { return gone; });
    Request forward, plain;
    forward.Header.Set(kForwardHeader, told->ID());
    EXPECT_EQ(f.Claim(forward, true), "192.0.2.8");
    EXPECT_FALSE(forward.Gone());
    gone = true;
    EXPECT_TRUE(forward.Gone());
    told.reset();
    EXPECT_TRUE(forward.Gone()) << "after the ticket";
    EXPECT_FALSE(plain.Gone());

    // A ticket moved on stays live until its last holder ends it.
    Forwards::Ticket moved = std::move(*ticket);
    ticket.reset();
    Request again;
    again.Header.Set(kForwardHeader, moved.ID());
    EXPECT_EQ(f.Claim(again, true), "192.0.2.7");
    moved = Forwards::Ticket();
    EXPECT_EQ(f.Live(), 0u);
}

// Eight places, two an address; sixteen may wait, four an address. Beyond its share or the
// places an original waits, the addresses waiting take turns, and a place that comes free goes
// to the next address in turn whose share has room; a full queue refuses at once, and one that
// gives up waiting leaves the queue.
TEST(Forwards, TakeBoundsTheForwardsInFlightAndTheAddressesTakeTurns) {
    Forwards f(8, 16);
    std::vector<Forwards::Ticket> held;
    auto take = [&](const std::string& from) {
        auto t = f.Take(from);
        EXPECT_TRUE(t) << from;
        if (t) held.push_back(std::move(*t));
    };
    take("10.0.0.1:1");
    take("10.0.0.1:2");
    // A waiter: the ticket it gets, the order it got it in.
    struct Waiter {
        std::optional<Forwards::Ticket> ticket;
        int order = 0;
        std::jthread thread;
    };
    std::atomic<int> granted{0};
    auto wait = [&](Waiter& w, std::string from, std::stop_token stop = {}) {
        const size_t before = f.Queued();
        w.thread = std::jthread([&, from, stop] {
            w.ticket = f.Take(from, stop);
            w.order = ++granted;
        });
        EXPECT_TRUE(Eventually([&] { return f.Queued() == before + 1; })) << from;
    };
    Waiter sameAddress, other;
    wait(sameAddress, "10.0.0.1:3");  // beyond its address's share
    EXPECT_EQ(f.Placed(), 2u);
    for (int a = 2; a <= 4; ++a)
        for (int i = 0; i < 2; ++i) take(fmt::format("10.0.0.{}:{}", a, i));
    ASSERT_EQ(f.Placed(), 8u);
    wait(other, "[2001:db8::5]:1");  // beyond the places
    EXPECT_EQ(f.Live(), 8u);

    // 10.0.0.1 is first in turn but holds its share: the place goes to the next.
    held.erase(held.begin() + 2);
    ASSERT_TRUE(Eventually([&] { return granted == 1; }));
    other.thread.join();
    EXPECT_TRUE(other.ticket);
    EXPECT_EQ(other.order, 1);
    held.erase(held.begin());
    sameAddress.thread.join();
    EXPECT_TRUE(sameAddress.ticket);
    EXPECT_EQ(f.Placed(), 8u);
    EXPECT_EQ(f.Queued(), 0u);

    // The queue: four of an address, sixteen in all; beyond, refused at once.
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::stop_source giveUp;
    for (int i = 0; i < 4; ++i) wait(*waiters.emplace_back(std::make_unique<Waiter>()), "10.0.0.9:1", giveUp.get_token());
    EXPECT_FALSE(f.Take("10.0.0.9:2")) << "the address's queue is full";
    for (int a = 10; a < 13; ++a)
        for (int i = 0; i < 4; ++i) wait(*waiters.emplace_back(std::make_unique<Waiter>()), fmt::format("10.0.0.{}:1", a));
    EXPECT_FALSE(f.Take("10.0.0.13:1")) << "the queue is full";
    // Those that give up (their clients have gone) leave it, with no ticket.
    giveUp.request_stop();
    ASSERT_TRUE(Eventually([&] { return f.Queued() == 12; }));
    for (int i = 0; i < 4; ++i) {
        waiters[i]->thread.join();
        EXPECT_FALSE(waiters[i]->ticket);
    }
    // Every place given back goes to those still waiting, until none is left.
    held.clear();
    other.ticket.reset();
    sameAddress.ticket.reset();
    for (size_t i = 4; i < waiters.size(); ++i) {
        waiters[i]->thread.join();
        EXPECT_TRUE(waiters[i]->ticket);
        waiters[i]->ticket.reset();
    }
    EXPECT_EQ(f.Placed(), 0u);
    EXPECT_EQ(f.Live(), 0u);
    // Issue holds no place.
    auto free = f.Issue("10.0.0.1:1");
    EXPECT_TRUE(free);
    EXPECT_EQ(f.Placed(), 0u);
}

TEST(Forwards, AddressPartOfAPeerAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7:51234", "192.0.2.7"}, {"[::1]:80", "::1"}, {"[fe80::1%lo]:9", "fe80::1%lo"},
        {"10.0.0.1", "10.0.0.1"},         {"::1", "::1"},      {"", ""},
        {"[::1", "[::1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(AddressPart(in), want) << in;
}

// The server with a forward registry, shares of 1 MiB and a route that tells what its request
// came with.
class ForwardCharge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mux.Handle("POST /in", [](ResponseWriter& w, Request& r) {
            auto body = ReadAtMost(r.GetBody(), 1 << 20);
            (void)w.Write(fmt::format("{} forward={} field={}", body ? body->size() : 0, !r.Forward.empty(),
                                      r.Header.Has(kForwardHeader)));
        }));
        ServerOptions o;
        o.Host = "127.0.0.1";
        o.RateWindow = 300s;  // the held bodies stay, however slow the machine
        o.MemoryBudget = 8 << 20;
        o.PeerBudget = 1 << 20;
        o.Forwards = forwards;
        auto s = Server::Listen(o, mux.AsHandler());
        ASSERT_TRUE(s) << s.error().Text();
        server = std::move(*s);
        server->Start();
    }
    void TearDown() override {
        if (server) server->Stop(1s);
    }
    // Holds 900 kB of a body from the address, within its share of 1 MiB, which is then full.
    std::unique_ptr<Conn> Hold(const char* from) {
        auto c = std::make_unique<Conn>(server->Port(), From{from});
        EXPECT_TRUE(c->Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n" + std::string(900000, 'h')));
        EXPECT_TRUE(Eventually([&] { return testing::ReadByServer(*c); }));
        return c;
    }
    static std::string Post(Conn& c, const std::string& ticket) {
        std::string headers = ticket.empty() ? "" : fmt::format("{}: {}\r\n", kForwardHeader, ticket);
        if (!c.Send(Raw("POST", "/in", headers, std::string(600000, 'b'), false))) return "not sent";
        auto r = c.ReadResponse();
        return r.code == 200 ? r.body : std::to_string(r.code);
    }
    std::string PostFrom(const char* from, const std::string& ticket) {
        Conn c(server->Port(), From{from});
        return Post(c, ticket);
    }

    std::shared_ptr<Forwards> forwards = std::make_shared<Forwards>();
    Mux mux;
    std::unique_ptr<Server> server;
};

// A forward from loopback counts in the share of its original's client: it is served while the
// loopback's own share is full and refused while the client's is, and a connection that carried
// a forward counts its next request as the loopback's again.
TEST_F(ForwardCharge, AForwardCountsInItsClientsShareNotTheLoopbacks) {
    auto ticket = forwards->Issue("127.0.0.5:40000");
    ASSERT_TRUE(ticket);
    const std::string ok = "600000 forward=true field=false";

    auto loopback = Hold("127.0.0.1");
    EXPECT_EQ(PostFrom("127.0.0.1", ""), "503");
    EXPECT_EQ(PostFrom("127.0.0.1", std::string(32, '0')), "503") << "an unknown ticket counts for nothing";
    {
        Conn kept(server->Port(), From{"127.0.0.1"});
        EXPECT_EQ(Post(kept, ticket->ID()), ok);
        EXPECT_EQ(Post(kept, ""), "503") << "the next request on the connection is the loopback's";
    }
    loopback.reset();
    const std::string plain = "600000 forward=false field=false";
    EXPECT_TRUE(Eventually([&] { return PostFrom("127.0.0.1", "") == plain; }));

    auto client = Hold("127.0.0.5");
    EXPECT_EQ(PostFrom("127.0.0.1", ticket->ID()), "503");
    EXPECT_EQ(PostFrom("127.0.0.1", ""), plain);
    client.reset();
    // Nothing stays counted under either address once their connections are gone.
    EXPECT_TRUE(Eventually([&] { return PostFrom("127.0.0.5", "") == plain; }));
    EXPECT_EQ(PostFrom("127.0.0.1", ticket->ID()), ok);

    // An ended ticket is a field like any other: removed, and counted for nothing.
    const std::string id = ticket->ID();
    ticket.reset();
    EXPECT_EQ(PostFrom("127.0.0.1", id), plain);
}

// A forward runs in no address's share of workers and beyond the common pool's bound: its
// original waits for it, so the forward is served, not queued behind it, when the original's
// address holds its whole share and when the originals hold every common worker.
TEST(ForwardWorkers, AForwardDoesNotWaitForTheWorkersItsOriginalsHold) {
    struct Case {
        size_t peerWorkers, maxWorkers;
        int originals;
    };
    for (const Case& k : {Case{1, 0, 1}, Case{2, 2, 2}, Case{1, 1, 3}}) {
        SCOPED_TRACE(fmt::format("share {}, pool {}, {} originals", k.peerWorkers, k.maxWorkers, k.originals));
        auto forwards = std::make_shared<Forwards>();
        Mux mux;
        Server* server = nullptr;
        ASSERT_TRUE(mux.Handle("POST /in", [](ResponseWriter& w, Request& r) {
            (void)w.Write(r.Forward.empty() ? "plain" : "forward");
        }));
        ASSERT_TRUE(mux.Handle("POST /outer", [&](ResponseWriter& w, Request& r) {
            auto ticket = forwards->Issue(r.RemoteAddr);
            Conn c(server->Port(), From{"127.0.0.1"});
            std::string answer = "not sent";
            if (ticket && c.Send(Raw("POST", "/in", fmt::format("{}: {}\r\n", kForwardHeader, ticket->ID()), "x", false))) {
                auto a = c.ReadResponse(false, 20000);
                answer = a.code == 200 ? a.body : std::to_string(a.code);
            }
            (void)w.Write(answer);
        }));
        ServerOptions o;
        o.Host = "127.0.0.1";
        o.PeerWorkers = k.peerWorkers;
        o.MaxWorkers = k.maxWorkers;
        o.Forwards = forwards;
        auto s = Server::Listen(o, mux.AsHandler());
        ASSERT_TRUE(s) << s.error().Text();
        server = s->get();
        (*s)->Start();
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < k.originals; ++i) {
            conns.push_back(std::make_unique<Conn>((*s)->Port(), From{"127.0.0.5"}));
            ASSERT_TRUE(conns.back()->Send(Raw("POST", "/outer", "", "o", false)));
        }
        for (auto& c : conns) EXPECT_EQ(c->ReadResponse(false, 30000).body, "forward");
        (*s)->Stop(1s);
    }
}

}  // namespace
}  // namespace kvirn::http
