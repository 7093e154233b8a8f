// The whole program while many LAN addresses together attack its HTTP front, one attack after
// another: invalid invoices from 20 addresses taking the exchange log's records, slow readers of
// a large stored answer from 8 addresses, slow readers of a POS invoice (each a forward to the
// program's own API) from 19, slow 15 MiB bodies to the fiscal routes from 19, one address
// looping the slow routes, patient invoice clients beyond the connection cap from 2 addresses
// and from 40 (IPv4 and IPv6 /64s), and a status flood from 127.0.0.1 itself. Under each,
// invoices from 127.0.0.1 are signed and stored, its receipt image, POS daily report and panel
// list are answered, as is its status on a connection kept from before, another address gets
// its status and a small stored answer, and the process stays within bounds of memory and
// threads.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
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
using kvirn::http::testing::Conn;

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

// The program's open files: its connection cap (seven eighths of them) is below the patient
// clients' connections.
constexpr size_t kMaxFiles = 2048;

TEST_F(FrontTotal, InvoicesAreSignedAndOtherAddressesServedUnderAttacksFromManyAddresses) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true", "--reports.enabled=true", "--logging.api-exchange=true"},
                ProgramEnv(), kMaxFiles);
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    auto big = dev.Invoice(LongNamedItems(500), "big");
    ASSERT_EQ(big.code, 200) << big.body.substr(0, 300);
    ASSERT_GT(big.body.size(), size_t{1} << 20);
    ASSERT_EQ(dev.Invoice(LongNamedItems(100), "pos-big", "/pos/v3/invoices").code, 200);
    ASSERT_EQ(dev.Invoice(kInvoice, "pos-small", "/pos/v3/invoices").code, 200);
    ASSERT_EQ(dev.Invoice(kInvoice, "small").code, 200);
    int counter = 4;
    bool resync = false;  // the attack before signed invoices too

    // Each attack, how far it must have taken hold before the invoices are sent, how many
    // invoices 127.0.0.1 sends under it, and the bounds of the process under it.
    struct Case {
        const char* name;
        AttackKind kind;
        int addresses;
        size_t each, hold;
        int invoices = 3;
        bool signs = false;     // the attack's invoices are signed too
        bool recorded = false;  // each of the invoices is in the exchange log
        int64_t peak = kPeakBound, threads = kThreadBound;
    };
    const Case attacks[] = {
        {"invalid invoices of 4 KiB from 20 addresses, beyond the exchange log's records a minute", AttackKind::Invalid,
         20, 1, 1300, 3, false, true},
        {"slow readers of a stored answer from 8 addresses", AttackKind::StoredAnswer, 8, 40, 40},
        {"slow readers of a POS invoice from 19 addresses", AttackKind::POSInvoice, 19, 6, 19, 3, false, false,
         kPOSPeakBound, kPOSThreadBound},
        {"slow 15 MiB bodies to the fiscal routes from 19 addresses", AttackKind::LargeBodies, 19, 6, 19},
        {"70 clients of one address looping the slow routes", AttackKind::SlowRoutes, 1, 70, 300},
        {"patient invoice clients from 2 addresses beyond the connection cap", AttackKind::PatientInvoices, 2, 1100,
         2200, 2, true},
        {"patient invoice clients from 40 addresses beyond the connection cap", AttackKind::PatientInvoices, 40, 55,
         2200, 1, true},
        {"a status flood from 127.0.0.1", AttackKind::StatusFlood, 1, 50, 100},
    };
    std::vector<std::string> ids;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        // A connection of 127.0.0.1 kept alive from before the attack.
        Conn kept(port);
        ASSERT_TRUE(kept.Send(kvirn::http::testing::Raw("GET", "/api/v3/status", "", "", false)));
        ASSERT_EQ(kept.ReadResponse().code, 200);
        const auto begin = std::chrono::steady_clock::now();
        auto running = StartAttack(attack.kind, port, attack.addresses, attack.each);
        ASSERT_TRUE(running) << "the attack's addresses cannot be had";
        ASSERT_TRUE(Eventually([&] { return running->Held() >= attack.hold; }, 180s))
            << "the attack did not take hold: " << running->Held();
        for (int i = 0; i < attack.invoices; ++i) {
            const std::string id = fmt::format("beside-{}-{}", &attack - attacks, i);
            ids.push_back(id);
            auto r = dev.Invoice(kInvoice, id);
            ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
            const int got = std::atoi(Str(r.body, "totalCounter").c_str());
            if (attack.signs || resync) {
                EXPECT_GT(got, counter) << r.body;
            } else {
                EXPECT_EQ(got, counter + 1) << r.body;
            }
            counter = got;
            resync = false;
            auto stored = Request(port, "GET", "/api/v3/invoices/" + id);
            EXPECT_EQ(stored.code, 200) << id;
            EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(r.body, "invoiceNumber"));
            if (attack.recorded) {
                EXPECT_TRUE(Eventually([&] { return Recorded(dir_ / "log", id); })) << id;
            }
            // The kept connection is still there (well within its idle time).
            if (i == 0) {
                ASSERT_TRUE(kept.Send(kvirn::http::testing::Raw("GET", "/api/v3/status", "", "", false)));
                EXPECT_EQ(kept.ReadResponse(false, 120000).code, 200) << "the kept connection";
            }
        }
        // The slow routes of 127.0.0.1 are its own to wait for.
        for (const char* path : {"/pos/v3/receipts/pos-small", "/pos/v3/reports/daily", "/ui/api/invoices?limit=200"})
            EXPECT_EQ(Request(port, "GET", path).code, 200) << path;
        EXPECT_EQ(Request(port, "GET", "/api/v3/status", "", "", 120s, "127.0.0.200").code, 200);
        EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/small", "", "", 120s, "127.0.0.200").code, 200);
        const int64_t peak = StatusKiB(dev.Pid(), "VmHWM"), threads = StatusKiB(dev.Pid(), "Threads");
        EXPECT_LE(peak, attack.peak) << "peak " << peak / 1024 << " MiB";
        EXPECT_LE(threads, attack.threads);
        std::cout << attack.name << ": peak " << peak / 1024 << " MiB, " << threads << " threads, " << running->Held()
                  << " held, " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count()
                  << " s\n";
        running.reset();
        resync = attack.signs;
        EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
    }
    // Nothing lost: every invoice is stored under its counter.
    for (const auto& id : ids) EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/" + id).code, 200) << id;
}

}  // namespace
