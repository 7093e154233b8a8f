#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "lib/http/head.hpp"
#include "lib/http/mux.hpp"
#include "lib/http/peer.hpp"
#include "lib/http/shares.hpp"
#include "lib/http/workers.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"

namespace kvirn::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Eventually;
using testing::Do;
using testing::From;
using testing::Raw;


// One request on a new connection from another loopback address.
testing::Response DoFrom(const char* from, uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = "") {
    Conn c(port, From{from});
    if (!c.ok() || !c.Send(Raw(method, target, "", body))) return {};
    return c.ReadResponse();
}

class ServerTest : public ::testing::Test {
protected:
    void Serve(ServerOptions o = {}) {
        if (o.Host.empty()) o.Host = "127.0.0.1";
        if (!o.LaneOf) o.LaneOf = [this](std::string_view m, std::string_view p) { return mux.LaneOf(m, p); };
        auto s = Server::Listen(o, mux.AsHandler());
        ASSERT_TRUE(s) << s.error().Text();
        server = std::move(*s);
        server->Start();
        port = server->Port();
    }
    void Route(const char* pattern, Handler h, Lane lane = Lane::Normal) {
        ASSERT_TRUE(mux.Handle(pattern, std::move(h), lane));
    }

    // Serves with a budget of 64 MiB, 24 MiB a peer and no fiscal reserve (watch sees the
    // options), then returns a client of 127.0.0.2 that has read only the head of "GET /big" (a
    // route of the test): its answer stays on the way, holding its bytes of that share. Null
    // when the answer did not begin.
    std::unique_ptr<Conn> ServeWithAStuckAnswer(const std::function<void(ServerOptions&)>& watch) {
        ServerOptions o;
        o.RateWindow = 300s;  // the stuck reader stays, however slow the machine
        o.MemoryBudget = 64 << 20;
        o.PeerBudget = 24 << 20;
        o.FiscalMemory = 0;
        watch(o);
        Serve(o);
        auto stuck = std::make_unique<Conn>(port, false, 4096, "127.0.0.2");
        if (!stuck->Send(Raw("GET", "/big")) || !stuck->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200")) return nullptr;
        return stuck;
    }

    Mux mux;
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

TEST_F(ServerTest, AnswersWithAddedHeaders) {
    Route("GET /code", [](ResponseWriter& w, Request&) { (void)w.Write("1500"); });
    Route("GET /json", [](ResponseWriter& w, Request& r) {
        w.Header().Set("content-type", "application/json");
        w.Header().Set("requestid", r.Header.Get("REQUESTID"));
        (void)w.Write("{}");
    });
    Route("GET /empty", [](ResponseWriter&, Request&) {});
    Serve();

    auto r = Do(port, "GET", "/code");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "1500");
    EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["Content-Length"], "4");
    EXPECT_FALSE(r.headers["Date"].empty());

    r = Do(port, "GET", "/json", "RequestId: abc\r\n");
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
    EXPECT_EQ(r.headers["Requestid"], "abc");  // canonical on the wire

    r = Do(port, "GET", "/empty");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers["Content-Length"], "0");
    EXPECT_EQ(r.headers.count("Content-Type"), 0u);

    r = Do(port, "HEAD", "/code");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers["Content-Length"], "4");
    EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndReadsBodies) {
    Route("POST /echo", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 30);
        (void)w.Write(body ? *body : "error: " + body.error().Text());
    });
    Serve();
    Conn c(port);
    ASSERT_TRUE(c.Send(Raw("POST", "/echo", "", "first", false)));
    EXPECT_EQ(c.ReadResponse().body, "first");
    // Chunked request body, on the same connection.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().body, "abcde");
    // 100-continue is sent before the body is read.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().code, 100);
    ASSERT_TRUE(c.Send("body"));
    EXPECT_EQ(c.ReadResponse().body, "body");
    // Longer than what is read ahead of the handler: the rest comes from the socket.
    std::string big(200 << 10, 'z');
    big[(64 << 10) - 1] = '|';
    ASSERT_TRUE(c.Send(Raw("POST", "/echo", "", big, false)));
    EXPECT_EQ(c.ReadResponse().body, big);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big)));
    EXPECT_EQ(c.ReadResponse().body, big);
}

TEST_F(ServerTest, LongAnswersAreStreamedAndTheConnectionStaysUsable) {
    const std::string big(100 << 10, 'y');
    Route("GET /sized", [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Length", std::to_string(big.size()));
        (void)w.Write(big);
    });
    Route("GET /chunked", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
    Route("GET /none", [](ResponseWriter& w, Request&) {
        w.WriteHeader(204);
        w.Flush();
    });
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Serve();
    Conn c(port);
    for (const char* path : {"/sized", "/chunked", "/none"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(c.Send(Raw("GET", path, "", "", false)));
        auto r = c.ReadResponse();
        EXPECT_EQ(r.body, std::string_view(path) == "/none" ? "" : big);
        // Nothing follows the answer but the next one.
        ASSERT_TRUE(c.Send(Raw("GET", "/", "", "", false)));
        r = c.ReadResponse();
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body, "ok");
    }
}

TEST_F(ServerTest, BodyLimitsAreTheHandlersAndHugeBodiesAreNotRefused) {
    Route("POST /small", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 16);
        (void)w.Write(std::to_string(body->size()));
    });
    Serve();
    std::string huge(20 << 20, 'x');
    Conn c(port);
    ASSERT_TRUE(c.Send(fmt::format("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", huge.size())));
    std::thread writer([&] { c.Send(huge); });
    auto r = c.ReadResponse();
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "16");
    EXPECT_EQ(r.headers["Connection"], "close");  // too much left to drain
    ::shutdown(c.fd(), SHUT_RDWR);
    writer.join();
}

TEST_F(ServerTest, RefusesMalformedRequests) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Route("POST /", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        if (!body) return Error(w, body.error().Text(), 400);
        (void)w.Write("ok");
    });
    Serve();
    struct Case {
        std::string raw;
        int code;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 400},                                     // no Host
        {"GARBAGE\r\n\r\n", 400},                                            // no request line
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},                        // bad escape
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.0\r\n\r\n", 200},                                     // 1.0 needs no Host
        // Fields beyond what the field storage holds (64 KiB) never reach it.
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65535, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kFieldLimit, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kFieldLimit - 8, 'a') + "\r\n\r\n", 200},
        // Many fields, each small, over the head limit in all.
        {[] {
             std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 20; ++i) h += fmt::format("X-{}: {}\r\n", i, std::string(4000, 'v'));
             return h + "\r\n";
         }(),
         431},
        // A chunked trailer counts against the same limits.
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX: " +
             std::string(70000, 't') + "\r\n\r\n",
         431},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX: t\r\n\r\n", 200},
        // Chunks announcing more than a body's length can be, alone or with those before them,
        // are refused at once.
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n7fffffffffffffff\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
        // A field folded onto the next line.
        {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.size() > 90 ? c.raw.substr(0, 30) + "..." + c.raw.substr(c.raw.size() - 30) : c.raw);
        Conn conn(port);
        conn.Send(c.raw);  // the server may answer before it has read everything
        EXPECT_EQ(conn.ReadResponse().code, c.code);
    }
    EXPECT_EQ(Do(port, "GET", "/").body, "ok");  // and the server lives
}

// A body whose length cannot be told, or two hosts: 400 and the connection closed, so the
// body is never taken for a second request.
TEST_F(ServerTest, RefusesAmbiguousFramingAndCloses) {
    std::atomic<int> served{0};
    Route("GET /", [&](ResponseWriter& w, Request&) {
        ++served;
        (void)w.Write("ok");
    });
    Route("POST /", [&](ResponseWriter& w, Request& r) {
        ++served;
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        (void)w.Write(body ? *body : "error");
    });
    Serve();
    const std::string smuggled = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string fields;
        int code;
    };
    const Case cases[] = {
        {"Transfer-Encoding: xchunked\r\n", 400},
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Host: y\r\n", 400},
        {"host: x\r\n", 400},
        {"Transfer-Encoding: gzip, Chunked\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        served = 0;
        bool chunked = c.code == 200;
        Conn conn(port);
        std::string body = chunked ? fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled) : smuggled;
        ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + body));
        auto r = conn.ReadResponse();
        EXPECT_EQ(r.code, c.code) << r.body;
        if (c.code == 400) {
            EXPECT_EQ(r.headers["Connection"], "close");
            EXPECT_TRUE(conn.WaitClosed());
            EXPECT_EQ(conn.ReadResponse(false, 200).code, 0) << "the body was answered as a request";
            EXPECT_EQ(served, 0);
        } else {
            EXPECT_EQ(r.body, smuggled);
        }
    }
}

