// The print worker's queue: first in, first out, offered without waiting and bounded both in
// jobs and in the bytes the waiting jobs hold, so a burst of large receipts cannot pile up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/error/error.hpp"

namespace kvirn::agent::printing {

// Jobs waiting beyond this many are refused,
inline constexpr size_t queueSize = 64;
// and so is a job that would take what they hold beyond this many bytes, unless none waits.
inline constexpr size_t queueBytes = size_t{64} << 20;

struct Job {
    std::string name;  // the document name
    size_t bytes = 0;  // what the job holds of its own while it waits; a shared logo is not counted
    std::function<Result<void>()> run;
};

class JobQueue {
public:
    enum class Offered { Queued, Full, Closed };

    explicit JobQueue(size_t jobs = queueSize, size_t bytes = queueBytes) : maxJobs_(jobs), maxBytes_(bytes) {}

    Offered Offer(Job j);
    // The oldest job, once there is one; none when stop is requested or the queue is closed.
    std::optional<Job> Take(std::stop_token st);
    // Refuses every later job and drops those waiting.
    void Close();

    // The jobs waiting and the bytes they hold.
    size_t Size() const;
    size_t Bytes() const;

private:
    const size_t maxJobs_, maxBytes_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Job> jobs_;
    size_t bytes_ = 0;
    bool closed_ = false;
};

}  // namespace kvirn::agent::printing
