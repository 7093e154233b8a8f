/*
 * Checks address forming and timestamp conversion against fixed values, and the exchange itself
 * against a scripted UDP server on loopback. FaultServer answers from its own thread: it hands the
 * request to a callback and sends back the datagrams the callback returns, in that order. The
 * callbacks start from a sound reply and spoil one thing about it. Both ends read the same
 * computer clock, so the offset to expect is just the one the test wrote into the reply. The
 * SntpRig tests use chronyd instead and first ask for an isolated network.
 */
#include "esdc/clock/sntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esdc/clock/service.hpp"
#include "esdc/clock/testing/chrony.hpp"
#include "events/bus.hpp"
#include "rig/isolated.hpp"

namespace kvirn::esdc::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using Packet = std::vector<uint8_t>;
namespace ct = kvirn::esdc::clock::testing;

// The sum is in nanoseconds and converts implicitly, so this compiles only where system_clock
// counts at least that finely.
SysTime Unix(int64_t sec, int64_t ns = 0) { return SysTime(std::chrono::seconds(sec) + nanoseconds(ns)); }

TEST(Sntp, AddressOfTheServer) {
    struct Row {
        const char* server;
        const char* want;
    } rows[] = {
        {"time.example.rs", "time.example.rs:123"},
        {"192.0.2.7", "192.0.2.7:123"},
        {"::1", "[::1]:123"},
        {"2001:db8::7", "[2001:db8::7]:123"},
    };
    for (const auto& row : rows) EXPECT_EQ(Address(row.server), row.want);
}