TEST_F(ServerTest, ClosesSlowHeadersAndIdleConnections) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    ServerOptions o;
    o.HeaderTimeout = 300ms;
    o.IdleTimeout = 300ms;
    Serve(o);
    Conn slow(port);
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_EQ(slow.Buffer(), "");  // closed without an answer

    Conn idle(port);
    ASSERT_TRUE(idle.Send(Raw("GET", "/", "", "", false)));
    EXPECT_EQ(idle.ReadResponse().body, "ok");
    EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(ServerTest, FlushStreamsAndClientLeavingEndsTheRequest) {
    std::promise<void> ended;
    Route("GET /stream", [&](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "text/event-stream");
        EXPECT_TRUE(w.CanFlush());
        (void)w.Write("data:1\n\n");
        w.Flush();
        auto done = r.Done();
        while (!done.stop_requested()) std::this_thread::sleep_for(5ms);
        ended.set_value();
    });
    Serve();
    {
        Conn c(port);
        ASSERT_TRUE(c.Send(Raw("GET", "/stream")));
        std::string got = c.ReadUntil("data:1\n\n");
        EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_NE(got.find("data:1"), std::string::npos);
    }  // the client leaves
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(ServerTest, StopEndsStreamsAndClosesBusyRequestsAfterGrace) {
    std::atomic<bool> release{false};
    std::promise<void> streamEnded;
    Route("GET /stream", [&](ResponseWriter& w, Request& r) {
        w.Flush();
        auto done = r.Done();
        while (!done.stop_requested()) std::this_thread::sleep_for(5ms);
        streamEnded.set_value();
    });
    Route("GET /busy", [&](ResponseWriter& w, Request&) {
        while (!release) std::this_thread::sleep_for(5ms);
        (void)w.Write("late");
    });
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    ServerOptions o;
    o.MaxWorkers = 3;  // the three at once, however many cores
    o.PeerWorkers = 3;
    Serve(o);
    Conn stream(port), busy(port), idle(port);
    ASSERT_TRUE(stream.Send(Raw("GET", "/stream")));
    stream.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(busy.Send(Raw("GET", "/busy")));
    ASSERT_TRUE(idle.Send(Raw("GET", "/", "", "", false)));
    EXPECT_EQ(idle.ReadResponse().body, "ok");
    std::this_thread::sleep_for(50ms);  // the busy request reaches its handler

    server->Stop(200ms);
    EXPECT_EQ(streamEnded.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(busy.WaitClosed());  // closed after the grace, before the handler ended
    EXPECT_EQ(busy.Buffer(), "");
    EXPECT_FALSE(Conn(port).ok());  // no longer accepting
    release = true;
    server.reset();  // joins the busy handler before its flag goes away
}

// Waits until the I/O thread has handled what reached it before: it answers a malformed
// request itself, after the events already pending.
void RoundTrip(uint16_t port) {
    for (int i = 0; i < 2; ++i) {
        Conn c(port);
        c.Send("GARBAGE\r\n\r\n");
        EXPECT_EQ(c.ReadResponse().code, 400);
    }
}

TEST_F(ServerTest, BodiesAndAnswersMoveAtAMinimumRate) {
    std::atomic<int> handled{0};
    std::promise<std::string> readFailed, writeFailed;
    Route("POST /echo", [&](ResponseWriter& w, Request& r) {
        ++handled;
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        if (!body) {
            readFailed.set_value(body.error().Text());
            return;
        }
        (void)w.Write(*body);
    });
    Route("GET /big", [&](ResponseWriter& w, Request&) {
        const std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) {
            if (auto r = w.Write(chunk); !r) {
                writeFailed.set_value(r.error().Text());
                return;
            }
        }
        writeFailed.set_value("");
    });
    ServerOptions o;
    o.RateWindow = 300ms;
    o.BodyAhead = 1024;  // the rest of a longer body is read by the handler
    Serve(o);

    // A body that stops while it is read ahead: closed, no handler runs.
    Conn ahead(port);
    ASSERT_TRUE(ahead.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    EXPECT_TRUE(ahead.WaitClosed());
    EXPECT_EQ(handled, 0);

    // A body that stops while its handler reads it: the read fails, the connection closes.
    Conn worker(port);
    ASSERT_TRUE(worker.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(2000, 'w')));
    auto f = readFailed.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_NE(f.get().find("timed out"), std::string::npos);
    EXPECT_TRUE(worker.WaitClosed());

    // A body that keeps coming, slowly but above the rate, is read whole.
    Conn steady(port);
    ASSERT_TRUE(steady.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12000\r\n\r\n"));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(steady.Send(std::string(2000, 's')));
        std::this_thread::sleep_for(50ms);  // the pace of a slow sender, not a wait for state
    }
    EXPECT_EQ(steady.ReadResponse().body, std::string(12000, 's'));

    // An answer its client does not read: the write fails instead of holding the worker.
    Conn stuck(port, false, 4096);
    ASSERT_TRUE(stuck.Send(Raw("GET", "/big")));
    auto wf = writeFailed.get_future();
    ASSERT_EQ(wf.wait_for(30s), std::future_status::ready);
    EXPECT_NE(wf.get().find("timed out"), std::string::npos);
}

TEST_F(ServerTest, ARequestWhoseClientLeftBeforeAWorkerTookItIsNotRun) {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::atomic<int> ran{0};
    Route("GET /hold", [&](ResponseWriter& w, Request&) {
        std::unique_lock l(mu);
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        (void)w.Write("held");
    });
    Route("POST /sign", [&](ResponseWriter& w, Request&) {
        ++ran;
        (void)w.Write("signed");
    });
    ServerOptions o;
    o.MaxWorkers = 1;
    Serve(o);
    Conn hold(port);
    ASSERT_TRUE(hold.Send(Raw("GET", "/hold")));
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return holding; }));
    }
    {
        Conn gone(port);
        ASSERT_TRUE(gone.Send(Raw("POST", "/sign", "", "{}")));
        RoundTrip(port);  // queued behind /hold
    }  // the client gives up
    RoundTrip(port);
    Conn stays(port);
    ASSERT_TRUE(stays.Send(Raw("POST", "/sign", "", "{}")));
    RoundTrip(port);
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(hold.ReadResponse().body, "held");
    EXPECT_EQ(stays.ReadResponse().body, "signed");
    EXPECT_EQ(ran, 1);
}

TEST_F(ServerTest, UnfinishedHeadsAndBodiesStayWithinTheMemoryBudget) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Route("POST /", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        (void)w.Write(std::to_string(body ? body->size() : 0));
    });
    ServerOptions o;
    o.MemoryBudget = 200 << 10;
    o.PeerBudget = o.MemoryBudget;  // the budget in all; the shares are tested apart
    o.FiscalMemory = 0;
    Serve(o);
    // Unfinished heads of 60 KB each, made of fields within the limits.
    std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 60; ++i) part += fmt::format("X-{}: {}\r\n", i, std::string(1000, 'h'));
    std::vector<std::unique_ptr<Conn>> heads;
    int refused = 0;
    for (int i = 0; i < 8 && refused == 0; ++i) {
        heads.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(heads.back()->Send(part));
        RoundTrip(port);
        auto got = heads.back()->ReadUntil("\r\n\r\n", 200);
        if (got.starts_with("HTTP/1.1 503 ")) ++refused;
        else EXPECT_EQ(got, "");
    }
    EXPECT_EQ(refused, 1) << "the budget holds a few heads, then refuses";
    EXPECT_GE(heads.size(), 2u);
    EXPECT_LE(heads.size(), 4u);
    // A body that would go beyond is refused too; small requests still answer.
    Conn body(port);
    ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + std::string(300000, 'b')));
    EXPECT_EQ(body.ReadResponse().code, 503);
    EXPECT_EQ(Do(port, "GET", "/").body, "ok");
    // A held head that ends is served.
    ASSERT_TRUE(heads.front()->Send("\r\n"));
    EXPECT_EQ(heads.front()->ReadResponse().body, "ok");
}

// A client sending a large body reads the answer only once it has sent it all: a body refused
// while it arrives is read on while it keeps coming, so that the refusal reaches the client
// instead of a reset connection.
TEST_F(ServerTest, ABodyRefusedWhileItArrivesIsReadOnUntilTheClientHasSentIt) {
    Route("POST /", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 4 << 20);
        (void)w.Write(std::to_string(body ? body->size() : 0));
    });
    ServerOptions o;
    o.MemoryBudget = 200 << 10;
    o.PeerBudget = o.MemoryBudget;
    o.FiscalMemory = 0;
    Serve(o);
    constexpr size_t kPiece = 64 << 10, kPieces = 24;
    Conn c(port);
    ASSERT_TRUE(c.Send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kPiece * kPieces)));
    for (size_t i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(c.Send(std::string(kPiece, 'b'))) << "piece " << i;
        std::this_thread::sleep_for(50ms);  // a client on a slower link: it sends for over a second
    }
    EXPECT_EQ(c.ReadResponse().code, 503);
}

// What the server reports as refused, one line per report: "peer kind method path", and
// " (N left out)" when it counts refusals left out.
struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
    void Watch(ServerOptions& o) {
        o.Refused = [this](std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                           uint64_t leftOut) {
            static constexpr const char* kNames[] = {"431", "503", "503-streams", "413", "slow", "503-lane", "503-answer", "503-queue"};
            std::lock_guard l(mu);
            lines.push_back(fmt::format("{} {} {} {}", peer, kNames[static_cast<int>(kind)], method, path));
            if (leftOut > 0) lines.back() += fmt::format(" ({} left out)", leftOut);
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard l(mu);
        return lines;
    }
};

// A connection from the address that sends the head of a body of announced bytes and the
// first sent of them, then waits.
std::unique_ptr<Conn> HoldBody(uint16_t port, const char* from, std::string_view path, size_t announced, size_t sent) {
    auto c = std::make_unique<Conn>(port, From{from});
    EXPECT_TRUE(c->Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, announced) +
                        std::string(sent, 'b')));
    return c;
}


TEST_F(ServerTest, APeerHoldsOnlyItsShareOfTheBudgetAndTheReserveIsTheFiscalLanes) {
    auto size = [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        (void)w.Write(body ? std::to_string(body->size()) : "error");
    };
    Route("POST /normal", size);
    Route("POST /fiscal", size);
    ServerOptions o;
    o.RateWindow = 300s;  // the held bodies stay, however slow the machine
    o.MemoryBudget = 4 << 20;
    o.PeerBudget = 1 << 20;
    o.FiscalMemory = 2 << 20;
    o.LaneOf = [](std::string_view method, std::string_view path) {
        return method == "POST" && path == "/fiscal" ? Lane::Fiscal : Lane::Normal;
    };
    Reports reports;
    reports.Watch(o);
    Serve(o);
    const std::string small(200000, 's'), large(900000, 'l');

    // Announcing 8 MiB and sending 900 kB holds what has arrived, within the peer's share of
    // 1 MiB, which is then full; another peer's requests are served.
    auto held = HoldBody(port, "127.0.0.2", "/normal", 8 << 20, large.size());
    ASSERT_TRUE(Eventually([&] { return testing::ReadByServer(*held); }));
    EXPECT_EQ(DoFrom("127.0.0.2", port, "POST", "/normal", small).code, 503);
    EXPECT_EQ(DoFrom("127.0.0.1", port, "POST", "/normal", large).body, "900000");
    EXPECT_EQ(DoFrom("127.0.0.3", port, "POST", "/fiscal", large).body, "900000");

    // With a second peer holding as much, the common part is taken: the fiscal lane still has
    // its reserve.
    auto held2 = HoldBody(port, "127.0.0.3", "/normal", 8 << 20, large.size());
    ASSERT_TRUE(Eventually([&] { return testing::ReadByServer(*held2); }));
    EXPECT_EQ(DoFrom("127.0.0.1", port, "POST", "/normal", large).code, 503);
    auto fiscal = DoFrom("127.0.0.1", port, "POST", "/fiscal", large);
    EXPECT_EQ(fiscal.code, 200);
    EXPECT_EQ(fiscal.body, "900000");

    // What a peer held is given back when its connection ends.
    held.reset();
    EXPECT_TRUE(Eventually([&] { return DoFrom("127.0.0.2", port, "POST", "/normal", small).body == "200000"; }));
    EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"127.0.0.2 503 POST /normal", "127.0.0.1 503 POST /normal"}))
        << "each refused peer once, however often";
}

