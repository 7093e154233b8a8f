/*
 * Makes recv and sendmsg on a non-blocking descriptor block until bytes move or the rate's
 * deadline passes. Receive and WriteAll try the system call first, go to Wait when it would block,
 * and then try again. The read rate runs on from one Receive to the next, while each WriteAll
 * starts its own.
 */
#include "lib/http/socket.hpp"

#include <sys/uio.h>

#include <array>

#include "lib/http/server.hpp"

namespace kvirn::http {

bool Socket::Wait(short events, Clock::time_point until) {
    Waiting waiting;  // the peer's pace is not this worker's work
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        // The cast drops the part of a millisecond, so one is added: 2.7 ms left polls for 3, not
        // 2. The cap keeps a far deadline within poll's int, and the loop waits out the rest.
        int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the read or write reports the error
    }
}

size_t Socket::Receive(char* buf, size_t size, ErrorCode& ec) {
    BeginRead();
    while (true) {
        ssize_t n = ::recv(fd_, buf, size, 0);
        if (n > 0) {
            read_.Got(static_cast<size_t>(n));
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Bytes already waiting are taken even past the deadline; it is looked at when there
            // is nothing to read.
            if (!Wait(POLLIN, read_.Deadline())) {
                ec = boost::asio::error::timed_out;
                return 0;
            }
            continue;
        }
        ec = ErrorCode(errno, boost::system::system_category());
        return 0;
    }
}

Result<void> Socket::WriteAll(std::initializer_list<std::string_view> pieces) {
    constexpr size_t kMost = 6;
    std::array<iovec, kMost> iov{};
    size_t count = 0;
    if (pieces.size() > kMost) return kvirn::Fail(Error::New("http: too many pieces to write at once"));
    for (auto p : pieces)
        if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    write_.Start();
    size_t first = 0;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = count - first;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!Wait(POLLOUT, write_.Deadline())) return kvirn::Fail(SysError("write", "tcp", ETIMEDOUT));
                continue;
            }
            return kvirn::Fail(SysError("write", "tcp", errno));
        }
        write_.Got(static_cast<size_t>(n));
        // A send may stop inside a piece: with pieces of 10 and 20 bytes and 15 sent, the first is
        // used up and the second moves on by 5, leaving 15 for the next sendmsg.
        for (auto left = static_cast<size_t>(n); left > 0 && first < count;) {
            auto& v = iov[first];
            size_t k = std::min(left, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + k;
            v.iov_len -= k;
            left -= k;
            if (v.iov_len == 0) ++first;
        }
    }
    return {};
}

}  // namespace kvirn::http
