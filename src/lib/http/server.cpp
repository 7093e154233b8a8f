#include "lib/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/http/head.hpp"
#include "lib/http/shares.hpp"
#include "lib/ratelimit/limiter.hpp"

namespace kvirn::http {

std::string_view RefusalText(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::HeadTooLarge: return "http: request refused: head too large";
        case RefusalKind::Busy: return "http: request refused: read-ahead memory taken";
        case RefusalKind::Streams: return "http: stream refused: too many streams";
        case RefusalKind::BodyTooLarge: return "http: request refused: body too large";
        case RefusalKind::Slow: return "http: connection closed: client too slow";
        case RefusalKind::LaneFull: return "http: request refused: too many slow requests";
    }
    return "http: request refused";
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr size_t kStreamAfter = 64 << 10;  // a larger answer is sent chunked while written
constexpr size_t kDrainLimit = 256 << 10;  // unread body drained before keeping a connection
constexpr size_t kFirstRead = 512;         // what a connection waiting for a request holds
constexpr size_t kBufferLimit = kHeaderLimit + (8 << 10);  // a head must fit whole
constexpr size_t kAcceptBurst = 64;        // connections accepted before other work has a turn
constexpr auto kLinger = 500ms;            // reading after the answer, before closing
constexpr size_t kAheadPiece = 64 << 10;   // a read-ahead buffer grows by pieces of this size
constexpr size_t kAheadFirst = 4096;       // the first piece of a large body
constexpr size_t kRefusalPeers = 4096;     // peers and kinds remembered; beyond, reports wait

// A peer's address: the IP address (an IPv4-mapped IPv6 one as IPv4), its port, and whether
// it is a loopback address.
struct PeerAddress {
    std::string ip;
    uint16_t port = 0;
    bool v6 = false;
    bool loopback = false;
    std::string Text() const {
        if (ip.empty()) return "";
        return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
    }
};

PeerAddress AddressOf(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    PeerAddress a;
    if (ss.ss_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
        a.port = ntohs(s4->sin_port);
        a.loopback = (ntohl(s4->sin_addr.s_addr) >> 24) == 127;
    } else if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.port = ntohs(s6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, s6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
            a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        } else {
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
            a.v6 = true;
            a.loopback = IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr);
        }
    }
    a.ip = buf;
    return a;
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

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// Seven eighths of the open-file soft limit: the rest stays for the program's own files.
size_t ConnectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
    size_t soft = static_cast<size_t>(rl.rlim_cur);
    return std::max<size_t>(16, soft - soft / 8);
}

std::string PanicText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

const Refusal& Busy() {
    static const Refusal r{503, "503 Service Unavailable: the server is busy, try again"};
    return r;
}

// The refusal of a slow request beyond its lane's queue: the client may try again shortly.
const std::string& LaneFullWire() {
    static const std::string wire = [] {
        std::string w = Busy().Wire();
        w.insert(w.find("\r\n") + 2, "Retry-After: 5\r\n");
        return w;
    }();
    return wire;
}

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

// A connected socket used by a worker: reads through poll with a deadline, for Beast's
// synchronous parser, and writes that wait for room, both at the minimum rate. The descriptor
// is non-blocking.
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
    bool Wait(short events, Clock::time_point until) {
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
            pollfd p{fd_, events, 0};
            int n = ::poll(&p, 1, ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;  // the read or write reports the error
        }
    }

    template <class Buffers>
    size_t read_some(const Buffers& bufs, ErrorCode& ec) {
        ec = {};
        auto b = *asio::buffer_sequence_begin(bufs);
        if (b.size() == 0) return 0;
        BeginRead();
        while (true) {
            ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n > 0) {
                read_.Got(static_cast<size_t>(n));
                return static_cast<size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!Wait(POLLIN, read_.Deadline())) {
                    ec = asio::error::timed_out;
                    return 0;
                }
                continue;
            }
            ec = ErrorCode(errno, boost::system::system_category());
            return 0;
        }
    }
    template <class Buffers>
    size_t read_some(const Buffers& bufs) {
        ErrorCode ec;
        size_t n = read_some(bufs, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    Result<void> WriteAll(std::string_view data) {
        write_.Start();
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!Wait(POLLOUT, write_.Deadline())) return kvirn::Fail(SysError("write", "tcp", ETIMEDOUT));
                    continue;
                }
                return kvirn::Fail(SysError("write", "tcp", errno));
            }
            write_.Got(static_cast<size_t>(n));
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
    Rate read_, write_;
    bool reading_ = false;
};

using Parser = RequestParser;

// What is left to send when a handler has returned.
struct Tail {
    bool ok = true;       // false: the connection failed and is closed
    bool keep = false;    // the connection serves another request
    bool stream = false;  // the answer goes on as a stream from the I/O thread
    std::string bytes;
};

// Body bytes read ahead, in pieces added as the earlier ones fill, so that what it holds follows
// what has arrived rather than what was announced.
class Ahead {
public:
    Ahead() = default;
    Ahead(Ahead&& o) noexcept { *this = std::move(o); }
    Ahead& operator=(Ahead&& o) noexcept {
        pieces_ = std::exchange(o.pieces_, {});
        fill_ = std::exchange(o.fill_, 0);
        read_ = std::exchange(o.read_, 0);
        size_ = std::exchange(o.size_, 0);
        held_ = std::exchange(o.held_, 0);
        return *this;
    }

    // The free end of the last piece; empty when it is full.
    std::span<char> Room() {
        if (pieces_.empty()) return {};
        auto& last = pieces_.back();
        return {last.data() + fill_, last.size() - fill_};
    }
    // Adds a piece of n bytes.
    void Grow(size_t n) {
        pieces_.emplace_back(n, '\0');
        fill_ = 0;
        held_ += n;
    }
    void Commit(size_t n) {
        fill_ += n;
        size_ += n;
    }
    size_t Size() const { return size_; }
    size_t Held() const { return held_; }
    void Clear() { *this = Ahead(); }
    // Copies up to n bytes from the front; 0 at the end.
    size_t Read(char* buf, size_t n) {
        size_t done = 0;
        while (done < n && !pieces_.empty()) {
            size_t valid = pieces_.size() == 1 ? fill_ : pieces_.front().size();
            size_t k = std::min(n - done, valid - read_);
            std::memcpy(buf + done, pieces_.front().data() + read_, k);
            read_ += k;
            done += k;
            if (read_ < valid) break;
            if (pieces_.size() == 1) {
                if (k == 0) break;
                continue;
            }
            pieces_.pop_front();
            read_ = 0;
        }
        return done;
    }

private:
    std::deque<std::string> pieces_;
    size_t fill_ = 0;  // bytes in the last piece
    size_t read_ = 0;  // bytes read from the first piece
    size_t size_ = 0, held_ = 0;
};

