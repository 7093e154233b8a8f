// Helpers of the whole-program load tests and benchmarks: the device on the card simulator
// with its PIN entered, its memory read from /proc, requests that may wait long for their
// answer, and the bodies and stored invoices of the loads.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.hpp"
#include "lib/heap/heap.hpp"
#include "lib/http/testing/client.hpp"

namespace e2e::load {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024;  // in KiB, as /proc gives sizes

// The sanitizer's allocator adds shadow memory and keeps freed memory a while: the bounds
// for a sanitized program are wider. Its quarantine is made small and its free memory given
// back often, as the program's own allocator does, by the environment of ProgramEnv.
constexpr bool kSanitized = kvirn::heap::kSanitizerAllocator;

inline std::vector<std::string> ProgramEnv() {
    if (!kSanitized) return {};
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
            ":quarantine_size_mb=16:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=200"};
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
inline int64_t StatusKiB(pid_t pid, std::string_view field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}
inline int64_t RSSKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }
// Starts the peak (VmHWM) again from the present resident size.
inline bool ResetPeak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
    return bool(f.flush());
}

// One request on its own connection (from another loopback address when source is given),
// its answer awaited up to limit.
inline kvirn::http::testing::Response Request(uint16_t port, std::string_view method, std::string_view target,
                                              std::string_view headers = "", std::string_view body = "",
                                              std::chrono::milliseconds limit = 120s, const char* source = nullptr) {
    kvirn::http::testing::Conn c(port, false, 0, source);
    if (!c.ok() || !c.Send(kvirn::http::testing::Raw(method, target, headers, body))) return {};
    return c.ReadResponse(method == "HEAD", static_cast<int>(limit.count()));
}

// Runs send(i, from) for n terminals at once, terminal i from 127.0.0.(10 + i), and meanwhile()
// beside them; returns once all have ended.
template <class Send, class Meanwhile>
void Terminals(int n, Send send, Meanwhile meanwhile) {
    std::vector<std::jthread> terminals;
    for (int i = 0; i < n; ++i)
        terminals.emplace_back([&send, i] { send(i, "127.0.0." + std::to_string(10 + i)); });
    meanwhile();
}
template <class Send>
void Terminals(int n, Send send) {
    Terminals(n, std::move(send), [] {});
}

// Which list of a large request is long.
enum class Long { Items, Payments, Labels };

// An invoice request of at most size bytes (and within 3 of it) whose items, or with one
// item whose payments or labels (then with a payment, so the labels are checked), are all
// empty.
inline std::string LargeRequest(size_t size, Long list = Long::Items) {
    constexpr std::string_view head = R"({"invoiceType":"Normal","transactionType":"Sale","items":[)";
    constexpr std::string_view item = R"({"name":"a","quantity":1,"unitPrice":1,"totalAmount":1,"labels":[)";
    std::string s(head);
    std::string_view each = "{}", close = "]}";
    if (list == Long::Payments) s += std::string(item) + R"("A"]}],"payment":[)";
    if (list == Long::Labels) s += item, each = R"("")", close = R"(]}],"payment":[{"amount":1,"paymentType":"Cash"}]})";
    while (s.size() + 2 * each.size() + 1 + close.size() <= size) (s += each) += ',';
    return (s += each) += close;
}

// An invoice request of 201 items that each lack what an item needs: refused with about 49 KB
// of validation errors.
inline std::string InvalidItems() {
    std::string s = R"({"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":1,"paymentType":"Cash"}],"items":[)";
    for (int i = 0; i < 200; ++i) s += R"({"name":"x"},)";
    return s + "{}]}";
}

// 2,000 InvalidItems() invoices from source, 20 at a time; how many were answered 400 with
// their validation errors ("2800").
inline int FloodInvalid(uint16_t port, const char* source, std::atomic<int>* answered = nullptr) {
    const std::string body = InvalidItems();
    std::atomic<int> sent{0}, refused{0};
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < 20; ++i)
            clients.emplace_back([&] {
                while (sent.fetch_add(1) < 2000) {
                    auto r = Request(port, "POST", "/api/v3/invoices", "Content-Type: application/json\r\n", body, 120s,
                                     source);
                    if (r.code == 400 && r.body.find(R"("errors":["2800"])") != std::string::npos) ++refused;
                    if (answered) ++*answered;
                }
            });
    }
    return refused.load();
}

// The bytes of the files in a folder (not its sub-folders).
inline int64_t FolderBytes(const fs::path& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    return n;
}

// The validation's entry for the long list of a LargeRequest, as the answer holds it.
inline std::string_view LongListRefusal(Long list) {
    switch (list) {
        case Long::Payments: return R"({"property":"payment","errors":["2808"]})";
        case Long::Labels: return R"({"property":"items[0].labels","errors":["2808"]})";
        default: return R"({"property":"items","errors":["2808"]})";
    }
}

// An invoice request of size bytes whose first item's name is far too long: decoded whole,
// so the POS route forwards all of it, and refused by the invoice route.
inline std::string LongNameRequest(size_t size) {
    std::string s = kInvoice;
    const size_t at = s.find("Hleb");
    return s.replace(at, 4, std::string(size - s.size() + 4, 'x'));
}

// The validation's entry for the name of a LongNameRequest, as the answer holds it.
inline constexpr std::string_view kLongNameRefusal = R"({"property":"items[0].name","errors":[)";

