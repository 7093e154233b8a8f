/*
 * Exercises the POS routes over real connections, from the HTTP request to the answer, the saved
 * request and what the printer was asked. Tests on POSRoutes use the in-process E-SDC API, whose
 * signing is a stub that stores each signed invoice under its request id, so that a later fetch
 * finds it. Tests on POSForwarding put a scripted server at pos.sdc-url instead and look at the
 * calls that reach it. Both set their options before StartPOS, and read state shared with server
 * threads under a lock, through atomics or by polling. The SDCURL tests need no server, as they
 * only ask how settings become a base URL.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "agent/pos/testing/fixture.hpp"
#include "config/receipt_limits.hpp"
#include "decimal/decimal.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "model/fiscal_time.hpp"
#include "rig/isolated.hpp"
#include "rig/stop.hpp"
#include "rig/tool.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::agent {
namespace {

using testing::POSFixture;
using testing::ScriptedSDC;

// Left without its closing brace, so that Invoice can append "journalOptions" before it closes the
// object.
constexpr std::string_view kInvoice =
    R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana",)"
    R"("payment":[{"amount":100,"paymentType":"Cash"}],)"
    R"("items":[{"name":"Hleb","quantity":1,"unitPrice":100,"labels":["A"],"totalAmount":100}])";

// journalOptions is raw JSON and goes in unescaped; when it is empty the key is left out
// altogether, which is not the same input as an empty object. Tests that need a further field
// insert it at index 1, just after the opening brace.
std::string Invoice(std::string_view journalOptions = "") {
    std::string s(kInvoice);
    if (!journalOptions.empty()) s += std::string(R"(,"journalOptions":)") + std::string(journalOptions);
    return s + "}";
}

// The journal text is a marker: a test that finds "E-SDC journal" in an answer knows that the POS
// passed the E-SDC API's own journal on, and one that doesn't knows it was replaced.
model::InvoiceResponse Signed(std::string number = "AB12CD34-AB12CD34-7") {
    model::InvoiceResponse r;
    r.InvoiceNumber = std::move(number);
    r.SdcDateTime = *model::ParseInstant("2024-03-05T10:20:30+01:00");
    r.Journal = "E-SDC journal";
    r.VerificationURL = "https://example.invalid/v/?vl=abc";
    r.RequestedBy = "AB12CD34";
    r.SignedBy = "AB12CD34";
    r.InvoiceCounter = "7/7ПП";
    r.InvoiceCounterExtension = "ПП";
    r.TotalCounter = 7;
    r.TransactionTypeCounter = 7;
    r.TotalAmount = decimal::MustParse("100");
    r.BusinessName = "Radnja";
    r.TIN = "123456789";
    r.LocationName = "Prodavnica";
    r.Address = "Glavna 1";
    r.District = "Beograd";
    return r;
}

// The in-process E-SDC API: created invoices are stored under their request id.
class POSRoutes : public POSFixture {
protected:
    // The stub runs on the server's threads, so it counts and stores under invoices->mu, the lock
    // the tests take as well before they touch the stored invoices.
    void SetUp() override {
        invoices->create = [this](const model::InvoiceRequestDTO& dto) -> Result<model::InvoiceResponse> {
            // Refused before anything is counted or stored, so a failed invoice uses up no number.
            if (dto.Cashier.String() == "nopin") return kvirn::Fail(sdcerr::PinRequired());
            std::lock_guard g(invoices->mu);
            auto r = Signed("AB12CD34-AB12CD34-" + std::to_string(++created));
            // Stored with the E-SDC journal still in it. A fetch through the POS therefore shows
            // the POS journal only if the POS made it again from its saved request.
            if (invoices->lastID) invoices->stored[*invoices->lastID] = r;
            return r;
        };
    }
    // How many invoices were signed, and the last part of their numbers: the first is
    // AB12CD34-AB12CD34-1. A value still at 0 shows that no request got as far as signing.
    int created = 0;
};

// The id holds a space and a plus sign, which have to reach both the E-SDC API and the saved
// request unchanged.
TEST_F(POSRoutes, CreateInvoiceForwardsSavesPrintsAndAnswersWithThePOSJournal) {
    StartPOS({"pos.printer.printing-enabled=true", "pos.row-length=32"});
    auto ok = POS("POST", "/pos/v3/invoices", "RequestId: Kasa 1+A\r\nAccept-Language: en-US\r\n",
                  Invoice(R"({"preamble":"Dobro došli"})"));
    ASSERT_EQ(ok.code, 200) << ok.body;
    // The request id is not echoed in the answer.
    EXPECT_EQ(ok.headers.count("Requestid"), 0u);
    EXPECT_EQ(ok.headers["Content-Type"], "application/json");
    model::InvoiceResponse resp;
    ASSERT_TRUE(json::Unmarshal(ok.body, resp));
    EXPECT_EQ(resp.InvoiceNumber, "AB12CD34-AB12CD34-1");
    ASSERT_TRUE(resp.Journal);
    // The stub's journal was replaced by one made from the request's own options, here the
    // preamble.
    EXPECT_NE(*resp.Journal, "E-SDC journal");
    EXPECT_NE(resp.Journal->find("Dobro došli"), std::string::npos) << *resp.Journal;
    {
        std::lock_guard g(invoices->mu);
        EXPECT_EQ(invoices->lastID, "Kasa 1+A");
        // An unsupported language gives the default one, both to the E-SDC API and the journal.
        EXPECT_EQ(invoices->lastLocale.Tag(), "sr-Cyrl-RS");
    }
    // Read straight from the disk copy: it must keep the journal options, since a reprint or an
    // image makes the journal again from it.
    auto saved = pos->loadRequest("Kasa 1+A");
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->JournalOptions);
    EXPECT_EQ(saved->JournalOptions->Preamble, "Dobro došli");
    EXPECT_EQ(saved->Cashier.String(), "Ana");
    auto calls = printer->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The printer gets the very text that was answered, so paper and answer can't differ.
    EXPECT_EQ(calls[0], "invoice AB12CD34-AB12CD34-1 " + *resp.Journal);

    // Without RequestId: answered and printed, nothing saved.
    auto files = pos->requestFiles().size();
    auto plain = POS("POST", "/pos/v3/invoices", "", Invoice());
    EXPECT_EQ(plain.code, 200);
    // Compared with the count before, because the first invoice has already left its file.
    EXPECT_EQ(pos->requestFiles().size(), files);
    EXPECT_EQ(printer->Calls().size(), 2u);
}

// A terminal that leaves while its invoice waits for the card ends its forward too: the E-SDC
// API sees its client gone and does not sign, and nothing is printed, saved or reported but
// the one INFO line. One whose invoice is at the card already is signed after all and goes on
// as always: printed, saved and answered.
TEST_F(POSRoutes, ATerminalLeavingWhileItsInvoiceWaitsEndsItsForward) {
    StartPOS({"pos.printer.printing-enabled=true"});
    std::atomic<int> asked{0};
    std::atomic<bool> atTheCard{false};
    // Stands for a signing that can see its caller. It blocks until the caller has left, then
    // signs if the card was already reached and gives up with ErrClientGone if not.
    invoices->createFor = [&](const model::InvoiceRequestDTO&,
                              const esdc::invoice::Caller& caller) -> Result<model::InvoiceResponse> {
        ++asked;
        // The wait is bounded: should the departure never come through, the invoice is signed, and
        // the checks for silence below fail instead of the test hanging.
        const bool left = http::testing::Eventually([&] { return caller.Left(); });
        if (!left || atTheCard) return Signed();
        return kvirn::Fail(esdc::invoice::ErrClientGone());
    };
    logging::Capture cap;
    // The waiting case comes first, because its log checks want exactly one INFO line and no ERROR
    // or WARN since the capture began.
    for (bool card : {false, true}) {
        SCOPED_TRACE(card ? "at the card" : "waiting for the card");
        atTheCard = card;
        const size_t printed = printer->Calls().size(), saved = pos->requestFiles().size();
        // A source address of its own lets the log line be matched by client=127.0.0.5.
        http::testing::Conn terminal(posServer->Port(), http::testing::From{"127.0.0.5"});
        ASSERT_TRUE(terminal.Send(http::testing::Raw("POST", "/pos/v3/invoices", "RequestId: gone\r\n", Invoice(), false)));
        // The terminal may leave only once its forward has reached the signing; earlier, the test
        // would be about a request that was never forwarded. The counter runs on over both rounds,
        // hence 1 and then 2.
        ASSERT_TRUE(http::testing::Eventually([&] { return asked == (card ? 2 : 1); }));
        ::shutdown(terminal.fd(), SHUT_WR);  // its input ends: it has gone
        if (card) {
            // Only the sending half was shut, so the terminal can still read its answer.
            EXPECT_EQ(terminal.ReadResponse(false, 30000).code, 200);
            EXPECT_EQ(printer->Calls().size(), printed + 1);
            // Both rounds use the id "gone", yet the count grows by one here because the first
            // round saved nothing.
            EXPECT_EQ(pos->requestFiles().size(), saved + 1);
            continue;
        }
        // Waiting for the close first makes the empty buffer below final: no answer can still be
        // on its way.
        EXPECT_TRUE(terminal.WaitClosed(30000));
        EXPECT_EQ(terminal.Buffer(), "") << "no answer";
        EXPECT_EQ(printer->Calls().size(), printed);
        EXPECT_EQ(pos->requestFiles().size(), saved);
        EXPECT_EQ(cap.Count({"level=INFO", "msg=\"Invoice not signed: the client has gone\"", "client=127.0.0.5"}), 1u);
        EXPECT_EQ(cap.Count({"level=ERROR"}), 0u);
        EXPECT_EQ(cap.Count({"level=WARN"}), 0u);
        EXPECT_TRUE(notes.Get().empty());
    }
}

// Printing needs the setting on and the request not to say "print":false. A request that is silent
// about it prints, and one that asks for it can't override a setting that is off.
TEST_F(POSRoutes, PrintingFollowsTheSettingAndTheRequest) {
    struct Case {
        const char* setting;
        std::string options;
        bool printed;
    };
    const Case cases[] = {
        {"pos.printer.printing-enabled=true", "", true},
        {"pos.printer.printing-enabled=true", R"({"message":"x"})", true},
        {"pos.printer.printing-enabled=true", R"({"print":true})", true},
        {"pos.printer.printing-enabled=true", R"({"print":false})", false},
        {"pos.printer.printing-enabled=false", R"({"print":true})", false},
    };
    StartPOS({"pos.printer.printing-enabled=true"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.options);
        // The case's setting is parsed into separate settings, and just that flag is copied into
        // the live ones. The service runs on without a restart, so it has to read the flag anew
        // for each call.
        auto s = config::Defaults({c.setting});
        ASSERT_TRUE(s);
        settings->Apply([&](config::Config& cfg) { cfg.Agent.Printer.PrintingEnabled = (*s)->Get()->Agent.Printer.PrintingEnabled; });
        size_t before = printer->Calls().size();
        // The id stays the same in all cases, so each save replaces the one before. The fetch
        // below thus follows this case's "print" option, not an earlier one's.
        auto r = POS("POST", "/pos/v3/invoices", "RequestId: p\r\n", Invoice(c.options));
        ASSERT_EQ(r.code, 200);
        EXPECT_EQ(printer->Calls().size() - before, c.printed ? 1u : 0u);
        // A fetch prints again under the same conditions; "Print: FALSE" never.
        before = printer->Calls().size();
        EXPECT_EQ(POS("GET", "/pos/v3/invoices/p").code, 200);
        EXPECT_EQ(printer->Calls().size() - before, c.printed ? 1u : 0u);
        before = printer->Calls().size();
        // The header's value counts whatever its letter case and the blanks around it. In the
        // cases that print, this header alone turns the reprint off.
        EXPECT_EQ(POS("GET", "/pos/v3/invoices/p", "Print:  FALSE \r\n").code, 200);
        EXPECT_EQ(printer->Calls().size(), before);
    }
}

// The id arrives raw in a header when the invoice is made and percent-encoded in the path when it
// is fetched; both must lead to the same saved request.
TEST_F(POSRoutes, FetchFindsTheSavedRequestOfEveryIdForm) {
    StartPOS({"pos.printer.printing-enabled=true"});
    struct Case {
        std::string id;      // the RequestId header
        std::string target;  // how the POS asks for it again
    };
    // A plus sign in a path is a plain plus, not a space as in form data, so "a+b" and "a%2Bb"
    // name one request. "x%2Fy" must stay a single segment although it decodes to a slash, and
    // "100%" has to survive one decoding and no more.
    const Case cases[] = {
        {"a+b", "a+b"},
        {"a+b", "a%2Bb"},
        {"Kasa 1", "Kasa%201"},
        {"Каса-Č", "%D0%9A%D0%B0%D1%81%D0%B0-%C4%8C"},
        {"100%", "100%25"},
        {"x/y", "x%2Fy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The id doubles as the receipt's message, so the journal fetched later shows which saved
        // request it was made from.
        ASSERT_EQ(POS("POST", "/pos/v3/invoices", "RequestId: " + c.id + "\r\n",
                      Invoice(R"({"message":")" + c.id + R"("})")).code,
                  200);
        size_t before = printer->Calls().size();
        auto got = POS("GET", "/pos/v3/invoices/" + c.target);
        ASSERT_EQ(got.code, 200) << got.body;
        model::InvoiceResponse resp;
        ASSERT_TRUE(json::Unmarshal(got.body, resp));
        ASSERT_TRUE(resp.Journal);
        // The POS journal of the saved request, not the E-SDC one, and printed again.
        EXPECT_NE(resp.Journal->find(c.id), std::string::npos) << *resp.Journal;
        EXPECT_EQ(printer->Calls().size(), before + 1);
        // The image needs the saved request too, so it must be found by the same forms of the id.
        auto png = POS("GET", "/pos/v3/receipts/" + c.target);
        EXPECT_EQ(png.code, 200);
        EXPECT_EQ(png.headers["Content-Type"], "image/png");
    }
    // Ids that differ only in letter case are different requests.
    EXPECT_FALSE(pos->loadRequest("A+B"));
}

TEST_F(POSRoutes, FetchWithoutSavedRequestKeepsTheESDCJournalAndPrintsNothing) {
    StartPOS({"pos.printer.printing-enabled=true"});
    {
        std::lock_guard g(invoices->mu);
        // Put into the stub directly, as if signed for some other client of the E-SDC API; the POS
        // therefore has no saved request for it.
        invoices->stored["elsewhere"] = Signed();
    }
    auto got = POS("GET", "/pos/v3/invoices/elsewhere");
    ASSERT_EQ(got.code, 200);
    model::InvoiceResponse resp;
    ASSERT_TRUE(json::Unmarshal(got.body, resp));
    EXPECT_EQ(resp.Journal, "E-SDC journal");
    EXPECT_TRUE(printer->Calls().empty());
    // The invoice exists, but without its request there is no POS receipt to draw: 204, not 404.
    EXPECT_EQ(POS("GET", "/pos/v3/receipts/elsewhere").code, 204);
    auto unknown = POS("GET", "/pos/v3/invoices/nobody");
    // An id unknown to the E-SDC API keeps its 404, and the answer has no body.
    EXPECT_EQ(unknown.code, 404);
    EXPECT_EQ(unknown.body, "");
}

TEST_F(POSRoutes, FailuresOfTheESDCAPIPassThrough) {
    StartPOS();
    // The cashier's name makes the stub refuse the invoice for want of a PIN.
    auto nopin = POS("POST", "/pos/v3/invoices", "RequestId: n\r\n", R"({"cashier":"nopin"})");
    EXPECT_EQ(nopin.code, 423);
    EXPECT_EQ(nopin.headers["Content-Type"], "application/json");
    // The body is a JSON string, so the quotes are part of it.
    EXPECT_EQ(nopin.body, R"("1500")") << nopin.body;
    // The id was given, but a request whose invoice failed is not kept, so no later fetch can take
    // it for a signed one.
    EXPECT_FALSE(pos->loadRequest("n"));
    auto bad = POS("POST", "/pos/v3/invoices", "", "{not json");
    EXPECT_EQ(bad.code, 400);
    EXPECT_NE(bad.body.find(R"("error":"Bad Request")"), std::string::npos);
}

// A request is forwarded within the E-SDC route's limit: one that grows beyond it when written
// out again (an invalid byte is read as U+FFFD, three bytes) is refused with 413 and never
// forwarded; a large one within it goes on whole, and both routes' grants of the decode
// budget are given back.
TEST_F(POSRoutes, LargeRequestsAreForwardedWithinTheLimit) {
    StartPOS();
    // The length of the field as the E-SDC API decoded it. It is written on a server thread and
    // read here, hence atomic.
    std::atomic<size_t> flag = 0;
    // The stub from SetUp is wrapped, not replaced, so invoices are still numbered, counted and
    // stored.
    auto create = invoices->create;
    invoices->create = [&](const model::InvoiceRequestDTO& dto) {
        flag = dto.Options ? dto.Options->OmitQRCodeGen.S.size() : 0;
        return create(dto);
    };
    auto send = [&](std::string_view id, size_t invalidBytes) {
        // The byte 0xFF can't occur in valid UTF-8, so each one is replaced as it is read and
        // triples in size when written out.
        const std::string body =
            Invoice().insert(1, R"("options":{"omitQRCodeGen":")" + std::string(invalidBytes, '\xff') + R"("},)");
        http::testing::Conn c(posServer->Port());
        if (!c.ok() || !c.Send(http::testing::Raw("POST", "/pos/v3/invoices", fmt::format("RequestId: {}\r\n", id), body)))
            return http::testing::Response{};
        return c.ReadResponse(false, 120000);
    };
    // What arrives is just over 6 MiB and is read; it is the copy written for the forward, at
    // three bytes for each invalid one, that goes beyond the limit.
    auto refused = send("big", 6 << 20);  // 18 MiB written out
    EXPECT_EQ(refused.code, 413) << refused.body.substr(0, 300);
    // Nothing was signed.
    EXPECT_EQ(created, 0);
    // The refusal must not name the inner route, which the POS never called.
    EXPECT_EQ(refused.body.find("/api/v3/invoices"), std::string::npos);

    auto ok = send("large", 1 << 20);
    EXPECT_EQ(ok.code, 200) << ok.body.substr(0, 300);
    EXPECT_EQ(flag, size_t{3} << 20);  // U+FFFD is three bytes
    // Polled, because the grants may be given back a moment after the client has read its answer.
    EXPECT_TRUE(esdc::api::testing::Eventually([&] { return api->Budget().Held() == 0; }));
}

// The forward of a large request to the device's own API decodes under the part of the POS
// route's grant lent to it, never waiting for room that its original holds: with a budget
// smaller than both routes' grants together it is answered at once, not after the wait with
// 503. It is logged as any exchange, without its ticket, and every byte lent is given back once.
TEST_F(POSRoutes, AForwardToTheOwnAPIDecodesUnderItsOriginalsGrant) {
    // The budget and the wait are set before StartPOS, so that the API starts with them. The body
    // is a little over 2 MiB.
    decodeMemory = 10 << 20;
    decodeWait = std::chrono::seconds(15);
    auto log = std::make_shared<logging::MemoryWriter>();
    exchange = log;
    StartPOS();
    std::atomic<size_t> heldWhileSigned = 0, waiting = 0;
    auto create = invoices->create;
    invoices->create = [&](const model::InvoiceRequestDTO& dto) {
        // Measured inside the signing, the moment at which the POS request is still open and the
        // forward has just been decoded.
        heldWhileSigned = api->Budget().Held();
        waiting = api->Budget().Waiting();
        return create(dto);
    };
    const std::string body = Invoice().insert(1, R"("options":{"omitQRCodeGen":")" + std::string(2 << 20, 'q') + R"("},)");
    http::testing::Conn c(posServer->Port());
    ASSERT_TRUE(c.ok() && c.Send(http::testing::Raw("POST", "/pos/v3/invoices", "RequestId: lent\r\n", body)));
    auto r = c.ReadResponse(false, 60000);
    ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
    EXPECT_EQ(created, 1);
    // The POS route keeps its request and copy counted while the invoice is made; the forward's
    // decoding was given back with its end.
    EXPECT_GT(heldWhileSigned, 0u);
    // Two bodies of about 2 MiB are the request and its copy, with 4 KiB to spare. A decoding of
    // the forward that still counted separately would go over this bound.
    EXPECT_LE(heldWhileSigned, 2 * body.size() + 4096);
    EXPECT_EQ(waiting, 0u);
    EXPECT_TRUE(esdc::api::testing::Eventually([&] { return api->Budget().Held() == 0; }));
    // The ticket ended with its call; one left alive would go on counting as a forward in flight.
    EXPECT_EQ(forwards->Live(), 0u);

    std::string record;
    // The record may come in several lines and after the answer, so all lines are joined afresh on
    // each try until the status line is among them.
    ASSERT_TRUE(esdc::api::testing::Eventually([&] {
        record.clear();
        for (const auto& line : log->Lines()) record += line;
        return record.find(" POST /api/v3/invoices 200 ") != std::string::npos;
    }));
    EXPECT_NE(record.find("> Requestid: lent"), std::string::npos) << record.substr(0, 2000);
    // The ticket's header must not appear in the log, not even by name.
    EXPECT_EQ(record.find(std::string(http::kForwardHeader)), std::string::npos) << record.substr(0, 2000);
}

TEST_F(POSRoutes, ReceiptImageHeadersAndConditions) {
    // Printing is off in both the settings and the request: an image depends on neither, only on
    // the saved request and a printer that can draw it.
    StartPOS({"pos.printer.printing-enabled=false"});
    ASSERT_EQ(POS("POST", "/pos/v3/invoices", "RequestId: r\r\n", Invoice(R"({"print":false})")).code, 200);
    EXPECT_TRUE(printer->Calls().empty());
    struct Case {
        std::string headers;
        std::string call;
    };
    // The two numbers are the font size and the line spacing the printer was asked for, 20 and 0
    // by default. Blanks and one sign are accepted, so "+18" is 18 and " -3 " is passed on as -3.
    // What is no whole number falls back to the default without an error: "12.5", "x", "+-1", and
    // 99999999999, which is too large for 32 bits.
    const Case cases[] = {
        {"", "png 20 0"},
        {"FontSize: 30\r\nLineSpacing: 4\r\n", "png 30 4"},
        {"FontSize:  -3 \r\n", "png -3 0"},
        {"FontSize: 12.5\r\nLineSpacing: x\r\n", "png 20 0"},
        {"FontSize: +18\r\nLineSpacing: +-1\r\n", "png 18 0"},
        {"FontSize: 99999999999\r\n", "png 20 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        auto r = POS("GET", "/pos/v3/receipts/r", c.headers);
        ASSERT_EQ(r.code, 200);
        EXPECT_EQ(r.headers["Content-Type"], "image/png");
        // The eight bytes are the PNG signature, all that the test's printer returns; they have to
        // arrive unchanged.
        EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n", 8));
        auto calls = printer->Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().starts_with(c.call + " ")) << calls.back();
        // The image is drawn from the POS journal, not from the one the E-SDC API sent.
        EXPECT_EQ(calls.back().find("E-SDC journal"), std::string::npos);
    }
    // A failure with no special cause counts as having no image, so it is answered with 204.
    printer->png = kvirn::Fail(Error::New("too big"));
    EXPECT_EQ(POS("GET", "/pos/v3/receipts/r").code, 204);
    // An image beyond the one-piece bound: the answer names the bound.
    const std::string beyond = "receipt: image of 575x24245 pixels is too large (at most 8192x20000)";
    // The cause decides the answer, not the text: with ErrImageTooLarge beneath it the same kind
    // of failure becomes a 422 that carries the message. Here 24245 rows are over the bound of
    // 20000.
    printer->png = kvirn::Fail(Error::WithCause(beyond, config::receipt::ErrImageTooLarge()));
    auto r = POS("GET", "/pos/v3/receipts/r");
    EXPECT_EQ(r.code, 422);
    EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, beyond);
}

TEST_F(POSRoutes, ReceiptWithoutPrinterIsNoContent) {
    // Set before StartPOS, so the service is built with no printer at all. Invoices must still be
    // made; only the image is missing.
    noPrinter = true;
    StartPOS();
    ASSERT_EQ(POS("POST", "/pos/v3/invoices", "RequestId: r\r\n", Invoice()).code, 200);
    EXPECT_EQ(POS("GET", "/pos/v3/receipts/r").code, 204);
}

TEST_F(POSRoutes, ReportsUseThePOSRowLengthAndPrint) {
    StartPOS({"pos.row-length=32", "reports.enabled=true"});
    // "TRUE" is accepted in capitals, and the language, a supported one this time, is handed on to
    // the report.
    auto d = POS("GET", "/pos/v3/reports/daily", "CloseDay: TRUE\r\nAccept-Language: sr-Latin-RS\r\n");
    EXPECT_EQ(d.code, 200);
    auto p = POS("GET", "/pos/v3/reports/periodic", "StartDate: 2024-01-01\r\n");
    EXPECT_EQ(p.code, 200);
    {
        std::lock_guard g(reports->mu);
        ASSERT_EQ(reports->calls.size(), 2u);
        // The row length is pos.row-length, so a report fits the POS paper as a receipt does.
        EXPECT_EQ(reports->calls[0], "daily close=true row=32 sr-Latin-RS");
        // The end date that was not sent shows as "none" and the missing uid as empty; without
        // Accept-Language the default language is used.
        EXPECT_EQ(reports->calls[1], "periodic uid= 2024-01-01..none sr-Cyrl-RS");
    }
    // Printed whatever printing-enabled says.
    EXPECT_EQ(printer->Calls().size(), 2u);
    // Reports refuse an unsupported language with 406, whereas an invoice falls back to the
    // default one.
    EXPECT_EQ(POS("GET", "/pos/v3/reports/daily", "Accept-Language: en-US\r\n").code, 406);
    EXPECT_EQ(POS("GET", "/pos/v3/reports/periodic", "EndDate: 2024-13-01\r\n").code, 400);
    // Switched off while the service runs: the next call must already see it.
    settings->Apply([](config::Config& c) { c.Reports.Enabled = false; });
    auto off = POS("GET", "/pos/v3/reports/daily");
    EXPECT_EQ(off.code, 405);
    EXPECT_EQ(off.body, "Module not activated");
}

TEST_F(POSRoutes, TextAndDrawer) {
    StartPOS({"pos.printer.printing-enabled=true", "pos.row-length=16"});
    EXPECT_EQ(POS("POST", "/pos/v3/print-text", "", R"({"value":"Hvala na poseti\nKasa 1"})").code, 200);
    // A null text is accepted and prints nothing, which is why the printer has two calls below and
    // not three.
    EXPECT_EQ(POS("POST", "/pos/v3/print-text", "", R"({"value":null})").code, 200);
    EXPECT_EQ(POS("POST", "/pos/v3/print-text", "", "[").code, 400);
    EXPECT_EQ(POS("POST", "/pos/v3/open-drawer").code, 200);
    auto calls = printer->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Each line is filled up with spaces to the row length of 16, and "\n" becomes "\r\n": "Hvala
    // na poseti" has 15 characters and gets one space, "Kasa 1" has 6 and gets ten.
    EXPECT_EQ(calls[0], "text Hvala na poseti \r\nKasa 1          ");
    EXPECT_EQ(calls[1], "drawer");
    settings->Apply([](config::Config& c) { c.Agent.Printer.PrintingEnabled = false; });
    // With printing off both routes still answer 200 but leave the printer alone, so the count
    // stays at 2.
    EXPECT_EQ(POS("POST", "/pos/v3/print-text", "", R"({"value":"x"})").code, 200);
    EXPECT_EQ(POS("POST", "/pos/v3/open-drawer").code, 200);
    EXPECT_EQ(printer->Calls().size(), 2u);
}

// A route that acts (closes the day, reprints, prints a text, opens the drawer) is admitted
// before it acts: under a share too full for its answer it is refused with 503 and does
// nothing; admitted, it acts and answers, never refused after.
TEST_F(POSRoutes, ARouteThatActsIsRefusedBeforeActingOrActsAndAnswers) {
    posOptions.RateWindow = std::chrono::seconds(300);  // the stuck reader stays, however slow the machine
    // These limits make one client's share 32 MiB, small enough for a single large answer to use
    // up nearly all of it.
    posOptions.MemoryBudget = 64 << 20;
    posOptions.PeerBudget = 32 << 20;
    posOptions.FiscalMemory = 0;
    StartPOS({"pos.printer.printing-enabled=true", "reports.enabled=true"});
    // Made while the share is still free, so that "r1" has a saved request and fetching it would
    // really reprint.
    ASSERT_EQ(POS("POST", "/pos/v3/invoices", "RequestId: r1\r\n", Invoice()).code, 200);
    {
        std::lock_guard g(invoices->mu);
        invoices->stored["r1"].Journal = std::string(40 << 10, 'j');  // its reprint reserves 160 KiB
        // Without a saved request its own journal is passed on: an answer of 8 MiB less 32 KiB,
        // more than the sockets take on their way, which reserves all of the share but 127 KiB.
        invoices->stored["plain"] = Signed("AB12CD34-AB12CD34-9");
        // The size of the answer with its short journal. Taking it off below leaves the long
        // journal just the room that the rest of the answer doesn't need.
        const size_t rest = json::Marshal(invoices->stored["plain"]).size();
        // The answer comes to 33 bytes less than 8 MiB - 32 KiB: 20 are spared here and the 13 of
        // the old journal fall away. Reserved at four times its size, as the 40 KiB above reserve
        // 160, it takes about 32 MiB - 128 KiB, so the reprint of "r1" no longer fits.
        invoices->stored["plain"].Journal = std::string((8 << 20) - (32 << 10) - rest - 20, 'p');
    }
    const size_t printed = printer->Calls().size();
    auto stuck = std::make_unique<http::testing::Conn>(posServer->Port(), false, 4096);
    ASSERT_TRUE(stuck->Send(http::testing::Raw("GET", "/pos/v3/invoices/plain")));
    // Once the head has arrived the answer is under way and its memory is reserved. The client
    // reads no further, so the rest stays unsent and the share stays full.
    ASSERT_TRUE(stuck->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));

    struct Case {
        const char *method, *target, *headers, *body;
        const char* call;  // what the printer was asked, if it acted
    };
    // A null call marks a route that must be refused: the report and the reprint need more than
    // what is left of the share, while the small answers of the text and the drawer still fit.
    const Case cases[] = {
        {"GET", "/pos/v3/reports/daily", "CloseDay: true\r\n", "", nullptr},
        {"GET", "/pos/v3/invoices/r1", "", "", nullptr},
        {"POST", "/pos/v3/print-text", "", R"({"value":"x"})", "text x"},
        {"POST", "/pos/v3/open-drawer", "", "", "drawer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto before = printer->Calls();
        auto r = POS(c.method, c.target, c.headers, c.body);
        auto after = printer->Calls();
        EXPECT_EQ(r.code, c.call ? 200 : 503);
        if (!c.call) {
            EXPECT_EQ(r.headers["Retry-After"], "5");
            // The whole list is compared, so a reprint started before the refusal would show.
            EXPECT_EQ(after, before);
        } else {
            ASSERT_EQ(after.size(), before.size() + 1);
            EXPECT_EQ(after.back().substr(0, std::string_view(c.call).size()), c.call);
        }
    }
    {
        std::lock_guard g(reports->mu);
        EXPECT_TRUE(reports->calls.empty()) << "the day was closed though refused";
    }

    // With the share free again, the day is closed once and answered, the reprint printed.
    stuck.reset();
    http::testing::Response closed;
    // The memory comes back some time after the reader is dropped, so the call is repeated while
    // it gets 503. Repeating it can't close the day twice, since a refused call does nothing; the
    // count of one below proves it.
    ASSERT_TRUE(http::testing::Eventually([&] { return (closed = POS("GET", "/pos/v3/reports/daily", "CloseDay: true\r\n")).code != 503; }));
    EXPECT_EQ(closed.code, 200);
    EXPECT_EQ(POS("GET", "/pos/v3/invoices/r1").code, 200);
    {
        std::lock_guard g(reports->mu);
        EXPECT_EQ(reports->calls.size(), 1u);
    }
    EXPECT_EQ(printer->Calls().size(), printed + 2 + 2);  // text and drawer, report and reprint
}

// Routes that only pass on the call and the answer. The PIN body goes through as sent, whether a
// JSON string or a bare number.
TEST_F(POSRoutes, PlainProxies) {
    StartPOS();
    auto st = POS("GET", "/pos/v3/status");
    EXPECT_EQ(st.code, 200);
    EXPECT_EQ(st.headers["Content-Type"], "application/json");
    auto pin = POS("POST", "/pos/v3/pin", "", "\"1234\"");
    EXPECT_EQ(pin.code, 200);
    // Quoted, as the answer is a JSON string passed on unchanged.
    EXPECT_EQ(pin.body, R"("0100")");
    auto wrong = POS("POST", "/pos/v3/pin", "", "9999");
    EXPECT_EQ(wrong.body, R"("2100")");
    EXPECT_EQ(POS("GET", "/pos/v3/attention").code, 200);
    EXPECT_EQ(POS("GET", "/pos/v3/subject").code, 200);
    EXPECT_EQ(POS("GET", "/pos/v3/environment-parameters").code, 200);
    // A known path with a method it doesn't have is 405; an unknown path is 404.
    EXPECT_EQ(POS("PUT", "/pos/v3/pin").code, 405);
    EXPECT_EQ(POS("GET", "/pos/v3/nothing").code, 404);
}

TEST_F(POSRoutes, AFailedJournalLeavesItNullAndStillPrints) {
    const std::string tmpl = dir.path + "/broken.tmpl";
    // The opening brackets are never closed, so the template can't be parsed and making any
    // journal from it fails.
    std::ofstream(tmpl) << "[[ nope";
    StartPOS({"pos.printer.printing-enabled=true", "pos.receipt-template=" + tmpl});
    logging::Capture logs;
    auto r = POS("POST", "/pos/v3/invoices", "RequestId: j\r\n", Invoice());
    ASSERT_EQ(r.code, 200);
    // The journal is null, not the E-SDC API's own: that one must not pass for the POS receipt.
    EXPECT_NE(r.body.find(R"("journal":null)"), std::string::npos) << r.body;
    EXPECT_EQ(logs.Count({"Failed to create journal"}), 1u);
    ASSERT_EQ(printer->Calls().size(), 1u);
    // By now the invoice is signed, so it is still given to the printer, with no journal text.
    EXPECT_EQ(printer->Calls()[0], "invoice AB12CD34-AB12CD34-1 <none>");
    EXPECT_TRUE(pos->loadRequest("j"));
}

// Thirty invoices from six threads, each with an id found nowhere else, to show that calls share
// nothing that could mix them up.
TEST_F(POSRoutes, ConcurrentCallsEachKeepTheirOwnRequest) {
    StartPOS();
    constexpr int kThreads = 6, kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread 2's fourth invoice, for example, is "t2 3". The same text is sent as the
                // receipt's message, which ties the saved content to its file.
                std::string id = "t" + std::to_string(t) + " " + std::to_string(i);
                auto r = POS("POST", "/pos/v3/invoices", "RequestId: " + id + "\r\n",
                             Invoice(R"({"message":")" + id + R"("})"));
                if (r.code == 200) ++ok;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string id = "t" + std::to_string(t) + " " + std::to_string(i);
            auto saved = pos->loadRequest(id);
            ASSERT_TRUE(saved) << id;
            // A request saved under another call's id would carry that call's message.
            EXPECT_EQ(saved->JournalOptions->Message, id);
        }
}

// A scripted E-SDC API at pos.sdc-url.
class POSForwarding : public POSFixture {
protected:
    // Sends from a chosen loopback address, so that the server takes the callers for different
    // clients. A send that fails gives an empty response, which the caller's check of the code
    // then catches.
    http::testing::Response GetFrom(const char* from, const char* target) {
        http::testing::Conn c(posServer->Port(), http::testing::From{from});
        if (!c.Send(http::testing::Raw("GET", target))) return {};
        return c.ReadResponse();
    }
    ScriptedSDC sdc;
};

TEST_F(POSForwarding, URLsHeadersAndBareStatuses) {
    // The base ends in "/api//" on purpose: it must be cut back to the host before the path is
    // added, or the path would hold "/api" twice.
    StartPOS({}, "http://127.0.0.1:" + std::to_string(sdc.Port()) + "/api//");
    // The status path is told by its URL; the invoice calls pick their answer through the
    // RequestId, which the POS forwards.
    sdc.Set([](http::ResponseWriter& w, http::Request& r) {
        if (r.Url.Path == "/api/v3/status") {
            w.Header().Set("Content-Type", "text/x-odd");
            w.Header().Set("X-Other", "1");
            w.WriteHeader(203);
            (void)w.Write("raw");
            return;
        }
        if (r.Header.Get("RequestId") == "406") return w.WriteHeader(406);
        if (r.Header.Get("RequestId") == "400") {
            w.Header().Set("Content-Type", "text/plain");
            w.WriteHeader(400);
            (void)w.Write(R"({"message":"bad"})");
            return;
        }
        if (r.Header.Get("RequestId") == "garbage") {
            w.WriteHeader(200);
            (void)w.Write("<html>");
            return;
        }
        if (r.Header.Get("RequestId") == "500") {
            w.WriteHeader(500);
            (void)w.Write("oops");
            return;
        }
        // What is left is the fetch of "a+b": a 200 with nothing in it.
        w.WriteHeader(200);  // an empty body
    });
    auto st = POS("GET", "/pos/v3/status", "Accept-Language: sr-Latin-RS\r\n");
    // A plain proxy passes on an unusual status, the body and the content type, but not other
    // headers such as X-Other.
    EXPECT_EQ(st.code, 203);
    EXPECT_EQ(st.body, "raw");
    EXPECT_EQ(st.headers["Content-Type"], "text/x-odd");
    EXPECT_EQ(st.headers.count("X-Other"), 0u);
    // For an invoice these statuses are passed on bare: the "oops" of the 500 doesn't reach the
    // POS.
    for (const char* code : {"406", "500"}) {
        auto r = POS("POST", "/pos/v3/invoices", std::string("RequestId: ") + code + "\r\n", Invoice());
        EXPECT_EQ(r.code, std::stoi(code));
        EXPECT_EQ(r.body, "");
    }
    auto bad = POS("POST", "/pos/v3/invoices", "RequestId: 400\r\n", Invoice());
    EXPECT_EQ(bad.code, 400);
    // The body of a 400 is kept, but it is labelled JSON although the E-SDC API called it plain
    // text.
    EXPECT_EQ(bad.headers["Content-Type"], "application/json");
    EXPECT_EQ(bad.body, R"({"message":"bad"})");
    // A 200 that is no invoice response is the E-SDC API failing; nothing is saved.
    auto garbage = POS("POST", "/pos/v3/invoices", "RequestId: garbage\r\n", Invoice());
    // Answered like an E-SDC API that can't be reached, although it did send a 200.
    EXPECT_EQ(garbage.code, 423);
    EXPECT_EQ(garbage.body, R"("1999")");
    EXPECT_FALSE(pos->loadRequest("garbage"));
    auto empty = POS("GET", "/pos/v3/invoices/a+b");
    // An empty 200 means that there is no such invoice, which the POS is told as a 404.
    EXPECT_EQ(empty.code, 404);
    EXPECT_EQ(empty.body, "");

    auto calls = sdc.Calls();
    // The status, four invoices and one fetch: no call is tried a second time, not even after the
    // 500.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].target, "/api/v3/status");  // "/api//" of the base is gone
    EXPECT_EQ(calls[0].header.Get("Accept-Language"), "sr-Latin-RS");
    // Set by the POS itself, as the client sent no Accept header.
    EXPECT_EQ(calls[0].header.Get("Accept"), "application/json");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].target, "/api/v3/invoices");
    EXPECT_EQ(calls[1].header.Get("Accept-Language"), "sr-Cyrl-RS");
    EXPECT_EQ(calls[1].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(calls[1].header.Get("Requestid"), "406");
    // The request goes on whole, "journalOptions" null when the call had none.
    EXPECT_NE(calls[1].body.find(R"("journalOptions":null)"), std::string::npos) << calls[1].body;
    EXPECT_NE(calls[1].body.find(R"("cashier":"Ana")"), std::string::npos);
    // The plus is escaped in the forwarded path, so the E-SDC API decodes the very id the POS
    // asked for.
    EXPECT_EQ(calls[5].target, "/api/v3/invoices/a%2Bb");
}

TEST_F(POSForwarding, UnreachableESDCAPIIs1999) {
    // A free port with no listener, so connecting to it fails.
    uint16_t closed = rig::FreePort();
    StartPOS({}, "http://127.0.0.1:" + std::to_string(closed) + "/api");
    // A plain proxy, a fetch and an image: all three report the failure in the same way, with the
    // image route giving no 204 for it.
    for (auto [method, target] : {std::pair{"GET", "/pos/v3/status"}, {"GET", "/pos/v3/invoices/x"},
                                  {"GET", "/pos/v3/receipts/x"}}) {
        SCOPED_TRACE(target);
        auto r = POS(method, target);
        EXPECT_EQ(r.code, 423);
        EXPECT_EQ(r.body, R"("1999")");
    }
    auto inv = POS("POST", "/pos/v3/invoices", "", Invoice());
    EXPECT_EQ(inv.code, 423);
    auto n = notes.Get();
    EXPECT_FALSE(n.empty());
    // The failure is also reported as a note, not just answered.
    EXPECT_EQ(n.back(), "error.unexpected-error");
}

// A busy answer of the E-SDC API reaches the POS with its Retry-After; an API on another
// device is sent no ticket.
TEST_F(POSForwarding, ABusyAnswerKeepsItsRetryAfter) {
    // The script's port is not server.port, so although the host is loopback this API doesn't
    // count as the device's own.
    StartPOS({}, "http://127.0.0.1:" + std::to_string(sdc.Port()) + "/api");
    sdc.Set([](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Retry-After", "7");
        http::Error(w, "the server is busy, try again", 503);
    });
    for (auto [method, target] : {std::pair{"POST", "/pos/v3/invoices"}, {"GET", "/pos/v3/status"}}) {
        SCOPED_TRACE(target);
        auto r = POS(method, target, "", method == std::string("POST") ? Invoice() : "");
        EXPECT_EQ(r.code, 503);
        // Holds for the invoice route as well as the plain proxy, which handle answers separately.
        EXPECT_EQ(r.headers["Retry-After"], "7");
    }
    ASSERT_EQ(sdc.Calls().size(), 2u);
    // A ticket means something only to the process that issued it.
    EXPECT_FALSE(sdc.Calls()[0].header.Has(http::kForwardHeader));
}

// An API that is this device's own by its URL gets a ticket with each call made for a POS,
// a new one each time, ended with the call.
TEST_F(POSForwarding, TheOwnAPIGetsATicket) {
    // server.port is set to the script's port, so the URL passes for this device's own API and the
    // script can see the ticket that is sent with each call.
    StartPOS({"server.port=" + std::to_string(sdc.Port())}, "http://localhost:" + std::to_string(sdc.Port()));
    (void)POS("POST", "/pos/v3/invoices", "", Invoice());
    (void)POS("GET", "/pos/v3/status");
    (void)POS("GET", "/pos/v3/invoices/x");
    auto calls = sdc.Calls();
    ASSERT_EQ(calls.size(), 3u);
    std::set<std::string> tickets;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(c.header.Get(http::kForwardHeader).size(), 32u);
        tickets.insert(c.header.Get(http::kForwardHeader));
    }
    // Three different values: a ticket is not used again for the next call.
    EXPECT_EQ(tickets.size(), 3u);
    EXPECT_EQ(forwards->Live(), 0u);
}

// An original whose client leaves ends its wait: its GET forward is abandoned, its ticket
// ended and its place among the forwards freed, its worker's place goes to the next request,
// and nothing is reported.
// One worker and no place to wait beside it: the next runs only once the original has ended.
TEST_F(POSForwarding, AnOriginalWhoseClientLeavesAbandonsItsForwardAndFreesItsPlaces) {
    posOptions.MaxWorkers = 1;
    posOptions.MaxWaiting = 0;
    StartPOS({"server.port=" + std::to_string(sdc.Port())}, "http://localhost:" + std::to_string(sdc.Port()));
    std::atomic<bool> began{false}, abandoned{false};
    sdc.Set([&](http::ResponseWriter& w, http::Request& r) {
        if (!r.Url.Path.ends_with("/next")) {
            began = true;
            // Signals that the caller of the scripted API has gone, which here is the POS dropping
            // its forward.
            const auto done = r.Done();
            // Stays false if the wait runs out, so a forward that was never dropped can't pass for
            // an abandoned one.
            abandoned = http::testing::Eventually([&] { return done.stop_requested(); });
            return;
        }
        w.WriteHeader(200);
    });
    // One route reads the answer as an invoice and the other passes it on as it is; both have to
    // let go of their forward.
    for (const char* target : {"/pos/v3/invoices/held", "/pos/v3/environment-parameters"}) {
        SCOPED_TRACE(target);
        began = abandoned = false;
        auto original = std::make_unique<http::testing::Conn>(posServer->Port(), http::testing::From{"127.0.0.5"});
        ASSERT_TRUE(original->Send(http::testing::Raw("GET", target)));
        ASSERT_TRUE(http::testing::Eventually([&] { return began.load(); }));
        // While the forward runs it holds its place, so the zero further down shows a place really
        // given back.
        EXPECT_EQ(forwards->Placed(), 1u);
        original.reset();
        EXPECT_TRUE(http::testing::Eventually([&] { return abandoned.load(); })) << "the forward goes on";
        EXPECT_TRUE(http::testing::Eventually([&] { return forwards->Live() == 0 && forwards->Placed() == 0; }));
        // The only worker serves this call, so a worker still waiting for the abandoned forward
        // would keep it from being answered 404.
        auto next = GetFrom("127.0.0.6", "/pos/v3/invoices/next");
        EXPECT_EQ(next.code, 404) << "an empty answer is no invoice";
    }
    for (const auto& n : notes.Get()) EXPECT_NE(n, "error.unexpected-error") << "a client that left is nobody's failure";
}

// Beyond the places of the forwards in flight an original waits; beyond their queue it is
// told to retry, and its forward is never sent.
TEST_F(POSForwarding, AnOriginalBeyondTheForwardsQueueIsToldToRetry) {
    // One forward in flight and one waiting for its place. It replaces the fixture's own before
    // StartPOS, so the service gets this one.
    forwards = std::make_shared<http::Forwards>(1, 1);
    StartPOS({"server.port=" + std::to_string(sdc.Port())}, "http://localhost:" + std::to_string(sdc.Port()));
    std::atomic<bool> open{false};
    std::atomic<int> began{0};
    sdc.Set([&](http::ResponseWriter& w, http::Request&) {
        ++began;
        // Keeps the first forward in its place until the third client has been refused.
        ASSERT_TRUE(http::testing::Eventually([&] { return open.load(); }));
        w.WriteHeader(200);
    });
    std::vector<std::unique_ptr<http::testing::Conn>> kept;
    for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
        kept.push_back(std::make_unique<http::testing::Conn>(posServer->Port(), http::testing::From{from}));
        ASSERT_TRUE(kept.back()->Send(http::testing::Raw("GET", "/pos/v3/invoices/x")));
    }
    // One original is now at the API and the other in the queue; which is which doesn't matter.
    // Only then are both limits reached, so the next one is sure to be refused.
    ASSERT_TRUE(http::testing::Eventually([&] { return began == 1 && forwards->Queued() == 1; }));
    auto refused = GetFrom("127.0.0.7", "/pos/v3/subject");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.headers["Retry-After"], "1");
    open = true;
    // The one that waited goes ahead once the first is done, and both get 404 for an empty answer.
    for (auto& c : kept) EXPECT_EQ(c->ReadResponse().code, 404);
    EXPECT_EQ(began, 2);
    // Two and not three: the refused call never reached the API.
    EXPECT_EQ(sdc.Calls().size(), 2u);
}

TEST(SDCURL, OwnAPIFromSettings) {
    // The API is our own only with plain http, a loopback host and the port of server.port. The
    // letter case of the host doesn't matter and all of 127.x.x.x counts, as in 127.3.0.9. A URL
    // without a port means 80, which is not 8787, so it isn't ours; with no URL at all it is.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"http://localhost:8787/api", true},
        {"http://LOCALHOST:8787", true},
        {"http://127.0.0.1:8787/api/", true},
        {"http://127.3.0.9:8787", true},
        {"http://[::1]:8787/api", true},
        {"https://localhost:8787/api", false},
        {"http://localhost:8788/api", false},
        {"http://localhost/api", false},
        {"http://10.1.1.1:8787/api", false},
        {"http://other.example:8787", false},
        {"http://[::2]:8787", false},
    };
    for (const auto& [url, own] : cases) {
        SCOPED_TRACE(url);
        auto s = config::Defaults({"server.port=8787", "pos.sdc-url=" + url});
        ASSERT_TRUE(s) << s.error().Text();
        // Built with the constructor, which takes settings alone; New would fail because the other
        // collaborators are missing.
        Service svc({.Settings = *s});
        EXPECT_EQ(svc.sdcIsOwn(), own);
    }
}

TEST(SDCURL, BaseFromSettings) {
    struct Case {
        std::string sdcURL;
        std::string want;
    };
    // Each "/api" in the base is taken out, not just the last, and so is a trailing slash:
    // "/x/apix/api" becomes "/xx". The path added afterwards brings its own "/api", so a base
    // works with or without it.
    const Case cases[] = {
        {"", "http://localhost:8787/api/v3/invoices"},
        {"https://other.example/api/", "https://other.example/api/v3/invoices"},
        {"http://10.1.1.1:8888", "http://10.1.1.1:8888/api/v3/invoices"},
        {"http://h/x/apix/api", "http://h/xx/api/v3/invoices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdcURL);
        auto s = config::Defaults({"server.port=8787", "pos.sdc-url=" + c.sdcURL});
        ASSERT_TRUE(s) << s.error().Text();
        Service svc({.Settings = *s});
        EXPECT_EQ(svc.sdcURL("/api/v3/invoices"), c.want);
    }
}

}  // namespace
}  // namespace kvirn::agent

namespace kvirn::agent {
namespace {

// https to pos.sdc-url is checked against the roots: an openssl server with a certificate
// that no root vouches for is refused, and accepted once the environment names it as a root.
TEST_F(POSForwarding, HTTPSIsVerifiedAgainstTheRoots) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    const std::string d = dir.path;
    ASSERT_EQ(rig::MakeLoopbackCert(d, "localhost"), 0);
    const uint16_t port = rig::FreePort();
    pid_t pid = -1;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", d + "/cert.pem", "-key", d + "/key.pem", "-www", "-quiet"};
    // posix_spawnp wants a null-terminated array of writable strings. The pointers lead into argv,
    // which must therefore stay unchanged until the spawn.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, args.data(), environ), 0);
    // Stops the server however the test ends, as a failed ASSERT returns early from the function.
    struct Reap {
        pid_t pid;
        ~Reap() { rig::Stop(pid); }
    } reap{pid};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server needs a moment before it listens. Without this wait the first call could fail for
    // want of a connection and would pass for a refused certificate, since both give 423.
    while (!http::testing::Conn(port).ok() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    StartPOS({}, "https://127.0.0.1:" + std::to_string(port) + "/api");
    auto refused = POS("GET", "/pos/v3/status");
    EXPECT_EQ(refused.code, 423);
    EXPECT_EQ(refused.body, R"("1999")");

    // OpenSSL reads its roots from the file that this variable names. It is set while the service
    // runs, so the next call has to load the roots anew. It applies to the whole process and is
    // cleared right after the call, before any check.
    setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
    auto trusted = POS("GET", "/pos/v3/status");
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(trusted.code, 200);
    // The status page of openssl's test server names its command, so the text proves that the
    // answer came over the verified connection.
    EXPECT_NE(trusted.body.find("s_server"), std::string::npos) << trusted.body;
}

}  // namespace
}  // namespace kvirn::agent
