/*
 * Runs the card simulator as a Python child process and drives it over a Unix socket, with a new
 * connection for each command line. SimCard spawns the process, Ready polls it with "state" until
 * it says ok, and Ok then sends the test's own commands. When a SimCard goes away, "quit" is sent
 * first and the child is stopped after it. Child is also used on its own to run the PKI script to
 * its end.
 */
#include "card/testing/sim_control.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "rig/stop.hpp"

// POSIX leaves this declaration to the program; it is passed on so that children inherit the
// test's environment.
extern char** environ;

namespace kvirn::card::testing {

std::string SourceDir() {
    const char* d = std::getenv("KVIRN_SOURCE_DIR");
    return d ? d : "/work/main";
}

std::vector<std::string> SimArgs(const std::filesystem::path& dir, const std::filesystem::path& pki,
                                 const std::string& pin) {
    return {"/usr/bin/python3", SourceDir() + "/tests/sim/se_sim.py", "--port", "35963", "--control",
            (dir / "sim.sock").string(), "--state", (dir / "card.json").string(), "--cert",
            (pki / "card.der").string(), "--card-key", (pki / "card.key").string(), "--taxcore-pub",
            (pki / "taxcore.pub").string(), "--proof-key", (pki / "proof.key").string(), "--pin", pin};
}

std::string SimCommand(const std::string& socketPath, const std::string& line) {
    // Close-on-exec keeps the socket out of child processes that are spawned meanwhile.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // A simulator that stopped answering fails the command instead of hanging the test.
    const timeval limit{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and its last byte left alone, so the path stays null-terminated; a
    // path that is too long is cut.
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::string answer;
    std::string l = line + "\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size())) {
        // Read byte by byte up to the newline. If the peer closes or the time limit strikes first,
        // what has come so far is returned.
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    close(fd);
    return answer;
}

// A plain text search, not a JSON parse, so the blank after the colon must be there. An empty
// answer counts as not ok.
bool SimOk(const std::string& answer) { return answer.find("\"ok\": true") != std::string::npos; }

// The first argument must be a full path, since posix_spawn does not search PATH. args is taken by
// value because argv needs writable strings that live through the call.
Child::Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

Child::~Child() { rig::Stop(pid_); }

// Returns -1 too when the spawn failed, when a signal ended the child, or when it was already
// waited for.
int Child::Wait() {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
    // Once reaped, the pid may be given to another process, so it is forgotten before the
    // destructor calls Stop.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool WaitUntil(const std::function<bool()>& cond) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if (cond()) return true;
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

SimCard::SimCard(const std::filesystem::path& dir, const std::filesystem::path& pki, const std::string& pin)
    : control_((dir / "sim.sock").string()), proc_(SimArgs(dir, pki, pin)) {}

// The body runs before the members are destroyed, so "quit" goes out while proc_ is still there to
// receive it.
SimCard::~SimCard() { SimCommand(control_, "quit"); }

// Until the new process listens on its socket, connecting fails and gives "", which counts as not
// yet ready.
bool SimCard::Ready() { return WaitUntil([&] { return Ok("state"); }); }

bool SimCard::Ok(const std::string& line) { return SimOk(SimCommand(control_, line)); }

bool MakeTestPKI(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return Child({"/bin/sh", SourceDir() + "/tests/rig/pki.sh", dir.string()}).Wait() == 0;
}

}  // namespace kvirn::card::testing
