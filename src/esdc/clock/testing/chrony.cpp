/*
 * Runs a private chronyd as a child process for tests. Start picks a loopback address, writes a
 * configuration into a temporary directory, spawns chronyd with libfaketime preloaded and then
 * polls it with the SNTP client until the wanted offset comes back. The Chrony object takes over
 * the directory and the pid as soon as they exist, so a start that fails half-way is cleaned up by
 * the same destructor that ends a normal run.
 */
#include "esdc/clock/testing/chrony.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "esdc/clock/sntp.hpp"

extern char** environ;

namespace kvirn::esdc::clock::testing {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChronyd = "/usr/sbin/chronyd";
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Whether nothing is bound to ip:port over UDP.
bool Free(const std::string& ip, uint16_t port) {
    // Tries the bind itself and lets go at once. Any failure counts as taken, so a process without
    // the right to bind port 123 finds no free address at all.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts args[0], a full path since PATH is not searched, with output and errors going to log.
// args must not be empty, and the caller has to wait for the returned pid.
Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they are added: 1 must be the log before 2 is copied from it,
    // and the rest is closed last.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // A child inherits blocked and ignored signals. Clearing both lets SIGTERM from the destructor
    // reach chronyd whatever the test process has set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // These arrays only point into args and env, which outlive the call, and each must end with a
    // null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return Fail(SysError("spawn", argv[0], rc));
    return pid;
}

// The environment of this process without a preload of its own, plus extra.
std::vector<std::string> Environment(std::vector<std::string> extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 11) != "LD_PRELOAD=" && std::string_view(*e).substr(0, 9) != "FAKETIME")
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::string Chrony::Missing() {
    if (access(kChronyd, X_OK) != 0) return std::string(kChronyd);
    // The loader merely complains about a preload it can't open and goes on, which would leave
    // chronyd serving unmoved time; hence the check beforehand.
    if (access(kFaketime, R_OK) != 0) return std::string(kFaketime) + " (libfaketime)";
    return "";
}

// FAKETIME gets the offset as signed seconds: 3600000 ms becomes +3600.000, -2500 ms becomes
// -2.500.
Result<std::unique_ptr<Chrony>> Chrony::Start(std::chrono::milliseconds offset, uint16_t port) {
    if (auto m = Missing(); !m.empty()) return Fail(Errorf("chrony: missing {}", m));
    std::unique_ptr<Chrony> c(new Chrony());
    c->port_ = port;
    for (int i = 0; i < 253 && c->ip_.empty(); ++i) {
        std::string ip = fmt::format("127.0.0.{}", 2 + (getpid() + i) % 253);
        if (Free(ip, port)) c->ip_ = ip;
    }
    if (c->ip_.empty()) return Fail(Errorf("chrony: no free loopback address for port {}", port));

    // mkdtemp writes the final name into this array, so it can't be a literal.
    char tmpl[] = "/tmp/kvirn-chrony.XXXXXX";
    if (!mkdtemp(tmpl)) return Fail(SysError("mkdtemp", tmpl, errno));
    c->dir_ = tmpl;
    std::string conf = c->dir_ + "/chrony.conf";
    // The temporary stream is flushed and closed at the end of the statement, before chronyd reads
    // the file. "local" lets chronyd answer without a time source of its own, with a non-zero
    // stratum as Exchange requires.
    std::ofstream(conf) << "local stratum 8\n"
                        << "allow 127.0.0.0/8\n"
                        << "bindaddress " << c->ip_ << "\n"
                        << "port " << port << "\n"
                        << "cmdport 0\n"
                        << "bindcmdaddress /\n"
                        << "pidfile " << c->dir_ << "/chronyd.pid\n";

    // -x: never steer the computer's clock; -u root: no folders of its own to hand over.
    auto pid = TRY(Spawn({kChronyd, "-d", "-x", "-u", "root", "-f", conf},
                         Environment({std::string("LD_PRELOAD=") + kFaketime,
                                      fmt::format("FAKETIME={:+.3f}", offset.count() / 1000.0),
                                      "FAKETIME_DONT_FAKE_MONOTONIC=1"}),
                         c->dir_ + "/chronyd.log"));
    c->pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + 10s;
    Error last = Error::New("no answer");
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(c->pid_, &status, WNOHANG) == c->pid_) {
            // Already reaped, so the destructor must not signal this pid: it may belong to another
            // process by now.
            c->pid_ = -1;
            return Fail(Errorf("chrony: chronyd ended at start: {}", c->Log()));
        }
        auto got = Exchange(c->Address(), 200ms);
        if (got) {
            auto diff = *got - std::chrono::nanoseconds(offset);
            // An answer alone is not enough: with an hour asked for, a reply near 0 is refused and
            // polling goes on.
            if (diff < 500ms && diff > -500ms) return c;
            last = Errorf("serves an offset of {} ns", got->count());
        } else {
            last = got.error();
        }
        std::this_thread::sleep_for(50ms);
    }
    return Fail(Errorf("chrony: chronyd on {} is not ready: {}; {}", c->Address(), last, c->Log()));
}

Chrony::~Chrony() {
    // The guard matters: kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Allows about 2 s (100 times 20 ms) for an orderly end, then kills and waits without
        // limit, so no zombie stays behind.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped) std::this_thread::sleep_for(20ms);
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        // With an error code, a file that can't be removed does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string Chrony::Address() const { return fmt::format("{}:{}", ip_, port_); }

std::string Chrony::Log() const {
    // Read afresh at each call, and empty when there is no file. Call it before the object is
    // destroyed, as the log goes with the directory.
    std::ifstream in(dir_ + "/chronyd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kvirn::esdc::clock::testing
