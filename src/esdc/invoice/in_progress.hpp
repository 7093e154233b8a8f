// The invoice service's in-progress flag, set for a scope.
#pragma once

#include <atomic>

namespace kvirn::esdc::invoice {

// Sets the flag for its lifetime, so that no way out leaves it set.
class InProgressScope {
public:
    explicit InProgressScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~InProgressScope() { flag_ = false; }
    InProgressScope(const InProgressScope&) = delete;
    InProgressScope& operator=(const InProgressScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace kvirn::esdc::invoice
