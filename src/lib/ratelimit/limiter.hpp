// Reports of one kind from one source (a log line, a refusal) let through at most a few times
// a window; the rest are left out and counted, and the count handed back once the key's window
// has ended, so that a flood costs a few reports and a number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvirn::ratelimit {

using Clock = std::chrono::steady_clock;

struct Options {
    size_t PerKey = 3;  // reports of one key let through per window
    std::chrono::milliseconds Window = std::chrono::minutes(1);
    // Keys remembered at once. A report of a new key beyond waits for room: it is left out,
    // counted apart (TakeUnkeyed).
    size_t MaxKeys = 4096;
    // Reports of all keys together let through per window; 0: no such bound. Beyond, reports
    // are left out and counted under their keys.
    size_t Total = 0;
    // With a Total, each key keeps its share of it, so that keys that flood cannot take what
    // the others would report: beyond Total, a key that has had fewer reports in the total's
    // window than Total over the keys with reports in it is still let through, up to twice
    // Total in all.
    bool KeepShares = false;
};

// Thread-safe.
class Limiter {
public:
    explicit Limiter(Options o = {});

    struct Verdict {
        bool pass = false;     // report this one
        uint64_t leftOut = 0;  // of this key, in its window that has just ended: report first
    };
    // weight: the reports this one stands for, all counted when it is left out. Always: let
    // through whatever the limits, and counted against them, so that the rest shares what is left.
    Verdict Admit(std::string key, Clock::time_point now, uint64_t weight = 1, bool always = false);

    struct Ended {
        std::string key;
        uint64_t leftOut = 0;
    };
    // Forgets the keys whose window has ended; gives those that left reports out, in no order.
    std::vector<Ended> Expire(Clock::time_point now);
    // The reports left out for want of room for their key since the last call.
    uint64_t TakeUnkeyed();

private:
    struct Entry {
        Clock::time_point start;
        size_t passed = 0;
        uint64_t leftOut = 0;
        uint64_t epoch = 0;  // the total's window that inTotal counts in
        size_t inTotal = 0;  // reports let through in it
    };
    bool OverTotal(const Entry& e) const;
    bool Over(const Entry& e, Clock::time_point now) const { return now - e.start >= opts_.Window; }

    const Options opts_;
    std::mutex mu_;
    std::unordered_map<std::string, Entry> keys_;
    Clock::time_point totalStart_{};
    size_t totalPassed_ = 0;
    uint64_t epoch_ = 1;    // of the total's window
    size_t totalKeys_ = 0;  // keys with reports let through in it
    uint64_t unkeyed_ = 0;
    Clock::time_point nextPrune_{};
};

}  // namespace kvirn::ratelimit
