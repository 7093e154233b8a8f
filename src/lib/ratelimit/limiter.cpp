/*
 * Decides under one mutex whether a report passes, by a count per key and an optional one over all
 * keys. No timer runs: Admit notices that a window has ended when the next report arrives, and
 * Expire collects ended keys that had none.
 */
#include "lib/ratelimit/limiter.hpp"

namespace kvirn::ratelimit {

Limiter::Limiter(Options o) : opts_(o) {}

Limiter::Verdict Limiter::Admit(std::string key, Clock::time_point now, uint64_t weight, bool always) {
    std::lock_guard l(mu_);
    Verdict v;
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        // A full table is scanned at most once per sixtieth of the window, so a flood of new keys
        // does not cost a scan each.
        if (keys_.size() >= opts_.MaxKeys && now >= nextPrune_) {
            // Keys whose window ended with nothing left out go; the others wait for Expire.
            std::erase_if(keys_, [&](const auto& e) { return Over(e.second, now) && e.second.leftOut == 0; });
            nextPrune_ = now + opts_.Window / 60;
        }
        if (keys_.size() >= opts_.MaxKeys) {
            if (always) {
                ++totalPassed_;
                v.pass = true;
            } else {
                unkeyed_ += weight;
            }
            return v;
        }
        it = keys_.emplace(std::move(key), Entry{now}).first;
    } else if (Over(it->second, now)) {
        // Handed back even when this report is then left out itself.
        v.leftOut = it->second.leftOut;
        // epoch and inTotal carry over, or totalKeys_ would count the key twice in one total
        // window.
        it->second = Entry{now, 0, 0, it->second.epoch, it->second.inTotal};
    }
    Entry& e = it->second;
    if (opts_.Total > 0 && now - totalStart_ >= opts_.Window) {
        totalStart_ = now;
        totalPassed_ = 0;
        ++epoch_;
        totalKeys_ = 0;
    }
    // Resets a key's share when it is next seen, without walking the table.
    if (e.epoch != epoch_) {
        e.epoch = epoch_;
        e.inTotal = 0;
    }
    if (!always && (e.passed >= opts_.PerKey || OverTotal(e))) {
        e.leftOut += weight;
        return v;
    }
    ++e.passed;
    ++totalPassed_;
    if (e.inTotal++ == 0) ++totalKeys_;
    v.pass = true;
    return v;
}

// Under mu_: whether the total leaves no room for the key.
bool Limiter::OverTotal(const Entry& e) const {
    if (opts_.Total == 0 || totalPassed_ < opts_.Total) return false;
    if (!opts_.KeepShares || totalPassed_ >= 2 * opts_.Total) return true;
    // Never zero, as a key with reports is already in totalKeys_. With a Total of 6, a third key
    // makes the share 2.
    const size_t keys = totalKeys_ + (e.inTotal == 0 ? 1 : 0);
    return e.inTotal >= opts_.Total / keys;
}

std::vector<Limiter::Ended> Limiter::Expire(Clock::time_point now) {
    std::lock_guard l(mu_);
    std::vector<Ended> out;
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (!Over(it->second, now)) {
            ++it;
            continue;
        }
        if (it->second.leftOut > 0) out.push_back({it->first, it->second.leftOut});
        it = keys_.erase(it);
    }
    return out;
}

uint64_t Limiter::TakeUnkeyed() {
    std::lock_guard l(mu_);
    return std::exchange(unkeyed_, 0);
}

}  // namespace kvirn::ratelimit
