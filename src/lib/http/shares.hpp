// Units of one resource (bytes, stream slots, waiting places) held under keys such as peer
// addresses: a key holds at most its share, and the reserve goes only to privileged holders;
// or places that a key holding more gives to one holding fewer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kvirn::http {

// Not thread-safe. What is held under the empty key counts in the total only.
class Shares {
public:
    Shares() = default;
    Shares(size_t total, size_t share, size_t reserve)
        : total_(total), share_(share), reserve_(std::min(reserve, total)) {}

    // Whether n more units fit for key: within its share and within the total, less the
    // reserve unless privileged.
    bool Fits(const std::string& key, size_t n, bool privileged) const {
        if (!key.empty()) {
            size_t mine = Of(key);
            if (mine > share_ || n > share_ - mine) return false;
        }
        size_t limit = privileged ? total_ : total_ - reserve_;
        return used_ <= limit && n <= limit - used_;
    }
    // Counts units as held, fitting or not.
    void Add(const std::string& key, size_t n) {
        if (n == 0) return;
        used_ += n;
        if (!key.empty()) held_[key] += n;
    }
    void Sub(const std::string& key, size_t n) {
        if (n == 0) return;
        used_ -= std::min(n, used_);
        if (key.empty()) return;
        auto it = held_.find(key);
        if (it == held_.end()) return;
        if (it->second <= n) held_.erase(it);
        else it->second -= n;
    }
    size_t Used() const { return used_; }
    size_t Of(const std::string& key) const {
        auto it = held_.find(key);
        return it == held_.end() ? 0 : it->second;
    }
    size_t Keys() const { return held_.size(); }

private:
    size_t total_ = 0, share_ = 0, reserve_ = 0;
    size_t used_ = 0;
    std::unordered_map<std::string, size_t> held_;
};

// The places of a queue, taken by keys, none kept for any: an arrival takes a free place, or
// with none free the place of the newest waiter of the key holding the most, when that key holds
// at least two more than the arrival's (with one more the two would only trade places). So a
// key with nothing waiting finds a place while fewer keys wait than there are places, and a key
// alone may hold them all while nobody else needs them. Not thread-safe.
class Places {
public:
    explicit Places(size_t total) : total_(total) {}

    // Whether an arrival of key finds a place; giver (when given) is set to the key whose newest
    // waiter gives its place, or emptied for a free one.
    bool Fits(const std::string& key, std::string* giver = nullptr) const {
        if (giver) giver->clear();
        if (used_ < total_) return true;
        if (most_.empty()) return false;
        const auto& [n, most] = *most_.rbegin();
        if (n < Of(key) + 2) return false;
        if (giver) *giver = most;
        return true;
    }
    // Counts a place as taken, fitting or not.
    void Add(const std::string& key) { Change(key, true); }
    void Sub(const std::string& key) { Change(key, false); }
    size_t Of(const std::string& key) const {
        auto it = held_.find(key);
        return it == held_.end() ? 0 : it->second;
    }

private:
    void Change(const std::string& key, bool add) {
        auto it = held_.find(key);
        if (!add && it == held_.end()) return;
        if (it == held_.end()) it = held_.emplace(key, 0).first;
        size_t& n = it->second;
        if (n > 0) most_.erase({n, key});
        if (add) ++n, ++used_;
        else --n, --used_;
        if (n > 0) most_.emplace(n, key);
        else held_.erase(it);
    }

    size_t total_, used_ = 0;
    std::unordered_map<std::string, size_t> held_;
    std::set<std::pair<size_t, std::string>> most_;  // (held, key) of the keys holding any
};

}  // namespace kvirn::http