std::string BodyReadError(const ErrorCode& ec) {
    bool eof = ec == asio::error::eof || ec == bhttp::error::partial_message;
    return fmt::format("http: read body: {}", eof ? "unexpected EOF" : ec.message());
}

// The request body: first what was read ahead, then the rest from the parser as the handler
// asks for it.
class ConnBody : public Body {
public:
    ConnBody(Socket& s, beast::flat_buffer& b, Parser& p, Ahead ahead, std::string aheadErr)
        : s_(s), b_(b), p_(p), ahead_(std::move(ahead)), aheadErr_(std::move(aheadErr)) {}
    Result<size_t> Read(char* buf, size_t n) override {
        if (n == 0) return size_t{0};
        if (size_t k = ahead_.Read(buf, n); k > 0) return k;
        if (!aheadErr_.empty()) return kvirn::Fail(Error::New(aheadErr_));
        while (!p_.is_done()) {
            p_.get().body().data = buf;
            p_.get().body().size = n;
            ErrorCode ec;
            bhttp::read_some(s_, b_, p_, ec);
            size_t got = n - p_.get().body().size;
            if (ec && ec != bhttp::error::need_buffer) {
                if (got > 0) return got;
                return kvirn::Fail(Error::New(BodyReadError(ec)));
            }
            if (got > 0) return got;
        }
        return size_t{0};
    }

private:
    Socket& s_;
    beast::flat_buffer& b_;
    Parser& p_;
    Ahead ahead_;
    std::string aheadErr_;
};

}  // namespace

struct Conn;

// The stream handle given to a stream's source: it wakes the I/O thread while the stream lasts.
struct StreamCore final : Stream {
    std::mutex mu;
    Server::Impl* impl = nullptr;  // null once the stream has ended
    std::weak_ptr<Conn> conn;
    void Wake() override;
};

// A stream answer on the I/O thread.
struct StreamState {
    StreamSource src;
    std::shared_ptr<StreamCore> core;
    std::shared_ptr<RequestState> request;
    bool chunked = true;
    bool begun = false, ended = false, writing = false, tickDue = false;
    std::unique_ptr<asio::steady_timer> tick;
    Clock::time_point nextTick;
    std::string out;
    char sink[512];
};

// One connection. While it waits for a request (reading its header and its body) only the I/O
// thread touches it; once the request is complete a worker owns it until the handler has
// returned and hands it back. mu guards what Stop reads from other threads.
struct Conn {
    explicit Conn(asio::io_context& io) : sock(io), timer(io), buffer(kBufferLimit) {}

    tcp::socket sock;
    asio::steady_timer timer;
    uint64_t armed = 0;  // generation of the deadline in force
    bool idleDeadline = false;  // the deadline in force ends a wait, not a transfer
    std::string peer;
    std::string addr;    // the peer's IP address, the key of its shares
    bool loopback = false;
    Lane lane = Lane::Normal;  // of the request being read; Normal until its head is read
    bool keyed = true;   // what it holds counts in its peer's share (while a request is read)
    std::string client;  // a forward's: the share it counts in instead, its original's client's
    Clock::time_point accepted;
    bool first = true;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    Ahead ahead;  // body bytes read ahead
    std::string aheadErr;
    size_t rateGot = 0;  // body bytes since the deadline last moved
    size_t charged = 0;  // bytes counted against the memory budget
    std::unique_ptr<Request> req;
    std::string out;  // bytes being written by the I/O thread
    std::list<std::shared_ptr<Conn>>::iterator waitPos;
    bool waiting = false;
    uint64_t watch = 0;             // generation of the watch for the client leaving
    std::atomic<bool> gone{false};  // the client left while its request waited or ran
    std::unique_ptr<StreamState> stream;

    std::mutex mu;
    bool closed = false;
    std::shared_ptr<RequestState> current;
};

struct Server::Impl {
    ServerOptions opts;
    Handler handler;
    size_t cap = 0;
    uint16_t port = 0;
    int family = AF_INET6;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    std::thread ioThread;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> open{0};
    std::list<std::shared_ptr<Conn>> waiting;  // I/O thread only; the longest waiting first
    std::unordered_set<std::shared_ptr<Conn>> streams;  // I/O thread only
    std::atomic<size_t> streamCount{0};
    Shares budget;  // I/O thread only: bytes charged against the memory budget

    std::mutex streamMu;  // guards streamSlots; taken alone
    Shares streamSlots;

    // One report per peer and kind a window, the count left out with the next one.
    std::unique_ptr<ratelimit::Limiter> refusals;
    std::mutex refusalMu;  // guards nextRefusalSweep; taken alone
    Clock::time_point nextRefusalSweep{};

    // Work for a worker: a request to run, or a task handed off the I/O thread.
    struct Job {
        std::shared_ptr<Conn> conn;
        std::function<void()> task;
        bool normal = false;  // counted in normalRunning while it runs
    };
    // The workers of a lane, started as work arrives and ended after WorkerIdle without any.
    struct Pool {
        std::condition_variable cv;
        std::list<std::thread> threads;
        size_t idle = 0;
    };

    std::mutex mu;
    std::condition_variable idleCv;
    // The main pool runs fiscal and normal work, normal work on at most MaxWorkers of its
    // workers; the slow lane has its own few workers and a bounded queue.
    Pool main, slow;
    std::deque<Job> fiscalQueue, normalQueue, slowQueue;
    size_t normalRunning = 0, slowRunning = 0;
    std::thread retired;  // the worker that ended last; joined by the next to end, or at the end
    std::unordered_set<std::shared_ptr<Conn>> busy;       // queued, running or answering
    bool poolStop = false;
    bool ioStopped = false;
    bool stopped = false;