TEST_F(ServerTest, APeerTakesOnlyItsShareOfTheStreams) {
    Route("GET /events", [](ResponseWriter& w, Request&) {
        StreamSource src;
        src.Next = [] { return std::string(); };
        if (!w.StartStream(std::move(src))) Error(w, "too many streams", 503);
    });
    ServerOptions o;
    o.MaxStreams = 6;
    o.PeerStreams = 2;
    Reports reports;
    reports.Watch(o);
    Serve(o);
    std::vector<std::unique_ptr<Conn>> open;
    auto stream = [&](const char* from) {
        auto c = std::make_unique<Conn>(port, From{from});
        c->Send(Raw("GET", "/events", "", "", false));
        int code = c->ReadResponse(true).code;
        if (code == 200) open.push_back(std::move(c));
        return code;
    };
    EXPECT_EQ(stream("127.0.0.2"), 200);
    EXPECT_EQ(stream("127.0.0.2"), 200);
    EXPECT_EQ(stream("127.0.0.2"), 503);
    EXPECT_EQ(stream("127.0.0.1"), 200);
    EXPECT_EQ(stream("127.0.0.1"), 200);
    // An ended stream frees its peer's slot.
    open.front().reset();
    EXPECT_TRUE(Eventually([&] { return stream("127.0.0.2") == 200; }));
    EXPECT_EQ(reports.Lines(), std::vector<std::string>{"127.0.0.2 503-streams GET /events"});
}

TEST_F(ServerTest, RefusalsAreReportedOncePerPeerAndKind) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Route("POST /limited", [](ResponseWriter& w, Request& r) {
        auto body = ReadLimited(r.GetBody(), 16);
        if (body && body->over) return Error(w, ErrBodyTooLarge().Text(), 413);
        (void)w.Write(body ? std::to_string(body->data.size()) : "error");
    });
    ServerOptions o;
    o.HeaderTimeout = 500ms;
    Reports reports;
    reports.Watch(o);
    Serve(o);
    const std::string bigHead = "GET /?q=1 HTTP/1.1\r\nHost: x\r\nX: " + std::string(kFieldLimit, 'a') + "\r\n\r\n";
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.1"}) {
        Conn c(port, From{from});
        c.Send(bigHead);
        EXPECT_EQ(c.ReadResponse().code, 431);
    }
    for (int i = 0; i < 2; ++i) {
        auto r = DoFrom("127.0.0.2", port, "POST", "/limited", std::string(17, 'x'));
        EXPECT_EQ(r.code, 413);
        EXPECT_EQ(r.body, "http: request body too large\n");
    }
    EXPECT_EQ(DoFrom("127.0.0.2", port, "POST", "/limited", std::string(16, 'x')).body, "16");
    Conn slow(port, From{"127.0.0.2"});
    slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(slow.WaitClosed());
    Conn idle(port, From{"127.0.0.3"});  // sends nothing: closed, but not refused
    EXPECT_TRUE(idle.WaitClosed());
    auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], "127.0.0.2 431 GET /");
    EXPECT_EQ(lines[1], "127.0.0.1 431 GET /");
    EXPECT_EQ(lines[2], "127.0.0.2 413 POST /limited");
    EXPECT_TRUE(lines[3].starts_with("127.0.0.2 slow")) << lines[3];
}

TEST_F(ServerTest, RefusalsLeftOutAreCountedOnceTheirWindowEnds) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    ServerOptions o;
    o.RefusalWindow = 300ms;
    Reports reports;
    reports.Watch(o);
    Serve(o);
    const std::string bigHead = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kFieldLimit, 'a') + "\r\n\r\n";
    auto refuse = [&](const char* from) {
        Conn c(port, From{from});
        c.Send(bigHead);
        return c.ReadResponse().code;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(refuse("127.0.0.2"), 431);
    // However the refusals fell into windows, each is either reported or counted once its
    // window has ended, with no later refusal to bring the count.
    auto accounted = [&] {
        uint64_t n = 0;
        for (const auto& l : reports.Lines()) {
            if (!l.starts_with("127.0.0.2 431")) continue;
            n += l.starts_with("127.0.0.2 431 GET /");
            if (auto at = l.find(" ("); at != std::string::npos) n += std::stoull(l.substr(at + 2));
        }
        return n;
    };
    EXPECT_TRUE(Eventually([&] { return accounted() == 5; }))
        << fmt::format("{}", fmt::join(reports.Lines(), "\n"));
    EXPECT_EQ(reports.Lines().front(), "127.0.0.2 431 GET /");
}

TEST_F(ServerTest, StreamsAreSentFromTheIOThreadAndCapped) {
    struct Feed {
        std::mutex mu;
        std::deque<std::string> items;
        std::shared_ptr<Stream> stream;
        int ended = 0;
    };
    auto feeds = std::make_shared<std::vector<std::shared_ptr<Feed>>>();
    std::mutex mu;
    std::atomic<int> returned{0};
    Route("GET /events", [&](ResponseWriter& w, Request& r) {
        auto feed = std::make_shared<Feed>();
        StreamSource src;
        src.Next = [feed]() -> std::string {
            std::lock_guard l(feed->mu);
            if (feed->items.empty()) return std::string();
            auto s = std::move(feed->items.front());
            feed->items.pop_front();
            return s;
        };
        src.Every = 100ms;
        src.Tick = ":\n\n";
        src.Ended = [feed] {
            std::lock_guard l(feed->mu);
            ++feed->ended;
        };
        w.Header().Set("Content-Type", "text/event-stream");
        auto s = w.StartStream(std::move(src));
        if (!s) return Error(w, "too many streams", 503);
        feed->stream = *s;
        r.AfterAnswer([feed] {
            std::lock_guard l(feed->mu);
            feed->ended += 10;
        });
        std::lock_guard l(mu);
        feeds->push_back(feed);
        ++returned;
    });
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    ServerOptions o;
    o.MaxWorkers = 1;  // streams hold none
    o.MaxStreams = 3;
    o.PeerStreams = 3;  // one peer may take them all
    Serve(o);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(conns.back()->Send(Raw("GET", "/events", "", "", false)));
        auto head = conns.back()->ReadUntil("\r\n\r\n");
        EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
        EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
        conns.back()->ReadUntil(":\n\n");  // the keep-alive
    }
    EXPECT_EQ(Do(port, "GET", "/").body, "ok");
    auto refused = Do(port, "GET", "/events");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.body, "too many streams\n");

    std::vector<std::shared_ptr<Feed>> fs;
    {
        std::lock_guard l(mu);
        fs = *feeds;
    }
    ASSERT_EQ(fs.size(), 3u);
    {
        std::lock_guard l(fs[1]->mu);
        fs[1]->items = {"data:one\n\n", "data:two\n\n"};
    }
    fs[1]->stream->Wake();
    EXPECT_NE(conns[1]->ReadUntil("data:two\n\n").find("a\r\ndata:one\n\n\r\n"), std::string::npos);

    // A client that leaves ends its stream, runs what waits for the end, and frees its place.
    conns[0].reset();
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard l(fs[0]->mu);
        return fs[0]->ended == 11;
    }));
    fs[0]->stream->Wake();  // after the end: nothing
    EXPECT_TRUE(Eventually([&] {
        Conn again(port);
        again.Send(Raw("GET", "/events"));
        return again.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK");
    }));
    server->Stop(1s);
    for (size_t i = 1; i < fs.size(); ++i) {
        std::lock_guard l(fs[i]->mu);
        EXPECT_EQ(fs[i]->ended, 11) << i;
    }
}

TEST_F(ServerTest, AnswersWhileTenThousandConnectionsIdleOrSendSlowly) {
    constexpr size_t kCrowd = 10000;
    // This process holds the server's side of every connection.
    if (testing::RaiseOpenFileLimit() < kCrowd + 1000) GTEST_SKIP() << "open-file hard limit below " << kCrowd + 1000;
    Route("GET /status", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Route("POST /invoices", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        (void)w.Write(body ? std::to_string(body->size()) : "error");
    });
    ServerOptions o;
    o.HeaderTimeout = 300s;  // the crowd stays for the whole test, however slow the machine
    o.IdleTimeout = 300s;
    o.RateWindow = 300s;
    Serve(o);
    testing::Crowd crowd(port, kCrowd);
    ASSERT_EQ(crowd.Opened(), kCrowd);

    // Each answer arrives (within the client's 10 s) while the crowd holds its connections.
    auto status = Do(port, "GET", "/status");
    EXPECT_EQ(status.code, 200);
    EXPECT_EQ(status.body, "ok");
    auto invoice = Do(port, "POST", "/invoices", "Content-Type: application/json\r\n", std::string(3000, 'i'));
    EXPECT_EQ(invoice.code, 200);
    EXPECT_EQ(invoice.body, "3000");
    EXPECT_EQ(crowd.StillOpen(), kCrowd);
}

