// The whole program with many large request bodies of one client at once, on the card
// simulator inside the rig: bodies above 1 MiB are decoded a few at a time under a memory
// budget of their own, so the process stays within a bound near what bench/memory measures,
// and an invoice of another client is signed and stored meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-decode";

// The peak of the program, with a margin for a busy machine over what was measured.
constexpr int64_t kPeakBound = (kSanitized ? 768 : 480) * kMiB;

class DecodeBudget : public DeviceTest<kFolders> {};

// Sixteen clients of one address at once send 16 MiB bodies of empty items, or of one item
// with empty labels, to either invoice route, while a client of another address has an
// invoice signed: that invoice is answered and stored, every large body is refused by its
// long list or with 503, and the process stays within the bound and alive.
TEST_F(DecodeBudget, SixteenLargeBodiesBesideAnInvoiceFromAnotherAddress) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);
    const LargeBodies cases[] = {
        {"/api/v3/invoices", Long::Items},
        {"/pos/v3/invoices", Long::Items},
        {"/api/v3/invoices", Long::Labels},
        {"/pos/v3/invoices", Long::Labels},
    };
    int counter = 1;
    for (const auto& c : cases) {
        const std::string_view answer = LongListRefusal(c.list);
        SCOPED_TRACE(answer);
        SCOPED_TRACE(c.path);
        const std::string raw = kvirn::http::testing::Raw("POST", c.path, "Content-Type: application/json\r\n",
                                                          LargeRequest(16 << 20, c.list));
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        std::atomic<int> sent = 0;
        std::vector<kvirn::http::testing::Response> answers(16);
        kvirn::http::testing::Response invoice, stored;
        const std::string id = "beside-" + std::to_string(counter);
        {
            std::vector<std::jthread> clients;
            for (int i = 0; i < 16; ++i)
                clients.emplace_back([&, i] {
                    kvirn::http::testing::Conn conn(dev.Port());
                    if (!conn.ok() || !conn.Send(raw)) return;
                    ++sent;
                    answers[i] = conn.ReadResponse(false, 600000);
                });
            // Bodies are in and being decoded: the invoice comes from 127.0.0.2 meanwhile.
            ASSERT_TRUE(Eventually([&] { return sent >= 4; }, 600s));
            invoice = Request(dev.Port(), "POST", "/api/v3/invoices",
                              "Content-Type: application/json\r\nRequestId: " + id + "\r\n", kInvoice, 120s,
                              "127.0.0.2");
            stored = Request(dev.Port(), "GET", "/api/v3/invoices/" + id, "", "", 120s, "127.0.0.2");
        }
        ASSERT_EQ(invoice.code, 200) << invoice.body;
        EXPECT_EQ(Str(invoice.body, "totalCounter"), std::to_string(++counter));
        EXPECT_EQ(stored.code, 200);
        EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(invoice.body, "invoiceNumber"));
        int refused = 0, busy = 0, dropped = 0;
        for (const auto& a : answers) {
            if (a.code == 400 && a.body.find(answer) != std::string::npos) ++refused;
            else if (a.code == 503) ++busy;
            else if (a.code == 0) ++dropped;  // the read-ahead budget closed it before it was sent
            else ADD_FAILURE() << a.code << " " << a.body.substr(0, 300);
        }
        EXPECT_GT(refused, 0);
        EXPECT_LE(dropped, 2);
        const int64_t peak = StatusKiB(dev.Pid(), "VmHWM");
        const std::string name = fmt::format("{}_{}", c.path.substr(1, 3), c.list == Long::Items ? "items" : "labels");
        RecordProperty(name + "_refused", refused);
        RecordProperty(name + "_busy", busy);
        RecordProperty(name + "_peak_MiB", static_cast<int>(peak / kMiB));
        EXPECT_LT(peak, kPeakBound) << "peak " << peak / kMiB << " MiB";
        ASSERT_EQ(kill(dev.Pid(), 0), 0) << "the device ended";
    }
}

}  // namespace
