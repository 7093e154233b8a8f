// The whole program while many LAN addresses together attack its HTTP front, one attack after
// another: slow readers of a large stored answer from 8 addresses, slow readers of a POS
// invoice (each a forward to the program's own API) from 19, slow 15 MiB bodies to the fiscal
// routes from 19, and a status flood from 127.0.0.1 itself. Under each, invoices from
// 127.0.0.1 are signed and stored, another address gets its status and a small stored answer,
// and the process stays within bounds of memory and threads.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/attacks.hpp"
#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-total";

// The process within 512 MiB (its plain build measured at most 208 MiB under these attacks at
// full scale); sanitized, a generous bound over what was measured (at most about 1 GB and 192
// threads).
constexpr int64_t kPeakBound = (kSanitized ? 1536 : 512) * kMiB;
constexpr int64_t kThreadBound = 400;
// The POS readers' forwards are bounded in flight and their originals in a bounded queue: twice
// and more what was measured on two cores (67 MiB, 69 threads; sanitized 510 MiB, most of it the
// sanitizer's own, and 55 threads).
constexpr int64_t kPOSPeakBound = (kSanitized ? 1024 : 384) * kMiB;
constexpr int64_t kPOSThreadBound = 160;

class FrontTotal : public DeviceTest<kFolders> {};

TEST_F(FrontTotal, InvoicesAreSignedAndOtherAddressesServedUnderAttacksFromManyAddresses) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    auto big = dev.Invoice(LongNamedItems(500), "big");
    ASSERT_EQ(big.code, 200) << big.body.substr(0, 300);
    ASSERT_GT(big.body.size(), size_t{1} << 20);
    ASSERT_EQ(dev.Invoice(LongNamedItems(100), "pos-big", "/pos/v3/invoices").code, 200);
    ASSERT_EQ(dev.Invoice(kInvoice, "small").code, 200);
    int counter = 3;

    // Each attack, how far it must have taken hold before the invoices are sent, and the bounds
    // of the process under it.
    struct Case {
        const char* name;
        AttackKind kind;
        int addresses;
        size_t each, hold;
        int64_t peak = kPeakBound, threads = kThreadBound;
    };
    const Case attacks[] = {
        {"slow readers of a stored answer from 8 addresses", AttackKind::StoredAnswer, 8, 40, 40},
        {"slow readers of a POS invoice from 19 addresses", AttackKind::POSInvoice, 19, 6, 19, kPOSPeakBound,
         kPOSThreadBound},
        {"slow 15 MiB bodies to the fiscal routes from 19 addresses", AttackKind::LargeBodies, 19, 6, 19},
        {"a status flood from 127.0.0.1", AttackKind::StatusFlood, 1, 50, 100},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        const auto begin = std::chrono::steady_clock::now();
        auto running = StartAttack(attack.kind, port, attack.addresses, attack.each);
        ASSERT_TRUE(Eventually([&] { return running->Held() >= attack.hold; }, 180s))
            << "the attack did not take hold: " << running->Held();
        for (int i = 0; i < 3; ++i) {
            const std::string id = fmt::format("beside-{}-{}", &attack - attacks, i);
            auto r = dev.Invoice(kInvoice, id);
            ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
            EXPECT_EQ(Str(r.body, "totalCounter"), std::to_string(++counter)) << r.body;
            auto stored = Request(port, "GET", "/api/v3/invoices/" + id);
            EXPECT_EQ(stored.code, 200) << id;
            EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(r.body, "invoiceNumber"));
        }
        EXPECT_EQ(Request(port, "GET", "/api/v3/status", "", "", 120s, "127.0.0.200").code, 200);
        EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/small", "", "", 120s, "127.0.0.200").code, 200);
        const int64_t peak = StatusKiB(dev.Pid(), "VmHWM"), threads = StatusKiB(dev.Pid(), "Threads");
        EXPECT_LE(peak, attack.peak) << "peak " << peak / 1024 << " MiB";
        EXPECT_LE(threads, attack.threads);
        std::cout << attack.name << ": peak " << peak / 1024 << " MiB, " << threads << " threads, " << running->Held()
                  << " held, " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count()
                  << " s\n";
        running.reset();
        EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
    }
    // Nothing lost: every invoice is stored under its counter.
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Request(port, "GET", fmt::format("/api/v3/invoices/beside-{}-{}", a, i)).code, 200) << a << " " << i;
}

}  // namespace
