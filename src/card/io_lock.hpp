// The lock of the card's exchanges: one exchange at a time, and a waiting urgent exchange
// (signing) goes before every ordinary one waiting, so reads never hold an invoice back
// for longer than the exchange already running.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kvirn::card {

class IoLock {
public:
    // An ordinary exchange: waits while the lock is held or an urgent one waits.
    void lock() {
        std::unique_lock l(mu_);
        free_.wait(l, [&] { return !held_ && urgent_ == 0; });
        held_ = true;
    }
    void lock_urgent() {
        std::unique_lock l(mu_);
        ++urgent_;
        free_.wait(l, [&] { return !held_; });
        --urgent_;
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard l(mu_);
            held_ = false;
        }
        free_.notify_all();
    }

    // Urgent exchanges waiting now.
    int UrgentWaiting() {
        std::lock_guard l(mu_);
        return urgent_;
    }

    // Holds the lock as an urgent exchange for its scope.
    class Urgent {
    public:
        explicit Urgent(IoLock& l) : l_(l) { l_.lock_urgent(); }
        ~Urgent() { l_.unlock(); }
        Urgent(const Urgent&) = delete;
        Urgent& operator=(const Urgent&) = delete;

    private:
        IoLock& l_;
    };

private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
    int urgent_ = 0;
};

}  // namespace kvirn::card
