#include "netcheck/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace kvirn::netcheck {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrList {
    addrinfo* head = nullptr;
    AddrList() = default;
    AddrList(const AddrList&) = delete;
    AddrList& operator=(const AddrList&) = delete;
    ~AddrList() {
        if (head) freeaddrinfo(head);
    }
};

// One lookup of a name, shared by every caller that asks for the name while it runs; a caller
// that gives up leaves it to finish on its thread.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    AddrList result;
};

std::string_view Network(int socktype) { return socktype == SOCK_DGRAM ? "udp" : "tcp"; }

Error LookupError(const HostPort& hp, int socktype, int rc) {
    return Errorf("dial {}: lookup {}: {}", Network(socktype), hp.host, gai_strerror(rc));
}

addrinfo Hints(int socktype, int extra) {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = socktype;
    h.ai_flags = AI_NUMERICSERV | extra;
    return h;
}

std::vector<Endpoint> Endpoints(const addrinfo* head) {
    std::vector<Endpoint> out;
    for (const addrinfo* ai = head; ai; ai = ai->ai_next) {
        Endpoint e{ai->ai_family, ai->ai_socktype, ai->ai_protocol, {}, ai->ai_addrlen};
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        out.push_back(e);
    }
    return out;
}

// One non-blocking connection attempt, bounded by the deadline.
Result<void> ConnectOne(const Endpoint& ep, Clock::time_point deadline) {
    int fd = socket(ep.family, ep.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ep.protocol);
    if (fd < 0) return Fail(SysError("socket", "", errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    if (connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return {};
    if (errno != EINPROGRESS) return Fail(SysError("dial", "tcp", errno));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Fail(Error::New("dial tcp: i/o timeout"));
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("poll", "", errno));
        }
        if (n == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (err != 0) return Fail(SysError("dial", "tcp", err));
        return {};
    }
}

// The lookups in progress, one per name, port and socket type, each on a thread of its own: a
// name that never resolves holds one thread, however often it is asked for. A thread ends
// when its lookup returns and is joined by the next call that finds it done; at exit the ones
// still held in the resolver are let go, as they touch only the lookup they share.
class Lookups {
public:
    ~Lookups() {
        for (auto& [key, run] : runs_) run.thread.detach();
    }

    std::shared_ptr<Pending> Start(const HostPort& hp, int socktype, const Lookup& lookup) {
        std::lock_guard lk(mu_);
        reap();
        Key key{hp.host, hp.port, socktype};
        if (auto it = runs_.find(key); it != runs_.end()) return it->second.state;
        auto state = std::make_shared<Pending>();
        std::thread t([state, hp, socktype, look = lookup ? lookup : Lookup(::getaddrinfo)] {
            addrinfo hints = Hints(socktype, 0);
            addrinfo* res = nullptr;
            int rc = look(hp.host.c_str(), hp.port.c_str(), &hints, &res);
            std::lock_guard lk(state->mu);
            state->rc = rc;
            state->result.head = rc == 0 ? res : nullptr;
            state->done = true;
            state->cv.notify_all();
        });
        runs_.emplace(key, Run{state, std::move(t)});
        return state;
    }

private:
    using Key = std::tuple<std::string, std::string, int>;
    struct Run {
        std::shared_ptr<Pending> state;
        std::thread thread;
    };

    // Joins the threads whose lookups have returned; a new call for their name starts afresh.
    void reap() {
        for (auto it = runs_.begin(); it != runs_.end();) {
            bool done;
            {
                std::lock_guard lk(it->second.state->mu);
                done = it->second.state->done;
            }
            if (!done) {
                ++it;
                continue;
            }
            it->second.thread.join();
            it = runs_.erase(it);
        }
    }

    std::mutex mu_;
    std::map<Key, Run> runs_;
};

Lookups& Running() {
    static Lookups lookups;
    return lookups;
}

}  // namespace

Result<std::vector<Endpoint>> Resolve(const HostPort& hp, int socktype, Clock::time_point deadline,
                                      const Lookup& lookup) {
    AddrList numeric;
    addrinfo hints = Hints(socktype, AI_NUMERICHOST);
    int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &numeric.head);
    if (rc == 0) return Endpoints(numeric.head);
    if (rc != EAI_NONAME) return Fail(LookupError(hp, socktype, rc));

    auto state = Running().Start(hp, socktype, lookup);
    std::unique_lock lk(state->mu);
    if (!state->cv.wait_until(lk, deadline, [&] { return state->done; }))
        return Fail(Errorf("dial {}: lookup {}: i/o timeout", Network(socktype), hp.host));
    if (state->rc != 0) return Fail(LookupError(hp, socktype, state->rc));
    return Endpoints(state->result.head);
}

HostPort SplitHostPort(std::string_view address, std::string_view defaultPort) {
    HostPort hp{std::string(address), std::string(defaultPort)};
    std::string_view rest;
    if (!address.empty() && address.front() == '[' && address.find(']') != std::string_view::npos) {
        auto close = address.find(']');
        hp.host = std::string(address.substr(1, close - 1));
        rest = address.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') hp.host = std::string(address);  // not a bracketed form
    } else if (auto colon = address.find(':'); colon != std::string_view::npos && address.rfind(':') == colon) {
        hp.host = std::string(address.substr(0, colon));
        rest = address.substr(colon);
    }
    // Several colons without brackets: a bare IPv6 address, no port.
    if (rest.size() > 1) hp.port = std::string(rest.substr(1));
    return hp;
}

Result<void> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    HostPort hp = SplitHostPort(address, "443");
    if (hp.host.empty()) return Fail(Errorf("dial tcp {}: missing address", address));
    auto endpoints = TRY(Resolve(hp, SOCK_STREAM, deadline));
    Error last = Error::New("dial tcp: no addresses");
    for (const auto& ep : endpoints) {
        auto r = ConnectOne(ep, deadline);
        if (r) return {};
        last = r.error();
        if (Clock::now() >= deadline) break;
    }
    return Fail(last);
}

}  // namespace kvirn::netcheck
