/*
 * Keeps each thread in a list entry that the thread itself marks as done under mu_, for a later Go
 * or Wait to join.
 */
#include "tasks/thread_group.hpp"

#include <system_error>

namespace kvirn::tasks {

void ThreadGroup::ReapLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // The thread has only its exit left to do.
        if (it->thread.joinable()) it->thread.join();
        it = entries_.erase(it);
    }
}

bool ThreadGroup::Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ReapLocked();
    // List iterators stay valid while other entries come and go, and the thread needs this one
    // later.
    auto it = entries_.emplace(entries_.end());
    ++running_;
    try {
        it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
            fn();
            // Destroys the captures before the count falls, so Wait cannot return while they live.
            fn = nullptr;
            std::lock_guard l(mu_);
            it->done = true;
            --running_;
            cv_.notify_all();
        });
    } catch (const std::system_error&) {
        --running_;
        entries_.erase(it);
        return false;
    }
    return true;
}

void ThreadGroup::Wait() {
    std::list<Entry> ended;
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return running_ == 0; });
        // Moved out so that joining does not hold mu_.
        ended.splice(ended.end(), entries_);
    }
    for (auto& e : ended)
        if (e.thread.joinable()) e.thread.join();
}

size_t ThreadGroup::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

}  // namespace kvirn::tasks
