// The POS route's forward to the program's own E-SDC API, with POS terminals on other loopback
// addresses: large POS invoices at once are each answered, the device never refusing its own
// forward, and a forward is charged to the terminal that sent the original, not to the
// loopback, while invoices of other addresses are signed and stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using kvirn::http::testing::Conn;
using kvirn::http::testing::From;
using kvirn::http::testing::Response;

constexpr char kFolders[] = "kvirn-posfwd";

class POSForward : public DeviceTest<kFolders> {};

// A valid invoice written out with blanks to size bytes: large to read, small once decoded.
std::string PaddedInvoice(size_t size) {
    std::string s = kInvoice;
    s.insert(1, std::string(size - s.size(), ' '));
    return s;
}

// One POS invoice from the address, its answer awaited long.
Response POSInvoice(uint16_t port, const std::string& from, const std::string& id, const std::string& body) {
    return Request(port, "POST", "/pos/v3/invoices", "Content-Type: application/json\r\nRequestId: " + id + "\r\n",
                   body, 600s, from.c_str());
}

// Bodies of one address ("::1" or an IPv4 one) announced at 16 MiB, sent as far as given and
// kept at the minimum rate (4,096 bytes within each 10 s), each by a thread of its own, so that
// they hold that much of the address's share.
class HeldBodies {
public:
    HeldBodies(uint16_t port, std::string_view from, int count, size_t sent) : held_(count) {
        const std::string addr(from);
        for (auto& h : held_) {
            h.conn = from == "::1" ? std::make_unique<Conn>(port, true)
                                   : std::make_unique<Conn>(port, From{addr.c_str()});
            h.sender = std::jthread([this, &h, sent] {
                const std::string head = fmt::format(
                    "POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n",
                    16 << 20);
                h.sent = h.conn->ok() && h.conn->Send(head) && h.conn->Send(std::string(sent, ' '));
                h.ok = h.sent.load();
                std::unique_lock l(mu_);
                while (h.ok && !cv_.wait_for(l, 3s, [&] { return stop_; })) h.ok = h.conn->Send(std::string(4096, ' '));
            });
        }
    }
    ~HeldBodies() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& h : held_) h.sender.join();
    }
    // Whether every body has been sent and read by the server so far, none refused.
    bool Read() {
        for (auto& h : held_)
            if (!h.sent || !h.ok || !kvirn::http::testing::ReadByServer(*h.conn)) return false;
        return true;
    }

private:
    struct Held {
        std::unique_ptr<Conn> conn;
        std::atomic<bool> sent = false, ok = true;
        std::jthread sender;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<Held> held_;
};

// 15 MiB POS invoices from three terminals at once, refused for their long item names, then
// from six, valid ones among them, beside an invoice from 127.0.0.1: every one is answered by
// the invoice route, none with a 503 of the device to itself; a busy device would have told
// the terminal itself, with Retry-After. Each valid one is signed and stored.
TEST_F(POSForward, LargeInvoicesFromManyTerminalsAtOnceAreEachAnswered) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);
    const std::string refused = LongNameRequest(15 << 20), valid = PaddedInvoice(15 << 20);
    int counter = 1, round = 0;
    auto IsValid = [](int r, int i) { return r > 1 && i % 2 == 1; };
    for (int terminals : {3, 6}) {
        SCOPED_TRACE(fmt::format("{} terminals", terminals));
        ++round;
        std::vector<Response> answers(terminals);
        Response beside;
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        const auto begin = std::chrono::steady_clock::now();
        Terminals(
            terminals,
            [&](int i, const std::string& from) {
                answers[i] = POSInvoice(dev.Port(), from, fmt::format("t{}-{}", round, i), IsValid(round, i) ? valid : refused);
            },
            [&] { beside = dev.Invoice(kInvoice, fmt::format("beside-{}", round)); });
        const auto took = std::chrono::steady_clock::now() - begin;
        const auto busy = std::count_if(answers.begin(), answers.end(), [](const Response& a) { return a.code == 503; });
        const std::string name = fmt::format("terminals_{}", terminals);
        RecordProperty(name + "_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        RecordProperty(name + "_peak_MiB", static_cast<int>(StatusKiB(dev.Pid(), "VmHWM") / kMiB));
        RecordProperty(name + "_busy", static_cast<int>(busy));
        ASSERT_EQ(beside.code, 200) << beside.body;
        ++counter;
        for (int i = 0; i < terminals; ++i) {
            SCOPED_TRACE(i);
            const Response& a = answers[i];
            if (a.code == 503) {
                EXPECT_EQ(a.headers.count("Retry-After"), 1u);
                EXPECT_EQ(a.body, "the server is busy, try again\n") << "the device refused itself";
                EXPECT_GT(terminals, 3) << "three at once are within the budget";
                continue;
            }
            if (!IsValid(round, i)) {
                EXPECT_EQ(a.code, 400) << a.body.substr(0, 300);
                EXPECT_NE(a.body.find(kLongNameRefusal), std::string::npos) << a.body.substr(0, 300);
                continue;
            }
            ASSERT_EQ(a.code, 200) << a.body.substr(0, 300);
            ++counter;
            const std::string id = fmt::format("t{}-{}", round, i);
            auto stored = Request(dev.Port(), "GET", "/api/v3/invoices/" + id);
            EXPECT_EQ(stored.code, 200) << id;
            EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(a.body, "invoiceNumber"));
        }
    }
    auto last = dev.Invoice(kInvoice, "last");
    ASSERT_EQ(last.code, 200) << last.body;
    EXPECT_EQ(Str(last.body, "totalCounter"), std::to_string(counter + 1)) << "an invoice went missing";
    ASSERT_EQ(kill(dev.Pid(), 0), 0) << "the device ended";
}

