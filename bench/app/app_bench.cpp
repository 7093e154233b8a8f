// The whole program: time and CPU from start to the first answered request, resident memory
// at idle and after 1,000 invoices. Inside the rig only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

// One HTTP/1.1 exchange with Connection: close; the status code, 0 without an answer. The
// whole answer goes to answer when given.
int Request(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& extra = "", std::string* answer = nullptr) {
    // Close-on-exec keeps this socket out of the programs the benchmarks start.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is an ordinary result: the start benchmark polls a port on which
    // nothing listens yet.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    // With Connection: close the end of the stream marks the end of the answer, so the read loop
    // needs no Content-Length. Each header in extra must bring its own CRLF, since only the blank
    // line is added after it.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::string got;
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
    // end the benchmark. A short send counts as no answer.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer) *answer = got;
    // "HTTP/1.1 " is nine characters and the code three more, hence at least twelve. For "HTTP/1.1
    // 200 OK" atoi starts at the 2 and stops at the space, giving 200.
    if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(got.c_str() + 9);
}

fs::path TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvirn-bench-XXXXXX";
    return mkdtemp(tmpl);
}

bool InRig(benchmark::State& state) {
    if (rig::Isolated()) return true;
    state.SkipWithError("starts the program: run it inside the rig (tests/rig/run app_bench)");
    return false;
}

// For a line such as "VmRSS:   5120 kB", atoll skips the blanks after the six-character label and
// stops at the unit, giving 5120. The result is -1 when the process has no such line.
int64_t RSSKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
    return -1;
}

// The CPU time of all the process's threads so far, in ms.
double CPUms(pid_t pid) {
    double ns = 0;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream f(t.path() / "schedstat");
        double run = 0;
        // The first field of schedstat is the time spent on the CPU in nanoseconds. A thread that
        // ends between the listing and the read adds nothing.
        if (f >> run) ns += run;
    }
    return ns / 1e6;
}

// From the executable's start to the first answered status request, with the defaults (nothing
// prints) and with POS printing on an ESC/POS printer, whose settings the start judges; the CPU
// the process used by then is counted beside the time.
void BM_StartToFirstAnswer(benchmark::State& state) {
    if (!InRig(state)) return;
    const bool printing = state.range(0) != 0;
    double cpu = 0;
    for (auto _ : state) {
        // A new directory for each iteration, so no start finds data left by the one before.
        fs::path t = TempDir();
        uint16_t port = FreePort();
        std::vector<std::string> args = {KVIRN_DEVICE_EXE_PATH, "-headless", "-dir", (t / "device").string(),
                                         "--sdc.enabled=false", "--server.port=" + std::to_string(port)};
        if (printing)
            for (const char* a : {"--pos.printer.printing-enabled=true", "--pos.printer.type=EscPosPrinter",
                                  "--pos.printer.escpos.connection=network", "--pos.printer.escpos.address=127.0.0.1:9"})
                args.emplace_back(a);
        // The clock starts before Spawn, so creating the process counts, while preparing the
        // directory and the arguments does not.
        auto begin = std::chrono::steady_clock::now();
        pid_t pid = Spawn(args, t / "out", t / "err");
        while (Request(port, "GET", "/api/v3/status") != 200) std::this_thread::sleep_for(1ms);
        auto end = std::chrono::steady_clock::now();
        // Read while the process still runs, since its /proc entry goes with it, and before
        // SIGTERM, so the shutdown is not counted.
        cpu += CPUms(pid);
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        kill(pid, SIGTERM);
        // The directory is removed only after the exit, when the program can no longer write into
        // it.
        WaitExit(pid);
        fs::remove_all(t);
    }
    // The mean per start: 400 ms summed over 8 iterations gives 50.
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstAnswer)
    ->ArgName("printing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

void BM_ResidentMemory(benchmark::State& state) {
    if (!InRig(state)) return;
    fs::path t = TempDir();
    fs::path pki = t / "pki";
    if (WaitExit(Spawn({"sh", std::string(KVIRN_SOURCE_PATH) + "/tests/rig/pki.sh", pki.string()}, t / "pki.out",
                       t / "pki.err")) != 0) {
        state.SkipWithError("pki.sh failed");
        return;
    }
    fs::path dir = t / "device";
    // Both files are in place before the program is spawned, so they are there from its start.
    WriteFile(dir / "data/AB12CD34/config/tax-groups.json", kTaxGroups);
    WriteFile(dir / "data/AB12CD34/config/verification-url.json", "\"https://127.0.0.1:8443/v/?vl=\"\n");
    Sim sim(t, pki);
    uint16_t port = FreePort();
    pid_t pid = Spawn({KVIRN_DEVICE_EXE_PATH, "-headless", "-dir", dir.string(), "--server.port=" + std::to_string(port)},
                      t / "out", t / "err");
    // The steps run in this order and stop at the first failure: the PIN is posted only after the
    // simulator is ready and the insert has succeeded. The post is retried, as the program may not
    // answer yet.
    bool ok = sim.Ready() && sim.Insert() &&
              Eventually([&] {
                  std::string answer;
                  return Request(port, "POST", "/api/v3/pin", "\"1234\"", "", &answer) == 200 &&
                         answer.ends_with("\"0100\"");
              });
    for (auto _ : state) {
        if (!ok) {
            // Checked inside the loop and left with break, not return, so that the process is
            // still stopped and the directory removed below.
            state.SkipWithError("the device did not come up");
            break;
        }
        // Time to settle before the idle figure, outside the timed span.
        std::this_thread::sleep_for(3s);
        state.counters["rss_idle_MiB"] = static_cast<double>(RSSKiB(pid)) / 1024;
        auto begin = std::chrono::steady_clock::now();
        // One invoice after another, each on its own connection and with its own RequestId, b-0 to
        // b-999.
        for (int i = 0; i < 1000; ++i)
            if (Request(port, "POST", "/api/v3/invoices", kInvoice, "RequestId: b-" + std::to_string(i) + "\r\n") != 200) {
                state.SkipWithError("an invoice was refused");
                break;
            }
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        state.counters["rss_after_1000_MiB"] = static_cast<double>(RSSKiB(pid)) / 1024;
        // If the 1,000 invoices take 20 s, this gives 50.
        state.counters["invoices_per_s"] = 1000 / std::chrono::duration<double>(end - begin).count();
    }
    kill(pid, SIGTERM);
    WaitExit(pid);
    fs::remove_all(t);
}
// One iteration only: a second would take its idle figure from a program that already holds 1,000
// invoices, and would send the same RequestIds again.
BENCHMARK(BM_ResidentMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
