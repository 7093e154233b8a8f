// A network printer on loopback for the whole-program tests and benchmarks: every connection
// is one job, the first ones kept whole, the rest counted with their size and whether they
// ended with the paper cut.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"

namespace e2e {

// A background thread takes connections one at a time and reads each until no more comes; only
// then does the job enter the lists, so callers see finished jobs alone. One mutex guards both
// lists, and the getters hand out copies, so a test may look while printing goes on.
class CapturePrinter {
public:
    // One job as it arrived.
    struct Seen {
        size_t bytes = 0;
        bool cut = false;  // ended with the full cut after feeding
    };

    // The port is left 0 for the kernel to pick a free one, and getsockname reads it back for
    // Address(). The thread starts last, once the socket and port are set.
    explicit CapturePrinter(size_t keep = std::numeric_limits<size_t>::max()) : keep_(keep) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes before the close, so the thread never polls a closed descriptor.
    ~CapturePrinter() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    CapturePrinter(const CapturePrinter&) = delete;
    CapturePrinter& operator=(const CapturePrinter&) = delete;

    bool Ok() const { return ok_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The jobs kept whole, in order.
    std::vector<std::vector<uint8_t>> Jobs() {
        std::lock_guard l(mu_);
        return jobs_;
    }
    std::vector<Seen> All() {
        std::lock_guard l(mu_);
        return seen_;
    }
    size_t Count() {
        std::lock_guard l(mu_);
        return seen_.size();
    }
    // n is the total since construction: after 1 job, waiting for 40 more takes n = 41.
    bool WaitJobs(size_t n, std::chrono::seconds within = 120s) {
        return Eventually([&] { return Count() >= n; }, within);
    }

private:
    void serve() {
        static constexpr uint8_t kCut[] = {0x1D, 0x56, 0x42, 0x00};
        std::vector<uint8_t> buf(1 << 16);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout lets an idle loop notice stop_.
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            bool whole;
            {
                // Decided before reading and still true at the push, as only this thread adds
                // jobs; the lock is not held while data arrives.
                std::lock_guard l(mu_);
                whole = jobs_.size() < keep_;
            }
            std::vector<uint8_t> job, tail;
            Seen s;
            for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) {
                s.bytes += static_cast<size_t>(n);
                if (whole) job.insert(job.end(), buf.begin(), buf.begin() + n);
                tail.insert(tail.end(), buf.begin(), buf.begin() + n);
                // Keeps the last four bytes across reads, so a cut split as 1D 56 and 42 00 is
                // still found.
                if (tail.size() > sizeof kCut) tail.erase(tail.begin(), tail.end() - sizeof kCut);
            }
            close(c);
            // Lengths are compared too: a job under four bytes is not cut.
            s.cut = std::equal(tail.begin(), tail.end(), std::begin(kCut), std::end(kCut));
            std::lock_guard l(mu_);
            if (whole) jobs_.push_back(std::move(job));
            seen_.push_back(s);
        }
    }

    size_t keep_;
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> jobs_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace e2e
