// Reports of refused requests and closed connections: at most one a minute for each peer
// address and kind, for a bounded number of addresses, so that a flood of refusals writes
// a few lines; and the refusals that the server sends itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/http/head.hpp"
#include "lib/http/server.hpp"

namespace kvirn::http {

class RefusalReports {
public:
    using Sink = std::function<void(std::string_view peer, RefusalKind, std::string_view method, std::string_view path)>;
    explicit RefusalReports(Sink sink) : sink_(std::move(sink)) {}

    // Whether a refusal of this kind for this peer is to be reported now; if so it counts as
    // reported. Thread-safe.
    bool Due(const std::string& peer, RefusalKind kind);
    // Reports it with the request's method and path as far as they were read (cut to a
    // bounded length); an exception of the sink is dropped.
    void Send(const std::string& peer, RefusalKind kind, std::string method, std::string path) const;

private:
    Sink sink_;
    std::mutex mu_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

// 503: the server is busy.
const Refusal& Busy();
// The same with Retry-After: the client may try again shortly.
const std::string& RetryLaterWire();

}  // namespace kvirn::http
