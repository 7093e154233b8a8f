// The whole program under loads that used to starve or exhaust it, on the card simulator
// inside the rig: status calls by the hundred beside an invoice, large request bodies, and
// concurrent reports over many stored invoices. Memory bounds here are generous safety nets,
// checked from /proc; the figures are measured by bench/memory.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-load";

// The peak of four large bodies at once, with a margin for a busy machine over what was
// measured (large bodies are decoded two at a time); the others are safety nets.
constexpr int64_t kPeakBound = (kSanitized ? 448 : 272) * kMiB;
constexpr int64_t kSettledAbove = (kSanitized ? 384 : 64) * kMiB;
constexpr int64_t kReportAbove = (kSanitized ? 160 : 64) * kMiB;

class Load : public DeviceTest<kFolders> {};

// Asks a stop source to stop when it goes out of scope.
struct StopAll {
    std::stop_source& source;
    ~StopAll() { source.request_stop(); }
};

// 200 clients ask for the status again and again; an invoice sent meanwhile is answered
// within the safety net's 10 s (the card reads of waiting status calls are shared and the
// sign goes first), and so is every status call.
TEST_F(Load, InvoiceAnswersAmongTwoHundredStatusCalls) {
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);

    std::atomic<int> answered = 0, refused = 0;
    // However the test ends, every client is told to stop before any is joined (one at a time,
    // the others would go on asking meanwhile).
    std::stop_source stop;
    std::vector<std::jthread> crowd;
    const StopAll stopAll{stop};
    for (int i = 0; i < 200; ++i)
        crowd.emplace_back([&, token = stop.get_token()] {
            while (!token.stop_requested())
                (Request(dev.Port(), "GET", "/api/v3/status", "", "", 30s).code == 200 ? answered : refused)++;
        });
    ASSERT_TRUE(Eventually([&] { return answered >= 400; }, 60s))
        << "the status calls are not answered: " << answered << " in 60 s";
    auto invoice = Request(dev.Port(), "POST", "/api/v3/invoices",
                           "Content-Type: application/json\r\nRequestId: among\r\n", kInvoice, 10s);
    stop.request_stop();
    crowd.clear();
    ASSERT_EQ(invoice.code, 200) << invoice.body;
    EXPECT_EQ(Str(invoice.body, "totalCounter"), "2");
    EXPECT_EQ(refused, 0);
}

// Four clients at once send 16 MiB of empty items, to the E-SDC and to the POS route, or of
// empty payments: each is refused with the validation's answer for the long list, the
// process stays within the bound, gives the memory back, and fiscalises on.
TEST_F(Load, LargeBodiesStayWithinBounds) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const LargeBodies cases[] = {
        {"/api/v3/invoices", Long::Items},
        {"/pos/v3/invoices", Long::Items},
        {"/api/v3/invoices", Long::Payments},
    };
    for (const auto& c : cases) {
        const std::string_view answer = LongListRefusal(c.list);
        SCOPED_TRACE(answer);
        SCOPED_TRACE(c.path);
        const std::string body = LargeRequest(16 << 20, c.list);
        const int64_t before = RSSKiB(dev.Pid());
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        std::vector<kvirn::http::testing::Response> answers(4);
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < 4; ++i)
                clients.emplace_back([&, i] {
                    // A large body that found no room within the front's wait is refused 503
                    // "busy" with Retry-After (on a slow machine four 16 MiB bodies through the
                    // POS route can outlast it); a POS sends it again, and so does this client.
                    for (int tries = 0; tries < 4; ++tries) {
                        answers[i] = dev.Invoice(body, "big-" + std::to_string(i), c.path);
                        if (answers[i].code != 503) break;
                    }
                });
        }
        for (const auto& a : answers) {
            EXPECT_EQ(a.code, 400);
            EXPECT_NE(a.body.find(answer), std::string::npos) << a.body.substr(0, 300);
        }
        const int64_t peak = StatusKiB(dev.Pid(), "VmHWM");
        RecordProperty(fmt::format("{}_{}_peak_MiB", c.path.substr(1, 3), static_cast<int>(c.list)),
                       static_cast<int>(peak / kMiB));
        EXPECT_LT(peak, kPeakBound) << "peak " << peak / kMiB << " MiB";
        EXPECT_GE(TimeToFallBelow(dev.Pid(), before + kSettledAbove, 10s).count(), 0)
            << "still " << RSSKiB(dev.Pid()) / kMiB << " MiB, " << before / kMiB << " MiB before";
    }
    EXPECT_EQ(dev.Invoice(kInvoice, "after").code, 200);
}

// Ten daily reports at once over many stored invoices of 500 items: each answers, the peak
// stays within the bound (the copies are read one at a time), and the memory goes back.
TEST_F(Load, ConcurrentReportsGiveTheirMemoryBack) {
    Running dev(t_, pki_, Exe(), {"--reports.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(ManyItems(500), "seed").code, 200);
    const size_t files = FillReportFolder(dir_ / "data/AB12CD34/report", size_t{64} << 20);
    ASSERT_GT(files, 100u);
    const int64_t before = RSSKiB(dev.Pid());
    ASSERT_TRUE(ResetPeak(dev.Pid()));
    std::vector<kvirn::http::testing::Response> answers(10);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < 10; ++i)
            clients.emplace_back([&, i] { answers[i] = Request(dev.Port(), "GET", "/extension/v3/reports/daily", "", "", 600s); });
    }
    for (const auto& a : answers) {
        ASSERT_EQ(a.code, 200) << a.body.substr(0, 300);
        EXPECT_EQ(Str(Str(a.body, "total"), "invoiceCount"), std::to_string(files));
    }
    const int64_t peak = StatusKiB(dev.Pid(), "VmHWM");
    EXPECT_LT(peak, before + kReportAbove) << "peak " << peak / kMiB << " MiB, " << before / kMiB << " MiB before";
    EXPECT_GE(TimeToFallBelow(dev.Pid(), before + kSettledAbove, 10s).count(), 0)
        << "still " << RSSKiB(dev.Pid()) / kMiB << " MiB";
}

}  // namespace
