/*
 * Keeps one card passing between callers on many threads, ordering them by a virtual start time
 * per key. Take queues a number with TurnOrder, registers a Slot on its own stack and sleeps on
 * it. Hand asks TurnOrder for the next number and wakes that Slot, and ending a Turn leads through
 * Give back to Hand. TurnOrder has no lock of its own: Turns calls it under mu_.
 */
#include "esdc/invoice/turns.hpp"

#include <algorithm>
#include <tuple>

namespace kvirn::esdc::invoice {

uint64_t TurnOrder::Arrive(const std::string& key, uint64_t cost) {
    const uint64_t id = ++ids_;
    // Control characters begin no address: a key of its own cannot meet another.
    const std::string name = key.empty() ? "\x01" + std::to_string(id) : key;
    Line& line = lines_[name];
    // A line with invoices queued keeps its start. The min stops the unsigned subtraction from
    // wrapping below zero. With a quantum of 65536, a 1048576 invoice started at 0 leaves finish
    // 1114112 and now_ 65536, so its line's next arrival starts at 1048576.
    if (line.waiting.empty()) {
        // It owes its sizes, not the quantum that a line new to the card would not owe.
        line.start = std::max(now_, line.finish - std::min(line.finish, quantum_));
        line.since = ++clock_;
    }
    line.waiting.push_back(Waiter{id, cost});
    where_.emplace(id, name);
    return id;
}

std::optional<uint64_t> TurnOrder::Next() {
    // The line whose turn has just ended waits from now.
    if (auto it = lines_.find(held_); it != lines_.end() && !it->second.waiting.empty()) it->second.since = ++clock_;
    auto best = lines_.end();
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        const Line& l = it->second;
        if (l.waiting.empty()) continue;
        if (best == lines_.end() || std::tie(l.start, l.since) < std::tie(best->second.start, best->second.since))
            best = it;
    }
    if (best == lines_.end()) {
        // The card is idle: what each line had of it no longer counts.
        lines_.clear();
        now_ = 0;
        held_.clear();
        return std::nullopt;
    }
    held_ = best->first;
    Line& line = best->second;
    const Waiter w = line.waiting.front();
    line.waiting.pop_front();
    where_.erase(w.id);
    now_ = std::max(now_, line.start + quantum_);
    line.finish = line.start + quantum_ + w.cost;
    if (!line.waiting.empty()) line.start = line.finish;
    // Steps on before Prune may erase the element. The line just served can go too, so only the
    // copy w is used afterwards.
    for (auto it = lines_.begin(); it != lines_.end();) Prune(it++);
    return w.id;
}

void TurnOrder::Leave(uint64_t id) {
    auto w = where_.find(id);
    if (w == where_.end()) return;
    auto it = lines_.find(w->second);
    where_.erase(w);
    if (it == lines_.end()) return;
    auto& q = it->second.waiting;
    q.erase(std::find_if(q.begin(), q.end(), [&](const Waiter& x) { return x.id == id; }));
    Prune(it);
}

void TurnOrder::Prune(std::map<std::string, Line>::iterator it) {
    // Up to this bound Arrive would compute a start of now_, just as for an unknown key, so
    // forgetting the line changes nothing.
    if (it->second.waiting.empty() && it->second.finish <= now_ + quantum_) lines_.erase(it);
}

Turns::Turn& Turns::Turn::operator=(Turn&& o) noexcept {
    if (this != &o) {
        End();
        turns_ = o.turns_;
        o.turns_ = nullptr;
    }
    return *this;
}

void Turns::Turn::End() {
    if (Turns* t = turns_) {
        turns_ = nullptr;
        t->Give();
    }
}

Result<Turns::Turn> Turns::Take(const Caller& caller) {
    std::unique_lock l(mu_);
    if (caller.Left()) return Fail(ErrClientGone());
    Slot slot;
    const uint64_t id = order_.Arrive(caller.Key, caller.Cost);
    slots_.emplace(id, &slot);
    Hand();
    // Hand may already have given the card, so the predicate is checked before sleeping.
    slot.wake.wait(l, caller.Done, [&] { return slot.given; });
    slots_.erase(id);
    if (!slot.given) {
        order_.Leave(id);
        return Fail(ErrClientGone());
    }
    // The card came together with the stop. It is passed on here rather than through Give, which
    // would lock mu_ again.
    if (caller.Done.stop_requested()) {
        held_ = false;
        Hand();
        return Fail(ErrClientGone());
    }
    return Turn(this);
}

size_t Turns::Waiting() const {
    std::lock_guard l(mu_);
    return order_.Waiting();
}

void Turns::Hand() {
    if (held_) return;
    auto next = order_.Next();
    if (!next) return;
    held_ = true;
    Slot* s = slots_.at(*next);
    // Set and notified under mu_: the waiter needs mu_ to leave Take, so its Slot outlives this
    // call.
    s->given = true;
    s->wake.notify_one();
}

void Turns::Give() {
    std::lock_guard l(mu_);
    held_ = false;
    Hand();
}

}  // namespace kvirn::esdc::invoice