// A route and the long list of the large bodies sent to it.
struct LargeBodies {
    std::string_view path;
    Long list;
};

// An invoice of n items, each of label A at 1.00.
inline std::string ManyItems(int n) {
    std::string items;
    for (int i = 0; i < n; ++i) {
        if (i) items += ",";
        items += R"({"name":"Artikal )" + std::to_string(i) +
                 R"(","quantity":1,"unitPrice":1.00,"labels":["A"],"totalAmount":1.00})";
    }
    return R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana","payment":[{"amount":)" +
           std::to_string(n) + R"(,"paymentType":"Cash"}],"items":[)" + items + "]}";
}

// An invoice of n items, each of label A at 1.00 and named with the longest name the API
// takes (2,048 characters, most of them Cyrillic): its answer, journal and all, is about
// 4.4 KB an item.
inline std::string LongNamedItems(int n) {
    constexpr std::string_view kWords = " Хлеб Млеко";  // 11 characters
    std::string items;
    for (int i = 0; i < n; ++i) {
        std::string name = "Artikal " + std::to_string(i);
        size_t chars = name.size();
        for (; chars + 11 <= 2048; chars += 11) name += kWords;
        name.append(2048 - chars, 'x');
        if (i) items += ",";
        items += R"({"name":")" + name + R"(","quantity":1,"unitPrice":1.00,"labels":["A"],"totalAmount":1.00})";
    }
    return R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana","payment":[{"amount":)" +
           std::to_string(n) + R"(,"paymentType":"Cash"}],"items":[)" + items + "]}";
}

// The program on the card simulator, the card inserted and its PIN entered; stopped (by
// its pid) when this ends. maxFiles > 0: the program's open-file limits, soft and hard (its
// connection cap is seven eighths of them).
class Running {
public:
    Running(const fs::path& t, const fs::path& pki, const std::string& exe, std::vector<std::string> extra = {},
            const std::vector<std::string>& env = {}, size_t maxFiles = 0)
        : t_(t), sim_(t, pki) {
        port_ = FreePort();
        WriteCardConfig(t / "device");
        std::vector<std::string> args = {exe, "-headless", "-dir", (t / "device").string(),
                                         "--server.port=" + std::to_string(port_)};
        if (maxFiles > 0) args.insert(args.begin(), {"prlimit", fmt::format("--nofile={0}:{0}", maxFiles), "--"});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim_.Ready()) return;
        pid_ = Spawn(args, t / "run.out", t / "run.err", env);
        ready_ = pid_ > 0 && sim_.Insert() && Eventually([&] {
                     auto r = Request(port_, "POST", "/api/v3/pin", "Content-Type: application/json\r\n", "\"1234\"", 5s);
                     return r.code == 200 && r.body == "\"0100\"";
                 });
    }
    ~Running() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (WaitExit(pid_, 30s) == -2) return;  // killed and reaped
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }
    // The card simulator, for its knobs, journal and state.
    Sim& Card() { return sim_; }
    // Ends the program at once, as a crash or a power cut would.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        WaitExit(pid_);
        pid_ = -1;
    }
    kvirn::http::testing::Response Invoice(const std::string& body, const std::string& id,
                                           std::string_view path = "/api/v3/invoices") const {
        return Request(port_, "POST", path, "Content-Type: application/json\r\nRequestId: " + id + "\r\n", body);
    }

private:
    fs::path t_;
    Sim sim_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A fresh folder /tmp/NAME-XXXXXX with the card simulator's PKI beside it (from the sources
// at source), both removed at the end.
struct Scratch {
    Scratch(const std::string& name, const char* source) {
        setenv("KVIRN_SOURCE_DIR", source, 0);
        std::string err;
        pki = MakePKI(name + "-pki", err);
        std::string tmpl = "/tmp/" + name + "-XXXXXX";
        dir = mkdtemp(tmpl.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(pki, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path dir, pki;
};

// Copies of one stored invoice copy under new names in the report folder, until they hold
// at least bytes; the number of files.
inline size_t FillReportFolder(const fs::path& reportDir, size_t bytes) {
    std::vector<fs::path> have;
    for (const auto& e : fs::directory_iterator(reportDir)) have.push_back(e.path());
    if (have.empty()) return 0;
    const std::string copy = ReadFile(have.front());
    size_t n = have.size(), total = n * copy.size();
    for (; total < bytes; ++n, total += copy.size())
        WriteFile(reportDir / ("AB12CD34-AB12CD34-" + std::to_string(100000 + n) + ".json"), copy);
    return n;
}

// Polls until the resident size is below limit, up to within; the time taken, or -1 ms.
inline std::chrono::milliseconds TimeToFallBelow(pid_t pid, int64_t limitKiB, std::chrono::milliseconds within) {
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < within) {
        if (int64_t r = RSSKiB(pid); r >= 0 && r < limitKiB)
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        std::this_thread::sleep_for(10ms);
    }
    return std::chrono::milliseconds(-1);
}

// Whether the exchange log in dir holds the record of the request with this RequestId.
inline bool Recorded(const fs::path& dir, const std::string& id) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("api-") &&
            ReadFile(e.path()).find("> Requestid: " + id + "\n") != std::string::npos)
            return true;
    return false;
}

}  // namespace e2e::load
