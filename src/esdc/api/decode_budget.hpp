// The memory that decoding large request bodies may hold at once, shared by the invoice
// routes: a body above kLargeBody is read and decoded only under a grant of its estimated
// cost. A grant waits a bounded time for room and fails with ErrDecodeBusy beyond it, so
// many large bodies at once are decoded a few at a time instead of all together. A request
// that the device sends itself (the POS route's forward) is decoded under a part of its
// original's grant, lent to it under the forward's ticket, and so never waits on its original.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/error/error.hpp"

namespace kvirn::esdc::api {

// Bodies up to this size are decoded outside the budget.
inline constexpr size_t kLargeBody = 1 << 20;

// What decoding a body holds per byte of it, as counted: the copy read and the parsed
// document (nine bytes a value) of a body whose values take three bytes each, such as a list
// of empty objects or texts. Denser bodies hold up to half as much again.
inline constexpr size_t kDecodeCost = 4;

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
    // Up to bytes of this grant, moved into a grant of their own.
    DecodeGrant Split(size_t bytes);

private:
    friend class DecodeBudget;
    DecodeGrant(DecodeBudget* b, size_t bytes) : budget_(b), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    size_t bytes_ = 0;
};

// A grant lent under a key until adopted; what was not adopted is given back when this ends.
class DecodeLoan {
public:
    DecodeLoan() = default;
    DecodeLoan(DecodeLoan&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), key_(std::move(o.key_)) {}
    DecodeLoan& operator=(DecodeLoan&& o) noexcept;
    DecodeLoan(const DecodeLoan&) = delete;
    DecodeLoan& operator=(const DecodeLoan&) = delete;
    ~DecodeLoan() { End(); }
    void End();

private:
    friend class DecodeBudget;
    DecodeLoan(DecodeBudget* b, std::string key) : budget_(b), key_(std::move(key)) {}
    DecodeBudget* budget_ = nullptr;
    std::string key_;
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

    // Lends the grant under key (a forward's ticket), for the one request that adopts it; an
    // empty key or grant lends nothing.
    [[nodiscard]] DecodeLoan Lend(std::string key, DecodeGrant grant);
    // The grant lent under key, once; none for an empty key, one never lent or one adopted.
    std::optional<DecodeGrant> Adopt(std::string_view key);

private:
    friend class DecodeGrant;
    friend class DecodeLoan;
    void Give(size_t bytes);
    void EndLoan(const std::string& key);

    const size_t total_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mu_;
    std::condition_variable_any freed_;
    size_t held_ = 0;
    size_t waiting_ = 0;
    std::unordered_map<std::string, DecodeGrant> lent_;
};

}  // namespace kvirn::esdc::api
