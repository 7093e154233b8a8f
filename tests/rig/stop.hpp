// Ends a child process a test started, by its pid, without ever waiting for it without bound:
// a signal (SIGTERM by default), a bounded wait, then SIGKILL and another bounded wait.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace rig {

struct Stopped {
    bool reaped = false;  // the child was waited for
    bool killed = false;  // it needed the SIGKILL
    int status = 0;       // its wait status when reaped
};

// Waits for pid up to limit; true with its status once it ended.
inline bool WaitFor(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;  // not a child of ours (any more)
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sends sig (none when 0, for a child already told to end another way) and waits up to
// grace; a child still running then gets SIGKILL and up to 30 s more.
inline Stopped Stop(pid_t pid, int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(15)) {
    Stopped s;
    if (pid <= 0) return s;
    if (sig != 0) kill(pid, sig);
    if (sig != SIGKILL) {
        if (WaitFor(pid, grace, &s.status)) {
            s.reaped = true;
            return s;
        }
        s.killed = true;
        kill(pid, SIGKILL);
    }
    s.reaped = WaitFor(pid, std::chrono::seconds(30), &s.status);
    return s;
}

}  // namespace rig
