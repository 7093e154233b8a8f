#include "lib/http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/http/budget.hpp"
#include "lib/http/conn.hpp"
#include "lib/http/forwards.hpp"
#include "lib/http/head.hpp"
#include "lib/http/idle.hpp"
#include "lib/http/peer.hpp"
#include "lib/http/refusals.hpp"
#include "lib/http/streams.hpp"
#include "lib/http/workers.hpp"
#include "lib/http/writer.hpp"

namespace kvirn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kDrainLimit = 256 << 10;  // unread body drained before keeping a connection
constexpr size_t kFirstRead = 512;         // what a connection waiting for a request holds
constexpr size_t kAcceptBurst = 64;        // connections accepted before other work has a turn
constexpr auto kLinger = 500ms;            // reading after the answer, before closing
constexpr auto kLingerMost = 10s;          // ... and while the rest of a refused body still arrives
constexpr size_t kAheadPiece = 64 << 10;   // a read-ahead buffer grows by pieces of this size
constexpr size_t kAheadFirst = 4096;       // the first piece of a large body

// Seven eighths of the open-file soft limit: the rest stays for the program's own files.
size_t ConnectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
    size_t soft = static_cast<size_t>(rl.rlim_cur);
    return std::max<size_t>(16, soft - soft / 8);
}

