// The single print worker and its bounded queue.
#include "agent/printing/queue.hpp"

#include "agent/printing/printing.hpp"
#include "logging/log.hpp"

namespace kvirn::agent::printing {

JobQueue::Offered JobQueue::Offer(Job j) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return Offered::Closed;
        // An empty queue takes a job of any size, so bytes_ can pass maxBytes_; the min keeps the
        // subtraction from wrapping. With a 64 MiB limit and one 100 MiB job waiting, the room
        // left is 64 - 64 = 0.
        if (jobs_.size() >= maxJobs_ || (!jobs_.empty() && j.bytes > maxBytes_ - std::min(bytes_, maxBytes_)))
            return Offered::Full;
        bytes_ += j.bytes;
        jobs_.push_back(std::move(j));
    }
    cv_.notify_one();
    return Offered::Queued;
}

std::optional<Job> JobQueue::Take(std::stop_token st) {
    std::unique_lock lock(mu_);
    // A stop request alone does not hold back waiting jobs: wait returns the predicate's value,
    // still true while jobs_ has entries. Once closed, jobs_ is empty and the result is none.
    if (!cv_.wait(lock, st, [this] { return !jobs_.empty() || closed_; }) || jobs_.empty()) return std::nullopt;
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    // The running job no longer counts against the limits.
    bytes_ -= j.bytes;
    return j;
}

void JobQueue::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        jobs_.clear();
        bytes_ = 0;
    }
    cv_.notify_all();
}

size_t JobQueue::Size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

size_t JobQueue::Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

void Service::submit(std::string name, size_t bytes, std::function<Result<void>()> run) {
    // The worker starts with the first job, so Stop may find no thread to join.
    std::call_once(once_, [this] { worker_ = std::jthread([this](std::stop_token st) { work(st); }); });
    const size_t size = bytes + name.size();
    switch (queue_.Offer(Job{name, size, std::move(run)})) {
        case JobQueue::Offered::Queued:
        case JobQueue::Offered::Closed:  // the process is ending
            return;
        case JobQueue::Offered::Full:
            break;
    }
    logging::Error("Print queue is full, dropping job", {{"document", name}, {"bytes", static_cast<int64_t>(size)}});
    notify("pos.error.printing-failed", {});
}

void Service::work(std::stop_token st) {
    // One job runs at a time, in order; a failed one is reported and the loop goes on.
    while (std::optional<Job> j = queue_.Take(st)) {
        auto r = j->run();
        if (!r) {
            logging::Error("Printing failed", {{"document", j->name}, {"err", r.error()}});
            notify("pos.error.printing-failed", {});
        }
    }
}

void Service::Stop() {
    // Closing first drops the waiting jobs, so the join waits at most for the one running.
    queue_.Close();
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

Service::~Service() { Stop(); }

}  // namespace kvirn::agent::printing
