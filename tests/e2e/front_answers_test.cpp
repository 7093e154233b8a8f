// The whole program while one LAN address (127.0.0.2) holds 520 connections, each reading the
// stored answer of an invoice of 500 long-named items (about 2 MB) at the minimum rate: what
// answers hold counts against the memory budget, and one address runs on its share of the
// workers, so the process stays within a bound near its measured peak with few threads, while
// invoices from another address are signed and stored and status and a small stored answer
// are served.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "e2e/load.hpp"
#include "e2e/slow_readers.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-answers";

// The peak of the program under the attack and the threads it runs, with a margin over what
// was measured (about 620 MiB sanitized, 390 MiB plain, 85 threads; the unbounded front
// 1.1 GB plain and 255 threads).
constexpr int64_t kPeakBound = (kSanitized ? 896 : 512) * kMiB;
constexpr int64_t kThreadBound = 200;

class FrontAnswers : public DeviceTest<kFolders> {};

TEST_F(FrontAnswers, SlowReadersOfALargeAnswerFromOneAddressBesideInvoicesFromAnother) {
    Running dev(t_, pki_, Exe(), {}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    auto big = dev.Invoice(LongNamedItems(500), "big");
    ASSERT_EQ(big.code, 200) << big.body.substr(0, 300);
    ASSERT_GT(big.body.size(), size_t{1} << 20);
    ASSERT_EQ(dev.Invoice(kInvoice, "small").code, 200);
    ASSERT_TRUE(ResetPeak(dev.Pid()));

    SlowReaders attack(dev.Port(), "127.0.0.2", "/api/v3/invoices/big", 520);
    ASSERT_TRUE(Eventually([&] { return attack.Reading() >= 30; }, 180s))
        << "the attack did not take hold: " << attack.Reading() << " answers under way";

    int counter = 2;
    for (int i = 0; i < 5; ++i) {
        const std::string id = fmt::format("beside-{}", i);
        auto r = dev.Invoice(kInvoice, id);
        ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
        EXPECT_EQ(Str(r.body, "totalCounter"), std::to_string(++counter)) << r.body;
        auto stored = Request(dev.Port(), "GET", "/api/v3/invoices/" + id);
        EXPECT_EQ(stored.code, 200) << id;
        EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(r.body, "invoiceNumber"));
        EXPECT_EQ(Request(dev.Port(), "GET", "/api/v3/invoices/small").code, 200);
        EXPECT_EQ(Request(dev.Port(), "GET", "/api/v3/status").code, 200);
    }
    const int64_t peak = StatusKiB(dev.Pid(), "VmHWM"), threads = StatusKiB(dev.Pid(), "Threads");
    EXPECT_LE(peak, kPeakBound) << "peak " << peak / 1024 << " MiB";
    EXPECT_LE(threads, kThreadBound);
    std::cout << "peak " << peak / 1024 << " MiB, " << threads << " threads, " << attack.Begun() << " answers begun, "
              << attack.Refused() << " refused\n";
    EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
}

}  // namespace
