/*
 * Adds an offset measured against a time server to the computer's wall clock, while a background
 * thread compares wall and monotonic time to catch jumps. A successful Sync stores the offset,
 * restarts the drift baseline and publishes true; a failed or offline one goes through syncFailed,
 * which may publish false. mu_ guards the offset and its age, monMu_ the drift baseline and flag,
 * runMu_ the thread handle. mu_ and monMu_ are never held together, and neither is held during an
 * exchange or a publish.
 */
#include "esdc/clock/service.hpp"

#include <time.h>

#include <condition_variable>

#include "events/bus.hpp"
#include "lib/error/deps.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::clock {

using namespace std::chrono_literals;

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Service::Service(std::shared_ptr<events::Bus> bus, Online online, ExchangeFn exchangeFn, ComputerClock computer,
                 std::chrono::nanoseconds checkInterval)
    : bus_(std::move(bus)),
      online_(std::move(online)),
      exchangeFn_(std::move(exchangeFn)),
      computer_(std::move(computer)),
      checkInterval_(checkInterval) {
    resetMonitor();
}

Service::~Service() { Stop(); }

void Service::Start() {
    std::lock_guard lk(runMu_);
    if (monitor_.joinable()) return;
    resetMonitor();
    monitor_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Service::Stop() {
    std::jthread t;
    {
        std::lock_guard lk(runMu_);
        // Only the handle moves under the lock, so the join does not hold up another Start or
        // Stop.
        t = std::move(monitor_);
    }
    // The jthread asks for the stop and joins as it goes out of scope.
}

void Service::Run(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + checkInterval_;
    for (;;) {
        {
            std::unique_lock lk(m);
            // The predicate never holds, so the wait ends only at next or on a stop request, which
            // wakes it at once.
            cv.wait_until(lk, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) return;
        // An exception leaving the thread function would end the process, so a throwing check
        // costs only its own tick.
        try {
            checkClockChange();
        } catch (const std::exception& e) {
            logging::Error("Clock drift check failed", {{"err", e.what()}});
        } catch (...) {
            logging::Error("Clock drift check failed");
        }
        // Missed ticks are dropped; the ticks keep their grid.
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(checkInterval_);
    }
}

model::Instant Service::Now() const {
    std::chrono::nanoseconds offset;
    bool computed;
    {
        std::shared_lock lk(mu_);
        offset = offset_;
        computed = computed_;
    }
    auto t = computer_.Wall();
    if (computed) t += std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
    return model::InstantOf(std::chrono::floor<std::chrono::milliseconds>(t));
}

model::Instant Service::NowRoundedToSeconds() const { return Now().Round(1s); }

std::chrono::nanoseconds Service::Offset() const {
    std::shared_lock lk(mu_);
    return offset_;
}

bool Service::Computed() const {
    std::shared_lock lk(mu_);
    return computed_;
}

bool Service::SyncRequired() const {
    {
        std::lock_guard lk(monMu_);
        if (outOfSync_) return true;
    }
    std::shared_lock lk(mu_);
    return !lastSync_ || computer_.Boot() - *lastSync_ >= kSyncEvery;
}

Result<std::unique_ptr<Service>> Service::New(Deps d) {
    // Stricter than the constructor, which takes a null bus or an empty Online: Publish then does
    // nothing and Sync counts as online.
    TRY(RequireDeps("clock", {{"Bus", d.Bus != nullptr}, {"IsOnline", bool(d.IsOnline)}, {"Exchange", bool(d.Exchange)}}));
    return std::make_unique<Service>(std::move(d.Bus), std::move(d.IsOnline), std::move(d.Exchange),
                                     std::move(d.Computer), d.CheckInterval);
}

Result<void> Service::SyncWith(const Result<std::string>& server) {
    if (!server) return Fail(server.error());
    if (auto r = Sync(*server); !r) logging::Warn("Time synchronization error", {{"err", r.error()}});
    return {};
}

Result<void> Service::Sync(const std::string& server) {
    if (online_ && !online_()) {
        syncFailed();
        return {};
    }
    logging::Debug("Trying to synchronize time with the NTP server", {{"server", server}});
    // No lock is held here, so Now keeps answering with the old offset while the server is
    // awaited.
    auto measured = exchangeFn_(server);
    if (!measured) {
        syncFailed();
        return Fail(Wrap(measured.error(), "couldn't synchronize time"));
    }
    {
        std::unique_lock lk(mu_);
        offset_ = *measured;
        computed_ = true;
        lastSync_ = computer_.Boot();
    }
    // The new offset already contains earlier jumps, so the baseline starts over. This comes
    // before Publish so that a handler asking SyncRequired sees the flag cleared.
    resetMonitor();
    logging::Debug("Time synchronization successful", {{"time", Now().String()}, {"offset", *measured}});
    Publish(true);
    return {};
}

// A failure 47 hours after the last success stays silent unless a jump is pending; from 48 hours
// on it publishes false, and so does each later failure.
void Service::syncFailed() {
    bool outOfSync;
    {
        std::lock_guard lk(monMu_);
        outOfSync = outOfSync_;
    }
    bool stale;
    {
        std::shared_lock lk(mu_);
        stale = !computed_ || !lastSync_ || computer_.Boot() - *lastSync_ >= kSyncStale;
    }
    if (stale || outOfSync) Publish(false);
}

void Service::resetMonitor() {
    std::lock_guard lk(monMu_);
    lastWall_ = computer_.Wall();
    lastMono_ = computer_.Mono();
    outOfSync_ = false;
}

void Service::checkClockChange() {
    std::chrono::nanoseconds drift;
    bool flagged = false;
    {
        std::lock_guard lk(monMu_);
        auto wall = computer_.Wall();
        auto mono = computer_.Mono();
        // A 4 s jump within 15 s of running gives 19 - 15 = 4 s; a step back gives a negative
        // value.
        drift = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - lastWall_) -
                std::chrono::duration_cast<std::chrono::nanoseconds>(mono - lastMono_);
        // Moves at each check, flagged or not, so the drift is the change since the previous
        // check.
        lastWall_ = wall;
        lastMono_ = mono;
        if (!outOfSync_ && (drift > kMaxDrift || drift < -kMaxDrift)) {
            outOfSync_ = true;
            flagged = true;
        }
    }
    // Publishing waits until monMu_ is free, because a handler may call SyncRequired or Sync,
    // which lock it.
    if (!flagged) return;
    logging::Warn("Local clock out of sync. Synchronization required.", {{"drift", drift}});
    Publish(false);
}

void Service::Publish(bool inSync) {
    if (bus_) bus_->Publish(events::Clock{inSync});
}

}  // namespace kvirn::esdc::clock