// A forward counts in the share of the terminal that sent the original. While the loopback
// (127.0.0.1 and ::1, either of which a forward to "localhost" may come from, one host with one
// share) holds nearly all of its share, 8 MiB POS invoices from 127.0.0.2 and 127.0.0.3 are still forwarded and
// answered, and a small invoice of 127.0.0.1 is signed. While a terminal holds
// most of its share, its POS invoice is read and forwarded within what is left: the original
// and its forward count there once, not side by side.
TEST_F(POSForward, AForwardIsChargedToItsTerminalNotToTheLoopback) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    const std::string large = LongNameRequest(8 << 20);
    auto judged = [](const Response& a) {
        return a.code == 400 && a.body.find(kLongNameRefusal) != std::string::npos;
    };
    {
        // Of the loopback's share of 96 MiB, six bodies hold 90 MiB, three from each address.
        HeldBodies held(port, "127.0.0.1", 3, 15 << 20), held6(port, "::1", 3, 15 << 20);
        ASSERT_TRUE(Eventually([&] { return held.Read() && held6.Read(); }, 120s))
            << "the loopback's bodies were not all taken in";
        Response a, b;
        {
            std::jthread one([&] { a = POSInvoice(port, "127.0.0.2", "two", large); });
            std::jthread other([&] { b = POSInvoice(port, "127.0.0.3", "three", large); });
        }
        EXPECT_TRUE(judged(a)) << a.code << " " << a.body.substr(0, 300);
        EXPECT_TRUE(judged(b)) << b.code << " " << b.body.substr(0, 300);
        auto own = dev.Invoice(kInvoice, "loopback-own");
        EXPECT_EQ(own.code, 200) << own.body;
        auto small = POSInvoice(port, "127.0.0.2", "two-small", kInvoice);
        EXPECT_EQ(small.code, 200) << small.body;
        EXPECT_FALSE(Str(small.body, "signature").empty()) << small.body;
        EXPECT_TRUE(Eventually([&] { return held.Read() && held6.Read(); }, 60s)) << "a held body was refused";
    }
    {
        // Of 127.0.0.2's share, six bodies hold 84 MiB: 12 MiB are left for one copy of 8 MiB.
        HeldBodies held(port, "127.0.0.2", 6, 14 << 20);
        ASSERT_TRUE(Eventually([&] { return held.Read(); }, 120s)) << "the terminal's bodies were not all taken in";
        auto a = POSInvoice(port, "127.0.0.2", "two-again", large);
        EXPECT_TRUE(judged(a)) << a.code << " " << a.body.substr(0, 300);
        EXPECT_TRUE(Eventually([&] { return held.Read(); }, 60s)) << "a held body was refused";
    }
    EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/loopback-own").code, 200);
    EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/two-small").code, 200);
    ASSERT_EQ(kill(dev.Pid(), 0), 0) << "the device ended";
}

}  // namespace
