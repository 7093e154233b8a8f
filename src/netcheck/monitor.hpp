// The network monitor: at start, on a fixed ticker and when asked it tries plain TCP
// connections to a list of targets, then to the TaxCore host, and publishes whether the
// Internet is reachable.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::netcheck {

// Three public DNS resolvers of different operators, tried in this order on TCP port 53.
// Only the composition root hands these to a Monitor; tests give loopback targets.
inline constexpr std::array<std::string_view, 3> publicResolvers = {
    "1.1.1.1:53",  // Cloudflare
    "8.8.8.8:53",  // Google
    "9.9.9.9:53",  // Quad9
};
std::vector<std::string> PublicResolvers();

struct Timing {
    std::chrono::nanoseconds interval = std::chrono::seconds(30);
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(3);
};

class Monitor {
public:
    // Receives the result of every check (the InternetStatus event), on the checking thread.
    using Publish = std::function<void(bool available)>;
    // The TaxCore back end as "host:port" (port 443 when absent), or empty while unknown.
    using Extra = std::function<std::string()>;

    struct Deps {
        Publish OnResult;
        Extra TaxCore;
        std::vector<std::string> Targets;  // the public resolvers when empty
        netcheck::Timing Timing = {};
    };
    // Fails when OnResult or TaxCore is missing.
    static Result<std::unique_ptr<Monitor>> New(Deps deps);

    Monitor(Publish publish, Extra extra, std::vector<std::string> targets, Timing timing = {});
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    // Stops and joins every checking thread this monitor started.
    ~Monitor();

    // Starts the checking thread; does nothing while one is running.
    void Start();
    // Asks the checking thread to end at its next wait and forgets it; does not wait.
    void Stop();
    // Asks the running checking thread for a check now (the TaxCore address became known, say),
    // between its ticks, which keep their times. Requests made before a check begins are
    // served by it; one made during a check gets one more check right after it.
    void CheckSoon();
    // The result of the last finished check; false before the first one.
    bool Available() const { return available_.load(); }

    // One check: the targets in order, then the TaxCore host; stores and publishes the result.
    bool Check();

private:
    void Run(std::stop_token stop);

    Publish publish_;
    Extra extra_;
    std::vector<std::string> targets_;
    Timing timing_;
    std::atomic<bool> available_{false};

    std::mutex waitMu_;
    std::condition_variable_any wake_;
    bool soon_ = false;  // a check asked for by CheckSoon

    std::mutex mu_;
    std::jthread thread_;
    std::vector<std::jthread> stopped_;  // asked to stop, joined on destruction
};

}  // namespace kvirn::netcheck
