// The whole program while one LAN address (127.0.0.2) holds 520 connections, each reading the
// stored answer of an invoice of 500 long-named items (about 2 MB) at the minimum rate: what
// answers hold counts against the memory budget, and one address runs on its share of the
// workers, so the process stays within a bound near its measured peak with few threads, while
// invoices from another address are signed and stored and status and a small stored answer
// are served. Then eight addresses at once, each holding slow readers of the stored answer or
// of the panel's detail of that invoice: what each answer builds is reserved before it is
// built, so the process stays within a bound while invoices are signed and stored, and a
// daily close under a taken share is refused before it acts or closes and answers, never
// closing twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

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

// Measured with the reservations: about 1 GiB sanitized, under 200 MiB plain; before them
// eight addresses took 815 MB plain (stored answers) and 4 GB (the panel's detail).
constexpr int64_t kManyPeakBound = (kSanitized ? 1536 : 512) * kMiB;

TEST_F(FrontAnswers, SlowReadersOfStoredAnswersAndDetailsFromEightAddressesBesideInvoicesAndADailyClose) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true", "--reports.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    auto big = dev.Invoice(LongNamedItems(500), "big");
    ASSERT_EQ(big.code, 200) << big.body.substr(0, 300);
    const std::string number = Str(big.body, "invoiceNumber");
    const std::string uid = number.substr(0, number.find('-'));
    const std::string detail = "/ui/api/invoices/" + number.substr(number.rfind('-') + 1) + "?uid=" + uid;
    ASSERT_EQ(Request(dev.Port(), "GET", detail).code, 200) << detail;
    auto opened = Request(dev.Port(), "GET", "/pos/v3/reports/daily", "CloseDay: true\r\n");
    ASSERT_EQ(opened.code, 200) << opened.body.substr(0, 300);
    const int64_t first = std::atoll(Str(opened.body, "number").c_str());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(ResetPeak(dev.Pid()));

    // 127.0.0.2-5 read the stored answer, 127.0.0.6-9 the panel's detail, 66 connections each.
    std::vector<std::string> from;
    for (int i = 0; i < 8; ++i) from.push_back("127.0.0." + std::to_string(2 + i));
    std::vector<std::unique_ptr<SlowReaders>> attack;
    for (size_t i = 0; i < from.size(); ++i)
        attack.push_back(std::make_unique<SlowReaders>(dev.Port(), from[i].c_str(), i < 4 ? "/api/v3/invoices/big" : detail, 66));
    // The memory goes to the first comers, who keep it while they read: the attack has taken
    // hold once answers of both kinds are under way.
    auto reading = [&](size_t first, size_t end) {
        size_t n = 0;
        for (size_t i = first; i < end; ++i) n += attack[i]->Reading();
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return reading(0, 4) > 0 && reading(4, 8) > 0 && reading(0, 8) >= 20; }, 180s))
        << "the attack did not take hold: " << reading(0, 4) << " stored answers and " << reading(4, 8)
        << " details under way";

    std::vector<std::string> ids, numbers;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(fmt::format("many-{}", i));
        auto r = dev.Invoice(kInvoice, ids.back());
        ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
        numbers.push_back(Str(r.body, "invoiceNumber"));
    }
    // Closing the day from an address whose share the readers hold: each close is refused
    // before it acts or closes and is answered, so the next close after is numbered on from
    // the answered ones alone.
    auto close = [&](const char* source) {
        auto r = Request(dev.Port(), "GET", "/pos/v3/reports/daily", "CloseDay: true\r\n", "", 120s, source);
        EXPECT_TRUE(r.code == 200 || r.code == 503) << r.code << " " << r.body.substr(0, 300);
        return r.code == 200 ? std::atoll(Str(r.body, "number").c_str()) : int64_t{0};
    };
    int64_t answered = 0;
    for (int i = 0; i < 5; ++i) answered += close(from[0].c_str()) > 0;
    const int64_t peak = StatusKiB(dev.Pid(), "VmHWM"), threads = StatusKiB(dev.Pid(), "Threads");
    size_t begun = 0, refused = 0;
    for (const auto& a : attack) begun += a->Begun(), refused += a->Refused();
    attack.clear();

    EXPECT_LE(peak, kManyPeakBound) << "peak " << peak / 1024 << " MiB";
    std::cout << "peak " << peak / 1024 << " MiB, " << threads << " threads, " << begun << " answers begun, " << refused
              << " refused, " << answered << " of 5 closes answered\n";
    // Every invoice stored; no close left out.
    for (size_t i = 0; i < ids.size(); ++i) {
        auto stored = Request(dev.Port(), "GET", "/api/v3/invoices/" + ids[i]);
        EXPECT_EQ(stored.code, 200) << ids[i];
        EXPECT_EQ(Str(stored.body, "invoiceNumber"), numbers[i]);
    }
    EXPECT_EQ(close(nullptr), first + answered + 1) << answered << " closes answered under the attack";
    EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
}

}  // namespace