TEST_F(ServerTest, HandlersRunOnABoundedPoolAndQueuedRequestsWait) {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, started = 0, permits = 0;
    Route("GET /hold", [&](ResponseWriter& w, Request&) {
        std::unique_lock l(mu);
        ++started;
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(l, [&] { return permits > 0; });
        --permits;
        --running;
        l.unlock();
        (void)w.Write("done");
    });
    ServerOptions o;
    o.MaxWorkers = 2;
    Serve(o);
    auto waitStarted = [&](int n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 10s, [&] { return started >= n; });
    };
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 4; ++i) {
        conns.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(conns.back()->Send(Raw("GET", "/hold")));
    }
    ASSERT_TRUE(waitStarted(2));
    for (int n = 3; n <= 4; ++n) {
        {
            std::lock_guard l(mu);
            ++permits;
        }
        cv.notify_all();
        ASSERT_TRUE(waitStarted(n));  // a queued request takes the freed worker
    }
    {
        std::lock_guard l(mu);
        permits += 2;
    }
    cv.notify_all();
    for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "done");
    std::lock_guard l(mu);
    EXPECT_EQ(most, 2);
}

// At the cap a new connection closes one that never sent a request, the longest waiting
// first, and only then one that has sent nothing for longest, whichever host holds it (a NAT's
// kept connections, the most of one host, go last); a connection in the middle of its request,
// head or body, is never closed.
TEST_F(ServerTest, AtTheCapConnectionsThatNeverSentARequestOrSentNothingForLongestMakeRoom) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    Route("POST /", [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 1 << 20);
        (void)w.Write(body ? std::to_string(body->size()) : "error");
    });
    ServerOptions o;
    o.MaxConnections = 8;
    o.HeaderTimeout = o.RateWindow = 300s;  // the unfinished requests stay, however slow the machine
    Serve(o);
    auto answered = [](Conn& c) { return c.Send(Raw("GET", "/", "", "", false)) && c.ReadResponse().body == "ok"; };
    // The connections at the cap, in the order made, each accepted before the next.
    struct Held {
        const char* name;
        const char* from;
        const char* sends;  // before the new ones come: a kept connection's request, or the begun one's bytes
        bool closed;        // to make room for the five new ones
    };
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
    const Held held[] = {
        {"the NAT's first, busy again since", "127.0.0.2", "kept", false},
        {"the NAT's second, idle longest of the kept", "127.0.0.2", "kept", true},
        {"the NAT's third", "127.0.0.2", "kept", true},
        {"a head begun", "127.0.0.3", "head", false},
        {"a body begun", "127.0.0.3", "body", false},
        {"never sent a request, the oldest", "127.0.0.4", "", true},
        {"never sent a request", "127.0.0.6", "", true},
        {"never sent a request, the newest", "127.0.0.7", "", true},
    };
    std::vector<std::unique_ptr<Conn>> conns;
    for (const auto& h : held) {
        SCOPED_TRACE(h.name);
        conns.push_back(std::make_unique<Conn>(port, From{h.from}));
        auto& c = *conns.back();
        const std::string_view sends = h.sends;
        if (sends == "kept") {
            ASSERT_TRUE(answered(c));
        }
        if (sends == "head") {
            ASSERT_TRUE(c.Send(head));
        }
        if (sends == "body") {
            ASSERT_TRUE(c.Send(head + "\r\n12345"));
        }
        // Accepted before the next: a connection from 127.0.0.5 is answered, and closes.
        ASSERT_EQ(Do(port, "GET", "/").body, "ok");
    }
    ASSERT_TRUE(answered(*conns[0]));
    std::vector<std::unique_ptr<Conn>> fresh;
    for (int i = 0; i < 5; ++i) {
        fresh.push_back(std::make_unique<Conn>(port, From{"127.0.0.8"}));
        ASSERT_TRUE(answered(*fresh.back())) << i;
    }
    for (size_t i = 0; i < std::size(held); ++i) {
        SCOPED_TRACE(held[i].name);
        auto& c = *conns[i];
        if (held[i].closed) {
            EXPECT_TRUE(c.WaitClosed());
            continue;
        }
        const std::string_view sends = held[i].sends;
        if (sends == "kept") {
            EXPECT_TRUE(answered(c));
        }
        if (sends == "head") {
            ASSERT_TRUE(c.Send("\r\n0123456789"));
        }
        if (sends == "body") {
            ASSERT_TRUE(c.Send("67890"));
        }
        if (sends != "kept") {
            EXPECT_EQ(c.ReadResponse().body, "10");
        }
    }
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndReachesThePanicCallback) {
    std::mutex mu;
    std::string seen;
    Route("GET /throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    ServerOptions o;
    o.Panic = [&](std::string_view client, std::string_view err) {
        std::lock_guard l(mu);
        seen = fmt::format("{} {}", client, err);
    };
    Serve(o);
    auto r = Do(port, "GET", "/throw");
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.headers["Connection"], "close");
    std::lock_guard l(mu);
    EXPECT_TRUE(seen.starts_with("127.0.0.1:") && seen.ends_with(" boom")) << seen;
}

// Handlers that wait until the gate opens, counting those that have begun.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool open = false;

    Handler Hold(std::string answer) {
        return [this, answer](ResponseWriter& w, Request&) {
            std::unique_lock l(mu);
            ++started;
            cv.notify_all();
            cv.wait(l, [&] { return open; });
            l.unlock();
            (void)w.Write(answer);
        };
    }
    bool WaitStarted(int n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 10s, [&] { return started >= n; });
    }
    int Started() {
        std::lock_guard l(mu);
        return started;
    }
    void Open() {
        {
            std::lock_guard l(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// The threads of this process.
size_t Threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// A client has gone once its input has ended, whatever it pipelined behind its request: its
// handler sees it by Done and by asking (Gone), what it leaves unanswered is not answered, a
// request still waiting for a worker is not run (and told to Dropped), nor is one pipelined
// behind. A client still there with its next request written is present.
TEST_F(ServerTest, AClientHasGoneOnceItsInputEndsAlsoBehindRequestsItPipelined) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::string> dropped;
    int ran = 0, nexts = 0;
    bool release = false, finished = false, doneSeen = false, goneSeen = false;
    Route("GET /first", [&](ResponseWriter& w, Request& r) {
        std::unique_lock l(mu);
        ++ran;
        cv.notify_all();
        // Until the test lets it answer, or the server tells it by Done that its client went.
        cv.wait_for(l, r.Done(), 10s, [&] { return release; });
        doneSeen = r.Done().stop_requested();
        goneSeen = r.Gone();
        if (!goneSeen) (void)w.Write("first");
        finished = true;
        cv.notify_all();
    });
    Route("POST /next", [&](ResponseWriter& w, Request& r) {
        (void)ReadAtMost(r.GetBody(), 1 << 20);
        std::lock_guard l(mu);
        ++nexts;
        (void)w.Write("next");
    });
    Gate hold;
    Route("GET /hold", hold.Hold("held"));
    // Far more than the server reads with the first request's head: bytes lie unread behind it.
    const std::string next = Raw("POST", "/next", "", std::string(16 << 10, 'x'), false);
    enum End { Open, HalfClose, Close };
    struct Case {
        const char* name;
        bool pipelined;
        End end;
        bool queued;  // the first waits for the one worker, which another request holds
    };
    const Case cases[] = {
        {"pipelined, closed while the first runs", true, Close, false},
        {"half-closed while it runs", false, HalfClose, false},
        {"pipelined, half-closed while the first runs", true, HalfClose, false},
        {"pipelined, closed while the first waits for a worker", true, Close, true},
        {"pipelined and still there", true, Open, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard l(mu);
            ran = nexts = 0;
            release = finished = doneSeen = goneSeen = false;
            dropped.clear();
        }
        ServerOptions o;
        o.MaxWorkers = 1;
        o.Dropped = [&](const Request& r) {
            std::lock_guard l(mu);
            dropped.push_back(r.Method + " " + r.Url.Path);
        };
        Serve(o);
        std::optional<Conn> holder;
        if (c.queued) {
            holder.emplace(port);
            ASSERT_TRUE(holder->Send(Raw("GET", "/hold")));
            ASSERT_TRUE(hold.WaitStarted(1));
        }
        auto client = std::make_unique<Conn>(port);
        ASSERT_TRUE(client->Send(Raw("GET", "/first", "", "", false) + (c.pipelined ? next : "")));
        if (c.queued) {
            RoundTrip(port);  // the first is read and waits for the worker
        } else {
            std::unique_lock l(mu);
            ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ran == 1; }));
        }
        if (c.end == HalfClose) ::shutdown(client->fd(), SHUT_WR);
        if (c.end == Close) client.reset();
        if (c.queued) {
            RoundTrip(port);
            hold.Open();
            EXPECT_EQ(holder->ReadResponse().body, "held");
            EXPECT_EQ(Do(port, "GET", "/hold").body, "held") << "after the one queued before";
            std::lock_guard l(mu);
            EXPECT_EQ(ran, 0) << "not run for a client that has gone";
            EXPECT_EQ(dropped, std::vector<std::string>{"GET /first"});
        } else if (c.end == Open) {
            {
                std::lock_guard l(mu);
                release = true;
            }
            cv.notify_all();
            EXPECT_EQ(client->ReadResponse().body, "first");
            EXPECT_EQ(client->ReadResponse().body, "next");
            std::lock_guard l(mu);
            EXPECT_FALSE(doneSeen);
            EXPECT_FALSE(goneSeen);
            EXPECT_EQ(nexts, 1);
        } else {
            std::unique_lock l(mu);
            ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return finished; }));
            EXPECT_TRUE(doneSeen) << "the wait of its handler ends";
            EXPECT_TRUE(goneSeen);
        }
        if (c.end == HalfClose) {
            EXPECT_TRUE(client->WaitClosed());
            EXPECT_EQ(client->Buffer(), "") << "nothing answered";
        }
        RoundTrip(port);
        std::lock_guard l(mu);
        if (c.end != Open) {
            EXPECT_EQ(nexts, 0) << "nothing pipelined behind is run";
        }
        if (!c.queued) {
            EXPECT_TRUE(dropped.empty()) << "a request that ran told as dropped";
        }
    }
}

