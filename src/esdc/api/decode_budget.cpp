#include "esdc/api/decode_budget.hpp"

#include <algorithm>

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

Result<DecodeGrant> DecodeBudget::Take(size_t bytes, std::stop_token stop) {
    bytes = std::clamp<size_t>(bytes, 1, total_);
    std::unique_lock l(mu_);
    ++waiting_;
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
    freed_.notify_all();
}

}  // namespace kvirn::esdc::api
