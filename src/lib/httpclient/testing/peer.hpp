// A raw HTTP/1.1 peer on loopback for client tests: every request read whole and kept, the
// answer written by the test's handler byte for byte, or the connection closed unanswered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvirn::httpclient::testing {

// A socket listening on a free port of 127.0.0.1, and its port.
inline int ListenLoopback(uint16_t& port, int backlog = 4) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

struct Seen {
    std::string Head;  // request line and headers
    std::string Body;
    int Conn = 0;      // 1 for the first connection
    int OnConn = 0;    // 1 for the connection's first request
};

class Peer {
public:
    // The raw answer to a request; nullopt closes the connection without one.
    using Handler = std::function<std::optional<std::string>(const Seen&)>;

    explicit Peer(Handler h) : handler_(std::move(h)) {
        fd_ = ListenLoopback(port_, 16);
        thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
    }
    ~Peer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    uint16_t Port() const { return port_; }
    std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<Seen> Requests() const {
        std::lock_guard l(mu_);
        return seen_;
    }
    int Connections() const {
        std::lock_guard l(mu_);
        return conns_;
    }

private:
    static bool Readable(int fd, const std::stop_token& st) {
        while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, 20);
            if (n > 0) return true;
            if (n < 0) return false;
        }
        return false;
    }

    void Serve(const std::stop_token& st) {
        std::vector<std::jthread> conns;
        while (Readable(fd_, st)) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int n;
            {
                std::lock_guard l(mu_);
                n = ++conns_;
            }
            conns.emplace_back([this, c, n](std::stop_token cst) {
                Talk(c, n, cst);
                ::close(c);
            });
        }
        for (auto& t : conns) t.request_stop();
    }

    void Talk(int c, int connNo, const std::stop_token& st) {
        std::string buf;
        for (int onConn = 1;; ++onConn) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!Read(c, buf, st)) return;
            }
            Seen s{buf.substr(0, end + 2), {}, connNo, onConn};
            size_t length = 0;
            for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
                if (size_t at = s.Head.find(name); at != std::string::npos)
                    length = std::stoul(s.Head.substr(at + std::string(name).size()));
            buf.erase(0, end + 4);
            while (buf.size() < length)
                if (!Read(c, buf, st)) return;
            s.Body = buf.substr(0, length);
            buf.erase(0, length);
            {
                std::lock_guard l(mu_);
                seen_.push_back(s);
            }
            auto answer = handler_(s);
            if (!answer) return;
            if (::send(c, answer->data(), answer->size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    static bool Read(int c, std::string& buf, const std::stop_token& st) {
        if (!Readable(c, st)) return false;
        char tmp[4096];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    int conns_ = 0;
    std::jthread thread_;
};

// A 200 answer with a body, kept alive.
inline std::string OK(const std::string& body = "ok") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace kvirn::httpclient::testing
