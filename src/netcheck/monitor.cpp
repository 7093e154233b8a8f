/*
 * Runs reachability checks on a background thread and passes each result to a callback. Run
 * repeats Check, then sleeps until the next tick, a CheckSoon request or a stop. Two mutexes split
 * the state: mu_ guards the thread handles, waitMu_ guards the request flag, and the result itself
 * is atomic. Neither mutex is held while a check dials or publishes, so a callback may call
 * CheckSoon, Start or Stop.
 */
#include "netcheck/monitor.hpp"

#include <exception>

#include "lib/error/deps.hpp"
#include "logging/log.hpp"
#include "netcheck/dial.hpp"

namespace kvirn::netcheck {

std::vector<std::string> PublicResolvers() { return {publicResolvers.begin(), publicResolvers.end()}; }

Result<std::unique_ptr<Monitor>> Monitor::New(Deps d) {
    TRY(RequireDeps("netcheck", {{"OnResult", bool(d.OnResult)}, {"TaxCore", bool(d.TaxCore)}}));
    if (d.Targets.empty()) d.Targets = PublicResolvers();
    return std::make_unique<Monitor>(std::move(d.OnResult), std::move(d.TaxCore), std::move(d.Targets), d.Timing);
}

// Skips the dependency test that New makes; Check copes with an empty publish or extra function.
Monitor::Monitor(Publish publish, Extra extra, std::vector<std::string> targets, Timing timing)
    : publish_(std::move(publish)), extra_(std::move(extra)), targets_(std::move(targets)), timing_(timing) {}

Monitor::~Monitor() {
    Stop();
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(mu_);
        threads.swap(stopped_);
    }
    // Joined after mu_ is released: a check still running may call Start or Stop from its
    // callback, and would deadlock if the lock were held here.
    threads.clear();  // joins
}

void Monitor::Start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void Monitor::Stop() {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // Moving the handle out leaves thread_ not joinable, so Start can launch a new thread while
    // the old one finishes its check.
    stopped_.push_back(std::move(thread_));
}

bool Monitor::Check() {
    bool ok = false;
    for (const auto& t : targets_) {
        if (Dial(t, timing_.dialTimeout)) {
            ok = true;
            break;
        }
    }
    if (!ok && extra_) {
        std::string addr = extra_();
        if (!addr.empty()) ok = Dial(addr, timing_.dialTimeout).has_value();
    }
    // Stored before publishing, so a callback that reads Available() sees the new result.
    available_.store(ok);
    if (!ok) logging::Debug("Couldn't connect to the Internet");
    if (publish_) publish_(ok);
    return ok;
}

void Monitor::CheckSoon() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between Run's test of
        // soon_ and its sleep.
        std::lock_guard lk(waitMu_);
        soon_ = true;
    }
    wake_.notify_all();
}

void Monitor::Run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(timing_.interval);
    // Ticks stay on a grid from the start time. With a 30 s interval and a first check ending at
    // 95 s, next moves from 30 by 30 * (65 / 30 + 1) = 90 to 120, and one check runs at once. The
    // interval must be above zero, as it is a divisor.
    auto next = Clock::now() + interval;
    while (!stop.stop_requested()) {
        {
            std::lock_guard lk(waitMu_);
            soon_ = false;  // this check serves every request made so far
        }
        // An exception leaving the thread function would end the process, so a failed check is
        // logged and the loop goes on.
        try {
            Check();
        } catch (const std::exception& e) {
            logging::Error("netcheck: check failed", {{"err", std::string_view(e.what())}});
        } catch (...) {
            logging::Error("netcheck: check failed");
        }
        {
            std::unique_lock lk(waitMu_);
            if (!soon_ && Clock::now() < next) {
                // The stop token is part of the wait, so request_stop ends it without a notify.
                wake_.wait_until(lk, stop, next, [this] { return soon_; });
                if (stop.stop_requested()) break;
            }
        }
        // Ticks that fell before now leave one pending check; the grid stays.
        if (auto now = Clock::now(); now >= next) next += interval * ((now - next) / interval + 1);
    }
}

}  // namespace kvirn::netcheck
