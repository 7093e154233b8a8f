// The single print worker and its bounded queue.
#include "agent/printing/printing.hpp"
#include "logging/log.hpp"

namespace kvirn::agent::printing {

void Service::submit(std::string name, std::function<Result<void>()> run) {
    std::call_once(once_, [this] { worker_ = std::jthread([this](std::stop_token st) { work(st); }); });
    bool queued = false;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;  // the process is ending
        if (jobs_.size() < queueSize) {
            jobs_.push_back(job{name, std::move(run)});
            queued = true;
        }
    }
    if (queued) {
        cv_.notify_one();
        return;
    }
    logging::Error("Print queue is full, dropping job", {{"document", name}});
    notify("pos.error.printing-failed", {});
}

void Service::work(std::stop_token st) {
    while (true) {
        job j;
        {
            std::unique_lock lock(mu_);
            if (!cv_.wait(lock, st, [this] { return !jobs_.empty(); })) return;
            j = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto r = j.run();
        if (!r) {
            logging::Error("Printing failed", {{"document", j.name}, {"err", r.error()}});
            notify("pos.error.printing-failed", {});
        }
    }
}

void Service::Stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        jobs_.clear();
    }
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

Service::~Service() { Stop(); }

}  // namespace kvirn::agent::printing