    void Panic(std::string_view client, std::exception_ptr e) {
        if (!opts.Panic) return;
        try {
            opts.Panic(client, PanicText(e));
        } catch (...) {
        }
    }

    // I/O thread.
    void AcceptSome();
    void Adopt(int fd);
    bool EvictOne();
    void WaitRequest(const std::shared_ptr<Conn>& c);
    void ReadHeader(const std::shared_ptr<Conn>& c, Clock::time_point deadline);
    void HeaderStep(const std::shared_ptr<Conn>& c);
    void OnHeader(const std::shared_ptr<Conn>& c);
    void BeginBody(const std::shared_ptr<Conn>& c);
    void ReadAhead(const std::shared_ptr<Conn>& c);
    void Dispatch(const std::shared_ptr<Conn>& c);
    void Watch(const std::shared_ptr<Conn>& c);
    void Answer(const std::shared_ptr<Conn>& c, Tail tail);
    void SendAndClose(const std::shared_ptr<Conn>& c, std::string bytes);
    void Linger(const std::shared_ptr<Conn>& c);
    void Arm(const std::shared_ptr<Conn>& c, Clock::time_point deadline, bool idle = false);
    void Disarm(const std::shared_ptr<Conn>& c);
    void Close(const std::shared_ptr<Conn>& c);
    void Unwait(const std::shared_ptr<Conn>& c);
    bool Charge(const std::shared_ptr<Conn>& c);
    const std::string& ShareKey(const Conn& c) const;
    void KeyCharge(const std::shared_ptr<Conn>& c, bool keyed, std::string client = {});
    void Ready(const std::shared_ptr<Conn>& c);
    void RefuseAndClose(const std::shared_ptr<Conn>& c, const Refusal& r, std::optional<RefusalKind> kind);
    // From any thread.
    bool TakeStream(const Conn& c, bool take);
    void Refuse(const Conn& c, RefusalKind kind);
    void Report(std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                uint64_t leftOut);
    void BeginStream(const std::shared_ptr<Conn>& c);
    void ReadGone(const std::shared_ptr<Conn>& c);
    void ArmTick(const std::shared_ptr<Conn>& c);
    void Pump(const std::shared_ptr<Conn>& c);
    void EndStream(const std::shared_ptr<Conn>& c);

    // Workers.
    Lane LaneFor(const Request& r);
    void Enqueue(Lane lane, Job job);
    std::optional<Job> Take(bool slowLane);
    void WorkerLoop(bool slowLane, std::list<std::thread>::iterator self);
    void Work(Job job);
    void Run(const std::shared_ptr<Conn>& c);
    void Finished(const std::shared_ptr<Conn>& c, Tail tail);
    void LeaveBusy(const std::shared_ptr<Conn>& c);
    Result<std::shared_ptr<Stream>> AttachStream(const std::shared_ptr<Conn>& c, Request& r, StreamSource src,
                                                 bool chunked);
};

void StreamCore::Wake() {
    std::lock_guard l(mu);
    if (!impl) return;
    asio::post(impl->io, [impl = impl, weak = conn] {
        if (auto c = weak.lock()) impl->Pump(c);
    });
}

namespace {

// The answer writer of one request, used on the worker that runs its handler.
class ConnWriter : public ResponseWriter {
public:
    using Attach = std::function<Result<std::shared_ptr<Stream>>(StreamSource, bool chunked)>;
    using Reserve = std::function<bool(bool take)>;
    ConnWriter(Socket& s, Request& r, bool http10, bool close, Reserve reserve, Attach attach)
        : s_(s), r_(r), head_(r.Method == "HEAD"), http10_(http10), close_(close), reserve_(std::move(reserve)),
          attach_(std::move(attach)) {}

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
        if (detached_) return kvirn::Fail(Error::New("http: the answer is a stream"));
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
            auto r = BeginChunks();
            if (!r) return kvirn::Fail(r.error());
        }
        return data.size();
    }
    bool Flush() override {
        if (code_ == 0) WriteHeader(200);
        if (!streaming_ && !head_) (void)BeginChunks();
        return true;
    }
    bool CanFlush() const override { return true; }

    Result<std::shared_ptr<Stream>> StartStream(StreamSource src) override {
        if (streaming_ || detached_) return kvirn::Fail(Error::New("http: the answer has begun"));
        if (!BodyAllowed(code_ == 0 ? 200 : code_))
            return kvirn::Fail(Error::New("http: this status has no body to stream"));
        if (head_) {
            // Only the head is asked for: the stream ends at once.
            WriteHeader(200);
            if (src.Ended) src.Ended();
            return std::shared_ptr<Stream>(std::make_shared<StreamCore>());
        }
        // A refusal leaves the status to the handler.
        if (!reserve_(true)) return kvirn::Fail(Error::New("http: too many streams"));
        WriteHeader(200);
        if (http10_) close_ = true;
        chunked_ = !http10_;
        sent_.Del("Content-Length");
        std::string out = HeaderBlock(chunked_);
        if (!buf_.empty()) out += chunked_ ? fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_) : buf_;
        buf_.clear();
        if (!SendRaw(out)) {
            reserve_(false);
            return kvirn::Fail(failed_);
        }
        streaming_ = true;
        detached_ = true;
        return attach_(std::move(src), chunked_);
    }

    // Ends the answer: what remains to be sent, and whether the connection stays.
    Tail Finish() {
        if (code_ == 0) WriteHeader(200);
        if (detached_) return {true, false, true, {}};
        if (failed_) return {false, false, false, {}};
        if (streaming_) return {true, !close_ && !http10_, false, chunked_ ? "0\r\n\r\n" : ""};
        bool body = BodyAllowed(code_);
        size_t len = head_ ? written_ : buf_.size();
        if (body && !sent_.Has("Content-Length") && (!head_ || len > 0))
            sent_.Set("Content-Length", std::to_string(len));
        if (body && len > 0 && !sent_.Has("Content-Type") && !head_)
            sent_.Set("Content-Type", DetectContentType(buf_));
        std::string out = HeaderBlock(false);
        if (!head_ && body) out += buf_;
        return {true, !close_, false, std::move(out)};
    }
    int Code() const { return code_; }
    bool Detached() const { return detached_; }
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
    Result<void> BeginChunks() {
        if (!BodyAllowed(code_)) {
            SendRaw(HeaderBlock(false));
            streaming_ = true;
            chunked_ = false;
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

    Socket& s_;
    Request& r_;
    http::Header header_, sent_;
    int code_ = 0;
    bool head_, http10_, close_;
    bool streaming_ = false, chunked_ = true, detached_ = false;
    size_t written_ = 0;
    std::string buf_;
    kvirn::Error failed_;
    Reserve reserve_;
    Attach attach_;
};

}  // namespace

