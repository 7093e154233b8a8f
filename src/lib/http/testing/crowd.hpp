// Many loopback connections held open by a child process, as other clients on the LAN would
// hold them: idle, sending a header a byte at a time, or sending a body a byte at a time. The
// child has a descriptor table of its own, so the connections do not count against the
// caller's open-file limit. Between fork and exit the child makes system calls only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kvirn::http::testing {

enum class Manner { Idle, SlowHeader, SlowBody };

// Raises the open-file soft limit to the hard limit; the soft limit now in force.
inline size_t RaiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    return static_cast<size_t>(rl.rlim_cur);
}

class Crowd {
public:
    // Opens n connections to 127.0.0.1:port, taking the manners in turn. The child sends one
    // more byte on each slow connection every second and ends by itself after maxSeconds.
    Crowd(uint16_t port, size_t n, std::vector<Manner> manners = {Manner::Idle, Manner::SlowHeader, Manner::SlowBody},
          int maxSeconds = 600)
        : fds_(n, -1), polls_(n), manners_(std::move(manners)) {
        if (manners_.empty()) manners_.push_back(Manner::Idle);
        int cmd[2], rep[2];
        if (::pipe2(cmd, O_CLOEXEC) != 0) return;
        if (::pipe2(rep, O_CLOEXEC) != 0) {
            ::close(cmd[0]);
            ::close(cmd[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(rep[0]);
            Child(port, cmd[0], rep[1], maxSeconds);
        }
        ::close(cmd[0]);
        ::close(rep[1]);
        cmd_ = cmd[1];
        rep_ = rep[0];
        if (pid_ < 0) return;
        opened_ = Report();
    }
    ~Crowd() {
        if (cmd_ >= 0) ::close(cmd_);  // the child sees the end and exits
        if (rep_ >= 0) ::close(rep_);
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // The connections established.
    size_t Opened() const { return opened_; }
    // How many of them the server still holds open; those of a manner only when given.
    size_t StillOpen(std::optional<Manner> only = std::nullopt) {
        char c = only ? static_cast<char>('0' + static_cast<int>(*only)) : 'a';
        if (::write(cmd_, &c, 1) != 1) return 0;
        return Report();
    }

private:
    size_t Report() {
        uint64_t v = 0;
        size_t got = 0;
        auto* p = reinterpret_cast<char*>(&v);
        while (got < sizeof v) {
            ssize_t k = ::read(rep_, p + got, sizeof v - got);
            if (k <= 0) return 0;
            got += static_cast<size_t>(k);
        }
        return static_cast<size_t>(v);
    }

    static void SendAll(int fd, const char* s) { (void)!::send(fd, s, std::strlen(s), MSG_NOSIGNAL | MSG_DONTWAIT); }

    [[noreturn]] void Child(uint16_t port, int cmd, int rep, int maxSeconds) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Copies of the caller's sockets would keep them open after the caller closes them.
        unsigned lo = static_cast<unsigned>(std::min(cmd, rep)), hi = static_cast<unsigned>(std::max(cmd, rep));
        ::close_range(3, lo - 1, 0);
        if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
        ::close_range(hi + 1, ~0U, 0);
        RaiseOpenFileLimit();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        uint64_t opened = 0;
        for (size_t i = 0; i < fds_.size(); ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                break;
            }
            fds_[i] = fd;
            ++opened;
            switch (MannerOf(i)) {
                case Manner::Idle: break;
                case Manner::SlowHeader: SendAll(fd, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "); break;
                case Manner::SlowBody:
                    SendAll(fd, "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n");
                    break;
            }
        }
        (void)!::write(rep, &opened, sizeof opened);
        for (int tick = 0; tick < maxSeconds; ++tick) {
            pollfd p{cmd, POLLIN, 0};
            int n = ::poll(&p, 1, 1000);
            if (n > 0) {
                char c = 0;
                if (::read(cmd, &c, 1) != 1) break;  // the parent is done
                uint64_t open = CountOpen(c);
                (void)!::write(rep, &open, sizeof open);
                continue;
            }
            for (size_t i = 0; i < opened; ++i) {
                if (MannerOf(i) == Manner::SlowHeader) SendAll(fds_[i], "a");
                if (MannerOf(i) == Manner::SlowBody) SendAll(fds_[i], "b");
            }
        }
        ::_exit(0);
    }

    uint64_t CountOpen(char which) {
        size_t k = 0;
        for (size_t i = 0; i < fds_.size() && fds_[i] >= 0; ++i) {
            if (which != 'a' && static_cast<int>(MannerOf(i)) != which - '0') continue;
            polls_[k++] = {fds_[i], POLLRDHUP, 0};
        }
        if (k > 0 && ::poll(polls_.data(), k, 0) < 0) return 0;
        uint64_t open = 0;
        for (size_t i = 0; i < k; ++i)
            if ((polls_[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) ++open;
        return open;
    }

    Manner MannerOf(size_t i) const { return manners_[i % manners_.size()]; }

    std::vector<int> fds_;
    std::vector<pollfd> polls_;
    std::vector<Manner> manners_;
    pid_t pid_ = -1;
    int cmd_ = -1, rep_ = -1;
    size_t opened_ = 0;
};

}  // namespace kvirn::http::testing
