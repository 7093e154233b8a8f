// The whole program while many addresses take what the HTTP front has room for, beside the
// shop's own POS: 45 invoices at once from one address with nobody else waiting are all signed;
// with 140 addresses (half of them IPv6 /64s) keeping 4 invoices each waiting, which fill the
// fiscal queue, an invoice of 127.0.0.1, retrying after each Retry-After, is signed; with the
// connection cap filled by the idle connections of 2,000 addresses, a NAT of 20 terminals
// keeping its connections between invoices and a POS in the middle of its requests lose no
// connection, and their invoices are signed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/attacks.hpp"
#include "e2e/looping.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using kvirn::http::testing::Conn;
using kvirn::http::testing::Raw;

constexpr char kFolders[] = "kvirn-room";

// The program's open files: its connection cap (seven eighths of them, 896) is below the idle
// crowd's connections and above the waiting invoices'.
constexpr size_t kMaxFiles = 1024;
constexpr size_t kCap = kMaxFiles - kMaxFiles / 8;

// Each test with the program on the card simulator, its PIN entered, at its open-file limit.
class FrontRoom : public DeviceTest<kFolders> {
protected:
    void SetUp() override {
        DeviceTest<kFolders>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kvirn::http::testing::RaiseOpenFileLimit();
        dev_ = std::make_unique<Running>(t_, pki_, Exe(), std::vector<std::string>{}, ProgramEnv(), kMaxFiles);
        ASSERT_TRUE(dev_->Ready()) << ReadFile(t_ / "run.err");
        port = dev_->Port();
    }
    void TearDown() override {
        if (dev_ && dev_->Ready()) {
            EXPECT_EQ(::kill(dev_->Pid(), 0), 0) << "the device is gone";
        }
        dev_.reset();
        DeviceTest<kFolders>::TearDown();
    }
    long Took() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin_).count();
    }

    std::unique_ptr<Running> dev_;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

std::string InvoiceRequest(const std::string& id, bool close = true) {
    return Raw("POST", "/api/v3/invoices", "Content-Type: application/json\r\nRequestId: " + id + "\r\n", kInvoice,
               close);
}

// Tills behind one address: all 45 signed (the queue's places are theirs while nobody else
// needs them).
TEST_F(FrontRoom, FortyFiveInvoicesAtOnceFromOneAddressAreAllSigned) {
    // All sent before the first answer is read: the card signs one at a time, so most wait.
    constexpr int kAtOnce = 45;
    std::vector<int> fds;
    for (int i = 0; i < kAtOnce; ++i) {
        fds.push_back(Dial(port, "127.0.0.30"));
        ASSERT_GE(fds.back(), 0);
        const std::string request = InvoiceRequest(fmt::format("tills-{}", i));
        ASSERT_EQ(::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    std::vector<int> codes;
    for (int fd : fds) {
        codes.push_back(Exchange(fd, "", std::chrono::steady_clock::now() + 300s).code);
        ::close(fd);
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), kAtOnce) << fmt::format("{}", fmt::join(codes, " "));
    for (int i = 0; i < kAtOnce; i += 11)
        EXPECT_EQ(Request(port, "GET", fmt::format("/api/v3/invoices/tills-{}", i)).code, 200) << i;
    std::cout << "45 at once from one address: " << Took() << " s\n";
}

// 140 addresses x 4 fill the 512 places; the shop's invoice takes the newest place of one with
// the most waiting.
TEST_F(FrontRoom, TheShopsInvoiceIsSignedBeside140AddressesKeepingFourWaiting) {
    auto flood = StartAttack(AttackKind::PatientInvoices, port, 140, 4);
    ASSERT_TRUE(flood) << "the IPv6 prefixes cannot be had";
    auto& invoices = dynamic_cast<PatientInvoices&>(*flood);
    // Every connection has posted, and the queue is full: some were told to retry.
    ASSERT_TRUE(Eventually([&] { return invoices.Held() >= 560 && invoices.Refused() > 0; }, 240s))
        << invoices.Held() << " posted, " << invoices.Refused() << " refused";
    // The shop's POS retries after each Retry-After, as told.
    int refused = 0;
    kvirn::http::testing::Response r;
    const auto begin = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 8; ++attempt) {
        r = dev_->Invoice(kInvoice, "shop-beside-140");
        if (r.code != 503) break;
        ++refused;
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(r.headers["Retry-After"].c_str())));
    }
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    EXPECT_GT(TotalCounter(r.body), 0);
    EXPECT_EQ(refused, 0) << "an address with nothing waiting always finds a place";
    std::cout << "140 addresses x 4: the shop's invoice signed after " << refused << " refusals in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
              << " ms; the flood " << invoices.Signed() << " signed, " << invoices.Refused() << " refused\n";
    EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/shop-beside-140").code, 200);
    std::cout << "140 addresses x 4: " << Took() << " s\n";
}

