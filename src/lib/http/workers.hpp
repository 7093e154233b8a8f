// The workers that run handlers, by lane: the main pool runs fiscal and normal work, normal
// work on at most a given number of its workers, so that the rest stays for fiscal work; slow
// work has a few workers of its own and a bounded queue. In the main pool the work of one peer
// address runs on at most its share of the workers, and the peers waiting take turns, so one
// address with many requests neither holds every worker nor delays the others' requests.
// Workers start as work arrives and end when idle; one that ends joins the one that ended
// before it.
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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/http/server.hpp"

namespace kvirn::http {

struct Conn;

// Work for a worker: a request on its connection, or a task handed off the I/O thread.
struct Job {
    std::shared_ptr<Conn> conn;
    std::function<void()> task;
    std::string key;  // the peer whose share it counts in; empty: none
};

class Workers {
public:
    struct Options {
        size_t normal = 512;  // workers that normal work may take
        size_t fiscal = 16;   // workers beyond them for fiscal work only
        size_t perPeer = 66;  // workers of the main pool that one key's work may take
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
    // The main pool's work of one key: what waits, by lane, and how much of it runs.
    struct Peer {
        std::deque<Job> fiscal, normal;
        size_t running = 0;
    };
    // The keys with work waiting in a lane of the main pool, in turn.
    struct Turns {
        std::deque<std::string> keys;
        size_t jobs = 0;
    };
    struct Taken {
        Job job;
        Lane lane;
    };
    std::optional<Taken> Take(bool slowLane);
    std::optional<Job> TakeTurn(Turns& turns, bool fiscal);
    void Done(const std::string& key, Lane lane);
    // What the main pool's idle workers could take now.
    size_t Takeable() const;
    size_t Room(const std::string& key, const Peer& p) const;
    void Loop(bool slowLane, std::list<std::thread>::iterator self);

    const Options o_;
    const std::function<void(Job)> run_;
    std::mutex mu_;
    Pool main_, slow_;
    std::unordered_map<std::string, Peer> peers_;
    Turns fiscalTurns_, normalTurns_;
    size_t takeable_ = 0;  // the sum over keys of the work each may start now
    std::deque<Job> slowQueue_;
    size_t normalRunning_ = 0, slowRunning_ = 0;
    std::thread retired_;  // the worker that ended last; joined by the next to end, or at the end
    bool stop_ = false;
};

}  // namespace kvirn::http
