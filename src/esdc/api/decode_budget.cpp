/*
 * Counts the bytes granted for decoding in held_, under one mutex. Take waits on freed_ until its
 * bytes fit and adds them; a DecodeGrant returns its part through Give, which wakes the waiters.
 * Split and Lend only move a holding to another owner and leave held_ as it is. Since Give locks
 * the mutex itself, no grant that still holds bytes may be destroyed or overwritten under that
 * lock.
 */
#include "esdc/api/decode_budget.hpp"

#include <algorithm>
#include <utility>

namespace kvirn::esdc::api {

const kvirn::Error& ErrDecodeBusy() {
    static const kvirn::Error e = kvirn::Error::Sentinel("api: too many large request bodies at once");
    return e;
}

DecodeGrant& DecodeGrant::operator=(DecodeGrant&& o) noexcept {
    if (this != &o) {
        Release();
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
    }
    return *this;
}

void DecodeGrant::Shrink(size_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->Give(bytes_ - bytes);
    bytes_ = bytes;
    if (bytes_ == 0) budget_ = nullptr;
}

// Splitting 4 from a grant of 10 leaves 6 here; asking for 12 moves all 10 and leaves this grant
// empty.
DecodeGrant DecodeGrant::Split(size_t bytes) {
    if (!budget_) return {};
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    DecodeGrant part(bytes ? budget_ : nullptr, bytes);
    if (bytes_ == 0) budget_ = nullptr;
    return part;
}

DecodeLoan& DecodeLoan::operator=(DecodeLoan&& o) noexcept {
    if (this != &o) {
        End();
        budget_ = std::exchange(o.budget_, nullptr);
        key_ = std::move(o.key_);
    }
    return *this;
}

void DecodeLoan::End() {
    if (auto* b = std::exchange(budget_, nullptr)) b->EndLoan(key_);
}

DecodeLoan DecodeBudget::Lend(std::string key, DecodeGrant grant) {
    if (key.empty() || grant.Bytes() == 0) return {};
    DecodeGrant before;
    {
        std::lock_guard l(mu_);
        // A grant already lent under this key moves into before, which outlives the lock and can
        // then give it back.
        before = std::exchange(lent_[key], std::move(grant));
    }
    return DecodeLoan(this, std::move(key));
}

std::optional<DecodeGrant> DecodeBudget::Adopt(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard l(mu_);
    auto it = lent_.find(std::string(key));
    if (it == lent_.end()) return std::nullopt;
    DecodeGrant g = std::move(it->second);
    lent_.erase(it);
    return g;
}

// The grant is given back outside the lock, which giving takes.
void DecodeBudget::EndLoan(const std::string& key) {
    DecodeGrant unadopted;
    std::lock_guard l(mu_);
    if (auto it = lent_.find(key); it != lent_.end()) {
        unadopted = std::move(it->second);
        lent_.erase(it);
    }
}

Result<DecodeGrant> DecodeBudget::Take(size_t bytes, std::stop_token stop) {
    bytes = std::clamp<size_t>(bytes, 1, total_);
    std::unique_lock l(mu_);
    ++waiting_;
    // The condition is checked once more when the wait ends, so room found at the deadline or at a
    // stop still counts.
    const bool room = freed_.wait_for(l, stop, wait_, [&] { return held_ + bytes <= total_; });
    --waiting_;
    if (!room) return Fail(ErrDecodeBusy());
    held_ += bytes;
    return DecodeGrant(this, bytes);
}

size_t DecodeBudget::Held() const {
    std::lock_guard l(mu_);
    return held_;
}

size_t DecodeBudget::Waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
}

void DecodeBudget::Give(size_t bytes) {
    {
        std::lock_guard l(mu_);
        held_ -= bytes;
    }
    // All are woken because waiters want different amounts: one may fit where another does not.
    freed_.notify_all();
}

}  // namespace kvirn::esdc::api
