// The whole program while one LAN address (127.0.0.2) holds what a hostile client can hold
// of the HTTP front: bodies announced at 16 MiB and sent half, kept alive at the minimum rate,
// smaller bodies, unfinished heads opened again and again, and notification streams by the
// hundred. Invoices from another address (E-SDC and POS routes) are signed and stored, status
// answers, and the loopback's own streams are served. Success is asserted, not timing.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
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
using kvirn::http::testing::From;

constexpr char kFolders[] = "kvirn-front";
constexpr const char* kAttacker = "127.0.0.2";

class FrontBudget : public DeviceTest<kFolders> {};

// A connection from the attacker that has sent a head and the first sent bytes of a body of
// announced bytes; ok() is false once the server has refused or closed it.
struct Held {
    Held(uint16_t port, std::string_view path, size_t announced, size_t sent) : conn(port, From{kAttacker}) {
        ok = conn.ok() &&
             conn.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   path, announced)) &&
             conn.Send(std::string(sent, ' '));
    }
    Conn conn;
    bool ok = false;
};

// An unfinished head from the attacker: the request line and some fields, never the end.
std::unique_ptr<Conn> OpenHead(uint16_t port) {
    auto c = std::make_unique<Conn>(port, From{kAttacker});
    std::string head = "POST /api/v3/invoices HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 6; ++i) head += fmt::format("X-Pad-{}: {}\r\n", i, std::string(6000, 'p'));
    c->Send(head);
    return c;
}

// A notification stream's head; its status code.
int OpenStream(Conn& c, std::string_view path) {
    if (!c.ok() || !c.Send(kvirn::http::testing::Raw("GET", path, "", "", false))) return 0;
    return c.ReadResponse(true, 30000).code;
}

TEST_F(FrontBudget, InvoicesFromAnotherAddressAreSignedWhileOneAddressHoldsTheFront) {
    Running dev(t_, pki_, Exe(), {"--pos.enabled=true"});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    ASSERT_EQ(dev.Invoice(kInvoice, "alone").code, 200);

    // Fifteen bodies announced at 16 MiB and sent half, on the invoice route, and smaller ones,
    // kept at the minimum rate (4,096 bytes within each 10 s); refused bodies are sent again, a
    // few at a time, and unfinished heads opened anew every 9 s.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::vector<std::unique_ptr<Held>> held(25);
    size_t refusals = 0;
    auto make = [&](size_t i) {
        return i < 15 ? std::make_unique<Held>(port, "/api/v3/invoices", 16 << 20, 8 << 20)
                      : std::make_unique<Held>(port, "/pos/v3/invoices", 1 << 20, 512 << 10);
    };
    std::jthread pacer([&] {
        std::vector<std::unique_ptr<Conn>> heads;
        auto lastHeads = std::chrono::steady_clock::now() - 1h;
        std::unique_lock l(mu);
        while (!stop) {
            if (std::chrono::steady_clock::now() - lastHeads >= 9s) {
                heads.clear();
                for (int i = 0; i < 20; ++i) heads.push_back(OpenHead(port));
                lastHeads = std::chrono::steady_clock::now();
            }
            int again = 0;
            for (size_t i = 0; i < held.size(); ++i) {
                if (!held[i]) continue;
                if (held[i]->ok) held[i]->ok = held[i]->conn.Send(std::string(4096, ' '));
                if (!held[i]->ok && again++ < 4) {
                    ++refusals;
                    held[i] = make(i);
                }
            }
            cv.wait_for(l, 3s, [&] { return stop; });
        }
    });
    {
        std::vector<std::jthread> senders;
        for (size_t i = 0; i < held.size(); ++i)
            senders.emplace_back([&, i] {
                auto h = make(i);
                std::lock_guard l(mu);
                held[i] = std::move(h);
            });
    }
    // The attack is in place: several bodies are held, read in full as far as sent, and the
    // address has been refused beyond what it may hold.
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard l(mu);
            size_t read = 0;
            for (auto& h : held) {
                if (h->ok && h->conn.WaitClosed(0)) h->ok = false;
                if (h->ok && kvirn::http::testing::ReadByServer(h->conn)) ++read;
            }
            return read >= 5 && refusals >= 1;
        },
        60s))
        << "the attack did not take hold, or one address took all it asked for";

    // Streams: the attacker asks for more than its share.
    std::vector<std::unique_ptr<Conn>> streams;
    int streamsRefused = 0;
    for (int i = 0; i < 300; ++i) {
        streams.push_back(std::make_unique<Conn>(port, From{kAttacker}));
        int code = OpenStream(*streams.back(), "/extension/v3/notifications");
        if (code == 503) ++streamsRefused;
        else EXPECT_EQ(code, 200);
    }
    EXPECT_GE(streamsRefused, 1) << "one address took every stream it asked for";
    // The loopback's own streams (the panel's, the tray's) still find a slot.
    Conn panel(port), tray(port);
    EXPECT_EQ(OpenStream(panel, "/ui/api/notifications"), 200);
    EXPECT_EQ(OpenStream(tray, "/extension/v3/notifications"), 200);

    // Invoices from 127.0.0.1 on both routes: each signed, in turn, and stored.
    int counter = 1;
    for (int i = 0; i < 6; ++i) {
        const bool pos = i % 2 == 1;
        const std::string id = fmt::format("under-attack-{}", i);
        auto r = dev.Invoice(kInvoice, id, pos ? "/pos/v3/invoices" : "/api/v3/invoices");
        ASSERT_EQ(r.code, 200) << (pos ? "POS " : "E-SDC ") << r.body;
        EXPECT_FALSE(Str(r.body, "signature").empty()) << r.body;
        EXPECT_EQ(Str(r.body, "totalCounter"), std::to_string(++counter)) << r.body;
        if (!pos) {
            EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/" + id).code, 200) << id;
        }
    }
    // A large body from 127.0.0.1 finds room too: it is read and judged, not refused.
    auto big = dev.Invoice(LargeRequest(8 << 20), "big-under-attack");
    EXPECT_EQ(big.code, 400) << big.body.substr(0, 300);
    EXPECT_NE(big.body.find(R"({"property":"items","errors":["2808"]})"), std::string::npos) << big.body.substr(0, 300);
    EXPECT_EQ(Request(port, "GET", "/api/v3/status").code, 200);

    {
        std::lock_guard l(mu);
        stop = true;
    }
    cv.notify_all();
    pacer.join();
    EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
    EXPECT_EQ(dev.Invoice(kInvoice, "after").code, 200);
}

}  // namespace
