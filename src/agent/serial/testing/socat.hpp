// A pair of linked pseudo-terminals made by socat: the printer side that the code under
// test opens, and the capture side where the test reads what was sent and writes replies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig/stop.hpp"

extern char** environ;

namespace kvirn::agent::serial::testing {

class SocatPair {
public:
    // Starts socat with links dir/ttyPRN and dir/ttyCAP; Ok() tells whether both appeared.
    explicit SocatPair(const std::filesystem::path& dir) : prn_(dir / "ttyPRN"), cap_(dir / "ttyCAP") {
        const std::string a = "pty,raw,echo=0,link=" + prn_.string();
        const std::string b = "pty,raw,echo=0,link=" + cap_.string();
        const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && !(std::filesystem::exists(prn_) && std::filesystem::exists(cap_)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Ok()) capFd_ = open(cap_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~SocatPair() {
        if (capFd_ >= 0) close(capFd_);
        if (pid_ > 0) Stop();
    }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool Ok() const { return pid_ > 0 && std::filesystem::exists(prn_) && std::filesystem::exists(cap_); }
    std::string Printer() const { return prn_.string(); }

    // Sends bytes from the printer's side (XOFF, XON).
    void Reply(std::vector<uint8_t> bytes) const { (void)!write(capFd_, bytes.data(), bytes.size()); }

    // Reads what arrived, never beyond want bytes, until want bytes are there or the deadline
    // passes.
    std::vector<uint8_t> Read(size_t want, std::chrono::milliseconds within = std::chrono::seconds(30)) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + within;
        uint8_t buf[65536];
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{capFd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(capFd_, buf, std::min(sizeof buf, want - got.size()));
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // Discards whatever is waiting.
    void Drop() const {
        uint8_t buf[65536];
        while (read(capFd_, buf, sizeof buf) > 0) {
        }
    }

private:
    // Ends socat with SIGKILL and removes its links as its own exit would. socat's SIGTERM
    // handler only queues the exit for its main loop, and one that lands while the loop is on
    // its way back to waiting is not seen until the next wake-up: an idle pair then never ends.
    void Stop() {
        if (!rig::Stop(pid_, SIGKILL).reaped) ADD_FAILURE() << "socat (pid " << pid_ << ") did not end within 30 s of SIGKILL";
        std::error_code ec;
        std::filesystem::remove(prn_, ec);
        std::filesystem::remove(cap_, ec);
    }

    std::filesystem::path prn_, cap_;
    pid_t pid_ = -1;
    int capFd_ = -1;
};

}  // namespace kvirn::agent::serial::testing
