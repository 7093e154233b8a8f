// A raw HTTP/1.1 client over loopback for tests: sends bytes as given and reads the answer,
// so that tests control every byte (odd paths, slow headers, huge bodies).
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace kvirn::http::testing {

// Polls f until it holds or 10 s have passed.
template <class F>
bool Eventually(F f) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

struct Response {
    int code = 0;
    std::map<std::string, std::string> headers;  // names as sent; the last value of each
    std::string body;                             // chunked encoding undone
    std::string raw;
};

// The local address a connection is made from, such as "127.0.0.2": another peer.
struct From {
    const char* addr;
};

class Conn {
public:
    // From another loopback address, to 127.0.0.1:port.
    Conn(uint16_t port, From from) : Conn(port, false, 0, from.addr) {}
    // rcvbuf > 0: a small receive buffer, set before connecting (a slow reader). from: the
    // IPv4 loopback address to connect from ("127.0.0.2"), so that a server sees another peer.
    explicit Conn(uint16_t port, bool v6 = false, int rcvbuf = 0, const char* from = nullptr) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from && !v6) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                return;
        }
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads until the text appears, the peer closes or timeoutMs have passed in all; returns
    // what was read.
    std::string ReadUntil(std::string_view text, int timeoutMs = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t from = 0;
        while (buf_.find(text, from) == std::string::npos) {
            from = buf_.size() > text.size() ? buf_.size() - text.size() : 0;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) break;
        }
        return buf_;
    }
    // Whether the peer closed the connection within timeoutMs.
    bool WaitClosed(int timeoutMs = 10000) {
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return true;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // One answer: header block, then Content-Length bytes, chunks, or everything up to close.
    Response ReadResponse(bool head = false, int timeoutMs = 10000) {
        Response r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!ReadMore(timeoutMs)) return r;
        std::string head_block = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        r.raw = head_block + "\r\n\r\n";
        size_t lineEnd = head_block.find("\r\n");
        std::string status = head_block.substr(0, lineEnd);
        if (status.size() >= 12) r.code = std::stoi(status.substr(9, 3));
        size_t pos = lineEnd == std::string::npos ? head_block.size() : lineEnd + 2;
        while (pos < head_block.size()) {
            size_t e = head_block.find("\r\n", pos);
            if (e == std::string::npos) e = head_block.size();
            std::string line = head_block.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                r.headers[line.substr(0, colon)] = v;
            }
            pos = e + 2;
        }
        if (head || r.code == 204 || r.code == 304 || r.code / 100 == 1) return r;
        if (r.headers.count("Content-Length")) {
            size_t n = std::stoul(r.headers["Content-Length"]);
            while (buf_.size() < n)
                if (!ReadMore(timeoutMs)) break;
            r.body = buf_.substr(0, n);
            buf_.erase(0, std::min(n, buf_.size()));
        } else if (r.headers["Transfer-Encoding"] == "chunked") {
            while (true) {
                size_t e;
                while ((e = buf_.find("\r\n")) == std::string::npos)
                    if (!ReadMore(timeoutMs)) return r;
                size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
                while (buf_.size() < e + 2 + n + 2)
                    if (!ReadMore(timeoutMs)) return r;
                r.body += buf_.substr(e + 2, n);
                buf_.erase(0, e + 2 + n + 2);
                if (n == 0) break;
            }
        } else {
            while (ReadMore(timeoutMs)) {
            }
            r.body = buf_;
            buf_.clear();
        }
        r.raw += r.body;
        return r;
    }
    std::string& Buffer() { return buf_; }

private:
    bool ReadMore(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

// Whether the server has read all that was sent on c: nothing is left in the client's send
// queue nor in the server's receive queue (the socket's line in /proc/net/tcp, or tcp6 for a
// dual-stack server or an IPv6 client).
inline bool ReadByServer(Conn& c) {
    int unsent = -1;
    if (::ioctl(c.fd(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    sockaddr_storage local{}, remote{};
    socklen_t n = sizeof local;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &n);
    n = sizeof remote;
    ::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&remote), &n);
    // An address as the table writes it: each 32-bit word in host order.
    auto text = [](const sockaddr_storage& ss, const char* mapped) {
        if (ss.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
            uint32_t w[4];
            std::memcpy(w, a.sin6_addr.s6_addr, sizeof w);
            return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(a.sin6_port));
        }
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        return fmt::format("{}{:08X}:{:04X}", mapped, a.sin_addr.s_addr, ntohs(a.sin_port));
    };
    // The server's socket: its local address is our remote one.
    const bool v6 = local.ss_family == AF_INET6;
    for (const char* mapped : {"", "0000000000000000FFFF0000"}) {
        if (v6 && *mapped) break;
        std::string want = text(remote, mapped) + " " + text(local, mapped);
        std::ifstream tcp(v6 || *mapped ? "/proc/net/tcp6" : "/proc/net/tcp");
        for (std::string line; std::getline(tcp, line);) {
            size_t at = line.find(want);
            if (at == std::string::npos) continue;
            // "local remote st tx_queue:rx_queue"
            return line.substr(at + want.size() + 4, 17).substr(9) == "00000000";
        }
    }
    return false;
}

// A request with Host, the given extra header lines ("Name: value\r\n" each) and body.
inline std::string Raw(std::string_view method, std::string_view target, std::string_view headers = "",
                       std::string_view body = "", bool close = true) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, headers);
    if (!body.empty() || method == "POST" || method == "PUT") out += fmt::format("Content-Length: {}\r\n", body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// One request on a new connection.
inline Response Do(uint16_t port, std::string_view method, std::string_view target,
                   std::string_view headers = "", std::string_view body = "") {
    Conn c(port);
    if (!c.ok() || !c.Send(Raw(method, target, headers, body))) return {};
    return c.ReadResponse(method == "HEAD");
}

}  // namespace kvirn::http::testing
