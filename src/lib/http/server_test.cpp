#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/http/mux.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"

namespace kvirn::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Do;
using testing::Raw;

class ServerTest : public ::testing::Test {
protected:
    void Serve(ServerOptions o = {}) {
        if (o.Host.empty()) o.Host = "127.0.0.1";
        auto s = Server::Listen(o, mux.AsHandler());
        ASSERT_TRUE(s) << s.error().Text();
        server = std::move(*s);
        server->Start();
        port = server->Port();
    }
    void Route(const char* pattern, Handler h) { ASSERT_TRUE(mux.Handle(pattern, std::move(h))); }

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 30));
        Conn conn(port);
        conn.Send(c.raw);  // the server may answer before it has read everything
        EXPECT_EQ(conn.ReadResponse().code, c.code);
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
    Serve();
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

TEST_F(ServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
    Route("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    ServerOptions o;
    o.MaxConnections = 8;
    Serve(o);
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Conn>(port));
        // Each is accepted before the next: its request answers.
        ASSERT_TRUE(idle.back()->Send(Raw("GET", "/", "", "", false)));
        ASSERT_EQ(idle.back()->ReadResponse().body, "ok");
    }
    auto r = Do(port, "GET", "/");
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(idle.front()->WaitClosed());
    ASSERT_TRUE(idle.back()->Send(Raw("GET", "/", "", "", false)));
    EXPECT_EQ(idle.back()->ReadResponse().body, "ok");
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
