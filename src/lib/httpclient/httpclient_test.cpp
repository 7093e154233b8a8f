#include "lib/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "lib/httpclient/testing/peer.hpp"
#include "rig/tool.hpp"

namespace kvirn::httpclient {
namespace {

using testing::OK;
using testing::Peer;
using testing::Seen;

const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Sets the proxy variables for one scope and puts the old ones back.
class Env {
public:
    explicit Env(const std::map<std::string, std::string>& vars) {
        for (const char* n : kProxyVars) {
            if (const char* v = std::getenv(n)) old_[n] = v;
            ::unsetenv(n);
        }
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~Env() {
        for (const char* n : kProxyVars) ::unsetenv(n);
        for (const auto& [k, v] : old_) ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    std::map<std::string, std::string> old_;
};

TEST(ProxyFor, LoopbackOtherHostsAndNoProxy) {
    const std::map<std::string, std::string> both = {{"http_proxy", "http://p:3128"}, {"HTTPS_PROXY", "http://s:3128"}};
    struct Case {
        std::string url;
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {"http://127.0.0.1:8080/ui/api/state", both, ""},
        {"http://127.9.9.9/", both, ""},
        {"http://localhost:1/", both, ""},
        {"http://LOCALHOST/", both, ""},
        {"http://[::1]:8080/", both, ""},
        {"https://[::1]/", both, ""},
        {"http://updates.example/x", both, "http://p:3128"},
        {"https://updates.example/x", both, "http://s:3128"},
        {"HTTPS://updates.example/x", both, "http://s:3128"},
        {"http://128.0.0.1/", both, "http://p:3128"},
        {"http://[::2]/", both, "http://p:3128"},
        {"https://vsdc.example/", {{"https_proxy", "http://low:1"}}, "http://low:1"},
        {"https://vsdc.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
        {"https://vsdc.example/", {}, ""},
        // no_proxy: "*", a host, a domain and its subdomains, blanks and ports ignored
        {"https://vsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "*"}}, ""},
        {"https://vsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "other, vsdc.example"}}, ""},
        {"https://a.vsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", ".vsdc.example"}}, ""},
        {"https://a.vsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "vsdc.example:443"}}, ""},
        {"https://VSDC.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "vsdc.EXAMPLE"}}, ""},
        {"https://xvsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "vsdc.example"}}, "http://s:1"},
        {"https://vsdc.example/", {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "a.vsdc.example"}}, "http://s:1"},
        {"http://[2001:db8::1]/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "[2001:db8::1]"}}, ""},
        {"http://10.1.2.3/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "10.1.2.3:80"}}, ""},
        {"not a url", both, ""},
    };
    for (const auto& c : cases) {
        Env env(c.env);
        EXPECT_EQ(ProxyFor(c.url), c.want) << c.url;
    }
}

// The proxy variables set to a loopback proxy that refuses every connection.
TEST(Client, LoopbackGoesDirectUnderAProxyOthersThroughIt) {
    Peer server([](const Seen&) { return OK("direct"); });
    Peer proxy([](const Seen&) { return OK("via proxy"); });
    Env env({{"http_proxy", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}, {"no_proxy", ""}});
    Client c({.Timeout = std::chrono::seconds(10)});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto r = c.Do({.URL = "http://" + host + ":" + std::to_string(server.Port()) + "/ui/api/state"});
        ASSERT_TRUE(r) << host << ": " << r.error().Text();
        EXPECT_EQ(r->Body, "direct") << host;
    }
    // Another host goes to the proxy (here a listening one on loopback): it alone sees it.
    ::setenv("http_proxy", proxy.URL("").c_str(), 1);
    auto r = c.Do({.URL = "http://updates.example/releases"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, "via proxy");
    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].Head.starts_with("GET http://updates.example/releases HTTP/1.1\r\n")) << seen[0].Head;
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(Client, AnswerAsReceived) {
    Peer server([](const Seen& s) -> std::optional<std::string> {
        if (s.Head.starts_with("GET /moved")) return "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n";
        if (s.Head.starts_with("GET /there")) return OK("there");
        if (s.Head.starts_with("GET /big")) return OK(std::string(2000, 'x'));
        if (s.Head.starts_with("GET /bare")) return std::string("HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n");
        if (s.Head.starts_with("GET /interim")) return "HTTP/1.1 100 Continue\r\n\r\n" + OK("final");
        return "HTTP/1.1 200 OK\r\nX-Seen: " + std::to_string(s.Body.size()) + "\r\nContent-Length: 0\r\n\r\n";
    });
    Client plain({.MaxBody = 1000});
    Client follows({.MaxRedirects = 10});

    auto moved = plain.Do({.URL = server.URL("/moved")});
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(moved->StatusLine, "302 Found");
    auto followed = follows.Do({.URL = server.URL("/moved")});
    ASSERT_TRUE(followed) << followed.error().Text();
    EXPECT_EQ(followed->Status, 200);
    EXPECT_EQ(followed->Body, "there");

    auto big = plain.Do({.URL = server.URL("/big")});
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().Is(ErrTooLarge));
    EXPECT_EQ(big.error().As<NetFailure>(), nullptr);
    // A sink of its own reads past the cap and may stop early without a failure.
    std::string part;
    auto cut = plain.Do({.URL = server.URL("/big")}, [&](std::string_view p) {
        part.append(p.substr(0, 10 - part.size()));
        return part.size() < 10;
    });
    ASSERT_TRUE(cut) << cut.error().Text();
    EXPECT_EQ(part, std::string(10, 'x'));

    auto bare = plain.Do({.URL = server.URL("/bare")});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->StatusLine, "401");
    auto interim = plain.Do({.URL = server.URL("/interim")});
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->StatusLine, "200 OK");
    EXPECT_EQ(interim->Body, "final");

    auto put = plain.Do({.Method = "PUT", .URL = server.URL("/put"), .Headers = {{"Accept", "application/json"}}, .Body = "12345"});
    ASSERT_TRUE(put);
    ASSERT_EQ(put->Headers.size(), 2u);
    EXPECT_EQ(put->Headers[0], (std::pair<std::string, std::string>{"X-Seen", "5"}));
    auto seen = server.Requests().back();
    EXPECT_TRUE(seen.Head.starts_with("PUT /put HTTP/1.1\r\n")) << seen.Head;
    EXPECT_NE(seen.Head.find("\r\nAccept: application/json\r\n"), std::string::npos);
    EXPECT_EQ(seen.Head.find("Expect"), std::string::npos);
}

TEST(Client, NetworkFailuresCarryTheirKind) {
    Peer hangs([](const Seen&) -> std::optional<std::string> { return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"; });
    Client c({.Timeout = std::chrono::milliseconds(300)});
    auto slow = c.Do({.URL = hangs.URL()});
    ASSERT_FALSE(slow);
    ASSERT_NE(slow.error().As<NetFailure>(), nullptr);
    EXPECT_TRUE(slow.error().As<NetFailure>()->TimedOut);

    auto refused = c.Do({.URL = "http://127.0.0.1:1/"});
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().As<NetFailure>(), nullptr);
    EXPECT_FALSE(refused.error().As<NetFailure>()->TimedOut);
    EXPECT_EQ(refused.error().As<NetFailure>()->Brief, "Couldn't connect to server");

    bool stop = true;
    auto aborted = c.Do({.URL = hangs.URL(), .Abort = [&] { return stop; }});
    ASSERT_FALSE(aborted);
    EXPECT_NE(aborted.error().As<NetFailure>(), nullptr);
}

// A kept-alive connection closed after the request was read: the request went out once.
TEST(Client, SendOnceNeverResendsOnAFreshConnection) {
    for (bool once : {true, false}) {
        Peer server([](const Seen& s) -> std::optional<std::string> {
            if (s.OnConn > 1) return std::nullopt;
            return OK();
        });
        Client c({.SendOnce = once});
        auto first = c.Do({.Method = "POST", .URL = server.URL("/api/v3/sdc/audit"), .Body = "one"});
        ASSERT_TRUE(first) << first.error().Text();
        auto second = c.Do({.Method = "POST", .URL = server.URL("/api/v3/sdc/audit"), .Body = "two"});
        auto seen = server.Requests();
        int twos = 0;
        for (const auto& s : seen) twos += s.Body == "two";
        if (once) {
            ASSERT_FALSE(second);
            EXPECT_NE(second.error().As<NetFailure>(), nullptr);
            EXPECT_EQ(second.error().Text(), "the connection closed before an answer");
            EXPECT_EQ(twos, 1);
            // The next exchange opens a new connection and goes through.
            auto third = c.Do({.Method = "POST", .URL = server.URL("/api/v3/sdc/audit"), .Body = "three"});
            EXPECT_TRUE(third) << third.error().Text();
        } else {
            // libcurl's own behaviour, which SendOnce exists to stop.
            EXPECT_EQ(twos, 2);
        }
    }
}

// A peer of one connection that takes the request whole, waits for the end of the client's
// input behind it, and then answers (or, with no answer, closes).
class EndPeer {
public:
    explicit EndPeer(std::string answer) : answer_(std::move(answer)) {
        fd_ = testing::ListenLoopback(port_);
        thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
    }
    ~EndPeer() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v3/invoices"; }
    bool HasRequest() const { return request_; }
    // Once the client is done: what it sent, and whether its input ended after it.
    std::string Got() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return got_;
    }
    bool SawEnd() const { return end_; }

private:
    static bool Readable(int fd, const std::stop_token& st) {
        while (!st.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            if (int n = ::poll(&p, 1, 20); n != 0) return n > 0;
        }
        return false;
    }
    void Serve(const std::stop_token& st) {
        if (!Readable(fd_, st)) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        char b[4096];
        for (ssize_t n; Readable(c, st) && (n = ::recv(c, b, sizeof b, 0)) >= 0;) {
            if (n == 0) {
                end_ = true;
                if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                break;
            }
            got_.append(b, static_cast<size_t>(n));
            request_ = got_.ends_with("invoice");
        }
        ::close(c);
    }

    std::string answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> request_{false}, end_{false};
    std::string got_;
    std::jthread thread_;
};

// With Hangup, once true, the request's connection is shut for sending and the answer still
// read: the server sees the end of its input behind the whole request, and answers or closes.
// Hung up before the request is out, nothing goes out at all.
TEST(Client, AHangupEndsTheInputOfTheServerAndStillReadsTheAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        bool early;
    };
    const Case cases[] = {
        {"answered after the end", OK("signed"), false},
        {"closed unanswered", "", false},
        {"hung up before the request went out", OK("signed"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndPeer peer(c.answer);
        Client client({.Timeout = std::chrono::seconds(20)});
        auto r = client.Do(
            {.Method = "POST", .URL = peer.URL(), .Body = "invoice", .Hangup = [&] { return c.early || peer.HasRequest(); }});
        const std::string got = peer.Got();
        if (c.early) {
            EXPECT_FALSE(r);
            EXPECT_EQ(got, "");
            continue;
        }
        EXPECT_TRUE(got.starts_with("POST /api/v3/invoices HTTP/1.1\r\n")) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\ninvoice")) << got;
        EXPECT_TRUE(peer.SawEnd());
        if (c.answer.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().As<NetFailure>(), nullptr);
        } else {
            ASSERT_TRUE(r) << r.error().Text();
            EXPECT_EQ(r->Body, "signed");
        }
    }
}

TEST(Client, ReuseKeepsTheConnection) {
    Peer server([](const Seen&) { return OK(); });
    Client keep;
    Client fresh({.Reuse = false});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(keep.Do({.URL = server.URL()}));
    EXPECT_EQ(server.Connections(), 1);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fresh.Do({.URL = server.URL()}));
    EXPECT_EQ(server.Connections(), 3);
}

// "https:///x" and its kind reach neither the proxy nor a host libcurl would read into them.
TEST(Client, AURLTheParserRefusesGoesNowhere) {
    Peer proxy([](const Seen&) { return OK("via proxy"); });
    Env env({{"http_proxy", proxy.URL("")}, {"HTTPS_PROXY", proxy.URL("")}});
    Client c({.Timeout = std::chrono::seconds(10)});
    for (const std::string url : {"https:///x", "http:///127.0.0.1/", "http:updates.example/x", "http://updates.example/a b"}) {
        EXPECT_EQ(ProxyFor(url), "") << url;
        auto r = c.Do({.URL = url});
        ASSERT_FALSE(r) << url;
        ASSERT_NE(r.error().As<NetFailure>(), nullptr) << url;
        EXPECT_EQ(r.error().As<NetFailure>()->Code, CURLE_URL_MALFORMAT) << url;
        EXPECT_TRUE(r.error().Text().ends_with(": invalid URL")) << r.error().Text();
    }
    EXPECT_EQ(proxy.Connections(), 0);
}

// Many threads through one client: each exchange gets its own answer, kept connections are
// reused (at most one per thread), and with SendOnce a connection that closes unanswered
// fails its exchange without the request going out again. Run under the sanitizers.
TEST(Client, ConcurrentExchangesThroughOneClient) {
    constexpr int kThreads = 12;
    constexpr int kEach = 100;
    std::atomic<bool> drop{false};
    Peer server([&](const Seen& s) -> std::optional<std::string> {
        // Every third request on a connection is read and left unanswered.
        if (drop && s.OnConn % 3 == 0) return std::nullopt;
        return OK(s.Body);
    });
    Client c({.Timeout = std::chrono::seconds(60), .SendOnce = true});
    auto run = [&](const std::string& tag, std::atomic<int>& answered, std::atomic<int>& unanswered) {
        std::vector<std::jthread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::string body = tag + "-" + std::to_string(t) + "-" + std::to_string(i);
                    auto r = c.Do({.Method = "POST", .URL = server.URL("/api/v3/sdc/audit"), .Body = body});
                    if (r && r->Body == body) ++answered;
                    else if (!r && r.error().Text() == "the connection closed before an answer") ++unanswered;
                    else ADD_FAILURE() << body << ": " << (r ? "answer " + r->Body : r.error().Text());
                }
            });
    };
    std::atomic<int> answered{0}, unanswered{0};
    run("keep", answered, unanswered);
    EXPECT_EQ(answered.load(), kThreads * kEach);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_LE(server.Connections(), kThreads);

