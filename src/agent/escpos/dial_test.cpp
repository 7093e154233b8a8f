#include "agent/escpos/dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