void Server::Impl::AcceptSome() {
    if (stopping) return;
    auto retryLater = [this] {
        acceptRetry.expires_after(50ms);
        acceptRetry.async_wait([this](ErrorCode ec) {
            if (!ec) AcceptSome();
        });
    };
    for (size_t i = 0; i < kAcceptBurst; ++i) {
        // At the cap with every connection busy: accept again when one may have ended.
        if (open.load() >= cap && waiting.empty()) return retryLater();
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (open.load() >= cap) EvictOne();
            Adopt(fd);
            continue;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            if (!EvictOne()) return retryLater();
            continue;
        }
        // Nothing pending: wait for the next connection. The wait sees only connections that
        // arrive after it began, so it starts only once the queue is empty.
        acceptor.async_wait(tcp::acceptor::wait_read, [this](ErrorCode ec) {
            if (!ec) AcceptSome();
        });
        return;
    }
    asio::post(io, [this] { AcceptSome(); });  // more may be pending; others have a turn first
}

void Server::Impl::Adopt(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto c = std::make_shared<Conn>(io);
    ErrorCode ec;
    c->sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto a = AddressOf(ss);
    c->peer = a.Text();
    c->addr = a.ip.empty() ? "?" : a.ip;
    c->loopback = a.loopback;
    c->accepted = Clock::now();
    ++open;
    WaitRequest(c);
}

bool Server::Impl::EvictOne() {
    if (waiting.empty()) return false;
    auto c = waiting.front();
    Close(c);
    return true;
}

void Server::Impl::Arm(const std::shared_ptr<Conn>& c, Clock::time_point deadline, bool idle) {
    uint64_t gen = ++c->armed;
    c->idleDeadline = idle;
    c->timer.expires_at(deadline);
    c->timer.async_wait([this, c, gen](ErrorCode ec) {
        if (ec || gen != c->armed) return;
        if (!c->idleDeadline && !c->closed) Refuse(*c, RefusalKind::Slow);
        Close(c);
    });
}

void Server::Impl::Disarm(const std::shared_ptr<Conn>& c) {
    ++c->armed;
    c->timer.cancel();
}

void Server::Impl::Unwait(const std::shared_ptr<Conn>& c) {
    if (!c->waiting) return;
    waiting.erase(c->waitPos);
    c->waiting = false;
}

// Counts what the connection holds against the budget; false when it grew beyond it or
// beyond its peer's share.
bool Server::Impl::Charge(const std::shared_ptr<Conn>& c) {
    size_t now = c->buffer.capacity() + c->ahead.Held();
    const auto& key = ShareKey(*c);
    bool ok = true;
    if (now > c->charged) {
        ok = budget.Fits(key, now - c->charged, c->lane == Lane::Fiscal);
        budget.Add(key, now - c->charged);
    } else {
        budget.Sub(key, c->charged - now);
    }
    c->charged = now;
    return ok;
}

const std::string& Server::Impl::ShareKey(const Conn& c) const {
    static const std::string none;
    if (!c.keyed) return none;
    return c.client.empty() ? c.addr : c.client;
}

// Moves what the connection holds into or out of its peer's share, or the share of the client
// a forward is charged to: a request handed to a worker no longer counts in it, though its
// bytes stay in the budget until the answer.
void Server::Impl::KeyCharge(const std::shared_ptr<Conn>& c, bool keyed, std::string client) {
    if (c->keyed == keyed && c->client == client) return;
    budget.Sub(ShareKey(*c), c->charged);
    c->keyed = keyed;
    c->client = std::move(client);
    budget.Add(ShareKey(*c), c->charged);
}

void Server::Impl::Ready(const std::shared_ptr<Conn>& c) {
    KeyCharge(c, false);
    Dispatch(c);
}

void Server::Impl::RefuseAndClose(const std::shared_ptr<Conn>& c, const Refusal& r, std::optional<RefusalKind> kind) {
    if (kind) Refuse(*c, *kind);
    SendAndClose(c, r.Wire());
}

bool Server::Impl::TakeStream(const Conn& c, bool take) {
    {
        std::lock_guard l(streamMu);
        if (!take) {
            streamSlots.Sub(c.addr, 1);
            --streamCount;
            return true;
        }
        if (streamSlots.Fits(c.addr, 1, c.loopback)) {
            streamSlots.Add(c.addr, 1);
            ++streamCount;
            return true;
        }
    }
    Refuse(c, RefusalKind::Streams);
    return false;
}

void Server::Impl::Refuse(const Conn& c, RefusalKind kind) {
    if (!opts.Refused) return;
    const auto now = Clock::now();
    const auto v = refusals->Admit(fmt::format("{}/{}", static_cast<int>(kind), c.addr), now);
    bool sweep = false;
    {
        std::lock_guard l(refusalMu);
        if (now >= nextRefusalSweep) {
            nextRefusalSweep = now + 1s;
            sweep = true;
        }
    }
    // The counts of windows that ended without a later refusal of their peer and kind.
    if (sweep) {
        for (const auto& e : refusals->Expire(now)) {
            const size_t slash = e.key.find('/');
            Report(std::string_view(e.key).substr(slash + 1),
                   static_cast<RefusalKind>(std::atoi(e.key.substr(0, slash).c_str())), "", "", e.leftOut);
        }
    }
    if (!v.pass) return;
    std::string method, path;
    if (c.req) {
        method = c.req->Method;
        path = c.req->Url.EscapedPath();
    } else if (c.parser) {
        const auto& m = c.parser->get();
        method = std::string(m.method_string());
        std::string_view target(m.target().data(), m.target().size());
        path = std::string(target.substr(0, target.find('?')));
    }
    method.resize(std::min<size_t>(method.size(), 32));
    path.resize(std::min<size_t>(path.size(), 256));
    Report(c.addr, kind, method, path, v.leftOut);
}

