// The HTTP/1.1 server: a dual-stack listener whose connections wait for their requests on
// one I/O thread (asynchronous reads with the header and idle time-outs, bodies read ahead at
// a minimum rate), handlers on bounded pools of worker threads that end when idle (fiscal
// requests with a reserve of their own, slow ones in a lane apart, each peer address on a
// share of them), stream answers sent from the I/O thread, and a graceful stop that gives busy
// requests a grace period and then closes them. Idle or slowly sending connections hold no
// thread, so they cannot keep others waiting, and what they make the server hold in memory,
// requests read and answers being written, is bounded per peer address and in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/forwards.hpp"
#include "lib/http/http.hpp"

namespace kvirn::http {

// The kind of work a request is, told from its method and path before its body is read: the
// fiscal routes (invoice, PIN; status after them) have a reserve of the server's resources,
// slow routes (reports, images, uploads, lists) a lane of their own, the rest the common pool.
enum class Lane : uint8_t { Normal, Fiscal, Slow, Status };

// Whether the lane's requests are served from the fiscal reserve.
constexpr bool Reserved(Lane lane) { return lane == Lane::Fiscal || lane == Lane::Status; }

// While one lives, the handler on this thread only waits (for its client, for a request it sent):
// a worker of the common pool gives its run slot to other work meanwhile and takes one back,
// before new work, when it ends. Elsewhere it does nothing.
class Waiting {
public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    bool released_ = false;
};

// Why the server refused a request or closed a connection on a client.
enum class RefusalKind : uint8_t {
    HeadTooLarge,  // 431: a head or trailer beyond the limits
    Busy,          // 503: the read-ahead memory is taken
    Streams,       // 503: the stream slots are taken
    BodyTooLarge,  // 413: a body beyond its route's limit
    Slow,          // closed: the client sent or read too slowly
    LaneFull,      // 503: the lane of slow routes and its queue are taken
    AnswerMemory,  // 503: the answer would hold more memory than is left
    QueueFull,     // 503: too many requests wait for a worker, in all or from the peer
};

// The log text of a refusal, such as "http: request refused: head too large".
std::string_view RefusalText(RefusalKind kind);

struct ServerOptions {
    // Empty: all interfaces (dual-stack "::", else "0.0.0.0"). Tests give "127.0.0.1".
    std::string Host;
    uint16_t Port = 0;  // 0: any free port (see Server::Port)
    std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds IdleTimeout = std::chrono::seconds(90);
    // The most connections open at once; 0: seven eighths of the open-file soft limit at
    // Listen. At the cap a connection that never sent a request (the longest waiting first),
    // else the one that has sent nothing for longest, is closed to make room, whichever host
    // holds it; one in the middle of a request never is. When every connection is busy or
    // mid-request, accepting waits.
    size_t MaxConnections = 0;
    // The handlers of the common pool (normal work) running at once, not counting those that
    // only wait (see Waiting); further requests wait for one, and a request whose client has
    // left before a worker took it is dropped. 0: four for each core this process may run on.
    size_t MaxWorkers = 0;
    // The workers of the fiscal reserve: only fiscal requests take them, invoices and the PIN
    // of a peer address before its status, so that other load never delays them.
    size_t FiscalWorkers = 16;
    // The most common handlers of one peer address running at once; its further requests wait
    // while other peers' requests take turns. Unset: a quarter of MaxWorkers, at least 2.
    std::optional<size_t> PeerWorkers;
    // The most fiscal handlers of one peer address at once, its status calls one fewer; unset:
    // a quarter of FiscalWorkers (at least 2) and one more, kept for its invoices and PIN.
    std::optional<size_t> PeerFiscalWorkers;
    // Common handlers that may wait without their run slot beyond MaxWorkers, in all (a new
    // one starts only while there is room); one address's handlers, running or waiting, are at
    // most its PeerWorkers and a sixteenth of these.
    size_t MaxWaiting = 256;
    // Normal and status requests waiting for a worker, in all and of one peer address; beyond,
    // a request is refused with 503 and Retry-After.
    size_t MaxQueued = 4096;
    size_t PeerQueued = 256;
    // Invoices and PIN entries waiting for a fiscal worker, in all. When all places are taken,
    // one of an address with at least two fewer waiting than the address with the most takes
    // the place of that address's newest, which is answered 503 with Retry-After, unrun; so an
    // address with nothing waiting finds a place while fewer addresses wait than there are
    // places, and an address alone may take them all. Otherwise 503 and Retry-After. Beyond
    // PeerFiscalQueued of them an address waits only with bodies of at most FiscalQueuedBody, so
    // that what one address's waiting invoices hold of the memory budget stays bounded.
    size_t MaxFiscalQueued = 512;
    size_t PeerFiscalQueued = 32;
    size_t FiscalQueuedBody = 64 << 10;
    // Added to the nice value of the workers outside the fiscal reserve.
    int WorkerNice = 5;
    // The slow lane: its workers, and the requests that may wait for one; a slow request
    // beyond is refused with 503 and Retry-After. Slow requests hold no other worker. One peer
    // address runs at most PeerSlowWorkers at once (unset: a quarter of SlowWorkers, at least
    // one) and has at most PeerSlowQueue waiting (unset: a quarter of SlowQueue, at least one);
    // the addresses waiting take turns.
    size_t SlowWorkers = 4;
    size_t SlowQueue = 64;
    std::optional<size_t> PeerSlowWorkers;
    std::optional<size_t> PeerSlowQueue;
    // A worker that has had nothing to do this long ends; the next request starts another.
    std::chrono::milliseconds WorkerIdle = std::chrono::seconds(3);
    // Bodies are read, and answers written, at a minimum rate: at least RateBytes (or what is
    // left) within each RateWindow, else the connection is closed.
    std::chrono::milliseconds RateWindow = std::chrono::seconds(10);
    size_t RateBytes = 4096;
    // The body read before a handler is given a worker; the handler reads the rest itself.
    size_t BodyAhead = (16 << 20) + (64 << 10);
    // The bytes of unfinished heads and bodies read ahead, all connections together, held until
    // the answer, and of answers being written (what is kept of a short one until it has gone
    // out, the piece of a long one being sent); a request that would need more is refused with
    // 503, as is an answer (with Retry-After) before anything of it is sent, unless it is of
    // the fiscal lane. A read-ahead buffer grows with what has arrived, not with what was
    // announced.
    size_t MemoryBudget = 256 << 20;
    // What the connections of one peer address (see ShareKey) may hold of MemoryBudget while their requests are read and their answers written;
    // unset: three eighths of it.
    std::optional<size_t> PeerBudget;
    // The part of MemoryBudget that only requests of the fiscal reserve's lanes may use, with a
    // body of at most FiscalBody (a larger one is read under the peer's ordinary share and runs
    // in the common pool); unset: a quarter.
    std::optional<size_t> FiscalMemory;
    size_t FiscalBody = 1 << 20;
    // The most stream answers at once; StartStream fails beyond.
    size_t MaxStreams = 1024;
    // The most stream answers of one peer address; unset: a quarter of MaxStreams, at least one.
    std::optional<size_t> PeerStreams;
    // Stream slots that only loopback peers may take; unset: an eighth of MaxStreams.
    std::optional<size_t> LoopbackStreams;
    // The tickets of this process's requests to itself: such a request is charged to the
    // client of its original (see Forwards). Unset: the field is left as sent and counts for nothing.
    std::shared_ptr<const http::Forwards> Forwards;
    // Tells a request's lane from its method and its path (decoded, not yet cleaned), once its
    // head is read; unset: every request is Normal.
    std::function<Lane(std::string_view method, std::string_view path)> LaneOf;
    // Called, on a worker's thread, for a request not run because its client had gone before a
    // worker took it.
    std::function<void(const Request& r)> Dropped;
    // Called when a handler or the reading of a request throws, with the client's address
    // (empty when not known) and the exception's text.
    std::function<void(std::string_view client, std::string_view err)> Panic;
    // Called when a request is refused (431, 503, 413) or a connection closed on a slow client,
    // at most once a RefusalWindow for each peer address and kind, with the address, the
    // request's method and path as far as they were read (the path without its query), and how
    // many refusals of that peer and kind were left out in the window before. A window that
    // ended with refusals left out and none since is reported by itself: method and path empty.
    std::function<void(std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                       uint64_t leftOut)>
        Refused;
    std::chrono::milliseconds RefusalWindow = std::chrono::minutes(1);
};

class Server {
public:
    // Binds and listens; serving starts with Start. The error is the system's, such as
    // "listen tcp :8990: bind: address already in use".
    static Result<std::unique_ptr<Server>> Listen(ServerOptions opts, Handler handler);
    ~Server();  // stops (no grace) and joins every thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the I/O thread; workers start as requests arrive and end when idle.
    void Start();
    // Stops accepting, ends event streams and idle connections, waits up to grace for busy
    // requests, then closes what is left. Returns within grace; safe to call twice.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // The port listened on.
    uint16_t Port() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvirn::http
