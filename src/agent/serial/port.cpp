// termios2 gives any baud rate; it cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agent/serial/serial.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::serial {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto modemPoll = std::chrono::milliseconds(10);
// With "dtr-dsr" the bytes in flight are bounded by what the line sends in this time (at
// least minStep bytes), so a printer that drops DSR loses no more than that.
constexpr auto stepTime = std::chrono::milliseconds(20);
constexpr int minStep = 64;

// The error number travels as payload beside the text, so callers can tell causes apart without
// parsing the message.
Error SystemError(std::string text, int err) {
    return Error::WithPayload(text + ": " + ErrnoText(err), Errno{err});
}

// The classic speed code of a standard rate, so that tools reading termios see it; BOTHER else.
tcflag_t SpeedCode(int baud) {
    static constexpr std::pair<int, tcflag_t> codes[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [rate, code] : codes)
        if (rate == baud) return code;
    // With this code the kernel takes the rate from c_ispeed and c_ospeed, which is how a rate
    // outside the table gets set.
    return BOTHER;
}

int RemainingMS(Clock::time_point deadline) {
    // Rounded up so that a fraction of a millisecond still counts as time left; Write treats 0 as
    // timed out. The cap keeps the value within an int for poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// 8N1, raw, no modem control by the kernel except what the flow-control word asks.
Error Configure(int fd, const Options& o) {
    if (o.BaudRate <= 0) return Errorf("invalid baud rate {}", o.BaudRate);
    std::string_view flow = o.FlowControl;
    if (flow.empty()) flow = "none";
    if (std::ranges::find(config::FlowControls(), flow) == config::FlowControls().end())
        return Errorf("unknown flow control {}", text::Quote(flow));

    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) < 0) return SystemError("get line settings", errno);
    // Clearing HUPCL keeps the modem lines from dropping when the port is closed; CLOCAL below
    // makes the kernel ignore carrier detect.
    t.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= SpeedCode(o.BaudRate) | CS8 | CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(o.BaudRate);
    // With these flags at zero the kernel passes bytes through untranslated, which binary printer
    // commands depend on.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    // "dtr-dsr" gets no kernel flag here; WriteSome watches DSR itself.
    if (flow == "rts-cts") t.c_cflag |= CRTSCTS;
    if (flow == "xon-xoff") t.c_iflag |= IXON | IXOFF;
    if (ioctl(fd, TCSETS2, &t) < 0) return SystemError("set line settings", errno);
    return {};
}

}  // namespace

std::chrono::milliseconds Options::timeout() const {
    return WriteTimeout > std::chrono::milliseconds::zero() ? WriteTimeout : defaultWriteTimeout;
}

std::chrono::nanoseconds Options::byteTime() const {
    if (BaudRate <= 0) return std::chrono::milliseconds(1);
    // A byte takes ten bits on the line, the start bit, eight data bits and the stop bit: about
    // 1.04 ms at 9600 baud.
    return std::chrono::nanoseconds(std::chrono::seconds(10)) / BaudRate;
}

std::chrono::milliseconds Options::writeBudget(size_t n) const {
    // Twice the line time per byte, cut to whole milliseconds but at least 1: 2 ms at 9600 baud,
    // so 1000 bytes add 2 seconds to the timeout. At 115200 the value would be cut to 0 without
    // the minimum.
    const auto perByte = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(2 * byteTime()).count());
    return timeout() + std::chrono::milliseconds(perByte * static_cast<int64_t>(n));
}

std::string DevicePath(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    return "/dev/" + std::string(name);
}

Result<std::unique_ptr<Port>> Open(std::string_view name, const Options& o) {
    const std::string path = DevicePath(name);
    // O_NONBLOCK keeps open from waiting for a carrier and lets a full queue show as EAGAIN in
    // WriteSome. O_NOCTTY stops the port from becoming the controlling terminal, and O_CLOEXEC
    // keeps the descriptor, and the lock with it, out of programs started later.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError(fmt::format("serial: open {}", name), errno));
    // Exclusive like a COM port: the lock also holds against root, TIOCEXCL against others.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        // Saved before close, which may change errno. A lock held elsewhere is reported as a busy
        // device.
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return Fail(SystemError(fmt::format("serial: open {}", name), err));
    }
    ioctl(fd, TIOCEXCL);
    if (Error e = Configure(fd, o)) {
        close(fd);
        return Fail(Wrapf(e, "serial: configure {}", name));
    }
    // DTR and RTS on (a pseudo-terminal has no modem lines to set).
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    // From here the Port owns the descriptor; the failure paths above close it themselves.
    return std::unique_ptr<Port>(new Port(fd, o));
}

std::optional<int> LineStatus::Lines(int fd) {
    int st = 0;
    if (ioctl(fd, TIOCMGET, &st) < 0) return std::nullopt;
    return st;
}

