#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "logging/log.hpp"

namespace kvirn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kStreamAfter = 64 << 10;  // a larger answer is sent chunked while written
constexpr size_t kDrainLimit = 256 << 10;  // unread body drained before keeping a connection

std::string PeerText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            return fmt::format("{}:{}", buf, ntohs(a->sin6_port));
        }
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
    }
    return "";
}

std::string DateText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday],
                       tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// A connected socket read through poll with a deadline, for Beast's synchronous parser.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

    // Waits for readable data until the deadline; false on time-out.
    bool WaitReadable(std::optional<Clock::time_point> until) {
        while (true) {
            int ms = -1;
            if (until) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
                if (left.count() <= 0) return false;
                ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
            }
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;  // the read reports the error
        }
    }

    template <class Buffers>
    size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
        ec = {};
        auto b = *boost::asio::buffer_sequence_begin(bufs);
        if (b.size() == 0) return 0;
        if (!WaitReadable(deadline_)) {
            ec = boost::asio::error::timed_out;
            return 0;
        }
        while (true) {
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }
    template <class Buffers>
    size_t read_some(const Buffers& bufs) {
        boost::system::error_code ec;
        size_t n = read_some(bufs, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    Result<void> WriteAll(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return kvirn::Fail(SysError("write", "tcp", errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
    std::optional<Clock::time_point> deadline_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

}  // namespace

// One connection and the state that Stop needs to see.
struct Conn {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::mutex mu;
    bool idle = true;   // waiting for a request, nothing of it read
    bool done = false;  // the thread has finished
    std::shared_ptr<RequestState> current;
};

struct Server::Impl {
    ServerOptions opts;
    Handler handler;
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;
    std::thread acceptor;

    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Conn>> conns;
    size_t active = 0;
    bool stopping = false;
    bool stopped = false;

    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void AcceptLoop();
    void Serve(std::shared_ptr<Conn> c);
    void Reap();
    bool Stopping() {
        std::lock_guard l(mu);
        return stopping;
    }
};

namespace {

// The answer writer of one request on a connection.
class ConnWriter : public ResponseWriter {
public:
    ConnWriter(Socket& s, Request& r, bool http10, bool close)
        : s_(s), r_(r), head_(r.Method == "HEAD"), http10_(http10), close_(close) {}
    ~ConnWriter() override { StopWatch(); }

    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override {
        if (code_ != 0) return;
        if (code < 100 || code > 999) code = 500;
        code_ = code;
        sent_ = header_;
    }
    Result<size_t> Write(std::string_view data) override {
        if (code_ == 0) WriteHeader(200);
        if (failed_) return kvirn::Fail(failed_);
        if (!BodyAllowed(code_) && !data.empty())
            return kvirn::Fail(Error::New("http: request method or response status code does not allow body"));
        if (head_) {
            written_ += data.size();
            return data.size();
        }
        if (streaming_) {
            auto r = SendChunk(data);
            if (!r) return kvirn::Fail(r.error());
            return data.size();
        }
        buf_.append(data);
        if (buf_.size() > kStreamAfter) {
            auto r = StartStream();
            if (!r) return kvirn::Fail(r.error());
        }
        return data.size();
    }
    bool Flush() override {
        if (code_ == 0) WriteHeader(200);
        if (!streaming_ && !head_) (void)StartStream();
        StartWatch();
        return true;
    }
    bool CanFlush() const override { return true; }

    // Ends the answer; false when the connection must close.
    bool Finish() {
        if (code_ == 0) WriteHeader(200);
        StopWatch();
        if (failed_) return false;
        if (streaming_) {
            if (!http10_ && !SendRaw("0\r\n\r\n")) return false;
            return !close_ && !http10_;
        }
        bool body = BodyAllowed(code_);
        size_t len = head_ ? written_ : buf_.size();
        if (body && !sent_.Has("Content-Length") && (!head_ || len > 0))
            sent_.Set("Content-Length", std::to_string(len));
        if (body && len > 0 && !sent_.Has("Content-Type") && !head_)
            sent_.Set("Content-Type", DetectContentType(buf_));
        std::string out = HeaderBlock(false);
        if (!head_ && body) out += buf_;
        if (!SendRaw(out)) return false;
        return !close_;
    }
    int Code() const { return code_; }
    void SetClose() { close_ = true; }

private:
    std::string HeaderBlock(bool chunked) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code_, StatusText(code_));
        if (!sent_.Has("Date")) sent_.Set("Date", DateText());
        if (chunked) sent_.Set("Transfer-Encoding", "chunked");
        if (close_) sent_.Set("Connection", "close");
        for (auto& [k, vs] : sent_.Fields())
            for (auto& v : vs) {
                std::string clean;
                for (char c : v) clean += (c == '\r' || c == '\n') ? ' ' : c;
                out += fmt::format("{}: {}\r\n", k, clean);
            }
        out += "\r\n";
        return out;
    }
    Result<void> StartStream() {
        if (!BodyAllowed(code_)) {
            SendRaw(HeaderBlock(false));
            streaming_ = true;
            return {};
        }
        if (http10_) close_ = true;
        chunked_ = !http10_ && !sent_.Has("Content-Length");
        if (!SendRaw(HeaderBlock(chunked_))) return kvirn::Fail(failed_);
        streaming_ = true;
        std::string pending = std::move(buf_);
        buf_.clear();
        if (!pending.empty()) return SendChunk(pending);
        return {};
    }
    Result<void> SendChunk(std::string_view data) {
        if (data.empty()) return {};
        bool ok = chunked_ ? SendRaw(fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n")
                           : SendRaw(data);
        if (!ok) return kvirn::Fail(failed_);
        return {};
    }
    bool SendRaw(std::string_view data) {
        if (failed_) return false;
        auto r = s_.WriteAll(data);
        if (!r) {
            failed_ = r.error();
            r_.state->done.request_stop();
            return false;
        }
        return true;
    }
    // Watches the socket for the client going away while a stream is open.
    void StartWatch() {
        if (watch_.joinable()) return;
        int efd = ::eventfd(0, EFD_CLOEXEC);
        if (efd < 0) return;
        watchFd_ = efd;
        int fd = s_.fd();
        auto state = r_.state;
        watch_ = std::thread([fd, efd, state] {
            pollfd p[2] = {{fd, POLLRDHUP, 0}, {efd, POLLIN, 0}};
            while (true) {
                int n = ::poll(p, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
                    state->done.request_stop();
                    return;
                }
                if (p[1].revents & POLLIN) return;
            }
        });
    }
    void StopWatch() {
        if (!watch_.joinable()) return;
        uint64_t one = 1;
        (void)!::write(watchFd_, &one, sizeof one);
        watch_.join();
        ::close(watchFd_);
        watchFd_ = -1;
    }

    Socket& s_;
    Request& r_;
    http::Header header_, sent_;
    int code_ = 0;
    bool head_, http10_, close_;
    bool streaming_ = false, chunked_ = true;
    size_t written_ = 0;
    std::string buf_;
    kvirn::Error failed_;
    std::thread watch_;
    int watchFd_ = -1;
};

// The request body read from the parser as the handler asks for it.
class ConnBody : public Body {
public:
    ConnBody(Socket& s, beast::flat_buffer& b, Parser& p, bool expectContinue)
        : s_(s), b_(b), p_(p), expect_(expectContinue) {}
    Result<size_t> Read(char* buf, size_t n) override {
        if (n == 0 || p_.is_done()) return size_t{0};
        if (expect_) {
            expect_ = false;
            TRY(s_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        s_.SetDeadline(std::nullopt);
        while (!p_.is_done()) {
            p_.get().body().data = buf;
            p_.get().body().size = n;
            boost::system::error_code ec;
            bhttp::read_some(s_, b_, p_, ec);
            size_t got = n - p_.get().body().size;
            if (ec && ec != bhttp::error::need_buffer) {
                if (got > 0) return got;
                return kvirn::Fail(Errorf("http: read body: {}", ec == boost::asio::error::eof || ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message()));
            }
            if (got > 0) return got;
        }
        return size_t{0};
    }

private:
    Socket& s_;
    beast::flat_buffer& b_;
    Parser& p_;
    bool expect_;
};

void SendPlain(Socket& s, int code, std::string_view text) {
    (void)s.WriteAll(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        code, StatusText(code), text));
}

// Fills the target of r from the request line; false when it cannot be used.
bool ParseTarget(std::string_view target, URL& u) {
    if (target == "*") {
        u.Path = "*";
        return true;
    }
    if (!target.starts_with('/')) {
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string_view raw = target, query;
    if (size_t q = target.find('?'); q != std::string_view::npos) {
        raw = target.substr(0, q);
        query = target.substr(q + 1);
    }
    for (unsigned char c : target)
        if (c < 0x21 || c == 0x7f) return false;
    auto path = PathUnescape(raw);
    if (!path) return false;
    u.Path = *path;
    u.RawPath = PathEscape(u.Path) == raw ? "" : std::string(raw);
    u.RawQuery = std::string(query);
    return true;
}

}  // namespace

void Server::Impl::Serve(std::shared_ptr<Conn> c) {
    Socket s(c->fd);
    beast::flat_buffer buffer;
    bool first = true;
    auto accepted = Clock::now();
    try {
        while (true) {
            {
                std::lock_guard l(c->mu);
                c->idle = true;
                c->current.reset();
            }
            if (Stopping()) break;
            std::optional<Clock::time_point> deadline;
            if (first) {
                deadline = accepted + opts.HeaderTimeout;
            } else if (buffer.size() == 0) {
                if (!s.WaitReadable(Clock::now() + opts.IdleTimeout)) break;
                deadline = Clock::now() + opts.HeaderTimeout;
            } else {
                deadline = Clock::now() + opts.HeaderTimeout;
            }
            first = false;
            s.SetDeadline(deadline);
            Parser p;
            p.header_limit(kHeaderLimit);
            p.body_limit(boost::none);
            p.eager(false);
            boost::system::error_code ec;
            bhttp::read_header(s, buffer, p, ec);
            if (ec) {
                if (ec == bhttp::error::header_limit) SendPlain(s, 431, "431 Request Header Fields Too Large");
                else if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out &&
                         ec != bhttp::error::partial_message && ec.category() != boost::system::system_category())
                    SendPlain(s, 400, "400 Bad Request");
                break;
            }
            auto& msg = p.get();
            auto state = std::make_shared<RequestState>();
            {
                std::lock_guard l(c->mu);
                c->idle = false;
                c->current = state;
            }
            {
                std::lock_guard l(mu);
                if (stopping) state->done.request_stop();
            }
            Request r;
            r.state = state;
            r.Method = std::string(msg.method_string());
            int version = msg.version();
            r.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
            r.RemoteAddr = c->peer;
            bool hasHost = false;
            for (auto& f : msg) {
                std::string name(f.name_string());
                if (CanonicalKey(name) == "Host") {
                    if (!hasHost) r.Host = std::string(f.value());
                    hasHost = true;
                    continue;
                }
                r.Header.Add(name, std::string(f.value()));
            }
            if (version >= 11 && !hasHost) {
                SendPlain(s, 400, "400 Bad Request: missing required Host header");
                break;
            }
            if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), r.Url)) {
                SendPlain(s, 400, "400 Bad Request");
                break;
            }
            if (auto cl = p.content_length()) r.ContentLength = static_cast<int64_t>(*cl);
            else if (!p.chunked()) r.ContentLength = 0;
            bool expect = version >= 11 && AsciiEqualFold(r.Header.Get("Expect"), "100-continue");
            auto body = std::make_shared<ConnBody>(s, buffer, p, expect && !p.is_done());
            r.body = body;
            bool close = !p.keep_alive();
            ConnWriter w(s, r, version < 11, close);
            try {
                handler(w, r);
            } catch (const std::exception& e) {
                logging::Error("http: panic serving", {{"client", c->peer}, {"err", std::string(e.what())}});
                if (w.Code() == 0) Error(w, "Internal Server Error", 500);
                w.SetClose();
            } catch (...) {
                logging::Error("http: panic serving", {{"client", c->peer}});
                if (w.Code() == 0) Error(w, "Internal Server Error", 500);
                w.SetClose();
            }
            if (!p.is_done()) {
                // Drain a small rest so the connection can be kept; otherwise close it.
                char tmp[16384];
                size_t drained = 0;
                while (!p.is_done() && drained < kDrainLimit) {
                    auto n = body->Read(tmp, sizeof tmp);
                    if (!n || *n == 0) break;
                    drained += *n;
                }
                if (!p.is_done()) w.SetClose();
            }
            if (Stopping()) w.SetClose();
            if (!w.Finish()) break;
        }
    } catch (...) {
    }
    // Close the sending side first and read what the client still sends for a moment, so
    // that unread input does not reset the connection before the answer has arrived.
    ::shutdown(c->fd, SHUT_WR);
    {
        auto until = Clock::now() + 500ms;
        char tmp[16384];
        while (s.WaitReadable(until)) {
            if (::recv(c->fd, tmp, sizeof tmp, 0) <= 0) break;
        }
    }
    {
        std::lock_guard l(c->mu);
        c->current.reset();
    }
    {
        std::lock_guard l(mu);
        ::close(c->fd);
        c->fd = -1;
        c->done = true;
        --active;
    }
    cv.notify_all();
}

void Server::Impl::Reap() {
    std::list<std::shared_ptr<Conn>> gone;
    {
        std::lock_guard l(mu);
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->done) {
                gone.push_back(*it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : gone)
        if (c->thread.joinable()) c->thread.join();
}

void Server::Impl::AcceptLoop() {
    while (true) {
        {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return stopping || active < opts.MaxConnections; });
            if (stopping) return;
        }
        Reap();
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(10ms);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->peer = PeerText(ss);
        std::lock_guard l(mu);
        if (stopping) {
            ::close(fd);
            return;
        }
        ++active;
        conns.push_back(c);
        c->thread = std::thread([this, c] { Serve(c); });
    }
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    impl->handler = std::move(handler);
    const auto& o = impl->opts;
    std::string addr = fmt::format("{}:{}", o.Host.find(':') != std::string::npos ? "[" + o.Host + "]" : o.Host, o.Port);
    auto fail = [&](std::string_view op, int err) {
        return kvirn::Fail(Errorf("listen tcp {}: {}: {}", addr, op, ErrnoText(err)));
    };
    int fd = -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto try6 = [&](const in6_addr& a) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = a;
        s6->sin6_port = htons(o.Port);
        len = sizeof(sockaddr_in6);
        return true;
    };
    auto try4 = [&](in_addr a) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_addr = a;
        s4->sin_port = htons(o.Port);
        len = sizeof(sockaddr_in);
        return true;
    };
    bool ok = false;
    if (o.Host.empty()) {
        ok = try6(in6addr_any) || try4(in_addr{htonl(INADDR_ANY)});
    } else {
        in_addr a4;
        in6_addr a6;
        if (inet_pton(AF_INET, o.Host.c_str(), &a4) == 1) ok = try4(a4);
        else if (inet_pton(AF_INET6, o.Host.c_str(), &a6) == 1) ok = try6(a6);
        else if (o.Host == "localhost") ok = try4(in_addr{htonl(INADDR_LOOPBACK)});
        else return kvirn::Fail(Errorf("listen tcp {}: unknown host", addr));
    }
    if (!ok) return fail("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int e = errno;
        ::close(fd);
        return fail("bind", e);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return fail("listen", e);
    }
    impl->listenFd = fd;
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    impl->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wakeFd < 0) return fail("eventfd", errno);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    Stop(0ms);
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::list<std::shared_ptr<Conn>> all;
    {
        std::lock_guard l(impl_->mu);
        all = impl_->conns;
    }
    for (auto& c : all)
        if (c->thread.joinable()) c->thread.join();
}

