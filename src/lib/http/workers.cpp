#include "lib/http/workers.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kvirn::http {

namespace {

thread_local void* tCurrent = nullptr;

}  // namespace

size_t Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool Workers::Room(Lane lane, const std::string& key, size_t body) {
    std::lock_guard l(mu_);
    if (lane == Lane::Fiscal)
        return places_.Fits(key) && (body <= o_.fiscalQueueBody || places_.Of(key) < o_.peerFiscalQueue);
    return queued_[QueueOf(lane)].Fits(key, 1, false);
}

// Under mu_: a job of the lane waits for its slot, or no longer.
void Workers::Queued(Lane lane, const std::string& key) {
    if (lane == Lane::Fiscal) places_.Add(key);
    else queued_[QueueOf(lane)].Add(key, 1);
}
void Workers::Unqueued(Lane lane, const std::string& key) {
    if (lane == Lane::Fiscal) places_.Sub(key);
    else queued_[QueueOf(lane)].Sub(key, 1);
}

// Under mu_: takes the newest invoice or PIN entry of the key from the queue, for another's.
Job Workers::GiveWay(const std::string& key) {
    Peer& p = peers_[key];
    Job job = std::move(p.fiscal.back());
    p.fiscal.pop_back();
    places_.Sub(key);
    if (!p.Has(kFiscal)) std::erase(turns_[kFiscal], key);
    if (p.Empty()) peers_.erase(key);
    return job;
}

// Under mu_: whether the key's next job of the class may have its slot now.
bool Workers::CanStart(Class c, const std::string& key, const Peer& p) const {
    if (c == kFiscal) {
        // Of the reserve, invoices and the PIN leave the last worker to status calls, and status
        // calls leave it to invoices and the PIN unless none of them runs; of a key's share,
        // status calls leave the last to its invoices and PIN (where there is more than one).
        const bool status = p.fiscal.empty();
        const size_t all = running_[kFiscal], limit = o_.fiscal;
        if (all >= limit) return false;
        if (limit > 1 && (status ? all + 1 >= limit && statusRunning_ > 0 : all - statusRunning_ + 1 >= limit))
            return false;
        const size_t mine = o_.perPeerFiscal;
        return key.empty() || p.run[kFiscal] + (status && mine > 1 ? 1 : 0) < mine;
    }
    if (c == kSlow) return running_[kSlow] < o_.slow && (key.empty() || p.run[kSlow] < o_.perPeerSlow);
    const size_t common = running_[kCommon];
    if (common >= o_.normal || resuming_ > 0 || common + waiting_ >= o_.normal + o_.waiting) return false;
    return key.empty() || (p.run[kCommon] < o_.perPeer && p.run[kCommon] + p.waiting < o_.peerHeld);
}

std::optional<Job> Workers::Post(Lane lane, Job job) {
    std::lock_guard l(mu_);
    if (stop_) return std::nullopt;
    const Class c = ClassOf(lane);
    if (job.forward) {
        Ready(c, Taken{std::move(job), c == kFiscal ? Lane::Fiscal : lane});
        return std::nullopt;
    }
    const std::string key = job.key;
    std::optional<Job> gave;
    std::string giver;
    if (lane == Lane::Fiscal && places_.Fits(key, &giver) && !giver.empty()) gave = GiveWay(giver);
    Peer& p = peers_[key];
    auto& queue = lane == Lane::Fiscal ? p.fiscal : lane == Lane::Status ? p.status : c == kSlow ? p.slow : p.normal;
    if (!p.Has(c)) {
        turns_[c].push_back(key);
        p.came[c] = true;
    }
    queue.push_back(std::move(job));
    Queued(lane, key);
    Promote(c);
    return gave;
}

// Under mu_: hands work to the class's workers, starting one when none is free to take it.
void Workers::Ready(Class c, Taken t) {
    Pool& pool = PoolOf(c);
    pool.ready.push_back(std::move(t));
    if (pool.ready.size() > pool.idle + pool.starting && (c != kSlow || pool.threads.size() < o_.slow)) {
        ++pool.starting;
        auto it = pool.threads.emplace(pool.threads.end());
        *it = std::thread([this, c, it] { Loop(c, it); });
    }
    pool.cv.notify_one();
}

// Under mu_: the next waiting job of the class that may have its slot now, its slot taken: of
// the key whose share has room that runs the fewest of the class, then one that has come with
// nothing waiting before those whose slot has ended with more of theirs waiting, the first in
// turn among equals, which goes to the end of the turns while it has more. So a key that has
// just come waits for no round of the others, whose work may hold its slots long (invoices
// waiting for the card), nor for the slots they free. Of one key, invoices and the PIN go
// before its status.
std::optional<Workers::Taken> Workers::Next(Class c) {
    auto& turns = turns_[c];
    auto rank = [c](const Peer& p) { return std::pair{p.run[c], !p.came[c]}; };
    auto best = turns.end();
    for (auto it = turns.begin(); it != turns.end(); ++it) {
        const Peer& p = peers_[*it];
        if (!CanStart(c, *it, p)) continue;
        if (best == turns.end() || rank(p) < rank(peers_[*best])) best = it;
        if (rank(p) == std::pair<size_t, bool>{0, false}) break;
    }
    if (best == turns.end()) return std::nullopt;
    const std::string key = *best;
    Peer& p = peers_[key];
    Lane lane = c == kSlow ? Lane::Slow : Lane::Normal;
    std::deque<Job>* queue = c == kSlow ? &p.slow : &p.normal;
    if (c == kFiscal) {
        lane = p.fiscal.empty() ? Lane::Status : Lane::Fiscal;
        queue = p.fiscal.empty() ? &p.status : &p.fiscal;
        if (lane == Lane::Status) ++statusRunning_;
    }
    ++p.run[c];
    ++running_[c];
    p.came[c] = false;
    Unqueued(lane, key);
    Job job = std::move(queue->front());
    queue->pop_front();
    turns.erase(best);
    if (p.Has(c)) turns.push_back(key);
    return Taken{std::move(job), lane};
}