int LineStatus::Queued(int fd) {
    int queued = 0;
    // A failed query counts as an empty queue, so Drain does not wait on a device that cannot
    // report one.
    if (ioctl(fd, TIOCOUTQ, &queued) < 0) return 0;
    return std::max(queued, 0);
}

// dsr_ reads o_ because o has already been moved from; this needs o_ to be declared before dsr_.
Port::Port(int fd, Options o) : fd_(fd), o_(std::move(o)), dsr_(o_.FlowControl == "dtr-dsr") {
    if (!o_.Status) o_.Status = std::make_shared<LineStatus>();
}

Port::~Port() {
    if (fd_ >= 0) {
        // Output still queued is discarded first, as close could otherwise wait for the printer to
        // take it.
        ioctl(fd_, TCFLSH, TCOFLUSH);
        close(fd_);
    }
}

// Returns 0 when nothing can be sent just now, which Write answers by waiting; an error means that
// the write itself failed.
Result<size_t> Port::WriteSome(std::span<const uint8_t> data) {
    size_t room = data.size();
    if (dsr_) {
        const std::optional<int> lines = o_.Status->Lines(fd_);
        if (lines) {  // a port without modem lines has no DSR to wait for
            if (!(*lines & TIOCM_DSR)) return size_t{0};
            // At 9600 baud 20 ms is 19 bytes, so the minimum of 64 applies; at 115200 it is 230
            // bytes. With 200 of those still queued, only 30 more may go out.
            const int64_t step = std::max<int64_t>(minStep, stepTime / std::max(o_.byteTime(), std::chrono::nanoseconds(1)));
            const int64_t left = step - o_.Status->Queued(fd_);
            if (left <= 0) return size_t{0};
            room = std::min(room, static_cast<size_t>(left));
        }
    }
    while (true) {
        const ssize_t n = write(fd_, data.data(), room);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return size_t{0};
        return Fail(SystemError("serial: write", errno));
    }
}

Error Port::Drain(Clock::time_point deadline) {
    while (true) {
        // The queue is looked at before the clock, so output that finishes right at the deadline
        // still counts as sent.
        if (o_.Status->Queued(fd_) <= 0) return {};
        if (Clock::now() >= deadline) return Error::New(std::string(errWriteTimedOut));
        std::this_thread::sleep_for(modemPoll);
    }
}

std::pair<size_t, Error> Port::Write(std::span<const uint8_t> data) {
    if (fd_ < 0) return {0, Error::New("serial: write: port is closed")};
    // One deadline covers the whole buffer, but it is checked only when a round sends nothing.
    const auto deadline = Clock::now() + o_.writeBudget(data.size());
    auto fail = [&](size_t done, Error e) {
        // Tells Close to drop what is queued instead of waiting for a printer that has stopped
        // taking data.
        failed_ = true;
        return std::pair{done, std::move(e)};
    };
    size_t done = 0;
    while (done < data.size()) {
        auto n = WriteSome(data.subspan(done));
        if (!n) return fail(done, n.error());
        if (*n > 0) {
            done += *n;
            continue;
        }
        const int left = RemainingMS(deadline);
        if (left == 0) return fail(done, Error::New(std::string(errWriteTimedOut)));
        if (dsr_) {
            // DSR off or a step in flight: look at the lines again shortly.
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(modemPoll, std::chrono::milliseconds(left)));
            continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        // Each wait is at most 50 ms, after which the write is tried again whatever poll reported.
        // A signal is no failure.
        if (poll(&p, 1, std::min(left, 50)) < 0 && errno != EINTR) return fail(done, SystemError("serial: write", errno));
    }
    return {done, {}};
}

Result<void> Port::Close() {
    if (fd_ < 0) return Fail(Error::New("serial: close: port is closed"));
    Error drained;
    // The time allowed depends on what is still queued, not on what was written in total.
    if (!failed_) drained = Drain(Clock::now() + o_.writeBudget(static_cast<size_t>(o_.Status->Queued(fd_))));
    // What the printer did not take is dropped, so closing never waits on the line.
    if (failed_ || drained) ioctl(fd_, TCFLSH, TCOFLUSH);
    const int fd = fd_;
    // Cleared before closing so that the destructor cannot close the same number again after it
    // has been given to another file.
    fd_ = -1;
    // On Linux the descriptor is released even when close is interrupted, so EINTR counts as
    // closed and must not be retried.
    if (close(fd) < 0 && errno != EINTR) return Fail(SystemError("serial: close", errno));
    // Reported only now, so that a failed drain does not keep the port open.
    if (drained) return Fail(drained);
    return {};
}

}  // namespace kvirn::agent::serial