TEST_F(ServerTest, SlowRoutesHaveALaneOfTheirOwnAndBeyondItsQueue503) {
    Gate gate;
    Route("GET /report", gate.Hold("report"), Lane::Slow);
    Route("GET /status", [](ResponseWriter& w, Request&) { (void)w.Write("status"); }, Lane::Fiscal);
    Route("GET /other", [](ResponseWriter& w, Request&) { (void)w.Write("other"); });
    ServerOptions o;
    o.MaxWorkers = 1;
    o.FiscalWorkers = 1;
    o.SlowWorkers = 2;
    o.SlowQueue = 2;
    o.PeerSlowWorkers = 2;  // one address may take the lane whole here
    o.PeerSlowQueue = 2;
    Serve(o);
    // Two run, two wait, the rest are refused, in whichever order they arrive.
    constexpr int kSent = 7, kLane = 4;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kSent; ++i) {
        conns.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(conns.back()->Send(Raw("GET", "/report")));
    }
    ASSERT_TRUE(gate.WaitStarted(2));
    std::vector<bool> refused(kSent, false);
    auto countRefused = [&] {
        int n = 0;
        for (int i = 0; i < kSent; ++i) {
            if (!refused[i]) refused[i] = conns[i]->ReadUntil("try again", 20).find("try again") != std::string::npos;
            n += refused[i];
        }
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return countRefused() == kSent - kLane; }));
    for (int i = 0; i < kSent; ++i) {
        if (!refused[i]) continue;
        auto r = conns[i]->ReadResponse();
        EXPECT_EQ(r.code, 503);
        EXPECT_EQ(r.headers["Retry-After"], "5");
        EXPECT_TRUE(conns[i]->WaitClosed());
    }
    // The waiting slow requests hold no worker of the others.
    EXPECT_EQ(Do(port, "GET", "/other").body, "other");
    EXPECT_EQ(Do(port, "GET", "/status").body, "status");
    EXPECT_EQ(gate.Started(), 2);
    gate.Open();
    for (int i = 0; i < kSent; ++i) {
        if (!refused[i]) {
            EXPECT_EQ(conns[i]->ReadResponse().body, "report");
        }
    }
    EXPECT_EQ(countRefused(), kSent - kLane);
}

TEST_F(ServerTest, FiscalRequestsFindAWorkerWhenOthersHoldThemAll) {
    Gate gate;
    Route("GET /hold", gate.Hold("done"));
    Route("POST /sign", [](ResponseWriter& w, Request&) { (void)w.Write("signed"); }, Lane::Fiscal);
    ServerOptions o;
    o.MaxWorkers = 2;
    o.FiscalWorkers = 1;
    Serve(o);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(conns.back()->Send(Raw("GET", "/hold")));
    }
    ASSERT_TRUE(gate.WaitStarted(2));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Do(port, "POST", "/sign", "", "{}").body, "signed");
    EXPECT_EQ(gate.Started(), 2);  // the reserve is not the others'
    gate.Open();
    for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "done");
}

TEST_F(ServerTest, IdleWorkersEndAndNewOnesStartForTheNextRequests) {
    Gate gate;
    Route("GET /hold", gate.Hold("done"));
    Route("GET /report", gate.Hold("report"), Lane::Slow);
    constexpr int kHeld = 24, kSlow = 3;
    ServerOptions o;
    o.WorkerIdle = 300ms;
    o.MaxWorkers = kHeld;
    o.PeerWorkers = kHeld;
    o.PeerSlowWorkers = kSlow;
    Serve(o);
    const size_t idle = Threads();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Conn>> conns;
        for (int i = 0; i < kHeld + kSlow; ++i) {
            conns.push_back(std::make_unique<Conn>(port));
            ASSERT_TRUE(conns.back()->Send(Raw("GET", i < kHeld ? "/hold" : "/report")));
        }
        ASSERT_TRUE(gate.WaitStarted((round + 1) * (kHeld + kSlow)));
        EXPECT_GE(Threads(), idle + kHeld + kSlow);
        gate.Open();
        for (int i = 0; i < kHeld + kSlow; ++i) EXPECT_EQ(conns[i]->ReadResponse().body, i < kHeld ? "done" : "report");
        EXPECT_TRUE(Eventually([&] { return Threads() <= idle; })) << Threads() << " threads, " << idle << " idle";
        std::lock_guard l(gate.mu);
        gate.open = false;
    }
}

// One peer address runs on its share of the workers, whatever it sends; its further requests
// wait, and the requests of other peers (fiscal or not) take the workers left, in turn.
TEST_F(ServerTest, APeerRunsOnItsShareOfTheWorkersWhileOthersAreServed) {
    Gate gate;
    std::mutex mu;
    std::map<std::string, int> running, most;
    Route("GET /hold", [&](ResponseWriter& w, Request& r) {
        const std::string ip = r.RemoteAddr.substr(0, r.RemoteAddr.find(':'));
        {
            std::lock_guard l(mu);
            most[ip] = std::max(most[ip], ++running[ip]);
        }
        gate.Hold("held")(w, r);
        std::lock_guard l(mu);
        --running[ip];
    });
    Route("POST /sign", [](ResponseWriter& w, Request&) { (void)w.Write("signed"); }, Lane::Fiscal);
    Route("GET /other", [](ResponseWriter& w, Request&) { (void)w.Write("other"); });
    ServerOptions o;
    o.MaxWorkers = 8;
    o.FiscalWorkers = 2;
    o.PeerWorkers = 2;
    Serve(o);
    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<Conn>(port, From{"127.0.0.2"}));
        ASSERT_TRUE(flood.back()->Send(Raw("GET", "/hold")));
    }
    ASSERT_TRUE(gate.WaitStarted(2));
    // Queued behind the flood, another peer's held request still starts.
    Conn other(port, From{"127.0.0.3"});
    ASSERT_TRUE(other.Send(Raw("GET", "/hold")));
    ASSERT_TRUE(gate.WaitStarted(3));
    EXPECT_EQ(DoFrom("127.0.0.4", port, "POST", "/sign", "{}").body, "signed");
    EXPECT_EQ(DoFrom("127.0.0.4", port, "GET", "/other").body, "other");
    EXPECT_EQ(gate.Started(), 3) << "the flooding peer went beyond its share";
    gate.Open();
    for (auto& c : flood) EXPECT_EQ(c->ReadResponse().body, "held");
    EXPECT_EQ(other.ReadResponse().body, "held");
    std::lock_guard l(mu);
    EXPECT_EQ(most["127.0.0.2"], 2);
}

// However many addresses send, the common handlers running at once are four for each core,
// an address at most a quarter of them; the rest wait, and fiscal requests are served.
TEST_F(ServerTest, TheCommonHandlersRunningAreBoundedByTheCoresNotByTheAddresses) {
    Gate gate;
    Route("GET /hold", gate.Hold("held"));
    Route("POST /sign", [](ResponseWriter& w, Request&) { (void)w.Write("signed"); }, Lane::Fiscal);
    Serve();
    const int total = static_cast<int>(4 * Cores()), share = std::max(2, total / 4);
    constexpr int kAddresses = 8;
    const int each = share + 2;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int a = 0; a < kAddresses; ++a) {
        const std::string from = fmt::format("127.0.0.{}", 10 + a);
        for (int i = 0; i < each; ++i) {
            conns.push_back(std::make_unique<Conn>(port, From{from.c_str()}));
            ASSERT_TRUE(conns.back()->Send(Raw("GET", "/hold")));
        }
    }
    const int expected = std::min(total, kAddresses * share);
    ASSERT_TRUE(gate.WaitStarted(expected));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DoFrom("127.0.0.2", port, "POST", "/sign", "{}").body, "signed");
    EXPECT_EQ(gate.Started(), expected) << "beyond the cores' bound";
    gate.Open();
    for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "held");
}

