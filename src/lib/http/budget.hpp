// The server's memory budget: bytes held for requests and answers under the key of the peer
// address they are for, each key within its share, with a reserve that only the fiscal lane
// may use. Bytes held under the empty key count in the total only. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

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

// Bytes held under one key of a budget, given back when this goes. Used by one thread at a time.
class Held {
public:
    Held() = default;
    Held(MemoryBudget& budget, std::string key, bool fiscal) : budget_(&budget), key_(std::move(key)), fiscal_(fiscal) {}
    Held(Held&& o) noexcept { *this = std::move(o); }
    Held& operator=(Held&& o) noexcept {
        if (this == &o) return *this;
        Release();
        budget_ = std::exchange(o.budget_, nullptr);
        key_ = std::move(o.key_);
        fiscal_ = o.fiscal_;
        bytes_ = std::exchange(o.bytes_, 0);
        return *this;
    }
    ~Held() { Release(); }

    // Counts n more bytes when they fit; whether they did.
    bool Take(size_t n) {
        if (!budget_ || n == 0) return true;
        if (!budget_->Take(key_, n, fiscal_)) return false;
        bytes_ += n;
        return true;
    }
    // Counts n more bytes, fitting or not.
    void Add(size_t n) {
        if (!budget_ || n == 0) return;
        budget_->Add(key_, n, fiscal_);
        bytes_ += n;
    }
    void Give(size_t n) {
        n = std::min(n, bytes_);
        if (!budget_ || n == 0) return;
        budget_->Sub(key_, n);
        bytes_ -= n;
    }
    void Release() { Give(bytes_); }
    size_t Bytes() const { return bytes_; }
    bool Fiscal() const { return fiscal_; }

private:
    MemoryBudget* budget_ = nullptr;
    std::string key_;
    bool fiscal_ = false;
    size_t bytes_ = 0;
};

}  // namespace kvirn::http