void Server::Impl::Report(std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                          uint64_t leftOut) {
    try {
        opts.Refused(peer, kind, method, path, leftOut);
    } catch (...) {
    }
}

void Server::Impl::Close(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard l(c->mu);
        if (c->closed) return;
        c->closed = true;
        c->current.reset();
        ErrorCode ec;
        c->sock.close(ec);
    }
    Disarm(c);
    Unwait(c);
    if (c->stream) EndStream(c);
    budget.Sub(ShareKey(*c), c->charged);
    c->charged = 0;
    --open;
    LeaveBusy(c);
}

void Server::Impl::WaitRequest(const std::shared_ptr<Conn>& c) {
    if (stopping) return Close(c);
    KeyCharge(c, true);
    c->waitPos = waiting.insert(waiting.end(), c);
    c->waiting = true;
    if (c->buffer.size() > 0) {  // the next request has begun already
        ReadHeader(c, Clock::now() + opts.HeaderTimeout);
        return;
    }
    c->buffer.shrink_to_fit();
    (void)Charge(c);
    const bool first = c->first;
    Arm(c, first ? c->accepted + opts.HeaderTimeout : Clock::now() + opts.IdleTimeout, true);
    c->sock.async_read_some(c->buffer.prepare(kFirstRead), [this, c, first](ErrorCode ec, size_t n) {
        if (ec) return Close(c);
        c->buffer.commit(n);
        ReadHeader(c, first ? c->accepted + opts.HeaderTimeout : Clock::now() + opts.HeaderTimeout);
    });
}

void Server::Impl::ReadHeader(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
    Arm(c, deadline);
    c->lane = Lane::Normal;
    ResetParser(c->parser);
    HeaderStep(c);
}

// The head is parsed from what has arrived, one read at a time, so that what it holds is
// counted as it grows.
void Server::Impl::HeaderStep(const std::shared_ptr<Conn>& c) {
    while (c->buffer.size() > 0) {
        ErrorCode ec;
        size_t used = 0;
        try {
            used = c->parser->put(c->buffer.data(), ec);
        } catch (...) {
            Panic(c->peer, std::current_exception());
            return SendAndClose(c, Refusal{400, "400 Bad Request"}.Wire());
        }
        c->buffer.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
            if (auto refusal = RefusalFor(ec))
                return RefuseAndClose(c, *refusal, refusal->code == 431 ? std::optional(RefusalKind::HeadTooLarge) : std::nullopt);
            return Close(c);
        }
        if (c->parser->is_header_done()) return OnHeader(c);
        if (used == 0) break;
    }
    size_t room = beast::read_size(c->buffer, 65536);
    if (room == 0) return RefuseAndClose(c, *RefusalFor(bhttp::error::header_limit), RefusalKind::HeadTooLarge);
    auto space = c->buffer.prepare(room);
    if (!Charge(c)) return RefuseAndClose(c, Busy(), RefusalKind::Busy);
    c->sock.async_read_some(space, [this, c](ErrorCode ec, size_t n) {
        if (ec || c->closed) return Close(c);
        c->buffer.commit(n);
        HeaderStep(c);
    });
}

void Server::Impl::OnHeader(const std::shared_ptr<Conn>& c) {
    Disarm(c);
    c->first = false;
    auto r = std::make_unique<Request>();
    if (auto refusal = RequestFromHead(*c->parser, c->peer, *r)) return SendAndClose(c, refusal->Wire());
    bool expect = ExpectsContinue(*c->parser, *r);
    c->lane = LaneFor(*r);
    if (opts.Forwards) KeyCharge(c, true, opts.Forwards->Claim(*r, c->loopback));
    c->req = std::move(r);
    c->ahead.Clear();
    c->aheadErr.clear();
    if (c->parser->is_done()) return Ready(c);
    if (!expect) return BeginBody(c);
    // The body is read ahead, so the client is told to send it now.
    c->out = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(c, Clock::now() + opts.RateWindow);
    asio::async_write(c->sock, asio::buffer(c->out), [this, c](ErrorCode ec, size_t) {
        if (ec) return Close(c);
        BeginBody(c);
    });
}

void Server::Impl::BeginBody(const std::shared_ptr<Conn>& c) {
    c->rateGot = 0;
    Arm(c, Clock::now() + opts.RateWindow);
    ReadAhead(c);
}

// Reads the body while the connection waits, so that a slowly sending client holds no worker;
// the buffer grows by pieces as they fill, within the request's and the server's budget.
void Server::Impl::ReadAhead(const std::shared_ptr<Conn>& c) {
    auto& p = *c->parser;
    if (p.is_done() || c->ahead.Size() >= opts.BodyAhead) return Ready(c);
    auto room = c->ahead.Room();
    if (room.empty()) {
        // Each piece as large as what has arrived, within bounds: a buffer at most about
        // twice what it holds, and a large one a piece more.
        size_t want = std::clamp(c->ahead.Size(), kAheadFirst, kAheadPiece);
        want = std::min(want, opts.BodyAhead - c->ahead.Size());
        if (auto cl = p.content_length_remaining()) want = std::min<size_t>(want, std::max<uint64_t>(*cl, 1));
        if (!budget.Fits(ShareKey(*c), want, c->lane == Lane::Fiscal)) return RefuseAndClose(c, Busy(), RefusalKind::Busy);
        c->ahead.Grow(want);
        (void)Charge(c);
        room = c->ahead.Room();
    }
    p.get().body().data = room.data();
    p.get().body().size = room.size();
    bhttp::async_read_some(c->sock, c->buffer, p, [this, c, size = room.size()](ErrorCode ec, size_t) {
        if (c->closed) return;
        size_t got = size - c->parser->get().body().size;
        c->ahead.Commit(got);
        c->rateGot += got;
        if (c->rateGot >= opts.RateBytes) {
            c->rateGot = 0;
            Arm(c, Clock::now() + opts.RateWindow);
        }
        if (ec && ec != bhttp::error::need_buffer) {
            if (ec == asio::error::operation_aborted) return Close(c);
            // Trailers beyond the head limits are refused as heads are.
            if (auto refusal = RefusalFor(ec); refusal && refusal->code == 431)
                return RefuseAndClose(c, *refusal, RefusalKind::HeadTooLarge);
            // The handler meets the failure when it reads past what arrived.
            c->aheadErr = BodyReadError(ec);
            return Ready(c);
        }
        ReadAhead(c);
    });
}

