// Attacks of many loopback addresses together on the program's HTTP front, for the
// whole-program tests and benchmarks: slow readers from several addresses, slow large bodies,
// a status flood, patient invoice clients, idle connections, loops of the slow routes, invalid
// invoices. Each runs until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "e2e/slow_readers.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"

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

// Addresses of n IPv6 /64 prefixes on the rig's loopback, fd00:0:0:(first + i)::1 and ::2 (two
// hosts of one /64, which count as one), added to lo once; empty when they cannot be added.
inline std::vector<std::string> Prefixes64(int first, int n) {
    std::vector<std::string> out;
    std::string batch;
    for (int i = 0; i < n; ++i)
        for (int host : {1, 2}) {
            out.push_back(fmt::format("fd00:0:0:{:x}::{}", first + i, host));
            batch += fmt::format("address add {}/128 dev lo nodad\n", out.back());
        }
    char path[] = "/tmp/kvirn-prefixes-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    const bool written = ::write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
    ::close(fd);
    const pid_t pid = written ? Spawn({"ip", "-6", "-force", "-batch", path}, "/dev/null", "/dev/null") : -1;
    if (pid > 0) WaitExit(pid);
    ::unlink(path);
    // Usable once a socket binds to the last of them.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    const bool ok = !out.empty() && ::inet_pton(AF_INET6, out.back().c_str(), &a.sin6_addr) == 1 &&
                    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    return ok ? out : std::vector<std::string>{};
}

