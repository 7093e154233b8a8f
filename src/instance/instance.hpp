// The single-instance lock: one service process per installation directory, held through
// an exclusive lock on "kvirn.lock" in that directory.
#pragma once

#include <string>

#include "lib/error/error.hpp"

namespace kvirn::instance {

// "Multiple instances are not allowed": the lock is held elsewhere (or could not be taken).
extern const Error ErrAlreadyRunning;

inline constexpr const char* lockFileName = "kvirn.lock";

// The held lock file. The lock ends with Release, destruction or the process.
class Lock {
public:
    Lock() = default;
    Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Lock& operator=(Lock&& o) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { Release(); }

    // Closes the lock file; safe on an absent lock and more than once.
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    friend Result<Lock> Acquire(const std::string& dir);
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens (creating when missing, never truncating) dir/kvirn.lock and locks it without waiting.
Result<Lock> Acquire(const std::string& dir);

}  // namespace kvirn::instance
