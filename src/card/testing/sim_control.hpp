// The card simulator (tests/sim/se_sim.py) on the first virtual reader, for rig tests:
// its command line, its control socket, the process itself and a child process helper.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kvirn::card::testing {

// The source tree: KVIRN_SOURCE_DIR, else /work/main.
std::string SourceDir();

// The simulator's command line, with its control socket and state in dir and its keys in pki.
std::vector<std::string> SimArgs(const std::filesystem::path& dir, const std::filesystem::path& pki,
                                 const std::string& pin);

// One line to the control socket; the answer line, or "" when the socket cannot be reached.
std::string SimCommand(const std::string& socket, const std::string& line);

// Whether a control answer says ok.
bool SimOk(const std::string& answer);

// The rig's test PKI (tests/rig/pki.sh) made in dir; false when the script fails.
bool MakeTestPKI(const std::filesystem::path& dir);

// A child process, stopped by its pid and reaped when it goes out of scope.
class Child {
public:
    explicit Child(std::vector<std::string> args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the exit; its status code, or -1.
    int Wait();

private:
    pid_t pid_ = -1;
};

// Polls every 50 ms until the condition holds or 20 s have passed; whether it held.
bool WaitUntil(const std::function<bool()>& cond);

// The simulator as a child process, told "quit" and then stopped by its pid when it goes out of scope.
class SimCard {
public:
    SimCard(const std::filesystem::path& dir, const std::filesystem::path& pki, const std::string& pin);
    ~SimCard();
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;
    // Whether the control socket answers.
    bool Ready();
    // One control line; whether the simulator answered ok.
    bool Ok(const std::string& line);

private:
    std::string control_;
    Child proc_;
};

}  // namespace kvirn::card::testing
