// The whole program while one LAN client floods it with slow requests: from 127.0.0.2, twice
// as many concurrent daily reports as the server has workers, each asked again as soon as it is
// answered or refused; meanwhile invoices and status calls from 127.0.0.1 are answered and
// stored, and the flood sees nothing but reports and 503s with Retry-After.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using kvirn::http::testing::Conn;
using kvirn::http::testing::Raw;

constexpr char kFolders[] = "kvirn-lanes";

class FrontLanes : public DeviceTest<kFolders> {};

// Twice the 512 workers of the common pool: without a lane of their own the reports would
// hold every one of them, and an invoice would wait behind hundreds of reports.
constexpr int kFlood = 1040;
constexpr int kInvoices = 8;

// The flood: every client asks for the daily report until told to stop, and counts what it
// got back. Stopping, the clients leave without waiting for the reports they asked for.
struct Flood {
    explicit Flood(uint16_t port) {
        for (int i = 0; i < kFlood; ++i)
            clients.emplace_back([this, port, i] {
                while (!stop) Ask(port, slots[i]);
            });
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop = true;
        for (auto& s : slots) {
            std::lock_guard l(s.mu);
            if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
        }
        clients.clear();  // joins
    }
    struct Slot {
        std::mutex mu;
        int fd = -1;
    };
    void Ask(uint16_t port, Slot& slot) {
        Conn c(port, false, 0, "127.0.0.2");
        {
            std::lock_guard l(slot.mu);
            if (stop) return;
            slot.fd = c.fd();
        }
        auto r = c.ok() && c.Send(Raw("GET", "/extension/v3/reports/daily"))
                     ? c.ReadResponse(false, 600000)
                     : kvirn::http::testing::Response{};
        std::lock_guard l(slot.mu);
        slot.fd = -1;
        if (r.code == 200 && r.body.find("\"invoiceCount\"") != std::string::npos) ++reports;
        else if (r.code == 503 && !r.headers["Retry-After"].empty()) ++refused;
        else if (!stop) Odd(r.raw.empty() ? "no answer" : r.raw.substr(0, r.raw.find("\r\n")));
    }
    void Odd(std::string what) {
        std::lock_guard l(mu);
        odd.push_back(std::move(what));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> reports{0}, refused{0};
    std::mutex mu;
    std::vector<std::string> odd;
    std::array<Slot, kFlood> slots;
    std::vector<std::jthread> clients;
};

TEST_F(FrontLanes, InvoicesAndStatusAnswerWhileAnotherAddressFloodsTheReports) {
    Running dev(t_, pki_, Exe(), {"--reports.enabled=true"});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(ManyItems(200), "seed").code, 200);
    // Enough stored invoices that the reports, one at a time, fall minutes behind the flood.
    ASSERT_GT(FillReportFolder(dir_ / "data/AB12CD34/report", size_t{16} << 20), 100u);

    Flood flood(dev.Port());
    ASSERT_TRUE(Eventually([&] { return flood.refused.load() > 0; }, 120s)) << "the slow lane never filled";
    for (int i = 0; i < kInvoices; ++i) {
        const std::string id = "lane-" + std::to_string(i);
        auto r = dev.Invoice(ManyItems(5), id);
        EXPECT_EQ(r.code, 200) << id << ": " << r.body.substr(0, 200);
        EXPECT_FALSE(Str(r.body, "invoiceNumber").empty()) << id;
        EXPECT_EQ(Request(dev.Port(), "GET", "/api/v3/status").code, 200);
    }
    const int refusedMeanwhile = flood.refused.load();
    flood.Stop();

    for (int i = 0; i < kInvoices; ++i) {
        const std::string id = "lane-" + std::to_string(i);
        EXPECT_EQ(Request(dev.Port(), "GET", "/api/v3/invoices/" + id).code, 200) << id << " is not stored";
    }
    {
        std::lock_guard l(flood.mu);
        EXPECT_TRUE(flood.odd.empty()) << flood.odd.size() << " odd answers, the first: " << flood.odd.front();
    }
    EXPECT_GT(flood.reports.load(), 0);
    EXPECT_GT(refusedMeanwhile, 0);
    EXPECT_EQ(Request(dev.Port(), "GET", "/api/v3/status").code, 200) << "the device is not alive";
    // The reports the flood left running end in their time; then the lane has room again.
    EXPECT_TRUE(Eventually([&] { return Request(dev.Port(), "GET", "/extension/v3/reports/daily").code == 200; }, 300s));
}

}  // namespace
