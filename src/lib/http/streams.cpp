/*
 * Carries a stream answer from its slot to its end. Attach prepares the state, Begin starts the
 * timer and the read that notices the client leaving, and Pump then does the sending. A tick, a
 * wake-up and each finished write call Pump, whose writing flag keeps a single write under way.
 * End runs its steps once per stream: it cuts off the handle, gives the slot back and leaves the
 * request's last work to a worker.
 */
#include "lib/http/streams.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/conn.hpp"

namespace kvirn::http {

namespace asio = boost::asio;

// Holding mu through the call makes End wait for a Wake in progress; once End has cleared owner,
// later calls do nothing.
void StreamCore::Wake() {
    std::lock_guard l(mu);
    if (owner) owner->Wake(conn);
}

void Streams::Wake(std::weak_ptr<Conn> conn) {
    asio::post(io_, [this, weak = std::move(conn)] {
        if (auto c = weak.lock()) Pump(c);
    });
}

bool Streams::Take(const Conn& c, bool take) {
    {
        std::lock_guard l(mu_);
        if (!take) {
            slots_.Sub(c.key, 1);
            return true;
        }
        // With 10 slots, 2 of them kept back and 8 in use, a loopback peer within its share still
        // fits while another is refused.
        if (slots_.Fits(c.key, 1, c.loopback)) {
            slots_.Add(c.key, 1);
            return true;
        }
    }
    host_.Refuse(c, RefusalKind::Streams);
    return false;
}

Result<std::shared_ptr<Stream>> Streams::Attach(const std::shared_ptr<Conn>& c, Request& r, StreamSource src,
                                                bool chunked) {
    auto core = std::make_shared<StreamCore>();
    core->owner = this;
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

void Streams::Begin(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    st.begun = true;
    live_.insert(c);
    ReadGone(c);
    if (st.src.Every.count() > 0) {
        st.tick = std::make_unique<asio::steady_timer>(io_);
        st.nextTick = Clock::now() + st.src.Every;
        ArmTick(c);
    }
    // Pump ignores wake-ups until begun is set, so this call fetches what the source gathered
    // before.
    Pump(c);
}

// The client sends nothing more on a stream; what it sends is dropped, and its end ends the stream.
void Streams::ReadGone(const std::shared_ptr<Conn>& c) {
    c->sock.async_read_some(asio::buffer(c->stream->sink), [this, c](ErrorCode ec, size_t) {
        if (ec) return host_.Close(c);
        ReadGone(c);
    });
}

void Streams::ArmTick(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    st.tick->expires_at(st.nextTick);
    st.tick->async_wait([this, c](ErrorCode ec) {
        auto& st = *c->stream;
        if (ec || st.ended) return;
        st.tickDue = true;
        // Counted from the last due time, not from now, so a late handler does not shift the
        // ticks: with a period of 30 s they stay due at 30, 60 and 90.
        st.nextTick += st.src.Every;
        ArmTick(c);
        Pump(c);
    });
}

void Streams::Pump(const std::shared_ptr<Conn>& c) {
    if (!c->stream) return;
    auto& st = *c->stream;
    if (!st.begun || st.ended || st.writing || c->closed) return;
    std::string data;
    // Ticks that fall due during a slow write merge into one. It goes ahead of the source's data,
    // which the Pump after this write asks for.
    if (st.tickDue) {
        st.tickDue = false;
        data = st.src.Tick;
    } else if (st.src.Next) {
        try {
            data = st.src.Next();
        } catch (...) {
            host_.Panic(c->peer, std::current_exception());
            return host_.Close(c);
        }
    }
    if (data.empty()) return;
    st.out = st.chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : std::move(data);
    st.writing = true;
    host_.ArmWrite(c);
    asio::async_write(c->sock, asio::buffer(st.out), [this, c](ErrorCode ec, size_t) {
        if (ec) return host_.Close(c);
        host_.Disarm(c);
        c->stream->writing = false;
        Pump(c);
    });
}

void Streams::End(const std::shared_ptr<Conn>& c) {
    auto& st = *c->stream;
    if (st.ended) return;
    st.ended = true;
    {
        std::lock_guard l(st.core->mu);
        st.core->owner = nullptr;
    }
    if (st.tick) st.tick->cancel();
    live_.erase(c);
    Take(*c, false);
    auto ended = std::move(st.src.Ended);
    st.src = {};
    try {
        if (ended) ended();
    } catch (...) {
        host_.Panic(c->peer, std::current_exception());
    }
    // What waits for the end of the answer (records written to disk) runs on a worker, so
    // that a slow disk does not hold the I/O thread.
    if (auto request = std::move(st.request)) {
        request->done.request_stop();
        host_.Later([request] { request->End(); });
    }
}

// The request ends here on the caller's thread, not through Later. The ended flag is shared with
// End, so the source's Ended runs once whichever comes first.
void Streams::EndStopped(const std::shared_ptr<Conn>& c) {
    auto& st = c->stream;
    if (!st || st->ended) return;
    st->ended = true;
    auto ended = std::move(st->src.Ended);
    try {
        if (ended) ended();
        if (st->request) st->request->End();
    } catch (...) {
        host_.Panic(c->peer, std::current_exception());
    }
}

}  // namespace kvirn::http
