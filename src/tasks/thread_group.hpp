// Short-lived threads with one owner: each runs one function, ended ones are joined as new
// ones start, and Wait joins all of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kvirn::tasks {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { Wait(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs fn on a new thread; false when no thread could be made. fn must not throw.
    bool Go(std::function<void()> fn);
    // Returns when every thread started so far has ended, all of them joined.
    void Wait();
    // Threads whose function has not returned yet.
    size_t Running() const;

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void ReapLocked();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<Entry> entries_;
    size_t running_ = 0;
};

}  // namespace kvirn::tasks
