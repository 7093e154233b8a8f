// Attacks of many loopback addresses together on the program's HTTP front, for the
// whole-program tests and benchmarks: slow readers from several addresses, slow large bodies,
// a status flood. Each runs until it is destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "e2e/slow_readers.hpp"
#include "lib/http/testing/client.hpp"

namespace e2e::load {

using kvirn::http::testing::Conn;

// An attack under way; it ends when destroyed.
class Attack {
public:
    virtual ~Attack() = default;
    // How far it has taken hold: connections under way, or calls answered.
    virtual size_t Held() const = 0;
};

// Connections from several addresses, each sending the head of a body announced at 15 MiB to
// one of the paths and then its bytes at the server's minimum rate, as a hostile client holds
// read-ahead memory; one refused or closed starts again after a second. One thread drives them.
class SlowBodies : public Attack {
public:
    SlowBodies(uint16_t port, std::vector<std::string> from, std::vector<std::string> paths, size_t each)
        : port_(port), from_(std::move(from)) {
        for (size_t a = 0; a < from_.size(); ++a)
            for (size_t i = 0; i < each; ++i) slots_.push_back(Slot{a, paths[(a + i) % paths.size()]});
        thread_ = std::jthread([this](std::stop_token stop) { Drive(stop); });
    }
    ~SlowBodies() override {
        thread_.request_stop();
        thread_.join();
    }
    // Bodies under way now.
    size_t Held() const override { return sending_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        size_t from;
        std::string path;
        std::unique_ptr<Conn> conn;
        Clock::time_point next{};
    };
    void Drive(std::stop_token stop) {
        const std::string piece(4096, ' ');
        while (!stop.stop_requested()) {
            size_t sending = 0;
            for (auto& s : slots_) {
                const auto now = Clock::now();
                if (now < s.next) {
                    sending += s.conn != nullptr;
                    continue;
                }
                if (!s.conn) {
                    s.conn = std::make_unique<Conn>(port_, false, 0, from_[s.from].c_str());
                    const std::string head = fmt::format(
                        "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                        s.path, 15 << 20);
                    if (!s.conn->ok() || !Push(*s.conn, head + std::string(64 << 10, ' '))) s.conn.reset();
                    s.next = now + (s.conn ? 3s : 1s);
                    continue;
                }
                char b[512];
                ssize_t got = ::recv(s.conn->fd(), b, sizeof b, MSG_DONTWAIT);
                if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !Push(*s.conn, piece)) {
                    s.conn.reset();  // answered (refused) or closed
                    s.next = now + 1s;
                    continue;
                }
                ++sending;
                s.next = now + 3s;
            }
            sending_ = sending;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Sends what fits now; false when the connection failed or its buffer is full.
    static bool Push(Conn& c, std::string_view data) {
        ssize_t n = ::send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0;
    }

    uint16_t port_;
    std::vector<std::string> from_;
    std::vector<Slot> slots_;
    std::atomic<size_t> sending_{0};
    std::jthread thread_;
};

// Clients of 127.0.0.1 asking for the status in a loop.
class StatusFlood : public Attack {
public:
    StatusFlood(uint16_t port, int clients) {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port](std::stop_token stop) {
                while (!stop.stop_requested())
                    if (Request(port, "GET", "/api/v3/status", "", "", 30s).code == 200) ++answered_;
            });
    }
    // Every client told to stop before the first is joined, so none goes on asking meanwhile.
    ~StatusFlood() override {
        for (auto& t : threads_) t.request_stop();
    }
    size_t Held() const override { return answered_; }

private:
    std::atomic<size_t> answered_{0};
    std::vector<std::jthread> threads_;  // last: they end before the count goes
};

// The loopback addresses 127.0.0.(first) onwards.
inline std::vector<std::string> Addresses(int first, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format("127.0.0.{}", first + i));
    return out;
}

// Slow readers of target from each address.
struct ManyReaders : Attack {
    ManyReaders(uint16_t port, std::vector<std::string> from, const std::string& target, size_t each)
        : from_(std::move(from)) {
        for (const auto& a : from_) readers_.push_back(std::make_unique<SlowReaders>(port, a.c_str(), target, each));
    }
    size_t Held() const override {
        size_t n = 0;
        for (const auto& r : readers_) n += r->Reading();
        return n;
    }
    std::vector<std::string> from_;
    std::vector<std::unique_ptr<SlowReaders>> readers_;
};

enum class AttackKind {
    StoredAnswer,  // slow readers of the stored answer "big", from 127.0.0.20 onwards
    POSInvoice,    // slow readers of the POS invoice "pos-big" (each a forward), from 127.0.0.40
    LargeBodies,   // slow 15 MiB bodies to both invoice routes, from 127.0.0.70
    StatusFlood,   // clients of 127.0.0.1 asking for the status
};

// An attack of the kind from addresses, each with each connections (StatusFlood: each clients).
inline std::unique_ptr<Attack> StartAttack(AttackKind kind, uint16_t port, int addresses, size_t each) {
    switch (kind) {
        case AttackKind::StoredAnswer:
            return std::make_unique<ManyReaders>(port, Addresses(20, addresses), "/api/v3/invoices/big", each);
        case AttackKind::POSInvoice:
            return std::make_unique<ManyReaders>(port, Addresses(40, addresses), "/pos/v3/invoices/pos-big", each);
        case AttackKind::LargeBodies:
            return std::make_unique<SlowBodies>(port, Addresses(70, addresses),
                                                std::vector<std::string>{"/api/v3/invoices", "/pos/v3/invoices"}, each);
        case AttackKind::StatusFlood: return std::make_unique<StatusFlood>(port, static_cast<int>(each));
    }
    return nullptr;
}

}  // namespace e2e::load
