// A connected socket as a worker uses it: blocking reads and writes over a non-blocking
// descriptor, each at a minimum rate, for Beast's synchronous parser and the answer writer.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lib/error/error.hpp"

namespace kvirn::http {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The minimum rate of a transfer: at least bytes within each window, counted from the start and
// from each time that many have passed.
class Rate {
public:
    Rate(Clock::duration window, size_t bytes) : window_(window), bytes_(std::max<size_t>(bytes, 1)) {}
    void Start() {
        deadline_ = Clock::now() + window_;
        got_ = 0;
    }
    // Counts n bytes; true when the deadline moved.
    bool Got(size_t n) {
        got_ += n;
        if (got_ < bytes_) return false;
        Start();
        return true;
    }
    Clock::time_point Deadline() const { return deadline_; }

private:
    Clock::duration window_;
    size_t bytes_;
    Clock::time_point deadline_{};
    size_t got_ = 0;
};

class Socket {
public:
    Socket(int fd, Clock::duration window, size_t bytes) : fd_(fd), read_(window, bytes), write_(window, bytes) {}
    int fd() const { return fd_; }
    // Starts the read rate unless it runs already.
    void BeginRead() {
        if (reading_) return;
        reading_ = true;
        read_.Start();
    }

    // Waits for the event until the deadline; false on time-out.
    bool Wait(short events, Clock::time_point until);

    template <class Buffers>
    size_t read_some(const Buffers& bufs, ErrorCode& ec) {
        ec = {};
        auto b = *boost::asio::buffer_sequence_begin(bufs);
        if (b.size() == 0) return 0;
        return Receive(static_cast<char*>(b.data()), b.size(), ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& bufs) {
        ErrorCode ec;
        size_t n = read_some(bufs, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Sends up to six pieces in turn, as one stream of bytes, at the minimum rate.
    Result<void> WriteAll(std::initializer_list<std::string_view> pieces);
    Result<void> WriteAll(std::string_view data) { return WriteAll({data}); }

private:
    size_t Receive(char* buf, size_t n, ErrorCode& ec);

    int fd_;
    Rate read_, write_;
    bool reading_ = false;
};

}  // namespace kvirn::http