void Server::Start() {
    std::lock_guard l(impl_->mu);
    if (impl_->acceptor.joinable() || impl_->stopping) return;
    impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

void Server::Stop(std::chrono::milliseconds grace) {
    auto& m = *impl_;
    {
        std::lock_guard l(m.mu);
        if (m.stopped) return;
        m.stopped = m.stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(m.wakeFd, &one, sizeof one);
    m.cv.notify_all();
    if (m.acceptor.joinable()) m.acceptor.join();
    ::close(m.listenFd);
    m.listenFd = -1;

    auto closeConns = [&](bool onlyIdle) {
        std::lock_guard l(m.mu);
        for (auto& c : m.conns) {
            std::lock_guard cl(c->mu);
            if (c->current) c->current->done.request_stop();
            if (c->fd >= 0 && (!onlyIdle || c->idle)) ::shutdown(c->fd, SHUT_RDWR);
        }
    };
    closeConns(true);
    auto until = Clock::now() + grace;
    {
        std::unique_lock l(m.mu);
        while (m.active > 0 && Clock::now() < until) {
            m.cv.wait_until(l, std::min(until, Clock::now() + 50ms));
            l.unlock();
            closeConns(true);  // a connection that went idle since
            l.lock();
        }
    }
    closeConns(false);
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace kvirn::http