// Beyond the requests that may wait, of one address and in all, a request is refused with 503
// and Retry-After before it runs, alike in each queue: the common one, the fiscal one (invoices
// and the PIN) and the slow lane's; an address runs on its share of the lane's workers, and the
// requests of other lanes are served meanwhile.
TEST_F(ServerTest, TheQueueIsBoundedPerAddressAndInAllAnd503Beyond) {
    std::unique_ptr<Gate> gate;
    std::atomic<int> served{0};
    auto hold = [&](ResponseWriter& w, Request& r) { gate->Hold("held")(w, r); };
    auto answer = [&](ResponseWriter& w, Request&) {
        ++served;
        (void)w.Write("served");
    };
    Route("GET /hold", hold);
    Route("POST /sign-hold", hold, Lane::Fiscal);
    Route("GET /report-hold", hold, Lane::Slow);
    Route("POST /sign", answer, Lane::Fiscal);
    Route("GET /status", answer, Lane::Status);
    Route("GET /other", answer);
    struct Row {
        const char* name;
        std::function<void(ServerOptions&)> shape;  // two workers, one an address; 2 waiting of one, 3 in all
        const char* method;
        const char* path;
        const char* kind;
        std::vector<std::pair<const char*, const char*>> beside;  // served meanwhile from 127.0.0.4
    };
    const Row rows[] = {
        {"common",
         [](ServerOptions& o) {
             o.MaxWorkers = 2;
             o.PeerWorkers = 1;
             o.PeerQueued = 2;
             o.MaxQueued = 3;
         },
         "GET", "/hold", "503-queue", {{"POST", "/sign"}}},
        {"slow",
         [](ServerOptions& o) {
             o.SlowWorkers = 2;
             o.PeerSlowWorkers = 1;
             o.PeerSlowQueue = 2;
             o.SlowQueue = 3;
         },
         "GET", "/report-hold", "503-lane", {{"POST", "/sign"}, {"GET", "/other"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        gate = std::make_unique<Gate>();
        served = 0;
        ServerOptions o;
        row.shape(o);
        Reports reports;
        reports.Watch(o);
        Serve(o);
        struct Case {
            const char* from;
            int sent, refused;  // the address sends, of which the queue has no room for
        };
        // 127.0.0.2: one runs, two wait, one is refused; 127.0.0.3: one runs, one waits (the
        // queue is full then), two are refused.
        const Case cases[] = {{"127.0.0.2", 4, 1}, {"127.0.0.3", 4, 2}};
        std::vector<std::unique_ptr<Conn>> kept;
        int started = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.from);
            std::vector<std::unique_ptr<Conn>> conns;
            for (int i = 0; i < c.sent; ++i) {
                conns.push_back(std::make_unique<Conn>(port, From{c.from}));
                ASSERT_TRUE(conns.back()->Send(Raw(row.method, row.path, "", *row.method == 'P' ? "{}" : "")));
            }
            ASSERT_TRUE(gate->WaitStarted(++started));
            int refused = 0;
            ASSERT_TRUE(Eventually([&] {
                for (auto& conn : conns) {
                    if (!conn) continue;
                    if (conn->ReadUntil("\r\n\r\n", 20).find("503") == std::string::npos) continue;
                    auto r = conn->ReadResponse();
                    EXPECT_EQ(r.code, 503);
                    EXPECT_EQ(r.headers["Retry-After"], "5");
                    EXPECT_TRUE(conn->WaitClosed());
                    conn.reset();
                    ++refused;
                }
                return refused == c.refused;
            }));
            for (auto& conn : conns)
                if (conn) kept.push_back(std::move(conn));
        }
        for (const auto& [method, path] : row.beside)
            EXPECT_EQ(DoFrom("127.0.0.4", port, method, path, *method == 'P' ? "{}" : "").body, "served") << path;
        EXPECT_EQ(gate->Started(), 2);
        gate->Open();
        for (auto& c : kept) EXPECT_EQ(c->ReadResponse().body, "held");
        EXPECT_EQ(served, static_cast<int>(row.beside.size()));
        const std::string path = row.path;
        EXPECT_EQ(reports.Lines(), (std::vector<std::string>{fmt::format("127.0.0.2 {} {} {}", row.kind, row.method, path),
                                                             fmt::format("127.0.0.3 {} {} {}", row.kind, row.method, path)}));
        server.reset();
    }
}

// With the fiscal queue full, an invoice of an address with fewer waiting takes the place of
// the newest of the address with the most: that one is answered 503 with Retry-After, never
// run; an address alone takes every place (beyond its share only with small bodies), and where
// two hold as many neither gives way.
TEST_F(ServerTest, AnInvoiceOfAnAddressWithFewWaitingTakesThePlaceOfTheNewestOfTheOneWithTheMost) {
    Gate gate;
    Route("POST /sign-hold", gate.Hold("held"), Lane::Fiscal);
    ServerOptions o;
    o.FiscalWorkers = 2;  // one for invoices, one left to status calls
    o.PeerFiscalWorkers = 1;
    o.MaxFiscalQueued = 4;
    o.PeerFiscalQueued = 2;
    o.FiscalQueuedBody = 64;
    Reports reports;
    reports.Watch(o);
    Serve(o);
    std::map<std::string, std::vector<std::unique_ptr<Conn>>> conns;
    // The answers 503 so far of the address's connections, those refused closed and put aside.
    std::map<std::string, int> refused;
    auto count = [&](const std::string& from) {
        for (auto& c : conns[from]) {
            if (!c || c->ReadUntil("\r\n\r\n", 20).find("503") == std::string::npos) continue;
            auto r = c->ReadResponse();
            EXPECT_EQ(r.code, 503);
            EXPECT_EQ(r.headers["Retry-After"], "5");
            EXPECT_TRUE(c->WaitClosed());
            c.reset();
            ++refused[from];
        }
        return refused[from];
    };
    struct Step {
        const char* from;
        int sends;
        size_t body;
        int refusedA, refusedB;  // of 127.0.0.2 and 127.0.0.3 so far
    };
    const Step steps[] = {
        {"127.0.0.2", 3, 2, 0, 0},   // one runs, two wait: its share
        {"127.0.0.2", 1, 65, 1, 0},  // beyond it not with a larger body, places free or not
        {"127.0.0.2", 3, 2, 2, 0},   // four wait: all the places; the last finds none
        {"127.0.0.3", 1, 2, 3, 0},   // 127.0.0.2's newest gives way: three and one
        {"127.0.0.3", 1, 2, 4, 0},   // two and two
        {"127.0.0.3", 1, 2, 4, 1},   // neither gives way
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(fmt::format("{} sends {} of {} bytes", s.from, s.sends, s.body));
        for (int i = 0; i < s.sends; ++i) {
            conns[s.from].push_back(std::make_unique<Conn>(port, From{s.from}));
            ASSERT_TRUE(conns[s.from].back()->Send(Raw("POST", "/sign-hold", "", std::string(s.body, ' '))));
        }
        ASSERT_TRUE(gate.WaitStarted(1));
        EXPECT_TRUE(Eventually([&] { return count("127.0.0.2") == s.refusedA && count("127.0.0.3") == s.refusedB; }))
            << refused["127.0.0.2"] << " and " << refused["127.0.0.3"];
    }
    EXPECT_EQ(gate.Started(), 1);
    gate.Open();
    int held = 0;
    for (auto& [from, of] : conns)
        for (auto& c : of)
            if (c) held += c->ReadResponse().body == "held";
    EXPECT_EQ(held, 5) << "one ran, two of each address waited";
    EXPECT_EQ(gate.Started(), 5);
    EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"127.0.0.2 503-queue POST /sign-hold",
                                                         "127.0.0.3 503-queue POST /sign-hold"}));
}

// A handler that only waits for its client (a large answer to a stuck reader) gives its run
// slot to other work meanwhile.
TEST_F(ServerTest, AHandlerWaitingForItsClientLeavesItsSlotToOthers) {
    const std::string big(8 << 20, 'a');
    Route("GET /big", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
    Route("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); });
    ServerOptions o;
    o.RateWindow = 300s;  // the stuck reader stays, however slow the machine
    o.MaxWorkers = 1;
    Serve(o);
    auto stuck = std::make_unique<Conn>(port, false, 4096, "127.0.0.2");
    ASSERT_TRUE(stuck->Send(Raw("GET", "/big")));
    ASSERT_TRUE(stuck->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
    for (const char* from : {"127.0.0.3", "127.0.0.4"}) EXPECT_EQ(DoFrom(from, port, "GET", "/small").body, "small") << from;
    stuck.reset();
}

// A body on a fiscal route larger than an invoice is read under the peer's ordinary share,
// not the reserve, which stays for the invoices.
TEST_F(ServerTest, ALargeBodyOnAFiscalRouteIsReadOutsideTheReserve) {
    auto size = [](ResponseWriter& w, Request& r) {
        auto body = ReadAtMost(r.GetBody(), 16 << 20);
        (void)w.Write(body ? std::to_string(body->size()) : "error");
    };
    Route("POST /fiscal", size, Lane::Fiscal);
    ServerOptions o;
    o.RateWindow = 300s;
    o.MemoryBudget = 4 << 20;
    o.PeerBudget = 1 << 20;
    o.FiscalMemory = 2 << 20;
    Serve(o);
    const std::string invoice(900000, 'i');
    // Two peers holding 900 kB of an announced 8 MiB take the ordinary part; two more are
    // refused rather than taking the reserve.
    std::vector<std::unique_ptr<Conn>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        held.push_back(HoldBody(port, from, "/fiscal", 8 << 20, invoice.size()));
        ASSERT_TRUE(Eventually([&] { return testing::ReadByServer(*held.back()); })) << from;
    }
    for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
        auto c = HoldBody(port, from, "/fiscal", 8 << 20, invoice.size());
        EXPECT_EQ(c->ReadResponse().code, 503) << from;
    }
    for (const char* from : {"127.0.0.1", "127.0.0.6"}) EXPECT_EQ(DoFrom(from, port, "POST", "/fiscal", invoice).body, "900000") << from;
}

// One host has one key: IPv4-mapped addresses count as the IPv4 address, ::1 as 127.0.0.1,
// IPv6 addresses by their /64 prefix.
TEST(HostKey, OneKeyForEachHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::1", "127.0.0.1"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1234:5678", "fe80::/64"},
        {"?", "?"},
    };
    for (const auto& [ip, key] : cases) EXPECT_EQ(HostKey(ip), key) << ip;
}

// On a dual-stack listener ::1 and 127.0.0.1 (as ::ffff:127.0.0.1) share one address's workers.
TEST_F(ServerTest, TheLoopbacksOfBothFamiliesShareOneShare) {
    Gate gate;
    Route("GET /hold", gate.Hold("held"));
    Route("POST /sign", [](ResponseWriter& w, Request&) { (void)w.Write("signed"); }, Lane::Fiscal);
    ServerOptions o;
    o.Host = "::";
    o.PeerWorkers = 1;
    Serve(o);
    Conn v6(port, true), v4(port);
    ASSERT_TRUE(v6.ok() && v4.ok());
    ASSERT_TRUE(v6.Send(Raw("GET", "/hold")));
    ASSERT_TRUE(gate.WaitStarted(1));
    ASSERT_TRUE(v4.Send(Raw("GET", "/hold")));
    EXPECT_EQ(DoFrom("127.0.0.2", port, "POST", "/sign", "{}").body, "signed");
    EXPECT_EQ(gate.Started(), 1) << "two shares for one host";
    gate.Open();
    EXPECT_EQ(v6.ReadResponse().body, "held");
    EXPECT_EQ(v4.ReadResponse().body, "held");
}

// Jobs for Workers that note their name as they run and then wait until Open.
struct Noted {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> order;

    Job Make(std::string name, const char* from) {
        return Job{nullptr, [this, name] {
            std::unique_lock l(mu);
            order.push_back(name);
            cv.notify_all();
            cv.wait(l, [&] { return open; });
        }, from};
    }
    bool WaitRan(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 10s, [&] { return order.size() >= n; });
    }
    void Open() {
        {
            std::lock_guard l(mu);
            open = true;
        }
        cv.notify_all();
    }
    std::vector<std::string> Order() {
        std::lock_guard l(mu);
        return order;
    }
};

// Of one address, invoices and the PIN go before its status and its other work.
TEST(Workers, FiscalWorkOfAnAddressGoesBeforeItsStatus) {
    Noted jobs;
    Workers w({.fiscal = 1, .perPeerFiscal = 1, .idle = 5s}, [](Job j) { j.task(); });
    auto job = [&](std::string name) { return jobs.Make(std::move(name), "127.0.0.2"); };
    w.Post(Lane::Status, job("first"));
    ASSERT_TRUE(jobs.WaitRan(1));
    for (int i = 0; i < 3; ++i) w.Post(Lane::Status, job(fmt::format("status{}", i)));
    w.Post(Lane::Fiscal, job("invoice"));
    w.Post(Lane::Status, job("status3"));
    w.Post(Lane::Fiscal, job("pin"));
    jobs.Open();
    ASSERT_TRUE(jobs.WaitRan(7));
    w.Join();
    EXPECT_EQ(jobs.Order(), (std::vector<std::string>{"first", "invoice", "pin", "status0", "status1", "status2", "status3"}));
}

