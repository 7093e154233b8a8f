// Reports of refused requests and closed connections: at most one a window for each peer
// address and kind, for a bounded number of addresses, with the count of those left out, so
// that a flood of refusals writes a few lines and a number; and the refusals that the server
// sends itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/head.hpp"
#include "lib/http/server.hpp"

namespace kvirn::ratelimit {
class Limiter;
class Sweeper;
}

namespace kvirn::http {

class RefusalReports {
public:
    using Sink = std::function<void(std::string_view peer, RefusalKind, std::string_view method, std::string_view path,
                                    uint64_t leftOut)>;
    RefusalReports(Sink sink, std::chrono::milliseconds window);
    ~RefusalReports();

    // Whether a refusal of this kind for this peer is to be reported now, and if so how many
    // were left out in its window before; it then counts as reported. Windows that end with
    // refusals left out are reported when they end, by themselves (method and path empty),
    // from the reports' own sweeper. Thread-safe.
    std::optional<uint64_t> Due(const std::string& peer, RefusalKind kind);
    // Reports it with the request's method and path as far as they were read (cut to a
    // bounded length); an exception of the sink is dropped.
    void Send(const std::string& peer, RefusalKind kind, std::string method, std::string path, uint64_t leftOut) const;

private:
    void Report(std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                uint64_t leftOut) const;

    Sink sink_;
    std::unique_ptr<ratelimit::Limiter> limiter_;
    std::unique_ptr<ratelimit::Sweeper> sweeper_;
};

// 503: the server is busy.
const Refusal& Busy();
// The same with Retry-After: the client may try again shortly.
const std::string& RetryLaterWire();

}  // namespace kvirn::http
