// The whole program against pcscd's virtual reader with the card simulator, driven over HTTP
// with curl, inside the rig.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/codec/codec.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/http/testing/crowd.hpp"
#include "lib/json/json.hpp"
#include "card/testing/readers.hpp"
#include "e2e/harness.hpp"
#include "fake/taxcore/fake.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

constexpr char kDeviceFolders[] = "kvirn-e2e";

class Device : public DeviceTest<kDeviceFolders> {
protected:
    void TearDown() override {
        for (pid_t p : running_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        DeviceTest::TearDown();
    }

    // Starts the program on this test's directory and port; "run" names its output files.
    pid_t Start(const std::string& run, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {Exe(), "-headless", "-console", "-dir", dir_.string(),
                                         "--server.port=" + std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = Spawn(args, t_ / (run + ".out"), t_ / (run + ".err"), env);
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    int End(pid_t pid, int sig) {
        kill(pid, sig);
        int code = WaitExit(pid);
        std::erase(running_, pid);
        return code;
    }
    // Runs the program to its end.
    int RunToEnd(const std::string& run, std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), Exe());
        pid_t pid = Spawn(args, t_ / (run + ".out"), t_ / (run + ".err"), env);
        return pid < 0 ? -3 : WaitExit(pid);
    }
    std::string Err(const std::string& run) { return ReadFile(t_ / (run + ".err")); }

    bool Answering() {
        return Eventually([&] { return Curl(t_, port_, "GET", "/api/v3/status").status == 200; });
    }
    // Enters the PIN once the card is initialised.
    bool EnterPIN() {
        return Eventually([&] {
            auto r = Curl(t_, port_, "POST", "/api/v3/pin", "\"1234\"");
            return r.status == 200 && r.body == "\"0100\"";
        });
    }
    // Starts the program with the card inserted and its PIN entered: ready to sign.
    void StartSigning(Sim& sim, pid_t& pid) {
        ASSERT_TRUE(sim.Ready());
        pid = Start("run");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(Answering()) << Err("run");
        ASSERT_TRUE(sim.Insert());
        ASSERT_TRUE(EnterPIN());
    }
    Reply Invoice(const std::string& id) {
        return Curl(t_, port_, "POST", "/api/v3/invoices", kInvoice, {"RequestId: " + id});
    }
    std::vector<pid_t> running_;
};

TEST_F(Device, FiscalisesOverHTTPAndStopsOnSIGTERM) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = Start("run");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("run");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(EnterPIN()) << ReadFile(t_ / "run.out");

    std::map<std::string, std::string> numbers;
    for (int i = 1; i <= 3; ++i) {
        std::string id = "pos-" + std::to_string(i);
        // The PIN answered once the card's folder and configuration were loaded: no "2400".
        auto r = Invoice(id);
        ASSERT_EQ(r.status, 200) << r.body;
        auto doc = kvirn::json::Parse(r.body);
        ASSERT_TRUE(doc) << r.body;
        EXPECT_EQ(Str(*doc, "totalCounter"), std::to_string(i));
        EXPECT_EQ(Str(*doc, "invoiceNumber"), "AB12CD34-AB12CD34-" + std::to_string(i));
        EXPECT_EQ(Str(*doc, "totalAmount").substr(0, 3), "250");
        numbers[id] = Str(*doc, "invoiceNumber");

        // The QR code carries the verification URL.
        if (i == 1 && fs::exists("/usr/bin/zbarimg")) {
            auto gif = kvirn::codec::DecodeBase64(Str(*doc, "verificationQRCode"));
            ASSERT_TRUE(gif);
            WriteFile(t_ / "qr.gif", std::string(gif->begin(), gif->end()));
            pid_t z = Spawn({"zbarimg", "--nodbus", "--quiet", "--raw", (t_ / "qr.gif").string()}, t_ / "qr.txt",
                            t_ / "qr.err");
            ASSERT_EQ(WaitExit(z), 0) << ReadFile(t_ / "qr.err");
            auto text = ReadFile(t_ / "qr.txt");
            while (!text.empty() && text.back() == '\n') text.pop_back();
            EXPECT_EQ(text, Str(*doc, "verificationUrl"));
        }
    }
    // Read back by request id.
    auto back = Curl(t_, port_, "GET", "/api/v3/invoices/pos-2");
    ASSERT_EQ(back.status, 200);
    auto doc = kvirn::json::Parse(back.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Str(*doc, "invoiceNumber"), numbers["pos-2"]);
    EXPECT_EQ(Curl(t_, port_, "GET", "/api/v3/invoices/unknown").status, 404);

    auto status = Curl(t_, port_, "GET", "/api/v3/status");
    ASSERT_EQ(status.status, 200);
    auto st = kvirn::json::Parse(status.body);
    ASSERT_TRUE(st);
    EXPECT_EQ(Str(*st, "lastInvoiceNumber"), numbers["pos-3"]);
    EXPECT_EQ(Str(*st, "isPinRequired"), "false");

    EXPECT_EQ(End(pid, SIGTERM), 0);
    auto log = ReadFile(dir_ / "log/kvirn.log");
    EXPECT_NE(log.find("msg=\"Shutting down\""), std::string::npos);
    EXPECT_EQ(log, ReadFile(t_ / "run.out")) << "-console copies the main log to standard output";
}

