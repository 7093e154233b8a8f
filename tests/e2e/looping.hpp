// Invoice clients of many addresses at once, each posting its next invoice as soon as the last
// is answered, for the whole-program tests and benchmarks of how the card is shared: how many
// invoices each address had signed, and how many others were signed while an invoice of
// 127.0.0.1 waited.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/attacks.hpp"
#include "lib/http/testing/client.hpp"

namespace e2e::load {

// The status code of an answer (0: none came) and its body.
struct Answer {
    int code = 0;
    std::string body;
};

// Sends the request on the non-blocking connection fd, and reads its answer whole (the
// server closes the connection after it), up to until or until stop is asked.
inline Answer Exchange(int fd, std::string_view request, std::chrono::steady_clock::time_point until,
                       std::stop_token stop = {}) {
    Answer a;
    auto wait = [&](short events) {
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 100) != 0) return true;
        }
        return false;
    };
    while (!request.empty() && wait(POLLOUT)) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (n > 0) request.remove_prefix(static_cast<size_t>(n));
    }
    std::string in;
    char buf[65536];
    bool closed = false;
    while (request.empty() && wait(POLLIN)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        closed = n == 0;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    const size_t end = in.find("\r\n\r\n");
    if (closed && end != std::string::npos && in.starts_with("HTTP/1.1 ")) {
        const std::string_view head(in.data(), end), rest = std::string_view(in).substr(end + 4);
        a.code = std::atoi(in.c_str() + 9);
        if (head.find("Transfer-Encoding: chunked") == std::string_view::npos) {
            a.body = rest;
        } else {
            for (size_t at = 0; at < rest.size();) {
                const size_t line = rest.find("\r\n", at);
                if (line == std::string_view::npos) break;
                const size_t n = std::strtoul(std::string(rest.substr(at, line - at)).c_str(), nullptr, 16);
                if (n == 0) break;
                a.body += rest.substr(line + 2, n);
                at = line + 2 + n + 2;
            }
        }
    }
    return a;
}

// One request on a new connection from the address (IPv4 or IPv6), its answer read up to limit
// or until stop is asked.
inline Answer Exchange(uint16_t port, const std::string& from, std::string_view request,
                       std::chrono::milliseconds limit, std::stop_token stop = {}) {
    const int fd = Dial(port, from);
    if (fd < 0) return {};
    Answer a = Exchange(fd, request, std::chrono::steady_clock::now() + limit, stop);
    ::close(fd);
    return a;
}

// The total counter of a signed invoice's answer; 0 when it has none.
inline int TotalCounter(std::string_view body) {
    constexpr std::string_view field = R"("totalCounter":)";
    const size_t at = body.find(field);
    return at == std::string_view::npos ? 0 : std::atoi(body.data() + at + field.size());
}

// Clients of each host (a host: its addresses, which its clients use in turn; the addresses of
// one IPv6 /64 count as one host) posting invoices in a loop, body(client, n) the n-th invoice
// of a client; they stop when this ends, leaving the invoice they wait for. Cycling: clients in
// all, each invoice from the next address of all the hosts' (one after another, shared by the
// clients), as fresh addresses would come.
class Looping {
public:
    using Body = std::function<std::string(size_t client, size_t n)>;
    struct Cycling {
        size_t clients;
    };
    Looping(uint16_t port, std::vector<std::vector<std::string>> hosts, size_t clients, Body body)
        : hosts_(std::move(hosts)), signed_(std::make_unique<std::atomic<size_t>[]>(hosts_.size())) {
        kvirn::http::testing::RaiseOpenFileLimit();
        for (size_t h = 0; h < hosts_.size(); ++h)
            for (size_t c = 0; c < clients; ++c)
                Start(port, body, h * clients + c, [this, h, c](size_t n) {
                    return std::pair{h, hosts_[h][(c + n) % hosts_[h].size()]};
                });
    }
    Looping(uint16_t port, std::vector<std::vector<std::string>> hosts, Cycling cycling, Body body)
        : hosts_(std::move(hosts)), signed_(std::make_unique<std::atomic<size_t>[]>(hosts_.size())) {
        kvirn::http::testing::RaiseOpenFileLimit();
        std::vector<std::pair<size_t, std::string>> all;
        for (size_t h = 0; h < hosts_.size(); ++h)
            for (const auto& a : hosts_[h]) all.emplace_back(h, a);
        for (size_t c = 0; c < cycling.clients; ++c)
            Start(port, body, c, [this, all](size_t) { return all[next_++ % all.size()]; });
    }
    ~Looping() {
        for (auto& t : threads_) t.request_stop();
    }
    Looping(const Looping&) = delete;
    Looping& operator=(const Looping&) = delete;