// The idle connections of 2,000 addresses (200 of them IPv6 /64s) fill the cap and make room
// for each other; the NAT's kept connections and the POS's begun requests stay.
TEST_F(FrontRoom, AtTheConnectionCapTheShopsKeptAndBegunConnectionsStay) {
    std::vector<std::vector<std::string>> hosts;
    for (int i = 0; i < 1800; ++i) hosts.push_back({fmt::format("127.1.{}.{}", i / 200, 1 + i % 200)});
    const auto v6 = PrefixHosts(0x100, 200);
    ASSERT_EQ(v6.size(), 200u) << "the IPv6 prefixes cannot be had";
    hosts.insert(hosts.end(), v6.begin(), v6.end());
    // The NAT's terminals, each with a connection kept from before the crowd came, and a POS that
    // has begun a request's head and another its body.
    constexpr int kTerminals = 20;
    std::vector<std::unique_ptr<Conn>> nat;
    for (int i = 0; i < kTerminals; ++i) {
        nat.push_back(std::make_unique<Conn>(port, false, 0, "127.0.0.50"));
        ASSERT_TRUE(nat.back()->Send(InvoiceRequest(fmt::format("nat-{}-0", i), false)));
        ASSERT_EQ(nat.back()->ReadResponse(false, 120000).code, 200) << i;
    }
    const std::string head = InvoiceRequest("pos-head", false);
    const std::string body = Raw("POST", "/api/v3/invoices", "Content-Type: application/json\r\nRequestId: pos-body\r\n",
                                 LongNamedItems(8), false);
    size_t sent = body.find("\r\n\r\n") + 4 + 20;
    Conn posHead(port, false, 0, "127.0.0.60"), posBody(port, false, 0, "127.0.0.61");
    ASSERT_TRUE(posHead.Send(head.substr(0, 40)));
    ASSERT_TRUE(posBody.Send(body.substr(0, sent)));

    IdleConnections crowd(port, hosts, 1);
    ASSERT_TRUE(Eventually([&] { return crowd.Closed() > 0; }, 60s)) << "the crowd did not fill the cap";
    // The POS sends the rest of its body a piece at the server's minimum rate each time an
    // eighth of the cap has made room for the crowd's own, then the rest of its head; the
    // NAT's terminals their next invoices once twice the cap has.
    while (sent < body.size()) {
        const size_t closed = crowd.Closed();
        Eventually([&] { return crowd.Closed() >= closed + kCap / 8; }, 5s);
        ASSERT_TRUE(posBody.Send(body.substr(sent, 4096))) << "the POS whose body had begun, at " << sent;
        sent += 4096;
    }
    EXPECT_EQ(posBody.ReadResponse(false, 120000).code, 200) << "the POS whose body had begun";
    ASSERT_TRUE(posHead.Send(head.substr(40)));
    EXPECT_EQ(posHead.ReadResponse(false, 120000).code, 200) << "the POS whose head had begun";
    const size_t closed = crowd.Closed();
    ASSERT_TRUE(Eventually([&] { return crowd.Closed() >= closed + 2 * kCap; }, 60s)) << crowd.Closed() << " closed";
    for (int i = 0; i < kTerminals; ++i) {
        ASSERT_TRUE(nat[i]->Send(InvoiceRequest(fmt::format("nat-{}-1", i), false))) << i;
        EXPECT_EQ(nat[i]->ReadResponse(false, 120000).code, 200) << "terminal " << i;
    }
    std::cout << "the cap filled by 2,000 addresses: " << crowd.Held() << " of theirs open, " << crowd.Closed()
              << " closed, " << Took() << " s\n";
    for (const char* id : {"pos-head", "pos-body", "nat-0-1", "nat-19-1"})
        EXPECT_EQ(Request(port, "GET", std::string("/api/v3/invoices/") + id).code, 200) << id;
}

}  // namespace