TEST(Sntp, TimestampsAcrossErasAndFractions) {
    // 1970 begins 2208988800 s after 1900, which is 0x83AA7E80; half a second is the top bit of
    // the fraction.
    EXPECT_EQ(ToNtp(Unix(0)), 0x83AA7E80'00000000u);
    EXPECT_EQ(ToNtp(Unix(0, 500'000'000)), 0x83AA7E80'80000000u);
    // 2036-02-07T06:28:16Z is second 0 of the next era.
    EXPECT_EQ(ToNtp(Unix(2085978496)), 0u);
    // The pivot alone picks the era: 0 read ten seconds before the wrap lies ahead of it, and
    // 0xFFFFFFF6, ten seconds short of 2^32, read after the wrap lies behind it.
    EXPECT_EQ(FromNtp(0, Unix(2085978496 - 10)), Unix(2085978496));
    EXPECT_EQ(FromNtp(0xFFFFFFF6'00000000u, Unix(2085978496 + 10)), Unix(2085978496 - 10));

    // Round trips with a pivot near the time. In the 2040 row 4417977600 s since 1900 shrink to
    // 123010304 in 32 bits, and the pivot 100 s earlier restores the lost era.
    struct Row {
        SysTime t;
        SysTime pivot;
    } rows[] = {
        {Unix(0), Unix(100)},
        {Unix(1797328800, 123'456'789), Unix(1797328800)},
        {Unix(2208988800, 999'999'999), Unix(2208988700)},  // 2040
        {Unix(2085978495, 999'999'999), Unix(2085978497)},   // just before the wrap, read after it
    };
    for (const auto& row : rows) {
        auto back = FromNtp(ToNtp(row.t), row.pivot);
        // One step of the fraction is about 0.23 ns, so rounding there and back may cost a
        // nanosecond but no more.
        EXPECT_LE(std::chrono::abs(back - row.t), 1ns) << row.t.time_since_epoch().count();
    }
}

// A UDP server on loopback that answers each request with the datagrams a case gives,
// each sent from its own socket, another port or another address.
class FaultServer {
public:
    // The values index fds_.
    enum Via { Self, OtherPort, OtherAddress };
    struct Datagram {
        Via via;
        Packet bytes;
    };
    using Reply = std::function<std::vector<Datagram>(const Packet& request)>;

    // Self must be bound first, because Bind keeps the port of the first socket as the server's.
    // The thread starts last, when the sockets it uses are in place.
    explicit FaultServer(Reply reply) : reply_(std::move(reply)) {
        fds_[Self] = Bind("127.0.0.1");
        fds_[OtherPort] = Bind("127.0.0.1");
        fds_[OtherAddress] = Bind("127.0.0.2");
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~FaultServer() {
        // The thread has to be gone before the sockets are closed, or it could poll a descriptor
        // number that already belongs to something else. It notices the stop within one 20 ms
        // poll.
        thread_.request_stop();
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int Bind(const char* ip) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (port_ == 0) port_ = ntohs(a.sin_port);
        return fd;
    }
    void Serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fds_[Self], POLLIN, 0};
            // The short timeout brings the loop back to the stop check when no request arrives.
            if (poll(&p, 1, 20) <= 0) continue;
            Packet req(512);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds_[Self], req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            req.resize(n);
            for (const auto& d : reply_(req))
                sendto(fds_[d.via], d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Reply reply_;
    std::array<int, 3> fds_{};
    uint16_t port_ = 0;
    std::jthread thread_;
};

// Writes v big-endian into the eight bytes from at, lowest byte last: 0x0102 puts 1 at at+6 and 2
// at at+7. The packet must already reach that far.
void Put(Packet& p, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[at + i] = static_cast<uint8_t>(v);
}

// A sound server reply: mode 4, stratum 2, the request's transmit time as origin, and the
// server's clock offset from this computer's.
Packet Good(const Packet& req, nanoseconds offset) {
    Packet p(48, 0);
    // 0x24 is 00 100 100 in bits: no leap warning, version 4, mode 4.
    p[0] = 0x24;
    p[1] = 2;
    // Bytes 40 to 47 of the request are its transmit time, bytes 24 to 31 of the reply the
    // originate time. The request must hold at least 48 bytes.
    std::copy(req.begin() + 40, req.begin() + 48, p.begin() + 24);
    auto now = ToNtp(std::chrono::system_clock::now() + std::chrono::duration_cast<SysTime::duration>(offset));
    // Equal receive and transmit times make the server appear to answer in no time, so only the
    // offset and the loopback delay enter the result.
    Put(p, 32, now);
    Put(p, 40, now);
    return p;
}

// Runs each bad reply twice: alone, where its reason must be the error, and followed by a good
// one, which must still be accepted. Datagrams from another port or address expect a plain
// timeout, since they leave no reason of their own.
TEST(Sntp, ExchangeMeasuresTheOffsetAndIgnoresRepliesThatDoNotCount) {
    struct Row {
        const char* name;
        std::function<FaultServer::Datagram(const Packet&)> bad;
        const char* error;  // when only the bad reply comes
    } rows[] = {
        {"client mode", [](const Packet& r) { auto p = Good(r, 0s); p[0] = 0x1B; return FaultServer::Datagram{FaultServer::Self, p}; },
         "ntp: unexpected mode 3"},
        {"broadcast mode", [](const Packet& r) { auto p = Good(r, 0s); p[0] = 0x25; return FaultServer::Datagram{FaultServer::Self, p}; },
         "ntp: unexpected mode 5"},
        {"stratum 0", [](const Packet& r) { auto p = Good(r, 0s); p[1] = 0; return FaultServer::Datagram{FaultServer::Self, p}; },
         "ntp: server returned stratum 0"},
        {"47 bytes", [](const Packet& r) { auto p = Good(r, 0s); p.resize(47); return FaultServer::Datagram{FaultServer::Self, p}; },
         "ntp: short response"},
        {"wrong origin", [](const Packet& r) { auto p = Good(r, 0s); p[31] ^= 1; return FaultServer::Datagram{FaultServer::Self, p}; },
         "ntp: reply does not answer the request"},
        {"another port", [](const Packet& r) { return FaultServer::Datagram{FaultServer::OtherPort, Good(r, 0s)}; },
         "i/o timeout"},
        {"another address", [](const Packet& r) { return FaultServer::Datagram{FaultServer::OtherAddress, Good(r, 0s)}; },
         "i/o timeout"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            FaultServer alone([&](const Packet& r) { return std::vector<FaultServer::Datagram>{row.bad(r)}; });
            auto got = Exchange(alone.Address(), 300ms);
            // The streamed value is evaluated only when the assertion fails, which is just when
            // there is a count to print.
            ASSERT_FALSE(got) << got->count();
            EXPECT_NE(got.error().Text().find(row.error), std::string::npos) << got.error().Text();
        }
        // The bad reply carries offset 0 and the good one 2.5 s, so a result near 2.5 s shows
        // which of them was used.
        FaultServer then([&](const Packet& r) {
            return std::vector<FaultServer::Datagram>{row.bad(r), {FaultServer::Self, Good(r, 2500ms)}};
        });
        auto got = Exchange(then.Address(), 5s);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_LT(std::chrono::abs(*got - 2500ms), 100ms) << got->count();
    }
}

TEST(Sntp, FailuresOfTheExchange) {
    FaultServer silent([](const Packet&) { return std::vector<FaultServer::Datagram>{}; });
    // Lets the kernel choose a port, then closes the socket, so that a request there meets no
    // listener and is refused.
    int closed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
    std::string closedAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    close(closed);

    // The first two rows check both ends of one message, because the client's own port between
    // them varies. The last hands Address a name already in brackets: it holds a ':' and gets a
    // second pair.
    struct Row {
        std::string address;
        std::string want;
    } rows[] = {
        {silent.Address(), "read udp 127.0.0.1:"},
        {silent.Address(), "->" + silent.Address() + ": i/o timeout"},
        {closedAddress, "connection refused"},
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {Address("[::1]"), "address [[::1]]:123: unexpected '[' in address"},
    };
    for (const auto& row : rows) {
        auto got = Exchange(row.address, 300ms);
        ASSERT_FALSE(got) << row.address;
        EXPECT_NE(got.error().Text().find(row.want), std::string::npos) << got.error().Text();
    }

    // Through the clock: the error is wrapped and the clock keeps the computer's time.
    Service clk(events::NewBus(), nullptr, [&](const std::string&) { return Exchange(silent.Address(), 200ms); });
    auto r = clk.Sync("127.0.0.1");
    ASSERT_FALSE(r);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Text().rfind("couldn't synchronize time: read udp ", 0), 0u) << r.error().Text();
    EXPECT_FALSE(clk.Computed());
}

TEST(SntpRig, AgainstTheRigsChronyd) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    // Needs a time server on port 123 at both loopback addresses.
    for (const char* server : {"127.0.0.1", "::1"}) {
        auto got = sntpOffset(server);
        ASSERT_TRUE(got) << server << ": " << got.error().Text();
        EXPECT_LT(std::chrono::abs(*got), 50ms) << server;
    }
    Service clk(events::NewBus(), [] { return true; }, sntpOffset);
    ASSERT_TRUE(clk.Sync("127.0.0.1"));
    EXPECT_TRUE(clk.Computed());
    EXPECT_LT(std::chrono::abs(clk.Now().Sub(model::InstantOf(std::chrono::system_clock::now()))), 100ms);
}

TEST(SntpRig, AgainstAChronydServingAnotherTime) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    RIG_REQUIRE_PEER(ct::Chrony::Missing().empty(), ct::Chrony::Missing());
    // One offset ahead and one behind, the latter with a fraction of a second, to catch a lost
    // sign or lost milliseconds.
    for (std::chrono::milliseconds offset : {std::chrono::milliseconds(1h), std::chrono::milliseconds(-2500ms)}) {
        SCOPED_TRACE(offset.count());
        auto server = ct::Chrony::Start(offset);
        ASSERT_TRUE(server) << server.error().Text();
        // Kept now, since the object that knows it is destroyed before the last check.
        pid_t pid = (*server)->Pid();

        auto bus = events::NewBus();
        std::vector<bool> published;
        bus->Subscribe<events::Clock>([&](events::Clock e) { published.push_back(e.InSync); });
        Service clk(bus, nullptr, sntpOffset);
        ASSERT_TRUE(clk.Sync((*server)->Server())) << (*server)->Log();
        EXPECT_LT(std::chrono::abs(clk.Offset() - offset), 100ms) << clk.Offset().count();
        auto ahead = clk.Now().Sub(model::InstantOf(std::chrono::system_clock::now()));
        EXPECT_LT(std::chrono::abs(ahead - offset), 100ms) << ahead.count();
        EXPECT_EQ(published, std::vector<bool>{true});

        server->reset();
        // Signal 0 only probes. A child that has ended but was not waited for would still be
        // found, so -1 shows that it was reaped too.
        EXPECT_EQ(kill(pid, 0), -1) << "chronyd is stopped and reaped";
    }
}

}  // namespace
}  // namespace kvirn::esdc::clock
