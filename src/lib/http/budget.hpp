// The server's memory budget: bytes held for requests and answers under the key of the peer
// address they are for, each key within its share, with a reserve that only the fiscal lane
// may use. Bytes held under the empty key count in the total only. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "lib/http/shares.hpp"

namespace kvirn::http {

class MemoryBudget {
public:
    MemoryBudget(size_t total, size_t perPeer, size_t fiscal) : shares_(total, perPeer, fiscal) {}

    // Whether n more bytes fit for the key.
    bool Fits(const std::string& key, size_t n, bool fiscal) const {
        std::lock_guard l(mu_);
        return shares_.Fits(key, n, fiscal);
    }
    // Counts n bytes as held, fitting or not; whether they fitted.
    bool Add(const std::string& key, size_t n, bool fiscal) {
        std::lock_guard l(mu_);
        bool fits = shares_.Fits(key, n, fiscal);
        shares_.Add(key, n);
        return fits;
    }
    // Counts n bytes as held only when they fit; whether they did.
    bool Take(const std::string& key, size_t n, bool fiscal) {
        std::lock_guard l(mu_);
        if (!shares_.Fits(key, n, fiscal)) return false;
        shares_.Add(key, n);
        return true;
    }
    void Sub(const std::string& key, size_t n) {
        std::lock_guard l(mu_);
        shares_.Sub(key, n);
    }
    // Moves n held bytes from one key to another.
    void Move(const std::string& from, const std::string& to, size_t n) {
        std::lock_guard l(mu_);
        shares_.Sub(from, n);
        shares_.Add(to, n);
    }
    size_t Used() const {
        std::lock_guard l(mu_);
        return shares_.Used();
    }
    size_t Of(const std::string& key) const {
        std::lock_guard l(mu_);
        return shares_.Of(key);
    }

private:
    mutable std::mutex mu_;
    Shares shares_;
};

}  // namespace kvirn::http