TEST_F(Device, TestPINOfTheSettingsActivatesTheCardByItself) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = Start("run", {"--testing.smartcard-pin=1234", "--logging.api-exchange=true"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("run");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(Eventually([&] { return Invoice("auto-1").status == 200; })) << ReadFile(t_ / "run.out");
    EXPECT_NE(ReadFile(t_ / "run.out").find("Using the PIN code provided in the configuration"), std::string::npos);
    EXPECT_EQ(End(pid, SIGTERM), 0);
    // The exchange log got the requests.
    std::string api;
    for (const auto& e : fs::directory_iterator(dir_ / "log"))
        if (e.path().filename().string().starts_with("api-")) api += ReadFile(e.path());
    EXPECT_NE(api.find("/api/v3/invoices"), std::string::npos);
}

TEST_F(Device, ProductionCardIsRefusedByADemoBuild) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    ASSERT_NE(sim.Cmd("set {\"cert\": \"production\"}").find("\"ok\": true"), std::string::npos);
    pid_t pid = Start("run", {"--testing.smartcard-pin=1234"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("run");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(Eventually([&] {
        return ReadFile(t_ / "run.out").find("Error! Current version doesn't match the environment") !=
               std::string::npos;
    })) << ReadFile(t_ / "run.out");
    EXPECT_FALSE(fs::exists(dir_ / "data/AB12CD34/subject.json")) << "no data root for a refused card";
    EXPECT_EQ(ReadFile(t_ / "run.out").find("Using the PIN code"), std::string::npos);
    // A PIN typed by hand starts nothing toward the card's TaxCore either.
    ASSERT_TRUE(EnterPIN());
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(Eventually([&] {
        return count(ReadFile(t_ / "run.out"), "Error! Current version doesn't match the environment") == 2;
    })) << ReadFile(t_ / "run.out");
    EXPECT_EQ(ReadFile(t_ / "run.out").find("E-SDC initialized and ready"), std::string::npos);
    auto r = Invoice("refused-1");
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

TEST_F(Device, SecondStartEndsAsTheLockSays) {
    pid_t first = Start("first", {"--sdc.enabled=false"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Answering()) << Err("first");
    // A stand-in for the browser opener records the page it was asked for.
    fs::path bin = t_ / "bin";
    WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (t_ / "opened").string() + "\"\nexit 0\n");
    WriteFile(bin / "fail" / "xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fs::permissions(bin / "fail" / "xdg-open", fs::perms::owner_all);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string pathDir;
        int code;
        bool refused;  // "Multiple instances are not allowed" on standard error
    } rows[] = {
        {"headless", {"-headless"}, (bin / "fail").string(), 1, true},
        {"page opened", {}, bin.string(), 0, false},
        {"page not opened", {}, (bin / "fail").string(), 1, true},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-dir", dir_.string(), "--server.port=" + std::to_string(port_)});
        EXPECT_EQ(RunToEnd(r.name, args, {"PATH=" + r.pathDir + ":" + path}), r.code) << r.name;
        EXPECT_EQ(Err(r.name).find("Multiple instances are not allowed") != std::string::npos, r.refused)
            << r.name << ": " << Err(r.name);
    }
    EXPECT_EQ(ReadFile(t_ / "opened"), "http://127.0.0.1:" + std::to_string(port_) + "/ui/#status\n");
    EXPECT_EQ(End(first, SIGTERM), 0);
}

TEST_F(Device, StartUpFailuresEndWithTheirCodes) {
    // A port held by someone else.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t heldPort = FreePort();
    a.sin_port = htons(heldPort);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);

    const std::string d = dir_.string();
    struct Row {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> stderrLines;  // each must stand on a line of its own (prefix allowed on the first)
    } rows[] = {
        {"bad settings",
         {"-headless", "-dir", d, "--server.port=0", "--logging.level=WARNING"},
         1,
         {"configuration error: config/config.yaml: server.port: 0 is not a port number",
          "logging.level: \"WARNING\" is not TRACE, DEBUG, INFO, WARN or ERROR"}},
        {"undefined flag", {"-dir", d, "--port=9000"}, 2, {"flag provided but not defined: -port"}},
        {"override without value", {"-dir", d, "--server.port"}, 2, {"flag provided but not defined: -server.port"}},
        {"bad boolean", {"-dir", d, "-headless=maybe"}, 2, {"invalid boolean value \"maybe\" for -headless: parse error"}},
        {"help", {"-h"}, 0, {"Usage of corvanthel-kvirn:"}},
        {"install-update", {"-install-update", d}, 1, {}},
        {"port taken",
         {"-headless", "-dir", d, "--sdc.enabled=false", "--server.port=" + std::to_string(heldPort)},
         1,
         {}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(RunToEnd(r.name, r.args), r.code) << r.name << ": " << Err(r.name);
        std::string err = "\n" + Err(r.name);
        for (const auto& line : r.stderrLines)
            EXPECT_NE(err.find("\n" + line + "\n"), std::string::npos) << r.name << ": " << err;
        if (r.name == "bad settings") {
            EXPECT_FALSE(fs::exists(dir_ / "log")) << "a configuration error opens no log file";
        }
        if (r.name == "install-update") {
            EXPECT_NE(err.find("msg=\"Update installation failed\""), std::string::npos) << err;
        }
        if (r.name == "port taken") {
            EXPECT_NE(err.find("\ncouldn't listen on port " + std::to_string(heldPort) +
                               " (is another instance running?): "),
                      std::string::npos)
                << err;
        }
    }
    close(held);
}

TEST_F(Device, KeepsInvoicesAndNumberingAfterSIGKILL) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Insert());
    pid_t pid = Start("first");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("first");
    ASSERT_TRUE(EnterPIN());
    ASSERT_EQ(Invoice("k-1").status, 200);
    ASSERT_EQ(Invoice("k-2").status, 200);
    EXPECT_EQ(End(pid, SIGKILL), -1);

    pid = Start("second");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("second");
    ASSERT_TRUE(EnterPIN());
    auto r = Invoice("k-3");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = kvirn::json::Parse(r.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Str(*doc, "totalCounter"), "3");
    for (int i = 1; i <= 2; ++i) {
        auto back = Curl(t_, port_, "GET", "/api/v3/invoices/k-" + std::to_string(i));
        ASSERT_EQ(back.status, 200) << i;
        auto d = kvirn::json::Parse(back.body);
        ASSERT_TRUE(d);
        EXPECT_EQ(Str(*d, "totalCounter"), std::to_string(i));
    }
    // Every signed invoice is in the audit data.
    int audit = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data/AB12CD34/audit/data"))
        if (e.path().extension() == ".json") ++audit;
    EXPECT_EQ(audit, 3);
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// What a report counts: its invoices and the cash paid for them.
struct Counted {
    int64_t invoices = 0;
    double cash = 0;
    bool operator==(const Counted&) const = default;
    Counted operator+(const Counted& o) const { return {invoices + o.invoices, cash + o.cash}; }
};
void PrintTo(const Counted& c, std::ostream* os) { *os << c.invoices << " invoices, " << c.cash << " in cash"; }

double Number(const kvirn::json::Value& v) { return v.Found() && v.IsNumber() ? std::stod(std::string(v.Text())) : 0; }

Counted OfReport(const kvirn::json::Value& report) {
    auto total = report.Find("total");
    Counted c{static_cast<int64_t>(Number(total.Find("invoiceCount"))), 0};
    for (auto p : total.Find("payments"))
        if (p.Find("paymentType").Text() == "1") c.cash = Number(p.Find("amount"));  // Cash
    return c;
}

// The JSON files of a folder, the store's temporary ones left out.
std::vector<fs::path> JSONFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".json" && !e.path().filename().string().starts_with("."))
            out.push_back(e.path());
    return out;
}

// The copies of the folder a closing counted and has not removed yet (while its report
// exists): its record lists them as runs of counters after a prefix and as names.
std::set<std::string> CountedCopies(const fs::path& dir) {
    std::set<std::string> out;
    auto d = kvirn::json::Parse(ReadFile(dir / "closed" / "counted.json"));
    if (!d) return out;
    char report[32];
    std::snprintf(report, sizeof report, "%06lld.json", static_cast<long long>(Number(d->Root().Find("number"))));
    if (!fs::exists(dir / "closed" / report)) return out;
    const std::string prefix(d->Root().Find("prefix").Text());
    std::vector<int64_t> runs;
    for (auto r : d->Root().Find("runs")) runs.push_back(static_cast<int64_t>(Number(r)));
    for (size_t i = 0; i + 1 < runs.size(); i += 2)
        for (int64_t n = runs[i]; n <= runs[i + 1]; ++n) out.insert(prefix + std::to_string(n) + ".json");
    for (auto n : d->Root().Find("copies")) out.insert(std::string(n.Text()));
    return out;
}

