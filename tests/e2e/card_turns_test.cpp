// The whole program while many addresses loop their invoices at once, 127.x and IPv6 /64s:
// the card is taken in the addresses' turns, so an invoice of 127.0.0.1 sent among them waits
// for about one invoice of every other address, and every address gets about as many signed
// as the others, also when half of each address's invoices are just over 1 MiB and half just
// under. Counted from the invoices' counters, not timed; the waits are measured by
// bench/memory's card turns benchmark. Fresh addresses cycling, each one invoice on a new
// connection, do not shut out an address that comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/looping.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-turns";

class CardTurns : public DeviceTest<kFolders> {};

// What may be signed beside the other addresses' one each while 127.0.0.1's invoice waits:
// the one at the card when it came and answers not yet read when it was sent (measured: at
// most 3; with the card taken in no order, 31 to 46 of 16 addresses).
constexpr int kSlack = 6;

TEST_F(CardTurns, AnInvoiceWaitsAboutOneTurnOfEveryOtherAddress) {
    Running dev(t_, pki_, Exe(), {}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    const auto [under, over] = AroundOneMiB();
    ASSERT_LE(under.size(), size_t{1} << 20);
    ASSERT_GT(over.size(), size_t{1} << 20);

    struct Case {
        const char* name;
        int v4, v6;  // addresses from 127.0.0.20, IPv6 /64s (two addresses each)
        size_t clients;
        bool mixed;  // half the invoices just under 1 MiB, half just over; else small ones
        int probes;
    };
    const Case cases[] = {
        {"16 addresses (8 IPv6 /64s) x 4 clients", 8, 8, 4, false, 4},
        {"12 addresses x 4 clients, invoices just under and over 1 MiB", 12, 0, 4, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hosts = LoopbackHosts(20, c.v4);
        if (c.v6 > 0) {
            auto v6 = PrefixHosts(1, c.v6);
            ASSERT_EQ(v6.size(), static_cast<size_t>(c.v6)) << "the IPv6 prefixes cannot be had";
            hosts.insert(hosts.end(), v6.begin(), v6.end());
        }
        const int others = static_cast<int>(hosts.size());
        Looping loops(port, hosts, c.clients, [&](size_t client, size_t n) {
            if (!c.mixed) return std::string(kInvoice);
            return (client + n) % 2 ? over : under;
        });
        // Every address is looping before 127.0.0.1 sends.
        ASSERT_TRUE(Eventually(
            [&] {
                auto s = loops.Signed();
                return std::all_of(s.begin(), s.end(), [](size_t n) { return n > 0; });
            },
            300s))
            << "not every address had an invoice signed";
        const auto from = loops.Signed();
        std::vector<int> between;
        for (int i = 0; i < c.probes; ++i) {
            auto p = ProbeInvoice(loops, port, kInvoice, fmt::format("probe-{}-{}", &c - cases, i));
            ASSERT_EQ(p.answer.code, 200) << p.answer.body.substr(0, 300);
            between.push_back(p.between);
            std::cout << c.name << ": " << p.between << " signed while 127.0.0.1's invoice waited " << p.took.count()
                      << " ms\n";
        }
        for (int b : between)
            EXPECT_LE(b, others + kSlack) << "127.0.0.1's invoice waited for more than one turn of each address";

        // The addresses' counts since all were looping, three an address or more: each near the mean.
        std::vector<size_t> to;
        EXPECT_TRUE(Eventually(
            [&] {
                to = loops.Signed();
                size_t n = 0;
                for (size_t h = 0; h < to.size(); ++h) n += to[h] - from[h];
                return n >= 3 * to.size();
            },
            300s));
        std::vector<double> got;
        for (size_t h = 0; h < to.size(); ++h) got.push_back(static_cast<double>(to[h] - from[h]));
        const double mean = std::accumulate(got.begin(), got.end(), 0.0) / static_cast<double>(got.size());
        std::cout << c.name << ": signed per address " << fmt::format("{}", fmt::join(got, " ")) << ", "
                  << loops.Failed() << " failed\n";
        for (size_t h = 0; h < got.size(); ++h)
            EXPECT_LE(std::abs(got[h] - mean), mean / 4 + 1.5) << "address " << hosts[h][0] << " of " << got.size();
        EXPECT_EQ(loops.Failed(), 0u);
    }
}

// 12 clients at once, each posting one small invoice from the next address of 127.13.0.1-253 on
// a new connection, beside 127.0.0.1 posting one at a time: its invoice waits for about one turn
// of each address waiting, which the card's pace measured over the same invoices bounds.
TEST_F(CardTurns, FreshAddressesCyclingDoNotShutAnAddressOut) {
    Running dev(t_, pki_, Exe(), {}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    constexpr size_t kClients = 12;
    std::vector<std::vector<std::string>> fresh;
    for (int i = 1; i <= 253; ++i) fresh.push_back({fmt::format("127.13.0.{}", i)});
    Looping loops(port, fresh, Looping::Cycling{kClients}, [](size_t, size_t) { return std::string(kInvoice); });
    ASSERT_TRUE(Eventually(
        [&] {
            auto s = loops.Signed();
            return std::accumulate(s.begin(), s.end(), size_t{0}) >= 2 * kClients;
        },
        300s))
        << "the fresh addresses had no invoices signed";
    const int first = loops.Latest();
    const auto begin = std::chrono::steady_clock::now();
    std::vector<int64_t> waits;
    int last = first;
    for (int i = 0; i < 9; ++i) {
        auto p = ProbeInvoice(loops, port, kInvoice, fmt::format("shop-{}", i));
        ASSERT_EQ(p.answer.code, 200) << p.answer.body.substr(0, 300);
        waits.push_back(p.took.count());
        last = std::max(last, TotalCounter(p.answer.body));
        std::cout << p.between << " signed while 127.0.0.1's invoice waited " << p.took.count() << " ms\n";
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    ASSERT_GT(last, first);
    const double pace = static_cast<double>(took.count()) / (last - first);
    std::sort(waits.begin(), waits.end());
    const double median = static_cast<double>(waits[waits.size() / 2]);
    std::cout << "median wait " << median << " ms, the card's pace " << pace << " ms\n";
    EXPECT_LE(median, 1.5 * pace * (kClients + 1)) << "127.0.0.1 waited for more than a turn of each address";
    EXPECT_EQ(loops.Failed(), 0u);
}

}  // namespace