void Server::Impl::Dispatch(const std::shared_ptr<Conn>& c) {
    const Lane lane = c->lane;
    if (lane == Lane::Slow) {
        std::unique_lock l(mu);
        if (slowQueue.size() + slowRunning >= opts.SlowWorkers + opts.SlowQueue) {
            l.unlock();
            Refuse(*c, RefusalKind::LaneFull);
            Disarm(c);
            c->req.reset();
            c->parser.reset();
            return SendAndClose(c, LaneFullWire());
        }
    }
    Disarm(c);
    Unwait(c);
    {
        std::lock_guard l(c->mu);
        if (c->closed) return;
        c->current = c->req->state;
    }
    c->gone = false;
    // With the whole request read, any end of the input means the client has left.
    if (c->parser->is_done()) Watch(c);
    std::lock_guard l(mu);
    if (stopping) c->req->state->done.request_stop();
    busy.insert(c);
    Enqueue(lane, Job{c, {}});
}

void Server::Impl::Watch(const std::shared_ptr<Conn>& c) {
    uint64_t gen = ++c->watch;
    c->sock.async_wait(tcp::socket::wait_read, [this, c, gen](ErrorCode ec) {
        if (ec || gen != c->watch || c->closed) return;
        char b;
        ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Watch(c);
        if (n > 0) return;  // the next request: the client is still there
        c->gone = true;
        std::lock_guard l(c->mu);
        if (c->current) c->current->done.request_stop();
    });
}

Lane Server::Impl::LaneFor(const Request& r) {
    if (!opts.LaneOf) return Lane::Normal;
    try {
        return opts.LaneOf(r.Method, r.Url.Path);
    } catch (...) {
        Panic(r.RemoteAddr, std::current_exception());
        return Lane::Normal;
    }
}

// Under mu. Starts a worker when the work can be taken now and no idle worker is there to.
void Server::Impl::Enqueue(Lane lane, Job job) {
    const bool slowLane = lane == Lane::Slow;
    Pool& pool = slowLane ? slow : main;
    size_t takeable = 0, most = 0;
    if (slowLane) {
        slowQueue.push_back(std::move(job));
        takeable = slowQueue.size();
        most = opts.SlowWorkers;
    } else {
        (lane == Lane::Fiscal ? fiscalQueue : normalQueue).push_back(std::move(job));
        takeable = fiscalQueue.size() + std::min(normalQueue.size(), opts.MaxWorkers - std::min(normalRunning, opts.MaxWorkers));
        most = opts.MaxWorkers + opts.FiscalWorkers;
    }
    if (takeable > pool.idle && pool.threads.size() < most) {
        auto it = pool.threads.emplace(pool.threads.end());
        *it = std::thread([this, slowLane, it] { WorkerLoop(slowLane, it); });
    }
    pool.cv.notify_one();
}

// Under mu: the next work a worker of the lane may take. Fiscal work first; normal work only
// while fewer than MaxWorkers run it, so the rest of the main pool stays for fiscal work.
std::optional<Server::Impl::Job> Server::Impl::Take(bool slowLane) {
    auto pop = [](std::deque<Job>& q) {
        Job j = std::move(q.front());
        q.pop_front();
        return j;
    };
    if (slowLane) {
        if (slowQueue.empty()) return std::nullopt;
        ++slowRunning;
        return pop(slowQueue);
    }
    if (!fiscalQueue.empty()) return pop(fiscalQueue);
    if (normalQueue.empty() || normalRunning >= opts.MaxWorkers) return std::nullopt;
    ++normalRunning;
    Job j = pop(normalQueue);
    j.normal = true;
    return j;
}

void Server::Impl::WorkerLoop(bool slowLane, std::list<std::thread>::iterator self) {
    Pool& pool = slowLane ? slow : main;
    std::unique_lock l(mu);
    while (true) {
        std::optional<Job> job;
        ++pool.idle;
        // Work left when the pool stops is still done (what waits for an answer's end).
        const bool stop = pool.cv.wait_for(l, opts.WorkerIdle, [&] { return (job = Take(slowLane)).has_value() || poolStop; });
        --pool.idle;
        if (!job) {
            if (stop) return;  // the destructor joins this worker
            // Idle too long: this worker ends. It joins the one that ended before it and is
            // joined in turn by the next, or by the destructor.
            std::thread prev = std::exchange(retired, std::move(*self));
            pool.threads.erase(self);
            l.unlock();
            if (prev.joinable()) prev.join();
            return;
        }
        const bool normal = job->normal;
        l.unlock();
        Work(std::move(*job));
        l.lock();
        if (slowLane) --slowRunning;
        if (normal) --normalRunning;
    }
}

void Server::Impl::Work(Job job) {
    if (job.task) {
        try {
            job.task();
        } catch (...) {
            Panic("", std::current_exception());
        }
    }
    auto& c = job.conn;
    if (!c) return;
    if (c->gone) {
        // Nobody waits for the answer: the request is not run.
        c->req.reset();
        c->parser.reset();
        Finished(c, Tail{false, false, false, {}});
    } else {
        Run(c);
    }
}

Result<std::shared_ptr<Stream>> Server::Impl::AttachStream(const std::shared_ptr<Conn>& c, Request& r,
                                                           StreamSource src, bool chunked) {
    auto core = std::make_shared<StreamCore>();
    core->impl = this;
    core->conn = c;
    auto st = std::make_unique<StreamState>();
    st->src = std::move(src);
    st->core = core;
    st->request = r.state;
    st->chunked = chunked;
    {
        std::lock_guard l(r.state->mu);
        r.state->stream = true;
    }
    c->stream = std::move(st);
    return std::shared_ptr<Stream>(core);
}

