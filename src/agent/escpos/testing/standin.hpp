// A network receipt printer stand-in on loopback that takes its jobs slowly, stops taking
// them, or drops them in the middle of a raster band.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvirn::agent::escpos::testing {

using namespace std::chrono_literals;

// How many bytes of an ESC/POS job end in the middle of its first raster band.
inline size_t MiddleOfFirstBand(const std::vector<uint8_t>& head) {
    for (size_t i = 0; i + 8 <= head.size();) {
        if (head[i] == 0x1B && head[i + 1] == 0x40) {
            i += 2;
        } else if (head[i] == 0x1B && head[i + 1] == 0x4A) {
            i += 3;
        } else if (head[i] == 0x1D && head[i + 1] == 0x76) {
            const size_t x = head[i + 4] | head[i + 5] << 8, y = head[i + 6] | head[i + 7] << 8;
            return i + 8 + x * y / 2;
        } else {
            break;
        }
    }
    return 0;
}

// A network receipt printer on loopback with a small receive buffer, so the sender waits on
// its reading. Each connection is one job, taken as the next step says (the last one
// repeats): all of it as it comes, or at a steady pace; 8 KiB (or 1 KiB), then nothing until
// the sender gives up; or up to the middle of the first raster band, then the connection reset
// (at once, or once the sender gives up or another job comes). What it took, the jobs joined, is
// the stream the printer itself reads.
class StandIn {
public:
    enum Step { Whole, Steady, Stalls, StallsSoon, DropsInBand, HoldsInBand };
    explicit StandIn(std::vector<Step> steps) : steps_(std::move(steps)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token st) { serve(st); });
    }
    ~StandIn() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The bytes of the n-th job (from 0), once it has ended.
    std::vector<uint8_t> Job(size_t n) {
        if (!Ended(n + 1)) return {};
        std::lock_guard l(mu_);
        return jobs_[n];
    }
    // The bytes of the first n jobs joined, once they have ended.
    std::vector<uint8_t> Taken(size_t n) {
        if (!Ended(n)) return {};
        std::lock_guard l(mu_);
        std::vector<uint8_t> all;
        for (size_t i = 0; i < n; ++i) all.insert(all.end(), jobs_[i].begin(), jobs_[i].end());
        return all;
    }

    // Whether a job is held in the middle of its band (HoldsInBand), once it is.
    bool Holds() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard l(mu_);
                if (holding_) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no job held";
        return false;
    }

private:
    bool Ended(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard l(mu_);
                if (jobs_.size() >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "job " << n << " never ended";
        return false;
    }
    // Reads up to n bytes more; false at the end of the connection.
    static bool ReadUpTo(int c, std::vector<uint8_t>& got, size_t n) {
        uint8_t buf[4096];
        const ssize_t r = read(c, buf, std::min(sizeof buf, n));
        if (r <= 0) return false;
        got.insert(got.end(), buf, buf + r);
        return true;
    }
    void take(int c, Step step, std::stop_token st) {
        std::vector<uint8_t> got;
        if (step == Whole) {
            while (ReadUpTo(c, got, 4096)) {
            }
        } else if (step == Steady) {
            while (ReadUpTo(c, got, 4096)) std::this_thread::sleep_for(20ms);
        } else if (step == Stalls || step == StallsSoon) {
            const size_t upTo = step == Stalls ? 8192 : 1024;
            while (got.size() < upTo && ReadUpTo(c, got, upTo - got.size())) {
            }
            // Nothing more is read; the sender's reset ends the wait.
            pollfd p{c, POLLRDHUP, 0};
            while (!st.stop_requested() && (poll(&p, 1, 50) <= 0 || !(p.revents & (POLLERR | POLLHUP | POLLRDHUP)))) {
            }
        } else {
            while (got.size() < 256 && ReadUpTo(c, got, 256 - got.size())) {
            }
            const size_t cut = MiddleOfFirstBand(got);
            EXPECT_GT(cut, 256u) << "the first band starts within the first bytes";
            while (got.size() < cut && ReadUpTo(c, got, cut - got.size())) {
            }
            if (step == HoldsInBand) {
                {
                    std::lock_guard l(mu_);
                    holding_ = true;
                }
                pollfd p[2] = {{c, POLLRDHUP, 0}, {fd_, POLLIN, 0}};
                while (!st.stop_requested() &&
                       (poll(p, 2, 50) <= 0 ||
                        !((p[0].revents & (POLLERR | POLLHUP | POLLRDHUP)) || (p[1].revents & POLLIN)))) {
                }
                std::lock_guard l(mu_);
                holding_ = false;
            }
            const linger reset{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close(c);
        std::lock_guard l(mu_);
        jobs_.push_back(std::move(got));
    }
    void serve(std::stop_token st) {
        for (size_t n = 0; !st.stop_requested();) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            take(c, steps_[std::min(n++, steps_.size() - 1)], st);
        }
    }
    std::vector<Step> steps_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> jobs_;
    bool holding_ = false;
    std::jthread thread_;
};

}  // namespace kvirn::agent::escpos::testing