// What the invoice copies of the folder add up to (sales paid in cash, change given back),
// those a closing counted left out.
Counted Recount(const fs::path& dir) {
    Counted c;
    const std::set<std::string> counted = CountedCopies(dir);
    for (const auto& f : JSONFiles(dir)) {
        if (counted.contains(f.filename().string())) continue;
        auto d = kvirn::json::Parse(ReadFile(f));
        if (!d) {
            ADD_FAILURE() << "unreadable copy " << f;
            continue;
        }
        double paid = 0;
        for (auto p : d->Root().Find("request").Find("payment")) paid += Number(p.Find("amount"));
        ++c.invoices;
        c.cash += std::min(paid, Number(d->Root().Find("response").Find("totalAmount")));
    }
    return c;
}

// What the closed reports of the folder add up to.
Counted RecountClosed(const fs::path& dir) {
    Counted c;
    for (const auto& f : JSONFiles(dir)) {
        if (f.stem().string().find_first_not_of("0123456789") != std::string::npos) continue;
        auto d = kvirn::json::Parse(ReadFile(f));
        if (d) c = c + OfReport(d->Root());
    }
    return c;
}

// The counters of the invoices stored in the card's audit folders, newest first.
std::vector<int64_t> StoredCounters(const fs::path& card) {
    std::vector<int64_t> out;
    for (const char* folder : {"audit/data", "audit/approved"})
        for (const auto& f : JSONFiles(card / folder)) {
            const std::string stem = f.stem().string();
            out.push_back(std::stoll(stem.substr(stem.rfind('-') + 1)));
        }
    std::sort(out.rbegin(), out.rend());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The counters of the invoices a page of the browser lists.
std::vector<int64_t> PageCounters(const std::string& body) {
    std::vector<int64_t> out;
    auto d = kvirn::json::Parse(body);
    if (!d) return {-1};
    for (auto row : d->Root().Find("invoices")) {
        const std::string number(row.Find("number").Text());
        out.push_back(std::stoll(number.substr(number.rfind('-') + 1)));
    }
    return out;
}

// A sale of that amount, paid in cash.
std::string Sale(int amount) {
    const std::string a = std::to_string(amount);
    return R"({"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":)" + a +
           R"(,"paymentType":"Cash"}],"cashier":"Ana","items":[{"name":"Hleb","quantity":1,"unitPrice":)" + a +
           R"(,"labels":["A"],"totalAmount":)" + a + "}]}";
}

// A report the control panel runs, as counted; none (and a failure) when not answered.
std::optional<Counted> PanelReport(const fs::path& t, uint16_t port, const std::string& run) {
    auto r = Curl(t, port, "POST", "/ui/api/reports/run", run, {"X-Requested-With: kvirn-panel"}, 300);
    auto d = kvirn::json::Parse(r.body);
    if (r.status != 200 || !d) {
        ADD_FAILURE() << run << ": " << r.status << " " << r.body;
        return std::nullopt;
    }
    return OfReport(d->Root().Find("report"));
}
constexpr char kOverview[] = R"({"kind":"overview"})";
constexpr char kClosing[] = R"({"kind":"close-day","print":null})";

// The card's folders changed behind the program's back while it runs (a backup restored, a copy
// removed or rewritten, a burst of files): each report, the closing and the browser answer what
// the folders hold then, recounted from their files. Each change comes once before a check that
// starts with the overview and once before one that starts with the closing, with the report
// totals and the invoice index in use before it.
TEST_F(Device, ReportsAndTheBrowserAnswerWhatTheFoldersHold) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = Start("run", {"--reports.enabled=true"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("run");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(EnterPIN());

    const fs::path card = dir_ / "data/AB12CD34", copies = card / "report", closed = copies / "closed";
    const std::string kUID = "AB12CD34";
    int signedSoFar = 0;
    auto sign = [&](int n) {
        for (int i = 0; i < n; ++i, ++signedSoFar) {
            auto r = Curl(t_, port_, "POST", "/api/v3/invoices", Sale(1000 + 37 * signedSoFar),
                          {"RequestId: w-" + std::to_string(signedSoFar)});
            ASSERT_EQ(r.status, 200) << r.body;
        }
    };
    auto report = [&](const std::string& run) { return PanelReport(t_, port_, run); };
    auto overview = [&] { return report(kOverview); };
    auto closing = [&] { return report(kClosing); };
    auto periodic = [&] {
        return report(R"({"kind":"periodic","uid":")" + kUID + R"(","start":"1970-01-01","end":"2099-12-31"})");
    };
    // The E-SDC API's and the POS service's report routes.
    auto route = [&](const std::string& path, std::vector<std::string> headers = {}) -> std::optional<Counted> {
        auto r = Curl(t_, port_, "GET", path, "", headers, 300);
        auto d = kvirn::json::Parse(r.body);
        if (r.status != 200 || !d) {
            ADD_FAILURE() << path << ": " << r.status << " " << r.body;
            return std::nullopt;
        }
        return OfReport(d->Root());
    };
    auto daily = [&] { return route("/extension/v3/reports/daily"); };
    auto posDaily = [&] { return route("/pos/v3/reports/daily"); };
    auto posPeriodic = [&] { return route("/pos/v3/reports/periodic", {"StartDate: 1970-01-01", "EndDate: 2099-12-31"}); };
    auto browser = [&] {
        const auto stored = StoredCounters(card);
        ASSERT_FALSE(stored.empty());
        auto first = Curl(t_, port_, "GET", "/ui/api/invoices?uid=" + kUID, "", {}, 300);
        EXPECT_EQ(PageCounters(first.body),
                  std::vector<int64_t>(stored.begin(), stored.begin() + std::min<size_t>(50, stored.size())))
            << "first page";
        const std::string newest = kUID + "-" + kUID + "-" + std::to_string(stored.front());
        auto found = Curl(t_, port_, "GET", "/ui/api/invoices?uid=" + kUID + "&number=" + newest, "", {}, 300);
        EXPECT_EQ(PageCounters(found.body), std::vector<int64_t>{stored.front()}) << "search";
    };
    // The totals and the index in use: asked for before the folders change.
    auto inUse = [&] {
        ASSERT_EQ(overview(), Recount(copies));
        browser();
    };
    auto checkFromTheOverview = [&] {
        const Counted held = Recount(copies), before = RecountClosed(closed);
        EXPECT_EQ(overview(), held) << "overview";
        EXPECT_EQ(daily(), held) << "daily report";
        EXPECT_EQ(posDaily(), held) << "POS daily report";
        browser();
        EXPECT_EQ(closing(), held) << "closing";
        EXPECT_TRUE(Eventually([&] { return JSONFiles(copies).empty(); })) << "copies left after the closing";
        EXPECT_EQ(RecountClosed(closed), before + held) << "the closed reports";
        EXPECT_EQ(periodic(), RecountClosed(closed)) << "periodic report";
        EXPECT_EQ(posPeriodic(), RecountClosed(closed)) << "POS periodic report";
    };
    auto checkFromTheClosing = [&] {
        const Counted held = Recount(copies), before = RecountClosed(closed);
        EXPECT_EQ(closing(), held) << "closing";
        EXPECT_TRUE(Eventually([&] { return JSONFiles(copies).empty(); })) << "copies left after the closing";
        EXPECT_EQ(RecountClosed(closed), before + held) << "the closed reports";
        EXPECT_EQ(periodic(), RecountClosed(closed)) << "periodic report";
        EXPECT_EQ(posPeriodic(), RecountClosed(closed)) << "POS periodic report";
        browser();
        EXPECT_EQ(overview(), Counted{}) << "overview after the closing";
        EXPECT_EQ(daily(), Counted{}) << "daily report after the closing";
        EXPECT_EQ(posDaily(), Counted{}) << "POS daily report after the closing";
    };
    const std::vector<std::function<void()>> checks = {checkFromTheOverview, checkFromTheClosing};

    // The card's folder replaced by a copy that lacks a few invoice copies (cp -a, then mv).
    for (const auto& check : checks) {
        SCOPED_TRACE("the card's folder replaced by a copy with fewer copies");
        sign(5);
        inUse();
        const fs::path aside = t_ / "card.old", copy = t_ / "card.new";
        fs::remove_all(aside);
        ASSERT_EQ(WaitExit(Spawn({"cp", "-a", card.string(), copy.string()}, t_ / "cp.out", t_ / "cp.err")), 0);
        auto files = JSONFiles(copy / "report");
        std::sort(files.begin(), files.end());
        for (int i = 0; i < 2; ++i) fs::remove(files.at(i));
        fs::rename(card, aside);
        fs::rename(copy, card);
        sign(2);
        check();
    }

    // A copy removed and another rewritten in place with a smaller amount; the newest stored
    // invoice removed.
    for (const auto& check : checks) {
        SCOPED_TRACE("a copy removed, another rewritten in place");
        sign(3);
        inUse();
        auto files = JSONFiles(copies);
        std::sort(files.begin(), files.end());
        fs::remove(files[0]);
        std::string text = ReadFile(files[1]);
        const size_t at = text.find("\"amount\": ", text.find("\"payment\""));
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at + 10, text.find_first_of(",\n}", at + 10) - at - 10, "5");
        std::ofstream(files[1], std::ios::trunc) << text;
        const auto stored = StoredCounters(card);
        fs::remove(card / "audit/data" / (kUID + "-" + kUID + "-" + std::to_string(stored.front()) + ".json"));
        check();
    }

    // More changes at once than an inotify queue keeps (16,384 events), the last of them new
    // copies and stored invoices: what is lost of such a burst must not be what counts.
    constexpr int kChurn = 17000, kBurst = 200;
    for (const auto& check : checks) {
        SCOPED_TRACE("a burst beyond the event queue");
        sign(2);
        inUse();
        const auto stored = StoredCounters(card);
        const std::string number = JSONFiles(copies).at(0).stem().string();
        const std::string copy = ReadFile(copies / (number + ".json"));
        const std::string audit = ReadFile(card / "audit/data" / (number + ".json"));
        ASSERT_FALSE(copy.empty());
        ASSERT_FALSE(audit.empty());
        // Two files of each folder written in turn, a byte at a time: events the kernel cannot
        // merge.
        std::vector<fs::path> churn;
        std::vector<int> fds;
        for (const fs::path& folder : {copies, card / "audit/approved"})
            for (const char* name : {"churn-a.txt", "churn-b.txt"}) {
                churn.push_back(folder / name);
                fds.push_back(::open(churn.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                ASSERT_GE(fds.back(), 0);
            }
        for (int i = 0; i < kChurn; ++i)
            for (int fd : fds) ASSERT_EQ(::write(fd, "x", 1), 1);
        for (int fd : fds) ::close(fd);
        const int64_t from = stored.front() + 100'000;
        for (int64_t i = from; i < from + kBurst; ++i) {
            const std::string n = kUID + "-" + kUID + "-" + std::to_string(i);
            std::ofstream(copies / (n + ".json")) << copy;
            std::string a = audit;
            for (size_t at = a.find(number); at != std::string::npos; at = a.find(number, at + n.size()))
                a.replace(at, number.size(), n);
            std::ofstream(card / "audit/approved" / (n + ".json")) << a;
        }
        for (const auto& f : churn) fs::remove(f);
        check();
    }
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// Reports across stops and starts and a closing killed while it removes the copies it
// counted: before and after each closing every report equals a recount of the copies, every
// invoice is counted once (by a closed report or by the copies left), and an invoice sent
// during a closing is answered.
TEST_F(Device, ReportsEqualARecountAcrossStartsAndAKilledClosing) {
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(sim.Insert());
    const fs::path card = dir_ / "data/AB12CD34", copies = card / "report", closed = copies / "closed";
    const std::string kUID = "AB12CD34";
    pid_t pid = -1;
    auto start = [&](const std::string& run) {
        pid = Start(run, {"--reports.enabled=true"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(Answering()) << Err(run);
        ASSERT_TRUE(EnterPIN());
    };
    Counted all;  // every invoice signed or copied in
    int n = 0, last = 0;
    auto sale = [&] {
        last = 1000 + 37 * n;
        auto r = Curl(t_, port_, "POST", "/api/v3/invoices", Sale(last), {"RequestId: s-" + std::to_string(n++)});
        if (r.status == 200) all = all + Counted{1, double(last)};
        return r;
    };
    auto sign = [&](int k) {
        for (int i = 0; i < k; ++i) ASSERT_EQ(sale().status, 200);
    };
    // Each invoice counted once, and the reports the recount of what is left.
    auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const Counted left = Recount(copies);
        EXPECT_EQ(RecountClosed(closed) + left, all) << "counted once";
        EXPECT_EQ(PanelReport(t_, port_, kOverview), left) << "overview";
    };

    ASSERT_NO_FATAL_FAILURE(start("first"));
    sign(4);
    check("signed");
    EXPECT_EQ(End(pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(start("second"));
    check("started again with nothing changed");
    sign(1);
    check("signed after the start");
    EXPECT_EQ(End(pid, SIGTERM), 0);

    // Copies of a day's work beside them while stopped, so that the closing has many to remove.
    constexpr int kMore = 3000;
    const auto have = JSONFiles(copies);
    ASSERT_FALSE(have.empty());
    const std::string copy = ReadFile(have.front());
    {
        Counted each;
        auto d = kvirn::json::Parse(copy);
        ASSERT_TRUE(d);
        double paid = 0;
        for (auto p : d->Root().Find("request").Find("payment")) paid += Number(p.Find("amount"));
        each = Counted{1, std::min(paid, Number(d->Root().Find("response").Find("totalAmount")))};
        for (int i = 0; i < kMore; ++i) {
            std::ofstream(copies / (kUID + "-" + kUID + "-" + std::to_string(500'000 + i) + ".json")) << copy;
            all = all + each;
        }
    }
    ASSERT_NO_FATAL_FAILURE(start("third"));
    check("copies added while stopped");

    // The closing with an invoice sent while it runs; killed as soon as it has answered.
    const Counted before = RecountClosed(closed);
    const Counted held = Recount(copies);
    auto during = std::async(std::launch::async, [&] { return sale(); });
    const auto closedNow = PanelReport(t_, port_, kClosing);
    const Reply sent = during.get();
    EXPECT_EQ(End(pid, SIGKILL), -1);
    EXPECT_EQ(sent.status, 200) << "the invoice sent during the closing: " << sent.body;
    ASSERT_TRUE(closedNow);
    // The closing counted what was there, and perhaps the invoice sent meanwhile.
    const Counted withIt = held + Counted{1, double(last)};
    EXPECT_TRUE(*closedNow == held || *closedNow == withIt) << "the closing";
    EXPECT_EQ(RecountClosed(closed), before + *closedNow) << "the closed reports";
    RecordProperty("copies_left_by_the_kill", static_cast<int>(JSONFiles(copies).size()));

    ASSERT_NO_FATAL_FAILURE(start("after-kill"));
    check("started after the killed closing");
    sign(2);
    check("signed after it");
    const Counted left = Recount(copies);
    EXPECT_EQ(PanelReport(t_, port_, kClosing), left) << "the next closing";
    EXPECT_TRUE(Eventually([&] { return JSONFiles(copies).empty(); })) << "copies left after the closing";
    check("closed again");
    EXPECT_EQ(End(pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(start("last"));
    EXPECT_EQ(PanelReport(t_, port_, kOverview), Counted{}) << "nothing left to count";
    sign(1);
    check("signed at last");
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

}  // namespace

// Other clients of the LAN hold 10,000 connections open, idle or sending a header or a body a
// byte at a time; a POS is still answered. The program starts with a low open-file limit and
// raises it itself.
TEST_F(Device, AnswersAPOSWhileTenThousandConnectionsIdleOrSendSlowly) {
    constexpr size_t kCrowd = 10000;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kCrowd + 2000)
        GTEST_SKIP() << "open-file hard limit below " << kCrowd + 2000;
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    pid_t pid = Start("run");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("run");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(EnterPIN());
    ASSERT_EQ(Invoice("first").status, 200);
    // The card's own time, for comparison.
    auto alone = std::chrono::steady_clock::now();
    ASSERT_EQ(Invoice("alone").status, 200);
    auto aloneTook = std::chrono::steady_clock::now() - alone;

    kvirn::http::testing::Crowd crowd(port_, kCrowd);
    ASSERT_EQ(crowd.Opened(), kCrowd);
    // Each answer arrives within curl's 10 s while the crowd holds its connections. The first
    // also waits for the server to take the crowd's connections queued before it.
    EXPECT_EQ(Curl(t_, port_, "GET", "/api/v3/status", "", {}, 10).status, 200);
    auto begin = std::chrono::steady_clock::now();
    auto status = Curl(t_, port_, "GET", "/api/v3/status", "", {}, 10);
    auto statusTook = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(status.status, 200) << status.body;
    begin = std::chrono::steady_clock::now();
    auto invoice = Curl(t_, port_, "POST", "/api/v3/invoices", kInvoice, {"RequestId: during"}, 10);
    auto invoiceTook = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(invoice.status, 200) << invoice.body;
    auto doc = kvirn::json::Parse(invoice.body);
    ASSERT_TRUE(doc) << invoice.body;
    EXPECT_EQ(Str(*doc, "totalCounter"), "3");
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("status_ms", static_cast<int>(ms(statusTook)));
    RecordProperty("invoice_ms", static_cast<int>(ms(invoiceTook)));
    RecordProperty("invoice_alone_ms", static_cast<int>(ms(aloneTook)));
    // A body sent a byte a second is below the minimum rate: the program closes those.
    EXPECT_TRUE(Eventually([&] { return crowd.StillOpen(kvirn::http::testing::Manner::SlowBody) == 0; }, 120s));
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// A client that sends a head field far beyond the limits is refused with 431; the program
// lives, and an invoice sent alongside is answered and stored.
TEST_F(Device, RefusesOversizedHeadsAndServesTheInvoiceBesideThem) {
    Sim sim(t_, pki_);
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartSigning(sim, pid));
    using kvirn::http::testing::Conn;
    const std::string huge(1 << 20, 'a');
    const std::pair<std::string, int> heads[] = {
        {"GET /api/v3/status HTTP/1.1\r\nHost: x\r\nX: " + huge + "\r\n\r\n", 431},
        {"GET /api/v3/status HTTP/1.1\r\nHost: x\r\nX: " + std::string(65535, 'a') + "\r\n\r\n", 431},
        {"GET /api/v3/status HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431},
        {"POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX: " +
             std::string(70000, 't') + "\r\n\r\n",
         431},
    };
    for (const auto& [raw, code] : heads) {
        SCOPED_TRACE(raw.substr(0, 40));
        // The invoice is on its way when the oversized head arrives.
        std::promise<Reply> answer;
        std::thread pos([&] { answer.set_value(Invoice("beside-" + std::to_string(raw.size()))); });
        Conn c(port_);
        ASSERT_TRUE(c.ok());
        c.Send(raw);  // the program may answer before it has read everything
        EXPECT_EQ(c.ReadResponse(false, 30000).code, code);
        pos.join();
        auto r = answer.get_future().get();
        EXPECT_EQ(r.status, 200) << r.body;
        auto back = Curl(t_, port_, "GET", "/api/v3/invoices/beside-" + std::to_string(raw.size()));
        EXPECT_EQ(back.status, 200) << "stored";
        EXPECT_EQ(Str(back.body, "invoiceNumber"), Str(r.body, "invoiceNumber"));
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program lives";
    EXPECT_EQ(End(pid, SIGTERM), 0);
    EXPECT_EQ(Err("run").find("terminate called"), std::string::npos);
}

// Stalled bodies and open notification streams hold no worker: with 520 of each (from four
// other addresses, each within its share) and 10,000 idle connections held, a status and an
// invoice are answered.
TEST_F(Device, AnswersWhileBodiesStallStreamsStayOpenAndTenThousandConnectionsIdle) {
    constexpr size_t kIdle = 10000, kStalled = 520, kStreams = 520;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kIdle + kStalled + kStreams + 2000)
        GTEST_SKIP() << "open-file hard limit too low";
    ASSERT_GE(kvirn::http::testing::RaiseOpenFileLimit(), kStalled + kStreams + 200);
    Sim sim(t_, pki_);
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(StartSigning(sim, pid));
    ASSERT_EQ(Invoice("first").status, 200);
    auto ms = [](auto d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(Invoice("alone").status, 200);
    RecordProperty("invoice_alone_ms", ms(std::chrono::steady_clock::now() - begin));
    begin = std::chrono::steady_clock::now();
    ASSERT_EQ(Curl(t_, port_, "GET", "/api/v3/status").status, 200);
    RecordProperty("status_alone_ms", ms(std::chrono::steady_clock::now() - begin));

    using kvirn::http::testing::Conn;
    kvirn::http::testing::Crowd idle(port_, kIdle, {kvirn::http::testing::Manner::Idle});
    ASSERT_EQ(idle.Opened(), kIdle);
    std::vector<std::unique_ptr<Conn>> streams, stalled;
    const char* others[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (size_t i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<Conn>(port_, kvirn::http::testing::From{others[i % 4]}));
        ASSERT_TRUE(streams.back()->Send("GET /extension/v3/notifications HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& s : streams) ASSERT_TRUE(s->ReadUntil("\r\n\r\n", 60000).starts_with("HTTP/1.1 200 OK"));
    // Each body is longer than what a server would buffer for it in a small read-ahead.
    const std::string part = "POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000000\r\n\r\n" + std::string(70000, ' ');
    for (size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<Conn>(port_, kvirn::http::testing::From{others[i % 4]}));
        ASSERT_TRUE(stalled.back()->Send(part));
    }
    begin = std::chrono::steady_clock::now();
    auto status = Curl(t_, port_, "GET", "/api/v3/status", "", {}, 60);
    RecordProperty("status_held_ms", ms(std::chrono::steady_clock::now() - begin));
    EXPECT_EQ(status.status, 200) << status.body;
    begin = std::chrono::steady_clock::now();
    auto invoice = Curl(t_, port_, "POST", "/api/v3/invoices", kInvoice, {"RequestId: held"}, 60);
    RecordProperty("invoice_held_ms", ms(std::chrono::steady_clock::now() - begin));
    EXPECT_EQ(invoice.status, 200) << invoice.body;
    EXPECT_EQ(Str(invoice.body, "totalCounter"), "3");
    EXPECT_EQ(idle.StillOpen(), kIdle);
    stalled.clear();
    streams.clear();
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// The TaxCore link: the fake TaxCore at the address of a card certificate made for it, the
// card's key in SoftHSM beside the card simulator, and the fake's root trusted only through
// the installation's carried roots folder.
class DeviceWithTaxCore : public Device {
protected:
    void SetUp() override {
        Device::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/bin/softhsm2-util", "/usr/bin/pkcs11-tool"})
            ASSERT_TRUE(fs::exists(p)) << p << " is missing";
        fs::remove_all(dir_ / "data");  // no configuration by hand: it comes from TaxCore
        pki_t_ = t_ / "pki";
        fs::copy(pki_, pki_t_, fs::copy_options::recursive);
        const uint16_t tcPort = FreePort();
        ASSERT_EQ(Sh("sh " + Source() + "/tests/rig/pki.sh --card " + pki_t_.string() + " " + std::to_string(tcPort)), 0);
        const std::string hsm = (t_ / "hsm").string();
        fs::create_directories(t_ / "hsm/tokens");
        WriteFile(t_ / "hsm/softhsm2.conf",
                  "directories.tokendir = " + hsm + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        env_ = {"SOFTHSM2_CONF=" + hsm + "/softhsm2.conf", "SSL_CERT_FILE=" + (pki_t_ / "empty/none.pem").string(),
                "SSL_CERT_DIR=" + (pki_t_ / "empty").string(),
                // A proxy that refuses every connection: the calls to TaxCore on loopback go direct.
                "HTTPS_PROXY=http://127.0.0.1:1", "http_proxy=http://127.0.0.1:1", "no_proxy="};
        ASSERT_EQ(Sh("cd " + pki_t_.string() + " && export " + env_[0] +
                     " && softhsm2-util --init-token --free --label KvirnCard --pin 1234 --so-pin 12345678"
                     " && softhsm2-util --import card.p8 --token KvirnCard --label card --id 01 --pin 1234"
                     " && pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label KvirnCard --login"
                     " --pin 1234 --write-object card.der --type cert --id 01 --label card"),
                  0);
        WriteFile(dir_ / "roots/KvirnTestRoot.pem", ReadFile(pki_t_ / "root.pem"));
        std::string why;
        fake_ = kvirn::fake::TaxCore::Start({.cert = (pki_t_ / "server.pem").string(),
                                             .key = (pki_t_ / "server.key").string(),
                                             .clientCA = (pki_t_ / "devca.pem").string(),
                                             .rootCert = (pki_t_ / "root.pem").string(),
                                             .rootKey = (pki_t_ / "root.key").string(),
                                             .port = tcPort,
                                             .taxcoreKey = (pki_t_ / "taxcore.key").string(),
                                             .proofKey = (pki_t_ / "proof.key").string()},
                                            &why);
        ASSERT_TRUE(fake_) << why;
    }
    void TearDown() override {
        if (fake_) fake_->Stop();
        Device::TearDown();
    }
    static int Sh(const std::string& cmd) {
        pid_t pid = Spawn({"sh", "-c", cmd}, "/dev/null", "/dev/null");
        return pid < 0 ? -3 : WaitExit(pid);
    }
    pid_t StartLinked(const std::string& run) {
        return Start(run, {"--sdc.pkcs11-library=/usr/lib/softhsm/libsofthsm2.so"}, env_);
    }
    // The network monitor tries TaxCore as soon as it knows the card's address, then at each
    // round: the status reports "0210" once it got through.
    bool Online(std::chrono::seconds within = 120s) {
        return Eventually([&] { return Curl(t_, port_, "GET", "/api/v3/status").body.find("\"0210\"") != std::string::npos; },
                          within);
    }
    // What make run calls "can sign": the PIN verified and the configuration in place.
    bool CanSign() {
        return Eventually([&] {
            const std::string body = Curl(t_, port_, "GET", "/api/v3/status").body;
            return body.find("\"0100\"") != std::string::npos && body.find("\"2400\"") == std::string::npos;
        });
    }
    // The initialisation commands TaxCore has for the card: tax groups, time server,
    // verification URL and environment.
    void QueueInitCommands() {
        const std::string taxGroups = kvirn::json::Marshal(std::string(kTaxGroups));
        const std::string env = kvirn::json::Marshal(std::string(
            R"({"organizationName":"Poreska uprava","serverTimeZone":"Central Europe Standard Time","country":"RS",)"
            R"("environmentName":"Sandbox","ntpServer":"127.0.0.1","supportedLanguages":["sr-Cyrl-RS"]})"));
        fake_->QueueCommands("AB12CD34", "init",
                             {R"({"commandId":"cmd-tax","type":0,"payload":)" + taxGroups + R"(,"uid":"AB12CD34"})",
                              R"({"commandId":"cmd-ntp","type":1,"payload":"127.0.0.1","uid":"AB12CD34"})",
                              R"({"commandId":"cmd-url","type":2,"payload":"https://127.0.0.1:8443/v/?vl=","uid":"AB12CD34"})",
                              R"({"commandId":"cmd-env","type":7,"payload":)" + env + R"(,"uid":"AB12CD34"})"});
    }
    bool Has(const std::string& route, std::function<bool(const kvirn::fake::Request&)> f = {}) {
        for (const auto& r : fake_->Requests(route))
            if (!f || f(r)) return true;
        return false;
    }

    fs::path pki_t_;
    std::vector<std::string> env_;
    std::unique_ptr<kvirn::fake::TaxCore> fake_;
};

// Well within the network monitor's 30 s round, and generous for a busy machine.
constexpr auto kSoon = 15s;

TEST_F(DeviceWithTaxCore, PINBringsTheConfigurationFromTaxCoreAndASecondStartAsksForNone) {
    QueueInitCommands();
    Sim sim(t_, pki_t_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = StartLinked("first");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("first");
    ASSERT_TRUE(sim.Insert());
    // Online once the card gave TaxCore's address, well before the monitor's next round (30 s).
    ASSERT_TRUE(Online(kSoon)) << ReadFile(t_ / "first.out");
    ASSERT_TRUE(EnterPIN()) << ReadFile(t_ / "first.out");

    // The PIN answer came after the configuration was in place: the very next invoice passes.
    auto r = Invoice("tc-1");
    EXPECT_EQ(r.status, 200) << r.body;

    // The token over mutual TLS 1.2 with the card's certificate.
    ASSERT_TRUE(Has("token")) << ReadFile(t_ / "first.out");
    for (const auto& t : fake_->Requests("token")) {
        EXPECT_EQ(t.tlsVersion, "TLSv1.2");
        EXPECT_EQ(t.clientUID, "AB12CD34");
    }
    EXPECT_EQ(fake_->Requests("commands").size(), 1u);
    const fs::path config = dir_ / "data/AB12CD34/config";
    for (const char* f : {"tax-groups.json", "ntp.json", "verification-url.json", "environment.json"})
        EXPECT_TRUE(fs::exists(config / f)) << f;
    // Every result reported as a success, then its file deleted.
    ASSERT_TRUE(Eventually([&] { return fake_->Results().size() >= 4; })) << ReadFile(t_ / "first.out");
    std::vector<std::string> ids;
    for (const auto& res : fake_->Results()) {
        ids.push_back(res.commandId);
        EXPECT_NE(res.body.find("true"), std::string::npos) << res.commandId << ": " << res.body;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"cmd-env", "cmd-ntp", "cmd-tax", "cmd-url"}));
    ASSERT_TRUE(Eventually([&] {
        return fs::is_empty(dir_ / "data/AB12CD34/commands");
    }));
    // NotifyActive, then the device's state is "ok".
    ASSERT_TRUE(Eventually([&] {
        return Has("status", [](const kvirn::fake::Request& q) { return q.body == "true"; });
    })) << ReadFile(t_ / "first.out");
    EXPECT_NE(ReadFile(t_ / "first.out").find("msg=\"App state changed\" code=ok"), std::string::npos)
        << ReadFile(t_ / "first.out");
    EXPECT_EQ(End(pid, SIGTERM), 0);
    // The offline notice on the way out.
    EXPECT_TRUE(Has("status", [](const kvirn::fake::Request& q) { return q.body == "false"; }));

    // A second start with the configuration present asks for no commands.
    fake_->Reset();
    pid = StartLinked("second");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("second");
    ASSERT_TRUE(EnterPIN()) << ReadFile(t_ / "second.out");
    ASSERT_TRUE(CanSign()) << ReadFile(t_ / "second.out");
    // Online, and the panel's state with it, a moment after it can sign, not at the next round.
    ASSERT_TRUE(Online(kSoon)) << ReadFile(t_ / "second.out");
    EXPECT_TRUE(Eventually([&] { return Curl(t_, port_, "GET", "/ui/api/state").body.find("\"code\":\"ok\"") != std::string::npos; },
                           kSoon))
        << Curl(t_, port_, "GET", "/ui/api/state").body << ReadFile(t_ / "second.out");
    EXPECT_EQ(Invoice("tc-2").status, 200);
    ASSERT_TRUE(Eventually([&] {
        return Has("status", [](const kvirn::fake::Request& q) { return q.body == "true"; });
    })) << ReadFile(t_ / "second.out");
    EXPECT_TRUE(fake_->Requests("commands").empty());
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// The audit cycle of the whole program on the real scheduler: invoices sent and approved; a
// short-lived token is renewed by NotifyOnline, which brings the proof-of-audit request
// forward from its first run at 10 minutes; the fake answers it with End Audit in the answer
// to a package TaxCore had kept pending, which the periodic submission sends; the covered
// packages go, their data is kept as approved, "end-audit.json" is written, the result
// reported and the card's amount is 0; the device fiscalises on.
TEST_F(DeviceWithTaxCore, AuditCycleRunsWholeOnTheScheduler) {
    QueueInitCommands();
    fake_->SetProof({.when = "request", .channel = "audit"});
    Sim sim(t_, pki_t_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = StartLinked("audit");
    ASSERT_GT(pid, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Answering()) << Err("audit");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(Online()) << ReadFile(t_ / "audit.out");
    // A submission finding the token expired waits for NotifyOnline to take a new one (first
    // run 60 s after the start, then every 3 minutes). The first token lives until just before
    // that run; later ones live an hour.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const int64_t renewAt = elapsed.count() < 40 ? 60 : 240;
    fake_->SetToken({.lifetimeS = static_cast<int>(renewAt - 3 - elapsed.count())});
    ASSERT_TRUE(EnterPIN()) << ReadFile(t_ / "audit.out");
    ASSERT_TRUE(Eventually([&] { return fake_->TokensIssued() >= 1; })) << ReadFile(t_ / "audit.out");
    fake_->SetToken({.lifetimeS = 3600});

    const fs::path audit = dir_ / "data/AB12CD34/audit";
    auto count = [](const fs::path& d) {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); ++it)
            n += it->path().extension() == ".json";
        return n;
    };
    int invoices = 0;
    auto invoice = [&] {
        const size_t sent = fake_->Packages().size();
        auto r = Invoice("audit-" + std::to_string(++invoices));
        EXPECT_EQ(r.status, 200) << r.body;
        // Each invoice's submission sends its package at once.
        EXPECT_TRUE(Eventually([&] { return fake_->Packages().size() > sent; }, 60s)) << ReadFile(t_ / "audit.out");
    };
    // Three approved by TaxCore wait in "unapproved" for a proof of audit; the fourth TaxCore
    // keeps pending. Then no invoice until End Audit: the card's whole amount is audited.
    fake_->SetAuditAnswers("AB12CD34", {.queue = {"4", "4", "4"}, .fallback = "1"});
    for (int i = 0; i < 4; ++i) invoice();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(count(audit / "unapproved"), 3u);
    EXPECT_EQ(count(audit / "pending"), 1u);
    fake_->SetAuditAnswers("AB12CD34", {.queue = {}, .fallback = "4"});

    // NotifyOnline takes the new token; with packages waiting, that brings the proof request
    // forward, and the fake queues End Audit for the next approving answer.
    ASSERT_TRUE(Eventually([&] { return !fake_->Proofs().empty(); }, 300s)) << ReadFile(t_ / "audit.out");
    EXPECT_GE(fake_->TokensIssued(), 2);  // renewed
    const auto proof = fake_->Proofs().front();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9min);  // not the task's own first run
    EXPECT_EQ(proof.problems, std::vector<std::string>{}) << "the request does not match the card's Start Audit";
    ASSERT_FALSE(proof.command.empty());
    {  // the card's latest Start Audit: the simulator's open audit has that id
        auto answer = kvirn::codec::DecodeBase64(proof.payload);
        ASSERT_TRUE(answer && answer->size() > 20);
        auto open = kvirn::json::Parse(sim.Cmd("state"));
        ASSERT_TRUE(open);
        EXPECT_EQ(std::string(open->Root().Find("state").Find("card").Find("audit").Find("id").Text()),
                  kvirn::codec::HexLower(std::span(answer->data() + 4, 16)));
    }
    ASSERT_TRUE(fs::exists(audit / "start-audit.json"));
    auto range = kvirn::json::Parse(ReadFile(audit / "start-audit.json"));
    ASSERT_TRUE(range);
    // The range is that of the packages TaxCore approved; the pending one waits for the next cycle.
    EXPECT_EQ(Str(*range, "startNumber"), "1");
    EXPECT_EQ(Str(*range, "endNumber"), "3");

    // The periodic submission sends the pending package; its answer carries End Audit.
    ASSERT_TRUE(Eventually([&] { return fs::exists(audit / "end-audit.json"); }, 300s)) << ReadFile(t_ / "audit.out");
    ASSERT_TRUE(Eventually([&] {
        for (const auto& r : fake_->Results())
            if (r.commandId == "end-audit-1") return r.body.find("true") != std::string::npos;
        return false;
    }, 150s)) << ReadFile(t_ / "audit.out");
    // The run that carried End Audit sends the rest.
    ASSERT_TRUE(Eventually([&] { return count(audit / "pending") == 0; }, 60s)) << ReadFile(t_ / "audit.out");
    EXPECT_FALSE(fs::exists(audit / "start-audit.json"));
    EXPECT_FALSE(fs::exists(audit / "proof-wait.json"));
    // Packages 1 to 3 are gone and their data kept as approved (audit.keep-days 90); the one
    // that carried End Audit is approved now and waits for the next cycle.
    const size_t later = 1;
    EXPECT_EQ(count(audit / "approved"), 3u);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(audit / "approved" / ("AB12CD34-AB12CD34-" + std::to_string(n) + ".json")));
    EXPECT_EQ(count(audit / "pending"), 0u);
    EXPECT_EQ(count(audit / "unapproved"), later);
    EXPECT_EQ(count(audit / "data"), later);
    auto state = kvirn::json::Parse(sim.Cmd("state"));
    ASSERT_TRUE(state);
    EXPECT_EQ(std::string(state->Root().Find("state").Find("card").Find("sum").Raw()), "0");
    EXPECT_TRUE(state->Root().Find("state").Find("card").Find("audit").IsNull());
    auto record = kvirn::json::Parse(ReadFile(audit / "end-audit.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(Str(*record, "sum"), "0.0000") << ReadFile(audit / "end-audit.json");

    // Every package TaxCore opened was whole and in the device's form.
    for (const auto& p : fake_->Packages()) EXPECT_EQ(p.problems, std::vector<std::string>{}) << p.plain;

    // The device fiscalises on: the next invoice is sent and approved, and its answer brings the
    // same End Audit again. The card refuses the stale proof; nothing is removed, and TaxCore
    // still learns the command was processed.
    fake_->QueueCommands("AB12CD34", "audit", {proof.command});
    invoice();
    ASSERT_TRUE(Eventually([&] {
        size_t n = 0;
        for (const auto& r : fake_->Results()) n += r.commandId == "end-audit-1";
        return n >= 2;
    }, 150s)) << ReadFile(t_ / "audit.out");
    EXPECT_EQ(count(audit / "unapproved"), later + 1);
    EXPECT_EQ(count(audit / "approved"), 3u);
    EXPECT_EQ(count(audit / "data"), later + 1);
    EXPECT_EQ(std::string(kvirn::json::Parse(sim.Cmd("state"))->Root().Find("state").Find("card").Find("sum").Raw()),
              "378788");  // the new invoice's tax alone
    EXPECT_EQ(End(pid, SIGTERM), 0);
}

// A TaxCore that holds the offline notice unanswered: the exit keeps to Stop's bound (5 s for
// the notice, so within 7 s in all) instead of waiting for the transport's time-out; the
// process goes without it.
TEST_F(DeviceWithTaxCore, ExitDoesNotWaitForAnOfflineNoticeTaxCoreHolds) {
    QueueInitCommands();
    Sim sim(t_, pki_t_);
    ASSERT_TRUE(sim.Ready());
    pid_t pid = StartLinked("held");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Answering()) << Err("held");
    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(Online()) << ReadFile(t_ / "held.out");
    ASSERT_TRUE(EnterPIN()) << ReadFile(t_ / "held.out");
    ASSERT_TRUE(Eventually([&] {
        return Has("status", [](const kvirn::fake::Request& q) { return q.body == "true"; });
    })) << ReadFile(t_ / "held.out");
    fake_->SetFault("status", {.delayMs = 600000});
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(End(pid, SIGTERM), 0) << ReadFile(t_ / "held.out");
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, std::chrono::seconds(7))
        << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms after SIGTERM with the offline notice held";
    EXPECT_TRUE(Has("status", [](const kvirn::fake::Request& q) { return q.body == "false"; }));
    const auto out = ReadFile(t_ / "held.out");
    EXPECT_NE(out.find("Ending without the answer to the offline notice"), std::string::npos) << out;
    EXPECT_NE(out.find("Shutting down"), std::string::npos);
}
