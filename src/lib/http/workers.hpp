// The workers that run handlers, by class: the fiscal reserve's workers run fiscal work
// (invoices and the PIN before the status of the same key); the common workers run normal work,
// at most a number sized from the cores at once, at a lower priority; the slow lane has a few
// workers of its own. The work of one key (a peer address) runs on at most its share of each
// class, the keys waiting take turns (the one running the fewest first), and what waits is
// bounded in all and per key (Shares), but for invoices and PIN entries, whose places a key
// with many waiting gives to one with few (Places). A common handler that only waits
// (see Waiting) gives its run slot to other work meanwhile. A forward (a request this process
// sent itself) runs at once, beyond every share: its original waits for it. Workers start as
// work arrives and end when idle; one that ends joins the one that ended before it.
#pragma once

#include <array>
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
#include "lib/http/shares.hpp"

namespace kvirn::http {

struct Conn;

// Work for a worker: a request on its connection, or a task handed off the I/O thread.
struct Job {
    std::shared_ptr<Conn> conn;
    std::function<void()> task;
    std::string key;       // the peer whose shares it counts in; empty: none
    bool forward = false;  // a request this process sent itself
};

// The cores this process may run on.
size_t Cores();

class Workers {
public:
    struct Options {
        size_t normal = 8;          // common handlers running at once
        size_t fiscal = 16;         // the fiscal reserve's workers; status calls leave the last one
        size_t perPeer = 2;         // common handlers one key runs at once
        size_t perPeerFiscal = 4;   // fiscal handlers one key runs at once; its status calls leave the last one
        size_t waiting = 256;       // common handlers that may wait without their slot, in all
        size_t peerHeld = 18;       // common handlers of one key, running or waiting
        size_t queue = 4096;        // normal and status requests waiting for a worker, in all
        size_t peerQueue = 256;     // of one key
        // Invoices and PIN entries waiting for a worker (Places); beyond peerFiscalQueue of them
        // a key's wait only with a body of at most fiscalQueueBody bytes.
        size_t fiscalQueue = 512;
        size_t peerFiscalQueue = 32;
        size_t fiscalQueueBody = 64 << 10;
        size_t slow = 4;            // the slow lane's workers
        size_t perPeerSlow = 1;     // of one key at once
        size_t slowQueue = 64;      // slow requests waiting for a worker, in all
        size_t peerSlowQueue = 16;  // of one key
        int nice = 5;               // added to the common and slow workers' nice value
        std::chrono::milliseconds idle{3000};
    };
    // run does the work of a job on a worker; it must not throw.
    Workers(Options o, std::function<void(Job)> run)
        : o_(o), run_(std::move(run)), queued_(Queues(o)), places_(o.fiscalQueue) {}
    ~Workers() { Join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Whether a request of the lane from key may wait for a worker: false when what waits of
    // its queue, of the key or in all, is at its bound; of the fiscal lane, when no place is
    // free nor given by another key (Places), or the key has its share and the request's body
    // is larger than the small ones that may wait beyond it.
    bool Room(Lane lane, const std::string& key, size_t body = 0);
    // Queues the job in its lane and starts a worker when none is free to take it; after
    // Join nothing is queued. Of the fiscal lane with every place taken: the job (the newest
    // of the key with the most waiting) that gave its place to this one, taken from the queue
    // and never run.
    std::optional<Job> Post(Lane lane, Job job);
    // Hands back what waits for a worker; no worker takes it.
    std::vector<Job> TakeQueued();
    // Lets the workers end once their work is done, and joins them; safe to call twice.
    void Join();

    // For Waiting: gives the slot of the common handler on this thread to other work; whether
    // it did. Back takes one again, before new work takes it.
    static bool Release();
    static void Back();

private:
    enum Class : uint8_t { kFiscal, kCommon, kSlow, kClasses };
    struct Taken {
        Job job;
        Lane lane;
    };
    struct Pool {
        std::condition_variable cv;
        std::list<std::thread> threads;
        std::deque<Taken> ready;  // work given its slot, for the next free worker
        size_t idle = 0, starting = 0;
    };
    // The work of one key: what waits, by lane, and how much of it runs, by class.
    struct Peer {
        std::deque<Job> fiscal, status, normal, slow;
        size_t run[kClasses] = {};
        size_t waiting = 0;  // common handlers that gave their slot back (Waiting)
        bool came[kClasses] = {};  // came to the class's turns with nothing of it waiting, no slot since
        bool Has(Class c) const {
            return c == kFiscal ? !fiscal.empty() || !status.empty() : c == kCommon ? !normal.empty() : !slow.empty();
        }
        bool Empty() const {
            return !Has(kFiscal) && !Has(kCommon) && !Has(kSlow) && run[kFiscal] + run[kCommon] + run[kSlow] + waiting == 0;
        }
    };
    // What the worker on a thread runs.
    struct Current {
        Workers* w = nullptr;
        std::string key;
        bool common = false;  // holds a common run slot
        bool released = false;
    };
    static Class ClassOf(Lane lane) {
        return lane == Lane::Slow ? kSlow : lane == Lane::Normal ? kCommon : kFiscal;
    }
    // The queue whose bounds a request of the lane waits within: status calls wait within the
    // common one, as they may come in floods.
    static Class QueueOf(Lane lane) { return lane == Lane::Status ? kCommon : ClassOf(lane); }
    // What waits, by QueueOf its lane; the fiscal entry stays unused (invoices and PIN entries
    // wait in places_, status calls within the common queue).
    static std::array<Shares, kClasses> Queues(const Options& o) {
        return {Shares(), Shares(o.queue, o.peerQueue, 0), Shares(o.slowQueue, o.peerSlowQueue, 0)};
    }
    void Queued(Lane lane, const std::string& key);
    void Unqueued(Lane lane, const std::string& key);
    Job GiveWay(const std::string& key);
    Pool& PoolOf(Class c) { return c == kFiscal ? fiscal_ : c == kCommon ? common_ : slow_; }
    bool CanStart(Class c, const std::string& key, const Peer& p) const;
    std::optional<Taken> Next(Class c);
    void Promote(Class c);
    void Ready(Class c, Taken t);
    void Free(const std::string& key, Lane lane);
    void Done(const std::string& key, Lane lane, bool forward);
    void Loop(Class c, std::list<std::thread>::iterator self);
    bool ReleaseSlot(Current& cur);
    void TakeSlotBack(Current& cur, std::unique_lock<std::mutex>& l);
    void TakeSlotBackLocked(Current& cur);

    const Options o_;
    const std::function<void(Job)> run_;
    std::mutex mu_;
    std::condition_variable back_;  // a common run slot came free
    Pool fiscal_, common_, slow_;
    std::unordered_map<std::string, Peer> peers_;
    std::deque<std::string> turns_[kClasses];  // keys with work of the class waiting, in turn
    std::array<Shares, kClasses> queued_;      // jobs waiting for their slot, by QueueOf their lane
    Places places_;                            // invoices and PIN entries waiting for their slot
    size_t running_[kClasses] = {};
    size_t statusRunning_ = 0;  // of running_[kFiscal]
    size_t waiting_ = 0, resuming_ = 0;
    std::thread retired_;  // the worker that ended last; joined by the next to end, or at the end
    bool stop_ = false;
};

}  // namespace kvirn::http