// Of the fiscal reserve each kind leaves the last slot to the other: status calls (also of their
// address's share) to invoices and the PIN, invoices and the PIN to status calls. A request of
// the other kind runs while those of the flood that could run all hold theirs.
TEST(Workers, OfTheFiscalReserveEachKindLeavesTheLastSlotToTheOther) {
    struct Case {
        Lane flood;
        size_t fiscal, perPeer;
        int fromA, fromB;  // of the flood's kind, waiting to run, of two addresses
        int running;       // of them those that run
        const char* besideFrom;
    };
    const Case cases[] = {
        {Lane::Status, 4, 4, 8, 0, 3, "127.0.0.2"},   // the address's share, the reserve's
        {Lane::Status, 16, 4, 8, 0, 3, "127.0.0.2"},  // the address's share
        {Lane::Status, 4, 2, 8, 8, 2, "127.0.0.2"},   // one of each address's two
        {Lane::Status, 3, 3, 2, 8, 2, "127.0.0.3"},   // the reserve's, which the other address's status calls took
        {Lane::Fiscal, 4, 4, 8, 0, 3, "127.0.0.4"},   // the reserve's, not the address's share
        {Lane::Fiscal, 6, 5, 8, 8, 5, "127.0.0.4"},   // one address's five
        {Lane::Fiscal, 6, 3, 8, 8, 5, "127.0.0.4"},   // three and two
    };
    for (const auto& c : cases) {
        const bool invoices = c.flood == Lane::Fiscal;
        SCOPED_TRACE(fmt::format("{}: {} workers, {} per address", invoices ? "invoices" : "status calls", c.fiscal, c.perPeer));
        std::mutex mu;
        std::condition_variable cv;
        bool open = false, beside = false;
        int running = 0;
        Workers w({.fiscal = c.fiscal, .perPeerFiscal = c.perPeer, .idle = 5s}, [](Job j) { j.task(); });
        auto held = [&](const char* from) {
            return Job{nullptr, [&] {
                std::unique_lock l(mu);
                ++running;
                cv.notify_all();
                cv.wait(l, [&] { return open; });
            }, from};
        };
        for (int i = 0; i < c.fromA; ++i) w.Post(c.flood, held("127.0.0.2"));
        for (int i = 0; i < c.fromB; ++i) w.Post(c.flood, held("127.0.0.3"));
        {
            std::unique_lock l(mu);
            ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == c.running; }));
        }
        w.Post(invoices ? Lane::Status : Lane::Fiscal, Job{nullptr, [&] {
            std::lock_guard l(mu);
            beside = true;
            cv.notify_all();
        }, c.besideFrom});
        {
            std::unique_lock l(mu);
            EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return beside; })) << "it waits for the flood";
            EXPECT_EQ(running, c.running);
            open = true;
        }
        cv.notify_all();
        {
            std::unique_lock l(mu);
            EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return running == c.fromA + c.fromB; }));
        }
        w.Join();
    }
}

// In every lane the addresses waiting take turns: one that posted many goes on only after the
// one that came later has had its turn.
TEST(Workers, InEachLaneTheAddressesTakeTurns) {
    for (Lane lane : {Lane::Normal, Lane::Fiscal, Lane::Slow}) {
        SCOPED_TRACE(static_cast<int>(lane));
        Noted jobs;
        Workers w({.normal = 1, .fiscal = 1, .perPeer = 1, .perPeerFiscal = 1, .slow = 1, .perPeerSlow = 1, .idle = 5s},
                  [](Job j) { j.task(); });
        w.Post(lane, jobs.Make("a1", "127.0.0.2"));
        ASSERT_TRUE(jobs.WaitRan(1));
        for (const char* name : {"a2", "a3", "a4"}) w.Post(lane, jobs.Make(name, "127.0.0.2"));
        for (const char* name : {"b1", "b2"}) w.Post(lane, jobs.Make(name, "127.0.0.3"));
        jobs.Open();
        ASSERT_TRUE(jobs.WaitRan(6));
        w.Join();
        EXPECT_EQ(jobs.Order(), (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "a4"}));
    }
}

// A slot that comes free goes to the address waiting that runs the fewest, before those ahead
// of it in turn: an address that has just come waits for no round of the others, whose work
// may hold its slots long (invoices waiting for the card), nor for the slots they free.
TEST(Workers, AFreeSlotGoesToTheAddressRunningTheFewest) {
    for (Lane lane : {Lane::Normal, Lane::Fiscal, Lane::Slow}) {
        SCOPED_TRACE(static_cast<int>(lane));
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> order;
        std::set<std::string> released;
        bool all = false;
        // Four run at once, two an address (of the reserve's five, the last left to status calls).
        Workers w({.normal = 4, .fiscal = 5, .perPeer = 2, .perPeerFiscal = 2, .slow = 4, .perPeerSlow = 2, .idle = 5s},
                  [](Job j) { j.task(); });
        Workers one({.normal = 1, .fiscal = 1, .perPeer = 1, .perPeerFiscal = 1, .slow = 1, .perPeerSlow = 1, .idle = 5s},
                    [](Job j) { j.task(); });
        auto job = [&](std::string name, const char* from) {
            return Job{nullptr, [&, name] {
                std::unique_lock l(mu);
                order.push_back(name);
                cv.notify_all();
                cv.wait(l, [&] { return all || released.count(name) > 0; });
            }, from};
        };
        auto ran = [&](size_t n) {
            std::unique_lock l(mu);
            return cv.wait_for(l, 10s, [&] { return order.size() >= n; });
        };
        auto release = [&](const std::string& name) {
            std::lock_guard l(mu);
            released.insert(name);
            cv.notify_all();
        };
        struct ReleaseAll {
            std::function<void()> f;
            ~ReleaseAll() { f(); }
        } end{[&] {
            std::lock_guard l(mu);
            all = true;
            cv.notify_all();
        }};
        for (const char* name : {"a1", "a2", "a3"}) w.Post(lane, job(name, "127.0.0.2"));
        for (const char* name : {"b1", "b2", "b3"}) w.Post(lane, job(name, "127.0.0.3"));
        ASSERT_TRUE(ran(4));
        w.Post(lane, job("c1", "127.0.0.4"));
        release("a1");
        ASSERT_TRUE(ran(5));
        {
            std::lock_guard l(mu);
            EXPECT_EQ(order.back(), "c1") << "the address that came last, running none, goes first";
        }
        // Among those running none, one that came with nothing waiting goes before one whose slot
        // has just ended with more of its own waiting.
        one.Post(lane, job("e1", "127.0.0.6"));
        ASSERT_TRUE(ran(6));
        one.Post(lane, job("e2", "127.0.0.6"));
        one.Post(lane, job("e3", "127.0.0.6"));
        release("e1");
        ASSERT_TRUE(ran(7));
        one.Post(lane, job("f1", "127.0.0.7"));
        release("e2");
        ASSERT_TRUE(ran(8));
        std::lock_guard l(mu);
        EXPECT_EQ(order.back(), "f1") << "the address that came waited for the one whose slot ended";
    }
}

// When every place of the fiscal queue is taken, an arrival of an address with at least two
// fewer waiting than the address with the most takes the place of that address's newest, which
// is handed back and never runs: an address alone takes every place, one with nothing waiting
// finds a place while fewer addresses wait than there are places, and one with two waiting
// takes no third from addresses with three. Status calls wait within the common queue's bounds.
TEST(Workers, AFullFiscalQueueGivesThePlaceOfTheNewestOfTheAddressWithTheMostToOneWithFewer) {
    Noted jobs;
    Workers w({.fiscal = 1, .perPeerFiscal = 1, .fiscalQueue = 8, .peerFiscalQueue = 4, .fiscalQueueBody = 100, .idle = 5s},
              [](Job j) { j.task(); });
    std::map<std::string, int> posted;  // by address
    std::map<std::string, int> gave;
    auto post = [&](const char* from) {
        auto given = w.Post(Lane::Fiscal, jobs.Make(fmt::format("{}#{}", from, posted[from]++), from));
        if (given) ++gave[given->key];
        return given ? given->key : std::string();
    };
    post("127.0.0.2");  // runs
    ASSERT_TRUE(jobs.WaitRan(1));
    // Each step: an address posts, whose newest gives its place to it (any of them; none: a free
    // place), then which addresses have room for one more.
    struct Step {
        const char* from;
        int posts;
        std::set<std::string> givers;
        std::vector<std::tuple<const char*, size_t, bool>> room;  // an address, the body it would send
    };
    const Step steps[] = {
        // Alone, all eight; beyond its share of four only with small bodies.
        {"127.0.0.2", 4, {""}, {{"127.0.0.2", 100, true}, {"127.0.0.2", 101, false}, {"127.0.0.3", 101, true}}},
        {"127.0.0.2", 4, {""}, {{"127.0.0.2", 0, false}, {"127.0.0.3", 0, true}}},
        {"127.0.0.3", 3, {"127.0.0.2"}, {{"127.0.0.3", 0, true}}},               // five and three
        {"127.0.0.3", 1, {"127.0.0.2"}, {{"127.0.0.2", 0, false}, {"127.0.0.3", 0, false}, {"127.0.0.4", 0, true}}},
        {"127.0.0.4", 2, {"127.0.0.2", "127.0.0.3"}, {{"127.0.0.4", 0, false}, {"127.0.0.5", 0, true}}},  // 3, 3, 2
        {"127.0.0.5", 2, {"127.0.0.2", "127.0.0.3"}, {{"127.0.0.5", 0, false}, {"127.0.0.6", 0, true}}},  // 2 each
        {"127.0.0.6", 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, {}},
        {"127.0.0.7", 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, {}},
        {"127.0.0.8", 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, {}},
        {"127.0.0.9", 1, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         {{"127.0.0.9", 0, false}, {"127.0.0.10", 0, false}}},  // eight addresses, one each
    };
    for (const auto& s : steps) {
        for (int i = 0; i < s.posts; ++i) EXPECT_EQ(s.givers.count(post(s.from)), 1u) << s.from << " post " << i;
        for (const auto& [from, body, room] : s.room)
            EXPECT_EQ(w.Room(Lane::Fiscal, from, body), room)
                << s.from << " posted " << s.posts << ", then " << from << " with " << body << " bytes";
    }
    EXPECT_TRUE(w.Room(Lane::Status, "127.0.0.2"));
    EXPECT_TRUE(w.Room(Lane::Normal, "127.0.0.10"));
    jobs.Open();
    // The one that ran and the eight waiting run, each address's oldest; those that gave way never.
    ASSERT_TRUE(jobs.WaitRan(9));
    EXPECT_TRUE(Eventually([&] { return w.Room(Lane::Fiscal, "127.0.0.2") && w.Room(Lane::Fiscal, "127.0.0.10"); }));
    w.Join();
    std::set<std::string> expected;
    for (const auto& [from, n] : posted)
        for (int i = 0; i < n - gave[from]; ++i) expected.insert(fmt::format("{}#{}", from, i));
    const auto order = jobs.Order();
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), expected);
    EXPECT_EQ(order.size(), 9u);
}

