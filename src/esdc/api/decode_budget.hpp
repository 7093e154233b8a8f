// The memory that decoding large request bodies may hold at once, shared by the invoice
// routes: a body above kLargeBody is read and decoded only under a grant of its estimated
// cost. A grant waits a bounded time for room and fails with ErrDecodeBusy beyond it, so
// many large bodies at once are decoded a few at a time instead of all together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "lib/error/error.hpp"

namespace kvirn::esdc::api {

// Bodies up to this size are decoded outside the budget.
inline constexpr size_t kLargeBody = 1 << 20;

// The budget is full and stayed so for the whole wait (or the client left meanwhile).
const kvirn::Error& ErrDecodeBusy();

class DecodeBudget;

// Bytes held of a budget until Release or destruction; an empty grant holds nothing.
class DecodeGrant {
public:
    DecodeGrant() = default;
    DecodeGrant(DecodeGrant&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    DecodeGrant& operator=(DecodeGrant&& o) noexcept;
    DecodeGrant(const DecodeGrant&) = delete;
    DecodeGrant& operator=(const DecodeGrant&) = delete;
    ~DecodeGrant() { Release(); }

    size_t Bytes() const { return budget_ ? bytes_ : 0; }
    // Keeps at most bytes of the grant and gives the rest back.
    void Shrink(size_t bytes);
    void Release() { Shrink(0); }

private:
    friend class DecodeBudget;
    DecodeGrant(DecodeBudget* b, size_t bytes) : budget_(b), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    size_t bytes_ = 0;
};

class DecodeBudget {
public:
    // total bytes at once; a grant waits up to wait for room.
    DecodeBudget(size_t total, std::chrono::milliseconds wait) : total_(total), wait_(wait) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // A grant of bytes (at most the whole budget, so that any body can be decoded alone),
    // once that much is free; ErrDecodeBusy when it is not within the wait or stop is asked.
    Result<DecodeGrant> Take(size_t bytes, std::stop_token stop);
    size_t Held() const;
    // Takes waiting for room now.
    size_t Waiting() const;
    size_t Total() const { return total_; }

private:
    friend class DecodeGrant;
    void Give(size_t bytes);

    const size_t total_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::condition_variable_any freed_;
    size_t held_ = 0;
    size_t waiting_ = 0;
};

}  // namespace kvirn::esdc::api
