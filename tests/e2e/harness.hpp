// Helpers of the whole-program tests and benchmarks: processes, the card simulator, the
// card's TaxCore configuration and a sample invoice.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/testing/readers.hpp"
#include "card/testing/sim_control.hpp"
#include "lib/json/json.hpp"

#include "rig/isolated.hpp"
#include "rig/tool.hpp"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Source() { return kvirn::card::testing::SourceDir(); }
inline std::string Exe() {
    const char* e = std::getenv("KVIRN_DEVICE_EXE");
    return e ? e : "";
}

// The whole file in one copy of its buffer (a build's binary too); empty when it cannot be read.
inline std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    return std::move(s).str();
}
inline void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Starts a program with stdin from /dev/null and stdout, stderr into files; env entries
// "NAME=value" replace those of this process.
inline pid_t Spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& env = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool replaced = false;
        for (const auto& x : env)
            if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The exit code, -1 for a signal, -2 when it did not end in time (it is then killed).
inline int WaitExit(pid_t pid, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -2;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

template <class F>
bool Eventually(F f, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return f();
}

struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request with curl.
inline Reply Curl(const fs::path& tmp, uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::vector<std::string>& headers = {}, int maxSeconds = 30) {
    std::vector<std::string> args = {"curl", "-s", "-m", std::to_string(maxSeconds), "-X", method, "-o",
                                     (tmp / "curl.body").string(), "-w", "%{http_code}"};
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    fs::remove(tmp / "curl.body");
    pid_t pid = Spawn(args, tmp / "curl.code", tmp / "curl.err");
    if (pid < 0 || WaitExit(pid) < 0) return {};
    return Reply{std::atoi(ReadFile(tmp / "curl.code").c_str()), ReadFile(tmp / "curl.body")};
}

// A member of a JSON object: a string's text, any other value as written; empty when missing.
inline std::string Str(const kvirn::json::Document& d, std::string_view key) {
    auto v = d.Root().Find(key);
    return v.Found() ? std::string(v.IsString() ? v.Text() : v.Raw()) : "";
}
inline std::string Str(const std::string& body, std::string_view key) {
    auto d = kvirn::json::Parse(body);
    return d && d->Root().IsObject() ? Str(*d, key) : "";
}

using rig::FreePort;

// The card simulator behind "Virtual PCD 00 00", with its persistent state in dir.
class Sim {
public:
    Sim(const fs::path& dir, const fs::path& pki) : sock_(dir / "sim.sock") {
        pid_ = Spawn(kvirn::card::testing::SimArgs(dir, pki, "1234"), dir / "sim.out", dir / "sim.err");
        ready_ = pid_ > 0 && Eventually([&] { return kvirn::card::testing::SimOk(Cmd("state")); }, 20s);
    }
    ~Sim() {
        if (pid_ <= 0) return;
        Cmd("quit");
        if (WaitExit(pid_, 5s) == -2) return;  // killed and reaped
    }
    bool Ready() const { return ready_; }
    bool Insert() { return kvirn::card::testing::SimOk(Cmd("insert")); }

    std::string Cmd(const std::string& line) { return kvirn::card::testing::SimCommand(sock_.string(), line); }

private:
    fs::path sock_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

inline const char* kTaxGroups =
    R"([{"validFrom":"2020-01-01T00:00:00","groupId":7,"taxCategories":[{"categoryId":1,"name":"ПДВ","categoryType":0,)"
    R"("orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"A"},{"rateId":2,"rate":10,"label":"B"}]}]}])";
inline const char* kInvoice =
    R"({"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":250,"paymentType":"Cash"}],)"
    R"("cashier":"Ana","items":[{"name":"Hleb","quantity":2,"unitPrice":100,"labels":["A"],"totalAmount":200},)"
    R"({"name":"Mleko","quantity":1,"unitPrice":50,"labels":["B"],"totalAmount":50}]})";

// Makes the card simulator's test PKI in a new folder named after prefix under /tmp; the
// folder, or an empty path when the script failed (its errors in err).
inline fs::path MakePKI(const std::string& prefix, std::string& err) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    if (!made) {
        err = "mkdtemp failed";
        return {};
    }
    const fs::path dir = made;
    pid_t pid = Spawn({"sh", Source() + "/tests/rig/pki.sh", dir.string()}, dir / "pki.out", dir / "pki.err");
    if (WaitExit(pid) == 0) return dir;
    err = ReadFile(dir / "pki.err");
    return {};
}

// The configuration TaxCore delivers for the card (tax groups, verification URL), in the
// device's data folder.
inline void WriteCardConfig(const fs::path& device, const std::string& uid = "AB12CD34") {
    WriteFile(device / "data" / uid / "config/tax-groups.json", kTaxGroups);
    WriteFile(device / "data" / uid / "config/verification-url.json", "\"https://127.0.0.1:8443/v/?vl=\"\n");
}

// The fixture of the whole-program tests: the card simulator's PKI made once per suite in
// /tmp/<prefix>-pki-*, and per test an empty reader list, a free port and a new folder
// /tmp/<prefix>-* whose "device" folder holds the card's configuration; the folder of a
// failed test is kept.
template <const char* prefix>
class DeviceTest : public ::testing::Test {
protected:
    static inline fs::path pki_;

    static void SetUpTestSuite() {
        if (!rig::Isolated()) return;
        std::string err;
        pki_ = MakePKI(std::string(prefix) + "-pki", err);
        ASSERT_FALSE(pki_.empty()) << err;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!pki_.empty()) fs::remove_all(pki_, ec);
    }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        ASSERT_FALSE(Exe().empty());
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
        t_ = mkdtemp(tmpl.data());
        dir_ = t_ / "device";
        port_ = FreePort();
        WriteCardConfig(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!t_.empty() && !HasFailure()) fs::remove_all(t_, ec);
        if (HasFailure()) std::cerr << "kept " << t_ << "\n";
    }

    fs::path t_, dir_;
    uint16_t port_ = 0;
};

}  // namespace e2e