    // The invoices signed for each host, in the order given.
    std::vector<size_t> Signed() const {
        std::vector<size_t> out;
        for (size_t h = 0; h < hosts_.size(); ++h) out.push_back(signed_[h].load());
        return out;
    }
    // The highest total counter answered to any of them.
    int Latest() const { return latest_.load(); }
    // Answers other than 200 (or none).
    size_t Failed() const { return failed_.load(); }

private:
    // A client: its n-th invoice from the host and address from(n) gives.
    void Start(uint16_t port, const Body& body, size_t client,
               std::function<std::pair<size_t, std::string>(size_t n)> from) {
        threads_.emplace_back([this, port, body, client, from](std::stop_token stop) {
            for (size_t n = 0; !stop.stop_requested(); ++n) {
                const std::string request = kvirn::http::testing::Raw("POST", "/api/v3/invoices",
                                                                      "Content-Type: application/json\r\n", body(client, n));
                const auto [h, address] = from(n);
                auto a = Exchange(port, address, request, std::chrono::minutes(5), stop);
                if (stop.stop_requested()) return;
                if (a.code != 200) {
                    ++failed_;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // not a busy loop
                    continue;
                }
                ++signed_[h];
                const int counter = TotalCounter(a.body);
                for (int seen = latest_.load(); counter > seen && !latest_.compare_exchange_weak(seen, counter);) {
                }
            }
        });
    }

    std::vector<std::vector<std::string>> hosts_;
    std::unique_ptr<std::atomic<size_t>[]> signed_;
    std::atomic<size_t> next_{0};
    std::atomic<int> latest_{0};
    std::atomic<size_t> failed_{0};
    std::vector<std::jthread> threads_;  // last: they end before the counts go
};

// An invoice of 127.0.0.1 sent beside the loops: its answer, how long it took, and how many
// other invoices were signed while it waited (at most, as the others' answers last seen tell).
struct Probe {
    Answer answer;
    std::chrono::milliseconds took{0};
    int between = -1;
};
inline Probe ProbeInvoice(const Looping& loops, uint16_t port, const std::string& body, const std::string& id) {
    Probe p;
    const int seen = loops.Latest();
    const auto at = std::chrono::steady_clock::now();
    p.answer = Exchange(port, "127.0.0.1",
                        kvirn::http::testing::Raw("POST", "/api/v3/invoices",
                                                  "Content-Type: application/json\r\nRequestId: " + id + "\r\n", body),
                        std::chrono::minutes(5));
    p.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    if (p.answer.code == 200) p.between = TotalCounter(p.answer.body) - 1 - seen;
    return p;
}

// The hosts of the loops: n loopback addresses from 127.0.0.(first), one a host.
inline std::vector<std::vector<std::string>> LoopbackHosts(int first, int n) {
    std::vector<std::vector<std::string>> out;
    for (auto& a : Addresses(first, n)) out.push_back({a});
    return out;
}
// n IPv6 /64 prefixes from fd00:0:0:(first)::, two addresses each; empty when they cannot be had.
inline std::vector<std::vector<std::string>> PrefixHosts(int first, int n) {
    std::vector<std::vector<std::string>> out;
    const auto v6 = Prefixes64(first, n);
    for (size_t i = 0; i + 1 < v6.size(); i += 2) out.push_back({v6[i], v6[i + 1]});
    return out;
}

// Invoices of size just under and just over 1 MiB (the largest the fiscal reserve reads, and
// beyond it), of items with the longest names: both signed. Lean: answered without journal and
// QR code, which makes each much faster to make.
inline std::pair<std::string, std::string> AroundOneMiB(bool lean = true) {
    constexpr size_t kMiBBytes = 1 << 20;
    auto invoice = [lean](int items) {
        if (!lean) return LongNamedItems(items);
        return R"({"options":{"omitQRCodeGen":"1","omitTextualRepresentation":"1"},)" + LongNamedItems(items).substr(1);
    };
    const size_t one = invoice(1).size(), each = invoice(2).size() - one;
    int n = static_cast<int>((kMiBBytes - one) / each);
    while (invoice(n).size() > kMiBBytes) --n;
    while (invoice(n + 1).size() <= kMiBBytes) ++n;
    return {invoice(n), invoice(n + 1)};
}

}  // namespace e2e::load
