// Connections from one loopback address that each ask for one target and read the answer at
// the server's minimum rate (4 KiB every 4 s through a small receive buffer), as a hostile
// client holds answers; one refused (503) or closed asks again on a new connection after a
// second. One thread drives them all.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/testing/client.hpp"

namespace e2e::load {

class SlowReaders {
public:
    SlowReaders(uint16_t port, const char* from, std::string target, size_t n)
        : port_(port), from_(from), request_(kvirn::http::testing::Raw("GET", target, "", "", false)), slots_(n) {
        thread_ = std::jthread([this](std::stop_token stop) { Drive(stop); });
    }
    ~SlowReaders() {
        thread_.request_stop();
        thread_.join();
    }
    SlowReaders(const SlowReaders&) = delete;
    SlowReaders& operator=(const SlowReaders&) = delete;

    // Answers that began with 200, and 503 refusals, so far.
    size_t Begun() const { return begun_; }
    size_t Refused() const { return refused_; }
    // Connections that have an answer under way now.
    size_t Reading() const { return reading_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        std::unique_ptr<kvirn::http::testing::Conn> conn;
        Clock::time_point next{};  // the next read, or the next ask
        std::string head;          // the first bytes of the answer
        bool begun = false;
    };

    void Drive(std::stop_token stop) {
        using namespace std::chrono_literals;
        while (!stop.stop_requested()) {
            size_t reading = 0;
            for (auto& s : slots_) {
                const auto now = Clock::now();
                if (now < s.next) {
                    reading += s.begun;
                    continue;
                }
                if (!s.conn) {
                    s.conn = std::make_unique<kvirn::http::testing::Conn>(port_, false, 4096, from_);
                    s.head.clear();
                    s.begun = false;
                    if (!s.conn->ok() || !s.conn->Send(request_)) Drop(s, now);
                    else s.next = now + 1s;
                    continue;
                }
                char buf[4096];
                ssize_t got = ::recv(s.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    Drop(s, now);
                    continue;
                }
                if (got > 0 && s.head.size() < 12) s.head.append(buf, static_cast<size_t>(std::min<ssize_t>(got, 12)));
                if (!s.begun && s.head.starts_with("HTTP/1.1 200")) {
                    s.begun = true;
                    ++begun_;
                } else if (s.head.starts_with("HTTP/1.1 503")) {
                    ++refused_;
                    Drop(s, now);
                    continue;
                }
                reading += s.begun;
                s.next = now + 4s;
            }
            reading_ = reading;
            std::this_thread::sleep_for(50ms);
        }
    }
    void Drop(Slot& s, Clock::time_point now) {
        s.conn.reset();
        s.begun = false;
        s.next = now + std::chrono::seconds(1);
    }

    uint16_t port_;
    const char* from_;
    std::string request_;
    std::vector<Slot> slots_;
    std::atomic<size_t> begun_{0}, refused_{0}, reading_{0};
    std::jthread thread_;
};

}  // namespace e2e::load
