#include "lib/http/workers.hpp"

#include <algorithm>
#include <utility>

namespace kvirn::http {

bool Workers::SlowRoom() {
    std::lock_guard l(mu_);
    return slowQueue_.size() + slowRunning_ < o_.slow + o_.slowQueue;
}

void Workers::Post(Lane lane, Job job) {
    std::lock_guard l(mu_);
    if (stop_) return;
    const bool slowLane = lane == Lane::Slow;
    Pool& pool = slowLane ? slow_ : main_;
    size_t takeable = 0, most = 0;
    if (slowLane) {
        slowQueue_.push_back(std::move(job));
        takeable = slowQueue_.size();
        most = o_.slow;
    } else {
        (lane == Lane::Fiscal ? fiscalQueue_ : normalQueue_).push_back(std::move(job));
        takeable = fiscalQueue_.size() + std::min(normalQueue_.size(), o_.normal - std::min(normalRunning_, o_.normal));
        most = o_.normal + o_.fiscal;
    }
    // A worker starts when the work can be taken now and no idle worker is there to.
    if (takeable > pool.idle && pool.threads.size() < most) {
        auto it = pool.threads.emplace(pool.threads.end());
        *it = std::thread([this, slowLane, it] { Loop(slowLane, it); });
    }
    pool.cv.notify_one();
}

// Under mu_: the next work a worker of the lane may take. Fiscal work first; normal work only
// while fewer than the normal number run it, so the rest of the main pool stays for fiscal work.
std::optional<Workers::Queued> Workers::Take(bool slowLane) {
    auto pop = [](std::deque<Job>& q) {
        Job j = std::move(q.front());
        q.pop_front();
        return j;
    };
    if (slowLane) {
        if (slowQueue_.empty()) return std::nullopt;
        ++slowRunning_;
        return Queued{pop(slowQueue_)};
    }
    if (!fiscalQueue_.empty()) return Queued{pop(fiscalQueue_)};
    if (normalQueue_.empty() || normalRunning_ >= o_.normal) return std::nullopt;
    ++normalRunning_;
    return Queued{pop(normalQueue_), true};
}

void Workers::Loop(bool slowLane, std::list<std::thread>::iterator self) {
    Pool& pool = slowLane ? slow_ : main_;
    std::unique_lock l(mu_);
    while (true) {
        std::optional<Queued> next;
        ++pool.idle;
        // Work left when the pool stops is still done (what waits for an answer's end).
        const bool stop = pool.cv.wait_for(l, o_.idle, [&] { return (next = Take(slowLane)).has_value() || stop_; });
        --pool.idle;
        if (!next) {
            if (stop) return;  // Join joins this worker
            // Idle too long: this worker ends. It joins the one that ended before it and is
            // joined in turn by the next, or by Join.
            std::thread prev = std::exchange(retired_, std::move(*self));
            pool.threads.erase(self);
            l.unlock();
            if (prev.joinable()) prev.join();
            return;
        }
        const bool normal = next->normal;
        l.unlock();
        run_(std::move(next->job));
        l.lock();
        if (slowLane) --slowRunning_;
        if (normal) --normalRunning_;
    }
}

std::vector<Job> Workers::TakeQueued() {
    std::vector<Job> out;
    std::lock_guard l(mu_);
    for (auto* q : {&fiscalQueue_, &normalQueue_, &slowQueue_}) {
        for (auto& j : *q) out.push_back(std::move(j));
        q->clear();
    }
    return out;
}

void Workers::Join() {
    std::list<std::thread> all;
    {
        std::lock_guard l(mu_);
        stop_ = true;
        all.splice(all.end(), main_.threads);
        all.splice(all.end(), slow_.threads);
    }
    main_.cv.notify_all();
    slow_.cv.notify_all();
    for (auto& t : all)
        if (t.joinable()) t.join();
    // Once the others have ended, none ends after the last one that retired.
    std::thread last;
    {
        std::lock_guard l(mu_);
        last = std::move(retired_);
    }
    if (last.joinable()) last.join();
}

}  // namespace kvirn::http