// A connection to the port on loopback from the address (IPv4 or IPv6), made non-blocking; -1
// when it failed.
inline int Dial(uint16_t port, const std::string& from) {
    const bool v6 = from.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool ok = false;
    if (v6) {
        sockaddr_in6 src{}, dst{};
        src.sin6_family = dst.sin6_family = AF_INET6;
        dst.sin6_addr = in6addr_loopback;
        dst.sin6_port = htons(port);
        ok = ::inet_pton(AF_INET6, from.c_str(), &src.sin6_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    } else {
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons(port);
        ok = ::inet_pton(AF_INET, from.c_str(), &src.sin_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    }
    if (!ok || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Drives slots of connections on one thread until stop is asked: opens each slot without one
// once it is due (open(slot, now)), and hands each whose socket has something to read to
// read(slot, now); opened (when given) holds how many are open. A slot has fd (-1: none) and
// next (when it is due).
template <class Slot, class Open, class Read>
void DriveSlots(std::stop_token stop, std::vector<Slot>& slots, Open open, Read read,
                std::atomic<size_t>* opened = nullptr) {
    std::vector<pollfd> polled;
    std::vector<Slot*> of;
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        polled.clear();
        of.clear();
        for (auto& s : slots) {
            if (s.fd < 0 && now >= s.next) open(s, now);
            if (s.fd < 0) continue;
            polled.push_back({s.fd, POLLIN, 0});
            of.push_back(&s);
        }
        if (opened) *opened = polled.size();
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        for (size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents) read(*of[i], std::chrono::steady_clock::now());
    }
}

// Patient keep-alive clients, each connections of every client host (connection i of one from
// its hosts[i % size]): each posts a small valid invoice, waits however long its answer takes,
// and posts the next on the same connection; one refused (503) or closed starts again on a new
// connection after a second. One thread drives them.
class PatientInvoices : public Attack {
public:
    PatientInvoices(uint16_t port, const std::vector<std::vector<std::string>>& hosts, size_t each)
        : port_(port), request_(kvirn::http::testing::Raw("POST", "/api/v3/invoices", "Content-Type: application/json\r\n",
                                                           kInvoice, false)) {
        kvirn::http::testing::RaiseOpenFileLimit();
        for (const auto& of : hosts)
            for (size_t i = 0; i < each; ++i) slots_.push_back(Slot{of[i % of.size()]});
        thread_ = std::jthread([this](std::stop_token stop) {
            DriveSlots(stop, slots_, [this](Slot& s, Clock::time_point now) { Post(s, now); },
                       [this](Slot& s, Clock::time_point now) { Read(s, now); });
        });
    }
    ~PatientInvoices() override {
        thread_.request_stop();
        thread_.join();
        for (auto& s : slots_)
            if (s.fd >= 0) ::close(s.fd);
    }
    // Connections that have posted an invoice.
    size_t Held() const override { return posted_; }
    size_t Signed() const { return signed_; }
    size_t Refused() const { return refused_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        std::string from;
        int fd = -1;
        bool posted = false;
        std::string in;
        Clock::time_point next{};
    };
    void Post(Slot& s, Clock::time_point now) {
        if (s.fd < 0) s.fd = Dial(port_, s.from);
        s.in.clear();
        if (s.fd < 0 || ::send(s.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
            return Drop(s, now);
        if (!s.posted) ++posted_;
        s.posted = true;
    }
    void Read(Slot& s, Clock::time_point now) {
        char buf[16384];
        const ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return Drop(s, now);
        s.in.append(buf, static_cast<size_t>(got));
        const size_t end = s.in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const size_t cl = s.in.find("Content-Length: ");
        const size_t length = cl < end ? std::strtoul(s.in.c_str() + cl + 16, nullptr, 10) : 0;
        if (s.in.size() < end + 4 + length) return;
        if (s.in.starts_with("HTTP/1.1 200") && s.in.find("Connection: close") > end) {
            ++signed_;
            return Post(s, now);
        }
        if (s.in.starts_with("HTTP/1.1 503")) ++refused_;
        Drop(s, now);
    }
    static void Drop(Slot& s, Clock::time_point now) {
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        s.next = now + std::chrono::seconds(1);
    }

    uint16_t port_;
    std::string request_;
    std::vector<Slot> slots_;
    std::atomic<size_t> posted_{0}, signed_{0}, refused_{0};
    std::jthread thread_;  // last: it ends before the rest goes
};

// Connections that never send a request, each connections of every host (connection i of one
// from its hosts[i % size]), as a crowd of LAN clients holds them open; one the server closes
// is opened again after a second. One thread drives them.
class IdleConnections : public Attack {
public:
    IdleConnections(uint16_t port, const std::vector<std::vector<std::string>>& hosts, size_t each) {
        kvirn::http::testing::RaiseOpenFileLimit();
        for (const auto& of : hosts)
            for (size_t i = 0; i < each; ++i) slots_.push_back(Slot{port, of[i % of.size()]});
        thread_ = std::jthread([this](std::stop_token stop) {
            DriveSlots(stop, slots_, Open, [this](Slot& s, Clock::time_point now) { Read(s, now); }, &open_);
        });
    }
    ~IdleConnections() override {
        thread_.request_stop();
        thread_.join();
        for (auto& s : slots_)
            if (s.fd >= 0) ::close(s.fd);
    }
    // Connections open now.
    size_t Held() const override { return open_; }
    // Connections the server has closed so far.
    size_t Closed() const { return closed_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        uint16_t port;
        std::string from;
        int fd = -1;
        Clock::time_point next{};
    };
    // A connection again, or another try in a second.
    static void Open(Slot& s, Clock::time_point now) {
        if ((s.fd = Dial(s.port, s.from)) < 0) s.next = now + std::chrono::seconds(1);
    }
    // The server has closed the connection (or sent what it never asked for): it opens again in
    // a second.
    void Read(Slot& s, Clock::time_point now) {
        char b[512];
        const ssize_t got = ::recv(s.fd, b, sizeof b, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        ::close(s.fd);
        s.fd = -1;
        s.next = now + std::chrono::seconds(1);
        ++closed_;
    }

    std::vector<Slot> slots_;
    std::atomic<size_t> open_{0}, closed_{0};
    std::jthread thread_;  // last: it ends before the rest goes
};

// Clients of one address that each ask for each of the paths in turn, in a loop, as fast as
// they are answered or refused.
class Loops : public Attack {
public:
    Loops(uint16_t port, std::string from, std::vector<std::string> paths, int clients, std::string body = "") {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port, from, paths, body, i](std::stop_token stop) {
                for (size_t n = static_cast<size_t>(i); !stop.stop_requested(); ++n) {
                    const std::string& path = paths[n % paths.size()];
                    const char* method = body.empty() ? "GET" : "POST";
                    auto r = Request(port, method, path, body.empty() ? "" : "Content-Type: application/json\r\n", body,
                                     30s, from.c_str());
                    if (r.code == 0) continue;
                    ++answered_;
                    if (r.code == 503) ++refused_;
                }
            });
    }
    ~Loops() override {
        for (auto& t : threads_) t.request_stop();
    }
    // Answers, refusals among them.
    size_t Held() const override { return answered_; }
    size_t Refused() const { return refused_; }

private:
    std::atomic<size_t> answered_{0}, refused_{0};
    std::vector<std::jthread> threads_;  // last: they end before the counts go
};

// One client from each address posting the body in a loop.
class ManyLoops : public Attack {
public:
    ManyLoops(uint16_t port, const std::vector<std::string>& from, const std::string& path, const std::string& body) {
        for (const auto& a : from) loops_.push_back(std::make_unique<Loops>(port, a, std::vector<std::string>{path}, 1, body));
    }
    size_t Held() const override {
        size_t n = 0;
        for (const auto& l : loops_) n += l->Held();
        return n;
    }

private:
    std::vector<std::unique_ptr<Loops>> loops_;
};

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
    StoredAnswer,     // slow readers of the stored answer "big", from 127.0.0.20 onwards
    POSInvoice,       // slow readers of the POS invoice "pos-big" (each a forward), from 127.0.0.40
    LargeBodies,      // slow 15 MiB bodies to both invoice routes, from 127.0.0.70
    StatusFlood,      // clients of 127.0.0.1 asking for the status
    PatientInvoices,  // patient invoice clients, half the addresses from 127.0.0.100, half IPv6 /64s
    SlowRoutes,       // clients of 127.0.0.90 looping the panel's list of 200 invoices and the POS daily report
    Invalid,          // invalid invoices of 4 KiB, one client an address, from 127.0.0.130
};

// An attack of the kind from addresses, each with each connections (StatusFlood and SlowRoutes:
// each clients); null when its addresses cannot be had.
inline std::unique_ptr<Attack> StartAttack(AttackKind kind, uint16_t port, int addresses, size_t each) {
    switch (kind) {
        case AttackKind::PatientInvoices: {
            std::vector<std::vector<std::string>> hosts;
            for (auto& a : Addresses(100, addresses - addresses / 2)) hosts.push_back({a});
            if (addresses / 2 > 0) {
                auto v6 = Prefixes64(1, addresses / 2);
                if (v6.empty()) return nullptr;
                for (size_t i = 0; i + 1 < v6.size(); i += 2) hosts.push_back({v6[i], v6[i + 1]});
            }
            return std::make_unique<PatientInvoices>(port, hosts, each);
        }
        case AttackKind::SlowRoutes:
            return std::make_unique<Loops>(
                port, "127.0.0.90", std::vector<std::string>{"/ui/api/invoices?limit=200", "/pos/v3/reports/daily"},
                static_cast<int>(each));
        case AttackKind::Invalid:
            return std::make_unique<ManyLoops>(port, Addresses(130, addresses), "/api/v3/invoices", LongNameRequest(4096));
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
