// Stream answers (notifications): once a handler has started one, the I/O thread sends what
// its source gives, and a keep-alive each period, until the client leaves or the server stops,
// holding no worker. Stream slots are shared out per peer address, some kept for loopback.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/http/http.hpp"
#include "lib/http/server.hpp"
#include "lib/http/shares.hpp"
#include "lib/http/socket.hpp"

namespace kvirn::http {

struct Conn;
class Streams;

// What the streams need of the connections' state machine.
class StreamHost {
public:
    virtual void Close(const std::shared_ptr<Conn>& c) = 0;
    // The deadline of the write in progress.
    virtual void ArmWrite(const std::shared_ptr<Conn>& c) = 0;
    virtual void Disarm(const std::shared_ptr<Conn>& c) = 0;
    virtual void Panic(std::string_view client, std::exception_ptr e) = 0;
    virtual void Refuse(const Conn& c, RefusalKind kind) = 0;
    // Runs the task on a worker.
    virtual void Later(std::function<void()> task) = 0;

protected:
    ~StreamHost() = default;
};

// The stream handle given to a stream's source: it wakes the I/O thread while the stream lasts.
struct StreamCore final : Stream {
    std::mutex mu;
    Streams* owner = nullptr;  // null once the stream has ended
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
    std::unique_ptr<boost::asio::steady_timer> tick;
    Clock::time_point nextTick;
    std::string out;
    char sink[512];
};

class Streams {
public:
    Streams(boost::asio::io_context& io, StreamHost& host, size_t most, size_t perPeer, size_t loopback)
        : io_(io), host_(host), slots_(most, perPeer, loopback) {}

    // Takes a stream slot for the connection's peer, or gives one back; false, with the
    // refusal reported, when none is left for it. Any thread.
    bool Take(const Conn& c, bool take);
    // Worker: makes the connection's answer the stream of src once the handler returns.
    Result<std::shared_ptr<Stream>> Attach(const std::shared_ptr<Conn>& c, Request& r, StreamSource src, bool chunked);
    // I/O thread: the head has been sent; the stream goes on from here.
    void Begin(const std::shared_ptr<Conn>& c);
    // I/O thread: sends what the source has, unless a write is in progress.
    void Pump(const std::shared_ptr<Conn>& c);
    // I/O thread: ends the stream of a closing connection, once.
    void End(const std::shared_ptr<Conn>& c);
    // Ends the stream of a connection after the I/O thread has stopped.
    void EndStopped(const std::shared_ptr<Conn>& c);
    // Has the I/O thread pump the stream of the connection, if it is still there. Any thread.
    void Wake(std::weak_ptr<Conn> c);
    // I/O thread: the connections with a stream going on.
    std::vector<std::shared_ptr<Conn>> All() const { return {live_.begin(), live_.end()}; }

private:
    void ReadGone(const std::shared_ptr<Conn>& c);
    void ArmTick(const std::shared_ptr<Conn>& c);

    boost::asio::io_context& io_;
    StreamHost& host_;
    std::mutex mu_;  // guards slots_; taken alone
    Shares slots_;
    std::unordered_set<std::shared_ptr<Conn>> live_;  // I/O thread only
};

}  // namespace kvirn::http