// What an answer holds counts against its peer's share of the memory budget while its client
// reads it: beyond, another answer of that peer is refused with 503 and Retry-After before
// anything of it is sent, but for the fiscal lane's; other peers are served, and the share is
// given back when the client leaves.
TEST_F(ServerTest, AnAnswerCountsAgainstItsPeersShareUntilItsClientHasIt) {
    const std::string big(16 << 20, 'a');
    Route("GET /big", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
    Route("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); });
    Route("GET /signed", [&](ResponseWriter& w, Request&) { (void)w.Write(big); }, Lane::Fiscal);
    Reports reports;
    auto stuck = ServeWithAStuckAnswer([&](ServerOptions& o) { reports.Watch(o); });
    ASSERT_TRUE(stuck);

    auto refused = DoFrom("127.0.0.2", port, "GET", "/big");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.headers["Retry-After"], "5");
    struct Case {
        const char* from;
        const char* path;
        size_t size;
    };
    const Case served[] = {
        {"127.0.0.2", "/small", 5},         // within the share still
        {"127.0.0.2", "/signed", big.size()},  // a fiscal answer is counted, not refused
        {"127.0.0.3", "/big", big.size()},     // another peer's share
    };
    for (const auto& c : served) {
        SCOPED_TRACE(fmt::format("{} {}", c.from, c.path));
        auto r = DoFrom(c.from, port, "GET", c.path);
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body.size(), c.size);
    }
    stuck.reset();
    EXPECT_TRUE(Eventually([&] { return DoFrom("127.0.0.2", port, "GET", "/big").body.size() == big.size(); }));
    EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"127.0.0.2 503-answer GET /big"}));
}

// A handler reserves what it builds before building it: the reservation counts in its peer's
// share while the handler runs, one that does not fit is refused with 503 and Retry-After
// before the handler acts, and an answer once reserved is sent whole, never refused, however
// far its writes go beyond the reservation and the share.
TEST_F(ServerTest, AHandlerReservesBeforeItBuildsAndAnAdmittedAnswerIsNeverRefused) {
    const std::string big(16 << 20, 'a');
    std::atomic<int> acted{0};
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, holding = false;
    // "/act?R,W": reserves R bytes, acts, then writes W bytes; "/hold?R" reserves R bytes and
    // waits until let go.
    auto sizes = [](const Request& r) {
        const std::string& q = r.Url.RawQuery;
        const size_t comma = q.find(',');
        return std::pair{std::stoul(q.substr(0, comma)), comma == std::string::npos ? 0 : std::stoul(q.substr(comma + 1))};
    };
    Route("GET /big", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
    Route("GET /act", [&](ResponseWriter& w, Request& r) {
        auto [reserve, write] = sizes(r);
        if (!w.Reserve(reserve)) return;
        ++acted;
        (void)w.Write(std::string_view(big).substr(0, write));
    });
    Route("GET /hold", [&](ResponseWriter& w, Request& r) {
        if (!w.Reserve(sizes(r).first)) return;
        std::unique_lock l(mu);
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
        holding = false;
        (void)w.Write("held");
    });
    Reports reports;
    auto stuck = ServeWithAStuckAnswer([&](ServerOptions& o) { reports.Watch(o); });
    ASSERT_TRUE(stuck);

    struct Case {
        const char* from;
        size_t reserve, write;
        int code;
        int acts;  // how often the handler acted
    };
    const Case cases[] = {
        {"127.0.0.2", 9 << 20, 5, 503, 0},            // beyond the share: refused before acting
        {"127.0.0.2", 100, big.size(), 200, 1},       // admitted: sent whole, far beyond the share
        {"127.0.0.2", 0, 5, 200, 1},                  // the head alone fits
        {"127.0.0.3", 9 << 20, big.size(), 200, 1},   // another peer's share
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} reserves {} writes {}", c.from, c.reserve, c.write));
        const int before = acted;
        auto r = DoFrom(c.from, port, "GET", fmt::format("/act?{},{}", c.reserve, c.write));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(acted - before, c.acts);
        if (c.code == 503) EXPECT_EQ(r.headers["Retry-After"], "5");
        else EXPECT_EQ(r.body.size(), c.write);
    }

    // A reservation counts while the handler runs, before it writes anything.
    auto fits = [&](size_t n) { return DoFrom("127.0.0.3", port, "GET", fmt::format("/act?{},5", n)).code == 200; };
    ASSERT_TRUE(Eventually([&] { return fits(20 << 20); })) << "the last answer's memory is given back";
    {
        std::lock_guard l(mu);
        hold = true;
    }
    auto held = std::async(std::launch::async, [&] { return DoFrom("127.0.0.3", port, "GET", "/hold?" + std::to_string(20 << 20)); });
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return holding; }));
    }
    EXPECT_EQ(DoFrom("127.0.0.3", port, "GET", fmt::format("/act?{},5", 8 << 20)).code, 503);
    EXPECT_EQ(DoFrom("127.0.0.3", port, "GET", fmt::format("/act?{},5", 1 << 20)).code, 200);
    {
        std::lock_guard l(mu);
        hold = false;
    }
    cv.notify_all();
    EXPECT_EQ(held.get().body, "held");
    EXPECT_TRUE(Eventually([&] { return fits(20 << 20); })) << "given back with the answer";
    EXPECT_EQ(reports.Lines(), (std::vector<std::string>{"127.0.0.2 503-answer GET /act", "127.0.0.3 503-answer GET /act"}));
}

TEST_F(ServerTest, WhatWaitsForAStreamsEndRunsInOrderOffTheIOThread) {
    std::mutex mu;
    std::condition_variable cv;
    std::string order;
    bool release = false;
    Route("GET /events", [&](ResponseWriter& w, Request& r) {
        StreamSource src;
        src.Next = [] { return std::string(); };
        ASSERT_TRUE(w.StartStream(std::move(src)));
        r.AfterAnswer([&] {
            std::unique_lock l(mu);
            order += "a";
            cv.notify_all();
            cv.wait(l, [&] { return release; });  // a slow disk
        });
        r.AfterAnswer([&] {
            std::lock_guard l(mu);
            order += "b";
        });
    });
    Route("GET /ping", [](ResponseWriter& w, Request&) { (void)w.Write("pong"); });
    Serve();
    {
        Conn s(port);
        ASSERT_TRUE(s.Send(Raw("GET", "/events", "", "", false)));
        ASSERT_TRUE(s.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
    }  // the client leaves: the stream ends
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !order.empty(); }));
    }
    EXPECT_EQ(Do(port, "GET", "/ping").body, "pong");  // the I/O thread serves on meanwhile
    {
        std::lock_guard l(mu);
        EXPECT_EQ(order, "a");
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard l(mu);
        return order == "ab";
    }));
}

TEST(Server, ListensDualStackAndReportsPeers) {
    Mux mux;
    ASSERT_TRUE(mux.Handle("GET /peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr); }));
    auto s = Server::Listen({}, mux.AsHandler());  // all interfaces
    ASSERT_TRUE(s) << s.error().Text();
    (*s)->Start();
    uint16_t port = (*s)->Port();
    for (bool v6 : {false, true}) {
        Conn c(port, v6);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.Send(Raw("GET", "/peer")));
        std::string peer = c.ReadResponse().body;
        EXPECT_TRUE(peer.starts_with(v6 ? "[::1]:" : "127.0.0.1:")) << peer;
    }
    // A second listener on the same port fails with the system's reason.
    ServerOptions again;
    again.Port = port;
    auto second = Server::Listen(again, mux.AsHandler());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos) << second.error().Text();
}

}  // namespace
}  // namespace kvirn::http

namespace kvirn::http {
namespace {

TEST(Shares, KeepTheReserveForPrivilegedHoldersAndEachKeyWithinItsShare) {
    Shares s(10, 4, 3);  // 7 for all, 3 more for the privileged
    struct Step {
        const char* key;
        size_t n;
        bool privileged, fits;
    };
    const Step steps[] = {
        {"a", 4, false, true}, {"a", 1, true, false},   // a's share is full, reserve or not
        {"b", 3, false, true}, {"c", 1, false, false},  // the common part is taken
        {"c", 3, true, true},  {"d", 1, true, false},   // and then the reserve
        {"", 1, true, false},                            // keyless units count in the total
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(fmt::format("{} {} {}", st.key, st.n, st.privileged));
        EXPECT_EQ(s.Fits(st.key, st.n, st.privileged), st.fits);
        if (st.fits) s.Add(st.key, st.n);
    }
    s.Sub("a", 4);
    EXPECT_TRUE(s.Fits("c", 1, false));
    EXPECT_FALSE(s.Fits("c", 2, true)) << "beyond c's share";
    EXPECT_FALSE(s.Fits("d", 2, false)) << "beyond the common part";
    EXPECT_EQ(s.Of("a"), 0u);
    EXPECT_EQ(s.Keys(), 2u) << "a key that holds nothing is forgotten";
}

}  // namespace
}  // namespace kvirn::http