    drop = true;
    std::atomic<int> dropAnswered{0}, dropUnanswered{0};
    run("drop", dropAnswered, dropUnanswered);
    EXPECT_EQ(dropAnswered + dropUnanswered, kThreads * kEach);
    EXPECT_GT(dropUnanswered.load(), 0);
    std::set<std::string> bodies;
    for (const auto& s : server.Requests()) EXPECT_TRUE(bodies.insert(s.Body).second) << "sent twice: " << s.Body;
    EXPECT_EQ(bodies.size(), static_cast<size_t>(2 * kThreads * kEach));
}

// TLS sessions are shared by the client's handles: against openssl s_server, which closes
// every connection after its page, each exchange after the first resumes a session, from
// whichever thread and handle it runs on. TLS 1.2, whose session is kept when the handshake
// ends; a TLS 1.3 ticket arrives later, and a handshake started meanwhile may miss it.
TEST(Client, TLSSessionsServeEveryThread) {
    char tmpl[] = "/tmp/kvirn-hc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    struct Remove {
        std::string d;
        ~Remove() { std::filesystem::remove_all(d); }
    } remove{d};
    ASSERT_EQ(rig::MakeLoopbackCert(d, "127.0.0.1"), 0);
    const uint16_t port = rig::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     d + "/cert.pem", "-key", d + "/key.pem", "-tls1_2", "-www", "-quiet"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (d + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "openssl", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(spawned, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    Client c({.Timeout = std::chrono::seconds(60), .CAFile = d + "/cert.pem"});
    Result<Response> first = Fail(Error::New("not asked"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !first && std::chrono::steady_clock::now() < until;)
        first = c.Do({.URL = url});  // refused until the server listens
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_NE(first->Body.find("\nNew, "), std::string::npos) << first->Body;

    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> resumed{0};
    {
        std::vector<std::jthread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    auto r = c.Do({.URL = url});
                    if (!r) ADD_FAILURE() << r.error().Text();
                    else if (r->Body.find("\nReused, ") != std::string::npos) ++resumed;
                }
            });
    }
    EXPECT_EQ(resumed.load(), kThreads * kEach);
}

}  // namespace
}  // namespace kvirn::httpclient
