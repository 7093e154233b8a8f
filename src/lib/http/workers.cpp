#include "lib/http/workers.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kvirn::http {

bool Workers::SlowRoom() {
    std::lock_guard l(mu_);
    return slowQueue_.size() + slowRunning_ < o_.slow + o_.slowQueue;
}

// The work of the key that may start now: what waits, within what its share leaves.
size_t Workers::Room(const std::string& key, const Peer& p) const {
    if (key.empty()) return std::numeric_limits<size_t>::max();
    return p.running < o_.perPeer ? o_.perPeer - p.running : 0;
}

namespace {

size_t Startable(size_t room, const auto& p) { return std::min(p.fiscal.size() + p.normal.size(), room); }

}  // namespace

size_t Workers::Takeable() const {
    size_t normal = std::min(normalTurns_.jobs, o_.normal - std::min(normalRunning_, o_.normal));
    return std::min(takeable_, fiscalTurns_.jobs + normal);
}

void Workers::Post(Lane lane, Job job) {
    std::lock_guard l(mu_);
    if (stop_) return;
    if (lane == Lane::Slow) {
        slowQueue_.push_back(std::move(job));
        if (slowQueue_.size() > slow_.idle && slow_.threads.size() < o_.slow) {
            auto it = slow_.threads.emplace(slow_.threads.end());
            *it = std::thread([this, it] { Loop(true, it); });
        }
        slow_.cv.notify_one();
        return;
    }
    const std::string key = job.key;
    Peer& p = peers_[key];
    takeable_ -= Startable(Room(key, p), p);
    auto& queue = lane == Lane::Fiscal ? p.fiscal : p.normal;
    Turns& turns = lane == Lane::Fiscal ? fiscalTurns_ : normalTurns_;
    if (queue.empty()) turns.keys.push_back(key);
    queue.push_back(std::move(job));
    ++turns.jobs;
    takeable_ += Startable(Room(key, p), p);
    // A worker starts when the work can be taken now and no idle worker is there to.
    if (Takeable() > main_.idle && main_.threads.size() < o_.normal + o_.fiscal) {
        auto it = main_.threads.emplace(main_.threads.end());
        *it = std::thread([this, it] { Loop(false, it); });
    }
    main_.cv.notify_one();
}

// Under mu_: the first job of the first key in turn that has room in its share; the key goes
// to the end of the turns while it has more.
std::optional<Job> Workers::TakeTurn(Turns& turns, bool fiscal) {
    for (auto it = turns.keys.begin(); it != turns.keys.end(); ++it) {
        const std::string key = *it;
        Peer& p = peers_[key];
        const size_t room = Room(key, p);
        if (room == 0) continue;
        takeable_ -= Startable(room, p);
        auto& queue = fiscal ? p.fiscal : p.normal;
        Job job = std::move(queue.front());
        queue.pop_front();
        --turns.jobs;
        ++p.running;
        takeable_ += Startable(Room(key, p), p);
        turns.keys.erase(it);
        if (!queue.empty()) turns.keys.push_back(key);
        return job;
    }
    return std::nullopt;
}

// Under mu_: the next work a worker of the lane may take. Fiscal work first; normal work only
// while fewer than the normal number run it, so the rest of the main pool stays for fiscal work.
std::optional<Workers::Taken> Workers::Take(bool slowLane) {
    if (slowLane) {
        if (slowQueue_.empty()) return std::nullopt;
        ++slowRunning_;
        Job j = std::move(slowQueue_.front());
        slowQueue_.pop_front();
        return Taken{std::move(j), Lane::Slow};
    }
    if (fiscalTurns_.jobs > 0)
        if (auto j = TakeTurn(fiscalTurns_, true)) return Taken{std::move(*j), Lane::Fiscal};
    if (normalTurns_.jobs == 0 || normalRunning_ >= o_.normal) return std::nullopt;
    auto j = TakeTurn(normalTurns_, false);
    if (!j) return std::nullopt;
    ++normalRunning_;
    return Taken{std::move(*j), Lane::Normal};
}

// Under mu_: the work of the key in the lane has ended.
void Workers::Done(const std::string& key, Lane lane) {
    if (lane == Lane::Slow) {
        --slowRunning_;
        return;
    }
    if (lane == Lane::Normal) --normalRunning_;
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    takeable_ -= Startable(Room(key, p), p);
    --p.running;
    takeable_ += Startable(Room(key, p), p);
    if (p.running == 0 && p.fiscal.empty() && p.normal.empty()) peers_.erase(it);
}

void Workers::Loop(bool slowLane, std::list<std::thread>::iterator self) {
    Pool& pool = slowLane ? slow_ : main_;
    std::unique_lock l(mu_);
    while (true) {
        std::optional<Taken> next;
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
        const std::string key = next->job.key;
        const Lane lane = next->lane;
        l.unlock();
        run_(std::move(next->job));
        l.lock();
        Done(key, lane);
    }
}

std::vector<Job> Workers::TakeQueued() {
    std::vector<Job> out;
    std::lock_guard l(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        for (auto* q : {&it->second.fiscal, &it->second.normal}) {
            for (auto& j : *q) out.push_back(std::move(j));
            q->clear();
        }
        it = it->second.running == 0 ? peers_.erase(it) : std::next(it);
    }
    fiscalTurns_ = {};
    normalTurns_ = {};
    takeable_ = 0;
    for (auto& j : slowQueue_) out.push_back(std::move(j));
    slowQueue_.clear();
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
