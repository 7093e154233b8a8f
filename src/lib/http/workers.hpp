// The workers that run handlers, by lane: the main pool runs fiscal and normal work, normal
// work on at most a given number of its workers, so that the rest stays for fiscal work; slow
// work has a few workers of its own and a bounded queue. Workers start as work arrives and
// end when idle; one that ends joins the one that ended before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/http/server.hpp"

namespace kvirn::http {

struct Conn;

// Work for a worker: a request on its connection, or a task handed off the I/O thread.
struct Job {
    std::shared_ptr<Conn> conn;
    std::function<void()> task;
};

class Workers {
public:
    struct Options {
        size_t normal = 512;  // workers that normal work may take
        size_t fiscal = 16;   // workers beyond them for fiscal work only
        size_t slow = 4;      // the slow lane's workers
        size_t slowQueue = 64;
        std::chrono::milliseconds idle{3000};
    };
    // run does the work of a job on a worker; it must not throw.
    Workers(Options o, std::function<void(Job)> run) : o_(o), run_(std::move(run)) {}
    ~Workers() { Join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Whether the slow lane has room for one more request, running or waiting.
    bool SlowRoom();
    // Queues the job in its lane and starts a worker when none is free to take it; after
    // Join nothing is queued.
    void Post(Lane lane, Job job);
    // Hands back what waits for a worker; no worker takes it.
    std::vector<Job> TakeQueued();
    // Lets the workers end once their work is done, and joins them; safe to call twice.
    void Join();

private:
    // The workers of a lane.
    struct Pool {
        std::condition_variable cv;
        std::list<std::thread> threads;
        size_t idle = 0;
    };
    struct Queued {
        Job job;
        bool normal = false;  // counted in normalRunning_ while it runs
    };
    std::optional<Queued> Take(bool slowLane);
    void Loop(bool slowLane, std::list<std::thread>::iterator self);

    const Options o_;
    const std::function<void(Job)> run_;
    std::mutex mu_;
    Pool main_, slow_;
    std::deque<Job> fiscalQueue_, normalQueue_, slowQueue_;
    size_t normalRunning_ = 0, slowRunning_ = 0;
    std::thread retired_;  // the worker that ended last; joined by the next to end, or at the end
    bool stop_ = false;
};

}  // namespace kvirn::http
