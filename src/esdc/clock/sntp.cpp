/*
 * Measures how far the computer's clock is from an SNTP server with one UDP request. sntpOffset
 * builds the address; Exchange resolves it, sends a 48-byte packet and waits for a reply that
 * Reject accepts. The offset comes from four times: t1 and t4 are read here at sending and
 * receiving, t2 and t3 are stamped by the server. Waiting is timed by the steady clock, so a
 * change of the wall clock does not stretch it.
 */
#include "esdc/clock/sntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "netcheck/dial.hpp"

namespace kvirn::esdc::clock {

namespace {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;

constexpr int64_t kNtpToUnix = 2'208'988'800;  // seconds from 1900-01-01 to 1970-01-01
// NTP seconds have 32 bits and wrap after one era, about 136 years, for the first time in 2036.
constexpr int64_t kEra = int64_t{1} << 32;
constexpr size_t kPacket = 48;

// "host:port" or "[host]:port", read the way the address was built.
Result<netcheck::HostPort> Split(std::string_view address) {
    auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
    // The port follows the last colon, since a bracketed IPv6 host has colons of its own.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        // A lone bracket fails here, so the size() - 2 below cannot underflow.
        if (host.back() != ']') return bad("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' in address");
    return netcheck::HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string AddrText(const sockaddr_storage& a) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &s.sin6_addr, ip, sizeof ip);
        return fmt::format("[{}]:{}", ip, ntohs(s.sin6_port));
    }
    const auto& s = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &s.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(s.sin_port));
}

// Compares family, port and IP only; the rest of the storage, such as the IPv6 flow label, may
// differ for the same peer.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void PutU64(uint8_t* p, uint64_t v) {
    // Big-endian, as NTP sends it: the lowest byte goes to p[7] whatever the host's byte order.
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Why a datagram does not count as the reply, or nothing when it does.
std::optional<Error> Reject(const uint8_t* b, ssize_t n, const uint8_t* sentTransmit) {
    if (n < static_cast<ssize_t>(kPacket)) return Error::New("ntp: short response");
    int mode = b[0] & 0x07;
    if (mode != 4) return Errorf("ntp: unexpected mode {}", mode);
    // In NTP, stratum 0 marks a kiss-o'-death packet, which carries a refusal and not a usable
    // time.
    if (b[1] == 0) return Error::New("ntp: server returned stratum 0");
    // A server copies the request's transmit time into bytes 24 to 31, which ties the reply to
    // this request.
    if (std::memcmp(b + 24, sentTransmit, 8) != 0) return Error::New("ntp: reply does not answer the request");
    return std::nullopt;
}

}  // namespace

uint64_t ToNtp(SysTime t) {
    auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / 1'000'000'000;
    int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so -0.25 s gives sec 0 and frac -250,000,000, corrected here
    // to -1 and 750,000,000.
    if (frac < 0) frac += 1'000'000'000, sec -= 1;
    // The cast drops the era, which FromNtp restores from its pivot.
    auto ntpSec = static_cast<uint32_t>(static_cast<uint64_t>(sec + kNtpToUnix));
    auto ntpFrac = static_cast<uint32_t>((static_cast<uint64_t>(frac) << 32) / 1'000'000'000);
    return uint64_t{ntpSec} << 32 | ntpFrac;
}

SysTime FromNtp(uint64_t ts, SysTime pivot) {
    auto pivotSec = std::chrono::floor<std::chrono::seconds>(pivot).time_since_epoch().count() + kNtpToUnix;
    // Starts in the pivot's era, then moves by one era if that lands more than half an era away.
    // With the pivot 10 s before a wrap and 5 received, the guess is almost an era too early;
    // adding one puts it 15 s after the pivot.
    int64_t sec = (pivotSec >= 0 ? pivotSec / kEra : (pivotSec - kEra + 1) / kEra) * kEra + static_cast<int64_t>(ts >> 32);
    if (sec - pivotSec > kEra / 2) sec -= kEra;
    if (pivotSec - sec > kEra / 2) sec += kEra;
    // Both conversions cut, so a round trip can lose 1 ns: 1 ns becomes 4 units of 2^-32 s, which
    // read back as 0.
    auto ns = static_cast<int64_t>(((ts & 0xFFFFFFFFu) * 1'000'000'000) >> 32);
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(sec - kNtpToUnix) + nanoseconds(ns)));
}

std::string Address(std::string_view server) {
    if (server.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", server, kNtpPort);
    return fmt::format("{}:{}", server, kNtpPort);
}

Result<nanoseconds> sntpOffset(const std::string& server) { return Exchange(Address(server), kExchangeTimeout); }

Result<nanoseconds> Exchange(std::string_view address, nanoseconds timeout) {
    auto hp = TRY(Split(address));
    auto endpoints =
        TRY(netcheck::Resolve(hp, SOCK_DGRAM, Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout)));
    if (endpoints.empty()) return Fail(Errorf("dial udp {}: no suitable address found", address));
    const netcheck::Endpoint& ep = endpoints.front();

    // Non-blocking, because poll can report a datagram that recvfrom then does not find; a
    // blocking read could outlast the deadline.
    Fd s{socket(ep.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ep.protocol)};
    if (s.fd < 0) return Fail(SysError("socket", "", errno));
    // Connecting a UDP socket sends nothing, but it fixes the peer for send and lets an
    // unreachable port show up as a read error.
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0)
        return Fail(Errorf("dial udp {}: {}", address, ErrnoText(errno)));
    auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);

    sockaddr_storage peer = ep.addr, local{};
    socklen_t localLen = sizeof local;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    auto ioError = [&](std::string_view op, std::string_view why) {
        return Fail(Errorf("{} udp {}->{}: {}", op, AddrText(local), AddrText(peer), why));
    };

    std::array<uint8_t, kPacket> req{};
    req[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
    SysTime t1 = std::chrono::system_clock::now();
    PutU64(req.data() + 40, ToNtp(t1));
    if (send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return ioError("write", ErrnoText(errno));

    // Keeps the latest rejection, so a timeout can report why a reply was refused.
    std::optional<Error> ignored;
    for (;;) {
        // Rounded up, so a last 0.4 ms counts as 1 and not as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return Fail(ignored ? *ignored : ioError("read", "i/o timeout").error());
        pollfd p{s.fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
        if (n < 0 && errno != EINTR) return ioError("read", ErrnoText(errno));
        if (n <= 0) continue;

        std::array<uint8_t, kPacket> reply{};
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(s.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Read straight after the receive, since half of any delay here would end up in the
        // offset.
        SysTime t4 = std::chrono::system_clock::now();
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return ioError("read", ErrnoText(errno));
        }
        if (!SameAddr(from, peer)) continue;
        if (auto why = Reject(reply.data(), got, req.data() + 40)) {
            ignored = std::move(why);
            continue;
        }
        SysTime t2 = FromNtp(GetU64(reply.data() + 32), t1);
        SysTime t3 = FromNtp(GetU64(reply.data() + 40), t1);
        // Equal delays cancel out. With the server 2 s ahead and 0.1 s each way, t1 = 0, t2 = t3 =
        // 2.1 and t4 = 0.2 give (2.1 + 1.9) / 2 = 2 s; a positive result means the computer is
        // behind.
        return std::chrono::duration_cast<nanoseconds>((t2 - t1) + (t3 - t4)) / 2;
    }
}

}  // namespace kvirn::esdc::clock
