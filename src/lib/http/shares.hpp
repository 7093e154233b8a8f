// Units of one resource (bytes, stream slots) held under keys such as peer addresses: a key
// holds at most its share, and the reserve goes only to privileged holders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>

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

}  // namespace kvirn::http
