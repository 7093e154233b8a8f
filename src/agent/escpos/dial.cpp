/*
 * Connects to a receipt printer over TCP and pushes a job through, giving up when the printer
 * makes no progress for the time-out. Dial completes the address, resolves it and tries the
 * endpoints in turn under one shared deadline, then hands the socket to a Conn, which owns it. The
 * socket stays non-blocking, so that Write and Drain decide themselves how long to wait. A failed
 * Write sets failed_, and Close reads it to choose between waiting for the printer and dropping
 * the unsent bytes.
 */
#include "agent/escpos/dial.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace kvirn::agent::escpos {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1: a result of 0 means that the deadline has passed, and poll
// would not wait at all. The cap keeps the count within an int.
int RemainingMS(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

Error ErrnoError(std::string text, int err) {
    return Error::WithPayload(text + ": " + ErrnoText(err), Errno{err});
}

Error TimedOut() { return Error::WithPayload("write: i/o timeout", Errno{ETIMEDOUT}); }

// Bytes written that the printer has not acknowledged yet.
int Unacked(int fd) {
    // A failed query counts as an empty queue, which ends the wait in Drain.
    int n = 0;
    if (ioctl(fd, SIOCOUTQ, &n) < 0) return 0;
    return std::max(n, 0);
}

// The error of a connection that was reset or closed under us, if it was.
Error Broken(int fd) {
    // No events are asked for, as poll reports POLLERR and POLLHUP regardless; the zero time-out
    // makes this a mere look.
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP))) return {};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    // A hang-up can come without a pending socket error; EPIPE then stands in, so the caller still
    // gets an error.
    return ErrnoError("write", soerr != 0 ? soerr : EPIPE);
}

// A non-blocking connect to one address, within the deadline; the socket or -1 with errno.
int ConnectOne(const netcheck::Endpoint& ep, Clock::time_point deadline, int& err) {
    const int fd = socket(ep.family, ep.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ep.protocol);
    if (fd < 0) return err = errno, -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
    // errno is saved before close, which may overwrite it.
    if (errno != EINPROGRESS) return err = errno, close(fd), -1;
    pollfd p{fd, POLLOUT, 0};
    int r;
    // A signal restarts the wait with only the time that is left, not the full time-out.
    while ((r = poll(&p, 1, RemainingMS(deadline))) < 0 && errno == EINTR) {
    }
    if (r == 0) return err = ETIMEDOUT, close(fd), -1;
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr != 0) return err = soerr, close(fd), -1;
    return fd;
}

}  // namespace

std::string PrinterAddress(std::string_view a) {
    const std::string port(defaultPort);
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        if (close != std::string_view::npos) {
            const std::string_view rest = a.substr(close + 1);
            if (rest.empty() || rest == ":") return fmt::format("{}:{}", a.substr(0, close + 1), port);
            return std::string(a);
        }
    }
    // Without a bracketed host the colons decide: none is a bare host, one is host:port, more are
    // a bare IPv6 address, which needs brackets before a port can follow: "fe80::1" becomes
    // "[fe80::1]:9100".
    const size_t colons = std::count(a.begin(), a.end(), ':');
    if (colons == 0) return fmt::format("{}:{}", a, port);
    if (colons > 1) return fmt::format("[{}]:{}", a, port);
    if (a.back() == ':') return fmt::format("{}{}", a, port);
    return std::string(a);
}

Result<std::unique_ptr<Conn>> Dial(std::string_view address, std::chrono::milliseconds writeTimeout,
                                   const netcheck::Lookup& lookup) {
    const std::string hp = PrinterAddress(address);
    // The name is resolved within the deadline too: a slow resolver must not hold the print worker.
    const auto deadline = Clock::now() + connectTimeout;
    const auto endpoints = TRY(netcheck::Resolve(netcheck::SplitHostPort(hp, defaultPort), SOCK_STREAM, deadline, lookup));
    // This error is reported if the resolver gives no endpoints, as the loop then never sets
    // another.
    int fd = -1, err = EADDRNOTAVAIL;
    for (const netcheck::Endpoint& ep : endpoints) {
        if (fd >= 0) break;
        // All endpoints share the one deadline, so a silent first address can use up the time of
        // the others.
        if (RemainingMS(deadline) == 0) {
            err = ETIMEDOUT;
            break;
        }
        fd = ConnectOne(ep, deadline, err);
    }
    if (fd < 0) {
        if (err == ETIMEDOUT) return Fail(Error::WithPayload(fmt::format("dial tcp {}: i/o timeout", hp), Errno{err}));
        return Fail(ErrnoError(fmt::format("dial tcp {}: connect", hp), err));
    }
    return std::make_unique<Conn>(fd, writeTimeout);
}

// Destroying an open connection neither waits for the printer nor reports anything; a job's
// outcome is known only through Close.
Conn::~Conn() {
    if (fd_ >= 0) close(fd_);
}

Result<size_t> Conn::Write(std::span<const uint8_t> data) {
    if (fd_ < 0) return Fail(Error::New("write: use of closed network connection"));
    // failed_ is never reset, so one failed write settles how Close ends the connection.
    auto fail = [&](Error e) {
        failed_ = true;
        return Fail(std::move(e));
    };
    auto deadline = Clock::now() + timeout_;
    size_t done = 0;
    while (done < data.size()) {
        // With MSG_NOSIGNAL a connection closed by the printer gives EPIPE instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = Clock::now() + timeout_;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(ErrnoError("write", errno));
        const int left = RemainingMS(deadline);
        if (left == 0) return fail(TimedOut());
        pollfd p{fd_, POLLOUT, 0};
        // A poll that times out needs no case of its own: the loop tries send once more and then
        // finds no time left.
        if (poll(&p, 1, left) < 0 && errno != EINTR) return fail(ErrnoError("write", errno));
    }
    return done;
}

// Polls the send queue, briefly at first, then every 50 ms, until it is empty.
Error Conn::Drain() {
    using namespace std::chrono_literals;
    auto deadline = Clock::now() + timeout_;
    auto pause = 1ms;
    // Progress is a shrinking queue. It renews the deadline and resets the pause to 1 ms;
    // otherwise the pause doubles, 1, 2, 4 up to 32, then stays at 50.
    for (int left = Unacked(fd_); left > 0;) {
        if (Error e = Broken(fd_)) return e;
        if (Clock::now() >= deadline) return TimedOut();
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        const int now = Unacked(fd_);
        if (now < left) deadline = Clock::now() + timeout_;
        pause = now < left ? 1ms : std::min(2 * pause, std::chrono::milliseconds(50));
        left = now;
    }
    return {};
}

Result<void> Conn::Close() {
    const int fd = fd_;
    if (fd < 0) return Fail(Error::New("close: use of closed network connection"));
    // drained holds the error of the drain, so it is true when the drain failed. After a failed
    // write there is no wait, and the close itself can still succeed, since Write has already
    // reported the failure.
    const Error drained = failed_ ? Error() : Drain();
    if (failed_ || drained) {
        // What the printer did not take is dropped, not sent behind the next job's back.
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // Cleared before closing, so the destructor cannot close the number again after it has gone to
    // another file. Linux releases the descriptor even when close is interrupted, so EINTR is no
    // failure and close is not repeated.
    fd_ = -1;
    if (close(fd) < 0 && errno != EINTR) return Fail(ErrnoError("close", errno));
    if (drained) return Fail(drained);
    return {};
}

}  // namespace kvirn::agent::escpos