// Whether the client has gone: the connection is closed, the watch saw its input end, or it
// has ended now, also behind bytes not read yet (a pipelined request), which a peek at the
// next byte would take for a client still there. Marks the connection so and ends the wait of
// its request. From any thread.
bool ClientGone(Conn& c) {
    if (c.gone) return true;
    std::lock_guard l(c.mu);
    if (c.closed) return true;
    pollfd p{c.sock.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    c.gone = true;
    if (c.current) c.current->done.request_stop();
    return true;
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

constexpr size_t kWorkersPerCore = 4;

Workers::Options WorkerOptions(const ServerOptions& o) {
    const size_t normal = o.MaxWorkers ? o.MaxWorkers : kWorkersPerCore * Cores();
    const size_t fiscal = std::max<size_t>(1, o.FiscalWorkers);
    const size_t perPeer = std::max<size_t>(1, o.PeerWorkers.value_or(std::max<size_t>(2, normal / 4)));
    return {.normal = normal,
            .fiscal = fiscal,
            .perPeer = perPeer,
            .perPeerFiscal = std::max<size_t>(1, o.PeerFiscalWorkers.value_or(std::max<size_t>(2, fiscal / 4) + 1)),
            .waiting = o.MaxWaiting,
            .peerHeld = perPeer + o.MaxWaiting / 16,
            .queue = o.MaxQueued,
            .peerQueue = o.PeerQueued,
            .fiscalQueue = o.MaxFiscalQueued,
            .peerFiscalQueue = o.PeerFiscalQueued,
            .fiscalQueueBody = o.FiscalQueuedBody,
            .slow = o.SlowWorkers,
            .perPeerSlow = std::max<size_t>(1, o.PeerSlowWorkers.value_or(o.SlowWorkers / 4)),
            .slowQueue = o.SlowQueue,
            .peerSlowQueue = std::max<size_t>(1, o.PeerSlowQueue.value_or(o.SlowQueue / 4)),
            .nice = o.WorkerNice,
            .idle = o.WorkerIdle};
}

}  // namespace

// The connection state machine: accepting, reading heads and bodies ahead on the I/O thread,
// handing complete requests to the workers, sending what their answers leave, keeping
// connections for the next request, and stopping.
struct Server::Impl final : StreamHost {
    explicit Impl(ServerOptions o)
        : opts(std::move(o)),
          budget(opts.MemoryBudget, opts.PeerBudget.value_or(opts.MemoryBudget / 8 * 3),
                 opts.FiscalMemory.value_or(opts.MemoryBudget / 4)),
          streams(io, *this, opts.MaxStreams, opts.PeerStreams.value_or(std::max<size_t>(1, opts.MaxStreams / 4)),
                  opts.LoopbackStreams.value_or(opts.MaxStreams / 8)),
          refusals(opts.Refused, opts.RefusalWindow),
          workers(WorkerOptions(opts), [this](Job job) { Work(std::move(job)); }) {}

    ServerOptions opts;
    // Before the connections: what they hold is given back to it as they go.
    MemoryBudget budget;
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
    Idle idle;  // I/O thread only: the connections waiting for a request or reading one
    Streams streams;
    RefusalReports refusals;

    std::mutex mu;
    std::condition_variable idleCv;
    std::unordered_set<std::shared_ptr<Conn>> busy;  // queued, running or answering
    bool ioStopped = false;
    bool stopped = false;
    Workers workers;  // last: its workers end before the rest goes

    void Panic(std::string_view client, std::exception_ptr e) override {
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
    void GaveWay(const std::shared_ptr<Conn>& c);
    void Watch(const std::shared_ptr<Conn>& c);
    void Unwatch(const std::shared_ptr<Conn>& c);
    void Answer(const std::shared_ptr<Conn>& c, Tail tail);
    void SendAndClose(const std::shared_ptr<Conn>& c, std::string bytes);
    void Linger(const std::shared_ptr<Conn>& c);
    void KeepUnread(const std::shared_ptr<Conn>& c);
    void Arm(const std::shared_ptr<Conn>& c, Clock::time_point deadline, bool idle = false);
    void ArmWrite(const std::shared_ptr<Conn>& c) override { Arm(c, Clock::now() + opts.RateWindow); }
    void Disarm(const std::shared_ptr<Conn>& c) override;
    void Close(const std::shared_ptr<Conn>& c) override;
    void Unwait(const std::shared_ptr<Conn>& c);
    bool Charge(const std::shared_ptr<Conn>& c);
    const std::string& ShareKey(const Conn& c) const;
    bool FromReserve(const Conn& c) const { return Reserved(c.lane) && !c.large; }
    void KeyCharge(const std::shared_ptr<Conn>& c, bool keyed);
    void DecideKey(const std::shared_ptr<Conn>& c, Request& r);
    void SetKey(const std::shared_ptr<Conn>& c, const std::string& key);
    void Ready(const std::shared_ptr<Conn>& c);
    void RefuseAndClose(const std::shared_ptr<Conn>& c, const Refusal& r, std::optional<RefusalKind> kind);
    // From any thread.
    void Refuse(const Conn& c, RefusalKind kind) override;
    void Later(std::function<void()> task) override { workers.Post(Lane::Normal, Job{nullptr, std::move(task)}); }

    // Workers.
    Lane LaneFor(const Request& r);
    void Work(Job job);
    void Run(const std::shared_ptr<Conn>& c);
    void Finished(const std::shared_ptr<Conn>& c, Tail tail);
    void LeaveBusy(const std::shared_ptr<Conn>& c);
};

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
        if (open.load() >= cap && !idle.Victim()) return retryLater();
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
    c->host = HostKey(c->addr);
    c->key = c->host;
    c->loopback = a.loopback;
    c->accepted = Clock::now();
    ++open;
    WaitRequest(c);
}

bool Server::Impl::EvictOne() {
    auto c = idle.Victim();
    if (!c) return false;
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
    idle.Leave(*c);
}

// Counts what the connection holds against the budget; false when it grew beyond it or
// beyond its peer's share.
bool Server::Impl::Charge(const std::shared_ptr<Conn>& c) {
    size_t now = c->buffer.capacity() + c->ahead.Held();
    const auto& key = ShareKey(*c);
    bool ok = true;
    if (now > c->charged) ok = budget.Add(key, now - c->charged, FromReserve(*c));
    else budget.Sub(key, c->charged - now);
    c->charged = now;
    return ok;
}

const std::string& Server::Impl::ShareKey(const Conn& c) const {
    static const std::string none;
    return c.keyed ? c.key : none;
}

// Moves what the connection holds into or out of its peer's share: a request handed to a
// worker no longer counts in it, though its bytes stay in the budget until the answer.
void Server::Impl::KeyCharge(const std::shared_ptr<Conn>& c, bool keyed) {
    if (c->keyed == keyed) return;
    const std::string& from = ShareKey(*c);
    c->keyed = keyed;
    budget.Move(from, ShareKey(*c), c->charged);
}

// The key that a request's shares (memory, workers, streams) count under: its peer's host
// (HostKey), or for a forward this process sent itself the host of its original's client.
// Decided here, once the head is read and before the body is read ahead.
void Server::Impl::DecideKey(const std::shared_ptr<Conn>& c, Request& r) {
    std::string client = opts.Forwards ? opts.Forwards->Claim(r, c->loopback) : std::string();
    c->forward = !client.empty();
    SetKey(c, c->forward ? HostKey(client) : c->host);
}

// Moves what the connection holds in its share to the share of key.
void Server::Impl::SetKey(const std::shared_ptr<Conn>& c, const std::string& key) {
    if (c->key == key) return;
    if (c->keyed) budget.Move(c->key, key, c->charged);
    c->key = key;
}

void Server::Impl::Ready(const std::shared_ptr<Conn>& c) {
    KeyCharge(c, false);
    Dispatch(c);
}

void Server::Impl::RefuseAndClose(const std::shared_ptr<Conn>& c, const Refusal& r, std::optional<RefusalKind> kind) {
    if (kind) Refuse(*c, *kind);
    SendAndClose(c, r.Wire());
}

void Server::Impl::Refuse(const Conn& c, RefusalKind kind) {
    const auto leftOut = refusals.Due(c.addr, kind);
    if (!leftOut) return;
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
    refusals.Send(c.addr, kind, std::move(method), std::move(path), *leftOut);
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
    if (c->stream) streams.End(c);
    budget.Sub(ShareKey(*c), c->charged);
    c->charged = 0;
    c->outHeld.Release();
    --open;
    LeaveBusy(c);
}

void Server::Impl::WaitRequest(const std::shared_ptr<Conn>& c) {
    if (stopping) return Close(c);
    KeyCharge(c, true);
    SetKey(c, c->host);
    if (c->buffer.size() > 0) {  // the next request has begun already
        idle.Reading(c);
        ReadHeader(c, Clock::now() + opts.HeaderTimeout);
        return;
    }
    c->buffer.shrink_to_fit();
    (void)Charge(c);
    const bool first = c->first;
    if (first) idle.Fresh(c);
    else idle.Between(c);
    Arm(c, first ? c->accepted + opts.HeaderTimeout : Clock::now() + opts.IdleTimeout, true);
    c->sock.async_read_some(c->buffer.prepare(kFirstRead), [this, c, first](ErrorCode ec, size_t n) {
        if (ec) return Close(c);
        c->buffer.commit(n);
        idle.Reading(c);
        ReadHeader(c, first ? c->accepted + opts.HeaderTimeout : Clock::now() + opts.HeaderTimeout);
    });
}

void Server::Impl::ReadHeader(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
    Arm(c, deadline);
    c->lane = Lane::Normal;
    c->large = false;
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
    // A body larger than an invoice as POS programs send it is not the reserve's.
    if (auto cl = c->parser->content_length(); cl && *cl > opts.FiscalBody) c->large = true;
    DecideKey(c, *r);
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
        if (c->ahead.Size() + want > opts.FiscalBody) c->large = true;
        if (!budget.Fits(ShareKey(*c), want, FromReserve(*c))) return RefuseAndClose(c, Busy(), RefusalKind::Busy);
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
    // A request with a large body runs in the common pool, a forward in no address's share.
    const Lane lane = c->large && Reserved(c->lane) ? Lane::Normal : c->lane;
    const std::string key = c->forward ? std::string() : c->key;
    if (!c->forward && !workers.Room(lane, key, c->ahead.Size())) {
        Refuse(*c, lane == Lane::Slow ? RefusalKind::LaneFull : RefusalKind::QueueFull);
        Disarm(c);
        c->req.reset();
        c->parser.reset();
        return SendAndClose(c, RetryLaterWire());
    }
    Disarm(c);
    Unwait(c);
    {
        std::lock_guard l(c->mu);
        if (c->closed) return;
        c->current = c->req->state;
    }
    c->gone = false;
    c->req->state->gone = [weak = std::weak_ptr<Conn>(c)] {
        auto conn = weak.lock();
        return !conn || ClientGone(*conn);
    };
    // With the whole request read, any end of the input means the client has left.
    if (c->parser->is_done()) Watch(c);
    std::optional<Job> gave;
    {
        std::lock_guard l(mu);
        if (stopping) c->req->state->done.request_stop();
        busy.insert(c);
        // A forward runs at once, in no share of workers: its original waits for it.
        gave = workers.Post(lane, Job{c, {}, key, c->forward});
    }
    if (gave && gave->conn) GaveWay(gave->conn);
}

// A request that waited for a worker has given its place to another address's: it is not run,
// and its client is told to retry.
void Server::Impl::GaveWay(const std::shared_ptr<Conn>& c) {
    Unwatch(c);
    LeaveBusy(c);
    if (c->closed) return;
    Refuse(*c, RefusalKind::QueueFull);
    c->req.reset();
    c->parser.reset();
    SendAndClose(c, RetryLaterWire());
}

void Server::Impl::Watch(const std::shared_ptr<Conn>& c) {
    // The input may have ended before the watch began (with the request, or behind the next).
    if (c->closed || ClientGone(*c)) return;
    uint64_t gen = ++c->watch;
    // The reactor waits for edges: a wait ends when something new happens on the socket (bytes
    // arrive, the input ends), not while bytes lie unread, so watching on behind a pipelined
    // request costs a look at each arrival and never spins.
    c->sock.async_wait(tcp::socket::wait_read, [this, c, gen](ErrorCode ec) {
        if (ec || gen != c->watch || c->closed) return;
        Watch(c);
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
    if (ClientGone(*c)) {
        // Nobody waits for the answer: the request is not run.
        if (opts.Dropped) {
            try {
                opts.Dropped(*c->req);
            } catch (...) {
                Panic(c->peer, std::current_exception());
            }
        }
        c->req.reset();
        c->parser.reset();
        Finished(c, Tail{false, false, false, {}});
    } else {
        Run(c);
    }
}

void Server::Impl::Run(const std::shared_ptr<Conn>& c) {
    Socket s(c->sock.native_handle(), opts.RateWindow, opts.RateBytes);
    Request& r = *c->req;
    auto body = std::make_shared<ConnBody>(s, c->buffer, *c->parser, std::move(c->ahead), std::move(c->aheadErr));
    r.body = body;
    Tail tail{false, false, false, {}};
    try {
        auto reserve = [this, &c](bool take) { return streams.Take(*c, take); };
        auto attach = [this, &c, &r](StreamSource src, bool chunked) {
            return streams.Attach(c, r, std::move(src), chunked);
        };
        ConnWriter w(s, r, r.Proto == "HTTP/1.0", !c->parser->keep_alive(), Held(budget, c->key, Reserved(c->lane)),
                     reserve, attach);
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
        if (w.Refused()) Refuse(*c, RefusalKind::AnswerMemory);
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
        // Nobody reads what follows once the client has gone (for a forward, also its original's):
        // an answer the handler left unwritten is not sent (the connection just closes), one it
        // wrote goes out as the last.
        const bool gone = !w.Detached() && r.Gone();
        if (gone) w.SetClose();
        tail = gone && w.Code() == 0 ? Tail{false, false, false, {}} : w.Finish();
    } catch (...) {
        Panic(c->peer, std::current_exception());
        tail = Tail{false, false, c->stream != nullptr, {}};
    }
    r.body.reset();
    body.reset();
    c->req.reset();
    KeepUnread(c);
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
    streams.EndStopped(c);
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

// The request has ended for the I/O thread: its watch for the client leaving ends.
void Server::Impl::Unwatch(const std::shared_ptr<Conn>& c) {
    {
        std::lock_guard l(c->mu);
        c->current.reset();
    }
    ++c->watch;
    if (!c->closed) {
        ErrorCode ec;
        c->sock.cancel(ec);  // the watch
    }
}

void Server::Impl::Answer(const std::shared_ptr<Conn>& c, Tail tail) {
    Unwatch(c);
    (void)Charge(c);
    if (!tail.ok || c->closed) return Close(c);
    if (tail.stream) {
        LeaveBusy(c);
        if (stopping) return Close(c);
        c->buffer.clear();
        c->buffer.shrink_to_fit();
        (void)Charge(c);
        return streams.Begin(c);
    }
    auto next = [this, c, keep = tail.keep](ErrorCode ec, size_t) {
        c->outHeld.Release();
        if (ec) return Close(c);
        LeaveBusy(c);
        if (!keep || stopping) return Linger(c);
        WaitRequest(c);
    };
    if (tail.bytes.empty()) return next({}, 0);
    c->out = std::move(tail.bytes);
    c->outHeld = std::move(tail.memory);
    Arm(c, Clock::now() + opts.RateWindow);
    asio::async_write(c->sock, asio::buffer(c->out), next);
}

void Server::Impl::SendAndClose(const std::shared_ptr<Conn>& c, std::string bytes) {
    Unwait(c);
    KeepUnread(c);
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

// Notes what the client still sends of a body it was answered before it was read.
void Server::Impl::KeepUnread(const std::shared_ptr<Conn>& c) {
    c->unread = 0;
    if (!c->parser || c->parser->is_done()) return;
    auto rest = c->parser->is_header_done() ? c->parser->content_length_remaining() : boost::none;
    c->unread = rest ? std::min<uint64_t>(*rest, opts.BodyAhead) : opts.BodyAhead;
}

// Closes the sending side first and reads what the client still sends, so that unread input
// does not reset the connection before the answer has arrived: for a moment, and while the
// rest of a body answered unread keeps arriving (a client sending a large body reads the
// answer only once it is sent), up to kLingerMost.
void Server::Impl::Linger(const std::shared_ptr<Conn>& c) {
    ErrorCode ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    c->out.clear();
    c->buffer.clear();
    const auto now = Clock::now();
    Arm(c, now + kLinger, true);
    struct Drain {
        Impl* impl;
        std::shared_ptr<Conn> c;
        Clock::time_point most;
        void operator()(ErrorCode ec = {}, size_t n = 0) {
            if (ec) return impl->Close(c);
            c->buffer.clear();
            if (n > 0 && c->unread > 0) {
                c->unread -= std::min(n, c->unread);
                if (c->unread > 0) impl->Arm(c, std::min(Clock::now() + kLinger, most), true);
            }
            c->sock.async_read_some(c->buffer.prepare(4096), std::move(*this));
        }
    };
    Drain{this, c, now + kLingerMost}();
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts, Handler handler) {
    auto impl = std::make_unique<Impl>(std::move(opts));
    impl->handler = std::move(handler);
    impl->cap = impl->opts.MaxConnections ? impl->opts.MaxConnections : ConnectionCap();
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
    impl_->workers.Join();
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
        auto all = m.idle.All();
        for (auto& c : all) m.Close(c);
        for (auto& c : m.streams.All()) m.Close(c);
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
        for (auto& j : m.workers.TakeQueued()) {
            if (j.conn) dropped.push_back(std::move(j.conn));
            if (j.task) tasks.push_back(std::move(j.task));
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
