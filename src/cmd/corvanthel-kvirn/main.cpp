#include <sys/resource.h>

#include <csignal>

#include <string>
#include <vector>

#include "cmd/corvanthel-kvirn/run.hpp"
#include "lib/heap/heap.hpp"

int main(int argc, char** argv) {
    // Each invoice frees what it took; keep it for the next one rather than trim and refill.
    kvirn::heap::KeepFreedMemory();
    // A peer closing a socket must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every client connection takes a descriptor: serve as many as the system allows.
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Taken by sigwait in run; blocked before any thread exists so that every thread inherits it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // What a burst of requests freed goes back to the system within a second or two.
    kvirn::heap::Trimmer trimmer;
    trimmer.Start();
    return kvirn::cmd::run(std::vector<std::string>(argv + 1, argv + argc));
}
