// Collects the events of a reader watch running on another thread, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "card/backend.hpp"

namespace kvirn::card::testing {

struct WatchEvents {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WatchEvent> got;

    void Add(const WatchEvent& e) {
        std::lock_guard l(mu);
        got.push_back(e);
        cv.notify_all();
    }
    // Waits until an event of this kind for this reader arrived after index from.
    bool WaitFor(WatchEventKind kind, const std::string& reader, size_t& from,
                 std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock l(mu);
        return cv.wait_for(l, deadline, [&] {
            for (size_t i = from; i < got.size(); ++i)
                if (got[i].Kind == kind && got[i].Reader == reader) {
                    from = i + 1;
                    return true;
                }
            return false;
        });
    }
};

}  // namespace kvirn::card::testing
