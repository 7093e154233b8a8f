#include <csignal>

#include <string>
#include <vector>

#include "cmd/corvanthel-kvirn/run.hpp"

int main(int argc, char** argv) {
    // A peer closing a socket must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Taken by sigwait in run; blocked before any thread exists so that every thread inherits it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return kvirn::cmd::run(std::vector<std::string>(argv + 1, argv + argc));
}