// Under mu_: gives their slots to the waiting jobs of the class that may have one now.
void Workers::Promote(Class c) {
    if (stop_) return;
    while (auto t = Next(c)) Ready(c, std::move(*t));
}

// Under mu_: gives back the slot of work of the lane.
void Workers::Free(const std::string& key, Lane lane) {
    const Class c = ClassOf(lane);
    --running_[c];
    if (lane == Lane::Status) --statusRunning_;
    auto it = peers_.find(key);
    if (it != peers_.end()) --it->second.run[c];
    if (c == kCommon && resuming_ > 0) back_.notify_all();
    if (it != peers_.end() && it->second.Empty()) peers_.erase(it);
}

// Under mu_: the work has ended; its slot goes to the next.
void Workers::Done(const std::string& key, Lane lane, bool forward) {
    if (forward) return;
    Free(key, lane);
    Promote(ClassOf(lane));
}

void Workers::Loop(Class c, std::list<std::thread>::iterator self) {
    // What runs outside the fiscal reserve yields the CPU to it.
    if (c != kFiscal && o_.nice != 0) {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        int now = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0) ::setpriority(PRIO_PROCESS, tid, now + o_.nice);
    }
    Pool& pool = PoolOf(c);
    std::unique_lock l(mu_);
    --pool.starting;
    while (true) {
        ++pool.idle;
        // Work left when the pool stops is still done (what waits for an answer's end).
        const bool stop = pool.cv.wait_for(l, o_.idle, [&] { return !pool.ready.empty() || stop_; });
        --pool.idle;
        if (pool.ready.empty()) {
            if (stop) return;  // Join joins this worker
            // Idle too long: this worker ends. It joins the one that ended before it and is
            // joined in turn by the next, or by Join.
            std::thread prev = std::exchange(retired_, std::move(*self));
            pool.threads.erase(self);
            l.unlock();
            if (prev.joinable()) prev.join();
            return;
        }
        Taken next = std::move(pool.ready.front());
        pool.ready.pop_front();
        const bool forward = next.job.forward;
        const Lane lane = next.lane;
        Current cur{this, next.job.key, c == kCommon && !forward, false};
        l.unlock();
        tCurrent = &cur;
        run_(std::move(next.job));
        tCurrent = nullptr;
        l.lock();
        if (cur.released) TakeSlotBackLocked(cur);
        Done(cur.key, lane, forward);
    }
}

bool Workers::Release() {
    auto* cur = static_cast<Current*>(tCurrent);
    if (!cur || !cur->common || cur->released) return false;
    std::lock_guard l(cur->w->mu_);
    return cur->w->ReleaseSlot(*cur);
}

void Workers::Back() {
    auto* cur = static_cast<Current*>(tCurrent);
    if (!cur || !cur->released) return;
    std::unique_lock l(cur->w->mu_);
    cur->w->TakeSlotBack(*cur, l);
}

// Under mu_: the handler's slot goes to other work while it waits.
bool Workers::ReleaseSlot(Current& cur) {
    Peer& p = peers_[cur.key];
    --running_[kCommon];
    --p.run[kCommon];
    ++p.waiting;
    ++waiting_;
    cur.released = true;
    if (resuming_ > 0) back_.notify_all();
    else Promote(kCommon);
    return true;
}

// Under mu_ (held by l): waits for a common run slot; those coming back go before new work.
void Workers::TakeSlotBack(Current& cur, std::unique_lock<std::mutex>& l) {
    ++resuming_;
    back_.wait(l, [&] { return running_[kCommon] < o_.normal || stop_; });
    --resuming_;
    TakeSlotBackLocked(cur);
    // A slot left over goes to new work.
    if (resuming_ == 0) Promote(kCommon);
}

void Workers::TakeSlotBackLocked(Current& cur) {
    if (!cur.released) return;
    Peer& p = peers_[cur.key];
    ++running_[kCommon];
    ++p.run[kCommon];
    --p.waiting;
    --waiting_;
    cur.released = false;
}

std::vector<Job> Workers::TakeQueued() {
    std::vector<Job> out;
    std::lock_guard l(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        for (auto* q : {&it->second.fiscal, &it->second.status, &it->second.normal, &it->second.slow}) {
            for (auto& j : *q) out.push_back(std::move(j));
            q->clear();
        }
        it = it->second.Empty() ? peers_.erase(it) : std::next(it);
    }
    for (auto& turns : turns_) turns.clear();
    queued_ = Queues(o_);
    places_ = Places(o_.fiscalQueue);
    // Work given a slot but not begun gives it back.
    for (Pool* p : {&fiscal_, &common_, &slow_}) {
        for (auto& t : p->ready) {
            if (!t.job.forward) Free(t.job.key, t.lane);
            out.push_back(std::move(t.job));
        }
        p->ready.clear();
    }
    return out;
}

void Workers::Join() {
    std::list<std::thread> all;
    {
        std::lock_guard l(mu_);
        stop_ = true;
        for (Pool* p : {&fiscal_, &common_, &slow_}) all.splice(all.end(), p->threads);
    }
    back_.notify_all();
    for (Pool* p : {&fiscal_, &common_, &slow_}) p->cv.notify_all();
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

Waiting::Waiting() : released_(Workers::Release()) {}

Waiting::~Waiting() {
    if (released_) Workers::Back();
}

}  // namespace kvirn::http
