// What the whole-program memory benchmarks share: the program to run and its environment, a
// scratch folder with the card simulator's PKI, and units.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace e2e::load {

inline double MiB(int64_t kib) { return static_cast<double>(kib) / 1024; }
inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Environment of the program: KVIRN_BENCH_ENV, "NAME=value" entries separated by blanks.
inline std::vector<std::string> Env() {
    std::vector<std::string> out;
    const char* e = std::getenv("KVIRN_BENCH_ENV");
    std::string s = e ? e : "";
    for (size_t at = 0; at < s.size();) {
        size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A fresh folder with the card simulator's PKI, removed at the end.
struct Scratch {
    Scratch() {
        setenv("KVIRN_SOURCE_DIR", KVIRN_SOURCE_PATH, 0);
        std::string err;
        pki = MakePKI("kvirn-membench-pki", err);
        char tmpl[] = "/tmp/kvirn-membench-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(pki, ec);
    }
    fs::path dir, pki;
};

// The program to run: KVIRN_BENCH_EXE, else the one built beside this.
inline std::string BenchExe() {
    const char* e = std::getenv("KVIRN_BENCH_EXE");
    return e && *e ? e : KVIRN_DEVICE_EXE_PATH;
}

inline bool Usable(benchmark::State& state, const Running& dev) {
    if (!rig::Isolated()) {
        state.SkipWithError("starts the program: run it inside the rig (tests/rig/run memory_bench)");
        return false;
    }
    if (!dev.Ready()) state.SkipWithError("the device did not come up");
    return dev.Ready();
}

}  // namespace e2e::load
