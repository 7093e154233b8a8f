// One connection of the server. While it waits for a request (reading its head and its body)
// only the I/O thread touches it; once the request is complete a worker owns it until the
// handler has returned and hands it back. mu guards what Stop reads from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/http/body.hpp"
#include "lib/http/budget.hpp"
#include "lib/http/head.hpp"
#include "lib/http/server.hpp"
#include "lib/http/streams.hpp"

namespace kvirn::http {

// A head must fit whole in a connection's buffer.
inline constexpr size_t kBufferLimit = kHeaderLimit + (8 << 10);

struct Conn {
    explicit Conn(boost::asio::io_context& io) : sock(io), timer(io), buffer(kBufferLimit) {}

    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer;
    uint64_t armed = 0;         // generation of the deadline in force
    bool idleDeadline = false;  // the deadline in force ends a wait, not a transfer
    std::string peer;
    std::string addr;  // the peer's IP address
    std::string host;  // HostKey of addr
    std::string key;   // the key its shares count under (see Server::Impl::DecideKey)
    bool loopback = false;
    Lane lane = Lane::Normal;  // of the request being read; Normal until its head is read
    bool keyed = true;         // what it holds counts in its peer's share (while a request is read)
    bool forward = false;      // the request is a forward this process sent itself (Forwards)
    bool large = false;        // its body is beyond ServerOptions::FiscalBody
    Clock::time_point accepted;
    bool first = true;
    boost::beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    Ahead ahead;  // body bytes read ahead
    std::string aheadErr;
    size_t rateGot = 0;  // body bytes since the deadline last moved
    size_t charged = 0;  // bytes counted against the memory budget
    size_t unread = 0;   // what the client still sends of a body answered unread
    std::unique_ptr<Request> req;
    std::string out;  // bytes being written by the I/O thread
    Held outHeld;     // what out holds of the budget
    // Where it waits on the I/O thread (Idle): for no request, its first, its next, or the
    // rest of one begun.
    enum Stage : uint8_t { kNone, kFresh, kBetween, kReading, kStages };
    Stage stage = kNone;
    std::list<std::shared_ptr<Conn>>::iterator stagePos;
    uint64_t watch = 0;             // generation of the watch for the client leaving
    std::atomic<bool> gone{false};  // the client left while its request waited or ran
    std::unique_ptr<StreamState> stream;

    std::mutex mu;
    bool closed = false;
    std::shared_ptr<RequestState> current;
};

}  // namespace kvirn::http