void Server::Impl::Run(const std::shared_ptr<Conn>& c) {
    Socket s(c->sock.native_handle(), opts.RateWindow, opts.RateBytes);
    Request& r = *c->req;
    auto body = std::make_shared<ConnBody>(s, c->buffer, *c->parser, std::move(c->ahead), std::move(c->aheadErr));
    r.body = body;
    Tail tail{false, false, false, {}};
    try {
        auto reserve = [this, &c](bool take) { return TakeStream(*c, take); };
        auto attach = [this, &c, &r](StreamSource src, bool chunked) {
            return AttachStream(c, r, std::move(src), chunked);
        };
        ConnWriter w(s, r, r.Proto == "HTTP/1.0", !c->parser->keep_alive(), reserve, attach);
        auto panic = [&](std::exception_ptr e) {
            Panic(c->peer, e);
            if (w.Code() == 0) Error(w, "Internal Server Error", 500);
            w.SetClose();
        };
        try {
            handler(w, r);
        } catch (...) {
            panic(std::current_exception());
        }
        if (w.Code() == 413) Refuse(*c, RefusalKind::BodyTooLarge);
        if (!w.Detached() && !c->parser->is_done()) {
            // Drain a small rest so the connection can be kept; otherwise close it.
            char tmp[16384];
            size_t drained = 0;
            while (!c->parser->is_done() && drained < kDrainLimit) {
                auto n = body->Read(tmp, sizeof tmp);
                if (!n || *n == 0) break;
                drained += *n;
            }
            if (!c->parser->is_done()) w.SetClose();
        }
        if (stopping) w.SetClose();
        tail = w.Finish();
    } catch (...) {
        Panic(c->peer, std::current_exception());
        tail = Tail{false, false, c->stream != nullptr, {}};
    }
    r.body.reset();
    body.reset();
    c->req.reset();
    c->parser.reset();
    Finished(c, std::move(tail));
}

void Server::Impl::Finished(const std::shared_ptr<Conn>& c, Tail tail) {
    std::unique_lock l(mu);
    if (!ioStopped) {
        asio::post(io, [this, c, tail = std::move(tail)]() mutable { Answer(c, std::move(tail)); });
        return;
    }
    // Stop has ended the I/O thread: nobody else touches the connection now.
    busy.erase(c);
    l.unlock();
    idleCv.notify_all();
    if (auto& st = c->stream; st && !st->ended) {
        st->ended = true;
        --streamCount;
        auto ended = std::move(st->src.Ended);
        try {
            if (ended) ended();
            if (st->request) st->request->End();
        } catch (...) {
            Panic(c->peer, std::current_exception());
        }
    }
    std::lock_guard cl(c->mu);
    c->closed = true;
    ErrorCode ec;
    c->sock.close(ec);
}

void Server::Impl::LeaveBusy(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard l(mu);
        if (!busy.erase(c)) return;
    }
    idleCv.notify_all();
}

void Server::Impl::Answer(const std::shared_ptr<Conn>& c, Tail tail) {
    {
        std::lock_guard l(c->mu);
        c->current.reset();
    }
    ++c->watch;
    if (!c->closed) {
        ErrorCode ec;
        c->sock.cancel(ec);  // the watch
    }
    (void)Charge(c);
    if (!tail.ok || c->closed) return Close(c);
    if (tail.stream) {
        LeaveBusy(c);
        if (stopping) return Close(c);
        return BeginStream(c);
    }
    auto next = [this, c, keep = tail.keep](ErrorCode ec, size_t) {
        if (ec) return Close(c);
        LeaveBusy(c);
        if (!keep || stopping) return Linger(c);
        WaitRequest(c);
    };
    if (tail.bytes.empty()) return next({}, 0);
    c->out = std::move(tail.bytes);
    Arm(c, Clock::now() + opts.RateWindow);
    asio::async_write(c->sock, asio::buffer(c->out), next);
}

void Server::Impl::BeginStream(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    st.begun = true;
    streams.insert(c);
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    (void)Charge(c);
    ReadGone(c);
    if (st.src.Every.count() > 0) {
        st.tick = std::make_unique<asio::steady_timer>(io);
        st.nextTick = Clock::now() + st.src.Every;
        ArmTick(c);
    }
    Pump(c);
}

// The client sends nothing more on a stream; what it sends is dropped, and its end ends the stream.
void Server::Impl::ReadGone(const std::shared_ptr<Conn>& c) {
    c->sock.async_read_some(asio::buffer(c->stream->sink), [this, c](ErrorCode ec, size_t) {
        if (ec) return Close(c);
        ReadGone(c);
    });
}

void Server::Impl::ArmTick(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    st.tick->expires_at(st.nextTick);
    st.tick->async_wait([this, c](ErrorCode ec) {
        auto& st = *c->stream;
        if (ec || st.ended) return;
        st.tickDue = true;
        st.nextTick += st.src.Every;
        ArmTick(c);
        Pump(c);
    });
}

void Server::Impl::Pump(const std::shared_ptr<Conn>& c) {
    if (!c->stream) return;
    auto& st = *c->stream;
    if (!st.begun || st.ended || st.writing || c->closed) return;
    std::string data;
    if (st.tickDue) {
        st.tickDue = false;
        data = st.src.Tick;
    } else if (st.src.Next) {
        try {
            data = st.src.Next();
        } catch (...) {
            Panic(c->peer, std::current_exception());
            return Close(c);
        }
    }
    if (data.empty()) return;
    st.out = st.chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : std::move(data);
    st.writing = true;
    Arm(c, Clock::now() + opts.RateWindow);
    asio::async_write(c->sock, asio::buffer(st.out), [this, c](ErrorCode ec, size_t) {
        if (ec) return Close(c);
        Disarm(c);
        c->stream->writing = false;
        Pump(c);
    });
}

void Server::Impl::EndStream(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    if (st.ended) return;
    st.ended = true;
    {
        std::lock_guard l(st.core->mu);
        st.core->impl = nullptr;
    }
    if (st.tick) st.tick->cancel();
    streams.erase(c);
    TakeStream(*c, false);
    auto ended = std::move(st.src.Ended);
    st.src = {};
    try {
        if (ended) ended();
    } catch (...) {
        Panic(c->peer, std::current_exception());
    }
    // What waits for the end of the answer (records written to disk) runs on a worker, so
    // that a slow disk does not hold the I/O thread.
    if (auto request = std::move(st.request)) {
        request->done.request_stop();
        std::lock_guard l(mu);
        if (!poolStop) Enqueue(Lane::Normal, Job{nullptr, [request] { request->End(); }});
    }
}

