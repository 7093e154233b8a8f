// The fiscal clock: the computer's clock corrected by the offset measured against the time
// server, with a drift monitor that notices jumps of the computer's clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lib/error/error.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::events {
class Bus;
}

namespace kvirn::esdc::clock {

// CLOCK_BOOTTIME: like the monotonic clock, but it goes on counting while the computer
// is suspended.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The computer's wall clock, its monotonic clock (the drift monitor) and its boot clock
// (the ages of the last synchronisation); tests replace them.
struct ComputerClock {
    std::function<std::chrono::system_clock::time_point()> Wall = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> Mono = [] { return std::chrono::steady_clock::now(); };
    std::function<BootClock::time_point()> Boot = [] { return BootClock::now(); };
};

inline constexpr std::chrono::seconds kCheckInterval{15};
inline constexpr std::chrono::seconds kMaxDrift{3};
inline constexpr std::chrono::hours kSyncEvery{24};
inline constexpr std::chrono::hours kSyncStale{48};

class Service {
public:
    // The offset of the time server named: the composition root hands sntpOffset.
    using ExchangeFn = std::function<Result<std::chrono::nanoseconds>(const std::string& server)>;
    // The network monitor's availability test.
    using Online = std::function<bool()>;

    struct Deps {
        std::shared_ptr<events::Bus> Bus;
        Online IsOnline;
        ExchangeFn Exchange;
        ComputerClock Computer = {};  // the system's clocks when empty
        std::chrono::nanoseconds CheckInterval = kCheckInterval;
    };
    // Fails when Bus, IsOnline or Exchange is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);

    Service(std::shared_ptr<events::Bus> bus, Online online, ExchangeFn exchangeFn, ComputerClock computer = {},
            std::chrono::nanoseconds checkInterval = kCheckInterval);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    // Starts the drift monitor; does nothing while it runs.
    void Start();
    // Ends the drift monitor and joins it (so not from a Clock handler, which runs on the
    // monitor's thread); a second call does nothing.
    void Stop();

    // The fiscal time, cut to whole milliseconds, in the fiscal zone.
    model::Instant Now() const;
    // Now rounded to the nearest whole second, halves up.
    model::Instant NowRoundedToSeconds() const;
    // The measured offset; 0 before the first measurement.
    std::chrono::nanoseconds Offset() const;
    // Whether an offset has been measured since start.
    bool Computed() const;
    // After a jump of the computer's clock, or 24 hours after the last success (always
    // before the first).
    bool SyncRequired() const;
    // Measures and applies the offset; offline it measures nothing and returns no error.
    Result<void> Sync(const std::string& server);
    // The time-sync task: due when no offset was measured yet or a new one is required.
    bool SyncDue() const { return !Computed() || SyncRequired(); }
    // Syncs with the configured time server: its absence is the error, a failed exchange is
    // only logged.
    Result<void> SyncWith(const Result<std::string>& server);

    // One drift check; the monitor runs it every 15 s.
    void checkClockChange();

private:
    void resetMonitor();
    void syncFailed();
    void Publish(bool inSync);
    void Run(std::stop_token stop);

    std::shared_ptr<events::Bus> bus_;
    Online online_;
    ExchangeFn exchangeFn_;
    ComputerClock computer_;
    std::chrono::nanoseconds checkInterval_;

    mutable std::shared_mutex mu_;
    std::chrono::nanoseconds offset_{0};
    bool computed_ = false;
    std::optional<BootClock::time_point> lastSync_;

    mutable std::mutex monMu_;
    std::chrono::system_clock::time_point lastWall_;
    std::chrono::steady_clock::time_point lastMono_;
    bool outOfSync_ = false;

    std::mutex runMu_;
    std::jthread monitor_;
};

}  // namespace kvirn::esdc::clock
