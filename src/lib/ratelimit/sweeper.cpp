/*
 * One background thread, started by Owe, takes ended windows from the limiter each period and
 * passes them to the callback. mu_ guards the flags and the thread handle, and is free while a
 * sweep runs.
 */
#include "lib/ratelimit/sweeper.hpp"

namespace kvirn::ratelimit {

Sweeper::Sweeper(Limiter& limiter, Report report, Options o)
    : limiter_(limiter), report_(std::move(report)), every_(o.Every), now_(std::move(o.Now)) {
    if (!now_) now_ = [] { return Clock::now(); };
}

Sweeper::~Sweeper() { Stop(); }

void Sweeper::Owe() {
    std::lock_guard l(mu_);
    if (running_ || stopped_) return;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
}

void Sweeper::Stop() {
    std::thread t;
    {
        std::lock_guard l(mu_);
        stopped_ = true;
        // Joined outside the lock, because Run must take mu_ again to see stopped_.
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

void Sweeper::Sweep(Clock::time_point now) {
    auto ended = limiter_.Expire(now);
    const uint64_t unkeyed = limiter_.TakeUnkeyed();
    if (ended.empty() && unkeyed == 0) return;
    // An exception leaving the thread would end the process.
    try {
        report_(ended, unkeyed);
    } catch (...) {
    }
}

void Sweeper::Run() {
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, every_, [this] { return stopped_; })) {
        l.unlock();
        Sweep(now_());
        l.lock();
    }
}

}  // namespace kvirn::ratelimit