void Server::Impl::SendAndClose(const std::shared_ptr<Conn>& c, std::string bytes) {
    Unwait(c);
    c->out = std::move(bytes);
    c->ahead.Clear();
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    (void)Charge(c);
    Arm(c, Clock::now() + opts.RateWindow);
    asio::async_write(c->sock, asio::buffer(c->out), [this, c](ErrorCode ec, size_t) {
        if (ec) return Close(c);
        Linger(c);
    });
}

// Closes the sending side first and reads what the client still sends for a moment, so that
// unread input does not reset the connection before the answer has arrived.
void Server::Impl::Linger(const std::shared_ptr<Conn>& c) {
    ErrorCode ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    c->out.clear();
    c->buffer.clear();
    Arm(c, Clock::now() + kLinger, true);
    struct Drain {
        Impl* impl;
        std::shared_ptr<Conn> c;
        void operator()(ErrorCode ec = {}, size_t = 0) {
            if (ec) return impl->Close(c);
            c->buffer.clear();
            c->sock.async_read_some(c->buffer.prepare(4096), std::move(*this));
        }
    };
    Drain{this, c}();
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    impl->handler = std::move(handler);
    if (impl->opts.MaxWorkers == 0) impl->opts.MaxWorkers = 1;
    impl->cap = impl->opts.MaxConnections ? impl->opts.MaxConnections : ConnectionCap();
    {
        const auto& o = impl->opts;
        impl->budget = Shares(o.MemoryBudget, o.PeerBudget.value_or(o.MemoryBudget / 8 * 3),
                              o.FiscalMemory.value_or(o.MemoryBudget / 4));
        impl->streamSlots = Shares(o.MaxStreams, o.PeerStreams.value_or(std::max<size_t>(1, o.MaxStreams / 4)),
                                   o.LoopbackStreams.value_or(o.MaxStreams / 8));
        impl->refusals = std::make_unique<ratelimit::Limiter>(
            ratelimit::Options{.PerKey = 1, .Window = o.RefusalWindow, .MaxKeys = kRefusalPeers});
    }
    const auto& o = impl->opts;
    std::string addr = fmt::format("{}:{}", o.Host.find(':') != std::string::npos ? "[" + o.Host + "]" : o.Host, o.Port);
    auto fail = [&](std::string_view op, int err) {
        return kvirn::Fail(Errorf("listen tcp {}: {}: {}", addr, op, ErrnoText(err)));
    };
    int fd = -1;
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto try6 = [&](const in6_addr& a) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    impl->family = bound.ss_family;
    impl->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ErrorCode ec;
    impl->acceptor.assign(impl->family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("listen", ec.value());
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    Stop(0ms);
    auto& m = *impl_;
    std::list<std::thread> all;
    {
        std::lock_guard l(m.mu);
        m.poolStop = true;
        all.splice(all.end(), m.main.threads);
        all.splice(all.end(), m.slow.threads);
    }
    m.main.cv.notify_all();
    m.slow.cv.notify_all();
    for (auto& t : all)
        if (t.joinable()) t.join();
    // Once the others have ended, none ends after the last one that retired.
    std::thread last;
    {
        std::lock_guard l(m.mu);
        last = std::move(m.retired);
    }
    if (last.joinable()) last.join();
}

void Server::Start() {
    auto& m = *impl_;
    std::lock_guard l(m.mu);
    if (m.ioThread.joinable() || m.stopped) return;
    asio::post(m.io, [&m] { m.AcceptSome(); });
    m.ioThread = std::thread([&m] {
        // A failure in one connection's handler must not end the others: serve on.
        while (true) {
            try {
                m.io.run();
                return;
            } catch (...) {
                m.Panic("", std::current_exception());
            }
        }
    });
}

void Server::Stop(std::chrono::milliseconds grace) {
    auto& m = *impl_;
    bool running;
    {
        std::lock_guard l(m.mu);
        if (m.stopped) return;
        m.stopped = true;
        m.stopping = true;
        running = m.ioThread.joinable();
    }
    // Stop accepting and close every connection that waits for a request.
    auto closeWaiting = [&m] {
        ErrorCode ec;
        m.acceptor.close(ec);
        m.acceptRetry.cancel();
        auto all = m.waiting;
        for (auto& c : all) m.Close(c);
        auto streams = m.streams;
        for (auto& c : streams) m.Close(c);
    };
    if (running) {
        std::promise<void> done;
        asio::post(m.io, [&] {
            closeWaiting();
            done.set_value();
        });
        done.get_future().wait();
    } else {
        closeWaiting();
    }

    auto endStreams = [&m](bool closeAll) {
        std::lock_guard l(m.mu);
        for (auto& c : m.busy) {
            std::lock_guard cl(c->mu);
            if (c->current) c->current->done.request_stop();
            if (closeAll && !c->closed) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
        }
    };
    endStreams(false);
    {
        auto until = Clock::now() + grace;
        std::unique_lock l(m.mu);
        m.idleCv.wait_until(l, until, [&] { return m.busy.empty(); });
    }
    // What is left is closed: queued requests are not started, running handlers see their
    // sockets shut.
    std::deque<std::shared_ptr<Conn>> dropped;
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard l(m.mu);
        for (auto* q : {&m.fiscalQueue, &m.normalQueue, &m.slowQueue}) {
            for (auto& j : *q) {
                if (j.conn) dropped.push_back(std::move(j.conn));
                if (j.task) tasks.push_back(std::move(j.task));
            }
            q->clear();
        }
    }
    endStreams(true);
    {
        std::lock_guard l(m.mu);
        for (auto& c : dropped) m.busy.erase(c);
        m.ioStopped = true;
    }
    m.work.reset();
    m.io.stop();
    if (m.ioThread.joinable()) m.ioThread.join();
    for (auto& c : dropped) {
        std::lock_guard cl(c->mu);
        c->closed = true;
        ErrorCode ec;
        c->sock.close(ec);
    }
    // Handed-off tasks still run, here, now that nothing else does.
    for (auto& t : tasks) {
        try {
            t();
        } catch (...) {
            m.Panic("", std::current_exception());
        }
    }
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace kvirn::http
