// The counts a limiter left out, handed over when their window ends: a thread of its own looks
// at the limiter once a period, so a count is reported even when no later report of its key
// comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/ratelimit/limiter.hpp"

namespace kvirn::ratelimit {

class Sweeper {
public:
    // The keys whose window ended with reports left out, and those left out for want of room
    // for their key (Limiter::TakeUnkeyed). Runs on the sweeper's thread, or on Sweep's caller.
    using Report = std::function<void(const std::vector<Limiter::Ended>& ended, uint64_t unkeyed)>;
    struct Options {
        std::chrono::milliseconds Every = std::chrono::seconds(1);
        std::function<Clock::time_point()> Now;  // the steady clock when empty
    };

    // limiter outlives the sweeper.
    Sweeper(Limiter& limiter, Report report, Options o);
    Sweeper(Limiter& limiter, Report report) : Sweeper(limiter, std::move(report), Options{}) {}
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // Starts the thread unless it runs or Stop was called: call when a report was left out,
    // so that a limiter that never leaves one out costs no thread.
    void Owe();
    // Ends and joins the thread; Owe starts none afterwards.
    void Stop();
    // Reports the windows that have ended at now, on the calling thread.
    void Sweep(Clock::time_point now);
    Clock::time_point Now() const { return now_(); }

private:
    void Run();

    Limiter& limiter_;
    const Report report_;
    const std::chrono::milliseconds every_;
    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false, stopped_ = false;
    std::thread thread_;
};

}  // namespace kvirn::ratelimit
