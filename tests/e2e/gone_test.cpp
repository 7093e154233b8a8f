// Invoices of clients that have gone, on the E-SDC API and on the POS API: connections that
// write several invoices at once and close without reading, and clients that close (or end
// their input) while their invoice waits for the card. The card holds the invoice it has
// taken meanwhile: that one is signed, stored whole and, on the POS route, printed; nothing
// else is signed, and the refusals are logged at INFO, a few times a minute per client.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/load.hpp"
#include "e2e/printer.hpp"
#include "lib/http/testing/client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using kvirn::http::testing::Conn;
using kvirn::http::testing::From;
using kvirn::http::testing::Raw;
using kvirn::http::testing::ReadByServer;

constexpr char kFolders[] = "kvirn-gone";
constexpr std::string_view kNotSigned = "msg=\"Invoice not signed: the client has gone\"";

// The device's sockets on port whose client has ended its input and that the device still
// holds (CLOSE_WAIT), accepted or not, of either family.
size_t HeldAfterTheirEnd(uint16_t port) {
    const std::string local = fmt::format(":{:04X}", port);
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // the column names
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, from, to, state;
            in >> slot >> from >> to >> state;
            n += from.ends_with(local) && state == "08";
        }
    }
    return n;
}

// The SignInvoice commands the card has taken.
int Taken(Sim& card) {
    const std::string journal = card.Cmd("journal");
    int n = 0;
    for (size_t at = 0; (at = journal.find(R"("name": "SignInvoice")", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The card's total counter.
int Counter(Sim& card) {
    const std::string state = card.Cmd("state");
    const size_t at = state.find(R"("total_counter": )");
    return at == std::string::npos ? -1 : std::atoi(state.c_str() + at + 17);
}

class Gone : public DeviceTest<kFolders> {
protected:
    fs::path Root() const { return dir_ / "data/AB12CD34"; }
    size_t StoredResponses() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Root() / "invoices/pos-response", ec)) n += e.is_regular_file();
        return n;
    }
};

TEST_F(Gone, NothingIsSignedForAClientThatHasGoneButWhatTheCardHasTaken) {
    CapturePrinter printer;
    ASSERT_TRUE(printer.Ok());
    Running dev(t_, pki_, Exe(),
                {"--pos.enabled=true", "--pos.printer.printing-enabled=true", "--pos.printer.type=EscPosPrinter",
                 "--pos.printer.escpos.connection=network", "--pos.printer.escpos.address=" + printer.Address()});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    Sim& card = dev.Card();
    auto invoice = [](std::string_view path, const std::string& id, bool close = true) {
        return Raw("POST", path, "Content-Type: application/json\r\nRequestId: " + id + "\r\n", kInvoice, close);
    };
    std::vector<std::string> waiting;  // the addresses of the clients that leave while they wait
    for (int i = 0; i < 6; ++i) waiting.push_back("127.0.0." + std::to_string(30 + i));

    int signs = 0, taken = 0;
    size_t printed = 0;
    for (std::string_view path : {"/api/v3/invoices", "/pos/v3/invoices"}) {
        SCOPED_TRACE(path);
        const std::string route = path.starts_with("/pos") ? "pos" : "api";
        ASSERT_TRUE(kvirn::card::testing::SimOk(card.Cmd(R"(set {"hold": "13"})")));

        // Its client leaves once the card has taken its invoice.
        {
            Conn atCard(port, From{"127.0.0.2"});
            ASSERT_TRUE(atCard.Send(invoice(path, route + "-at-card")));
            ASSERT_TRUE(Eventually([&] { return Taken(card) == taken + 1; })) << "at the card";
            ++taken;
        }
        // Four invoices a connection, written at once, the connection closed unread.
        for (int c = 0; c < 20; ++c) {
            Conn piped(port, From{c % 2 ? "127.0.0.21" : "127.0.0.20"});
            std::string all;
            for (int k = 0; k < 4; ++k) all += invoice(path, fmt::format("{}-piped-{}-{}", route, c, k), false);
            ASSERT_TRUE(piped.Send(all));
        }
        // Read by the device, then the client closes or ends its input and reads on.
        std::vector<std::unique_ptr<Conn>> ended;
        for (size_t i = 0; i < waiting.size(); ++i) {
            auto c = std::make_unique<Conn>(port, From{waiting[i].c_str()});
            ASSERT_TRUE(c->Send(invoice(path, fmt::format("{}-waits-{}", route, i))));
            ASSERT_TRUE(Eventually([&] { return ReadByServer(*c); }));
            if (i % 2 == 0) continue;  // closed
            ::shutdown(c->fd(), SHUT_WR);
            ended.push_back(std::move(c));
        }

        ASSERT_TRUE(kvirn::card::testing::SimOk(card.Cmd(R"(set {"hold": null})")));
        // Done with every client that has gone: its connection closed by the device.
        EXPECT_TRUE(Eventually([&] { return HeldAfterTheirEnd(port) == 0; }, 60s)) << HeldAfterTheirEnd(port);
        for (auto& c : ended) {
            EXPECT_TRUE(c->WaitClosed(30000));
            EXPECT_TRUE(c->Buffer().empty()) << "answered a client that had gone: " << c->Buffer().substr(0, 120);
        }

        // The invoice of a client still there is signed next to the one the card had taken.
        auto present = dev.Invoice(kInvoice, route + "-present", path);
        ASSERT_EQ(present.code, 200) << present.body;
        signs += 2;
        EXPECT_EQ(Str(present.body, "totalCounter"), std::to_string(signs)) << "signed for a client that had gone";
        EXPECT_EQ(Counter(card), signs);
        EXPECT_EQ(Taken(card), ++taken);
        EXPECT_EQ(StoredResponses(), static_cast<size_t>(signs));
        // The one taken at the card is stored whole: its response and its audit package.
        const std::string number = "AB12CD34-AB12CD34-" + std::to_string(signs - 1);
        auto stored = Request(port, "GET", "/api/v3/invoices/" + route + "-at-card");
        EXPECT_EQ(stored.code, 200);
        EXPECT_EQ(Str(stored.body, "invoiceNumber"), number);
        EXPECT_TRUE(fs::exists(Root() / "audit/data" / (number + ".json")));
        EXPECT_TRUE(fs::exists(Root() / "audit/pending" / (number + ".json")));
        for (const std::string& id : {route + "-piped-0-0", route + "-piped-1-3", route + "-waits-0"})
            EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/" + id).code, 404) << id;
        // On the POS route the one at the card and the present one print, nothing else: the
        // print queue takes jobs in turn, so the present one's comes after all the others.
        if (route == "pos") {
            printed += 2;
            EXPECT_TRUE(printer.WaitJobs(printed));
            EXPECT_EQ(printer.Count(), printed);
        }
    }

    // The refusals, each client's a few times a minute: every invoice of a client that left is
    // told, whether it was refused at the card or dropped before its handler ran.
    const std::string log = ReadFile(dir_ / "log/kvirn.log");
    std::map<std::string, int> refusals;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kNotSigned) == std::string::npos || line.find("suppressed=") != std::string::npos) continue;
        EXPECT_NE(line.find("level=INFO"), std::string::npos) << line;
        const size_t at = line.find("client=");
        ASSERT_NE(at, std::string::npos) << line;
        ++refusals[line.substr(at + 7, line.find(' ', at) - at - 7)];
    }
    EXPECT_FALSE(refusals.empty()) << "no refusal logged";
    for (const auto& [client, n] : refusals) EXPECT_LE(n, 3) << client;
    for (const auto& client : waiting) EXPECT_EQ(refusals[client], 2) << client << ": one on each route";
    for (const char* client : {"127.0.0.20", "127.0.0.21"}) EXPECT_GE(refusals[client], 1) << client;
    EXPECT_EQ(refusals.count("127.0.0.2"), 0u) << "its invoice was signed";
    EXPECT_EQ(log.find("Error while processing request"), std::string::npos);
}

}  // namespace
