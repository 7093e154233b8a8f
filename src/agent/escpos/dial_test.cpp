#include "agent/escpos/dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kvirn::agent::escpos {
namespace {

using namespace std::chrono_literals;

TEST(Dial, PrinterAddressForms) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"printer.local", "printer.local:9100"},
        {"10.0.0.5:9101", "10.0.0.5:9101"},
        {"fe80::1", "[fe80::1]:9100"},
        {"[fe80::1]:9101", "[fe80::1]:9101"},
        {"[fe80::1]", "[fe80::1]:9100"},   // bracketed without a port: not bracketed again
        {"[fe80::1]:", "[fe80::1]:9100"},
        {"printer.local:", "printer.local:9100"},  // an empty port is the default port
    };
    for (const Case& k : cases) EXPECT_EQ(PrinterAddress(k.in), k.out) << k.in;
}

// A loopback listener; port 0 picks a free one.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Dial, WritesWholeStreamToLoopbackListener) {
    Listener l;
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        const int c = accept(l.fd, nullptr, nullptr);
        uint8_t buf[8192];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        close(c);
    });
    auto conn = Dial(l.Address(), 60s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto n = (*conn)->Write(data);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, data.size());
    EXPECT_TRUE((*conn)->Close().has_value());
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(Dial, Failures) {
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    auto refused = Dial("127.0.0.1:" + std::to_string(port), 60s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

    // A listener that never reads: the write gives up at its deadline instead of hanging.
    Listener stuck(4096);
    auto conn = Dial(stuck.Address(), 300ms);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    const auto start = std::chrono::steady_clock::now();
    auto n = (*conn)->Write(std::vector<uint8_t>(64 << 20, 0x55));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), "write: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE((*conn)->Close().has_value());
}

// Our end of a loopback connection with a small send buffer, and the printer's end, accepted
// from a listener with a small receive buffer: bytes wait on the printer's reading.
struct Tight {
    Listener l{4096};
    int ours = -1, theirs = -1;
    Tight() {
        ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int size = 4096;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(l.port));
        EXPECT_EQ(connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
        theirs = accept(l.fd, nullptr, nullptr);
    }
    ~Tight() {
        if (theirs >= 0) close(theirs);
    }
};

// Each byte the printer takes renews the time-out: a printer that reads slowly but steadily
// takes the whole job, however long it lasts; one that stops reading fails the job at the
// write or at the close, which waits for the printer to take what was written, as does one
// that drops the connection.
TEST(Conn, TheTimeOutRunsFromTheLastProgress) {
    enum Printer { Steady, Stops, Drops };
    struct Case {
        const char* name;
        Printer printer;
        std::chrono::milliseconds timeout;
        const char* error;  // none: the job goes through whole
    } cases[] = {
        {"slow but steady", Steady, 1000ms, nullptr},
        {"stops reading", Stops, 300ms, "write: i/o timeout"},
        {"drops the connection", Drops, 60s, "write: "},
    };
    std::vector<uint8_t> data(160 << 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    for (const Case& c : cases) {
        Tight t;
        ASSERT_GE(t.theirs, 0) << c.name;
        std::atomic<bool> done{false};
        std::vector<uint8_t> got;
        std::thread printer([&] {
            uint8_t buf[4096];
            while (true) {
                const ssize_t n = read(t.theirs, buf, sizeof buf);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
                if (c.printer == Steady) std::this_thread::sleep_for(50ms);
                if (c.printer != Steady && got.size() >= 16384) break;
            }
            if (c.printer == Drops) {
                const linger reset{1, 0};
                setsockopt(t.theirs, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(std::exchange(t.theirs, -1));
            }
            while (c.printer == Stops && !done) std::this_thread::sleep_for(10ms);
        });
        Conn conn(t.ours, c.timeout);
        auto w = conn.Write(data);
        auto closed = conn.Close();
        done = true;
        printer.join();
        if (!c.error) {
            ASSERT_TRUE(w.has_value()) << c.name << ": " << w.error().Text();
            EXPECT_TRUE(closed.has_value()) << c.name << ": " << closed.error().Text();
            EXPECT_TRUE(got == data) << c.name;
            continue;
        }
        const Error& e = w ? closed.error() : w.error();
        ASSERT_FALSE(w && closed) << c.name;
        EXPECT_TRUE(e.Text().starts_with(c.error)) << c.name << ": " << e.Text();
        EXPECT_LT(got.size(), data.size()) << c.name;
    }
}

// A resolver stand-in: "slow.printer" hangs until released, any other name is loopback.
struct SlowResolver {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        int waiting = 0;
    };
    std::shared_ptr<State> st = std::make_shared<State>();
    ~SlowResolver() { Release(); }
    void Release() {
        std::lock_guard l(st->mu);
        st->released = true;
        st->cv.notify_all();
    }
    int Waiting() {
        std::lock_guard l(st->mu);
        return st->waiting;
    }
    netcheck::Lookup Lookup() {
        return [st = st](const char* host, const char* port, const addrinfo* hints, addrinfo** res) {
            if (std::string_view(host) == "slow.printer") {
                std::unique_lock l(st->mu);
                ++st->waiting;
                st->cv.wait(l, [&] { return st->released; });
                --st->waiting;
                return EAI_AGAIN;
            }
            return getaddrinfo("127.0.0.1", port, hints, res);
        };
    }
};

TEST(Dial, TheNameIsResolvedWithinTheDeadline) {
    SlowResolver resolver;
    Listener l;
    const std::string port = std::to_string(l.port);
    const auto start = std::chrono::steady_clock::now();
    auto slow = Dial("slow.printer:" + port, 60s, resolver.Lookup());
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().Text(), "dial tcp: lookup slow.printer: i/o timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, connectTimeout + 5s);
    EXPECT_EQ(resolver.Waiting(), 1);  // given up on, not waited for

    // The next printer is dialled at once, its name resolved by the same stand-in.
    auto next = Dial("fast.printer:" + port, 60s, resolver.Lookup());
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    const int c = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    const uint8_t job[] = {0x1B, 0x40};
    ASSERT_TRUE((*next)->Write(job).has_value());
    EXPECT_TRUE((*next)->Close().has_value());
    uint8_t got[2] = {};
    EXPECT_EQ(read(c, got, sizeof got), 2);
    EXPECT_EQ(got[1], 0x40);
    close(c);
}

}  // namespace
}  // namespace kvirn::agent::escpos
