/*
 * Exercises the HTTP API through a server that the fixture starts: tests send requests over
 * loopback sockets and compare status, headers and body, while the locale test calls the API
 * object directly. Behind the routes stand fakes, which a test steers by assigning results or
 * callbacks and which record what reached them. Limits such as decodeWait, keepAlive and
 * serverOptions are set before Start(), so that the server comes up with them. The fakes are
 * called from server threads, so their records are read under their mutex or after the answer has
 * arrived.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "esdc/api/testing/fixture.hpp"
#include "esdc/invoice/turns.hpp"
#include "esdc/invoice/validation_error.hpp"
#include "logging/capture.hpp"
#include "lib/http/forwards.hpp"
#include "lib/text/text.hpp"
#include "rig/isolated.hpp"
#include "rig/tool.hpp"

namespace kvirn::esdc::api {
namespace {

using namespace std::chrono_literals;
using testing::APIFixture;
using testing::Eventually;

// The fake service's answer on success. Its instant carries the offset +01:00, so a test can tell
// the local time 10:20:30 from 09:20:30 in UTC.
model::InvoiceResponse Signed() {
    model::InvoiceResponse r;
    r.InvoiceNumber = "AB12CD34-AB12CD34-7";
    r.SdcDateTime = *model::ParseInstant("2024-03-05T10:20:30+01:00");
    return r;
}

class API : public APIFixture {};

TEST_F(API, LocaleFromAcceptLanguage) {
    Start();
    struct Case {
        const char* header;  // nullptr: no header
        std::string tag;     // empty: refused
        std::string refused;
    };
    // Parts between semicolons that name no supported tag are passed over, so "en;sr-Cyrl-RS"
    // gives sr-Cyrl-RS. A comma does not separate, letter case counts and a leading blank is not
    // trimmed, so such values are refused although a supported tag can be read in them.
    const Case cases[] = {
        {nullptr, "sr-Cyrl-RS", ""},
        {"", "sr-Cyrl-RS", ""},
        {"sr-Latin-RS", "sr-Latin-RS", ""},
        {"sr-Latin-RS;q=0.9", "sr-Latin-RS", ""},
        {"en;sr-Cyrl-RS", "sr-Cyrl-RS", ""},
        {"sr-Latin-RS,en;q=0.5", "", "sr-Latin-RS,en;q=0.5"},
        {"sr-latin-rs", "", "sr-latin-rs"},
        {" sr-Latin-RS", "", " sr-Latin-RS"},
        {"en-US", "", "en-US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        http::Request r;
        // Leaving the field out and sending it empty are separate cases, though both end at the
        // default sr-Cyrl-RS.
        if (c.header) r.Header.Set("Accept-Language", c.header);
        auto l = api->Locale(r);
        if (c.tag.empty()) {
            ASSERT_FALSE(l);
            ASSERT_NE(l.error().As<LocaleError>(), nullptr);
            // The error carries the whole header value, weight included, not just the part that
            // did not match.
            EXPECT_EQ(l.error().As<LocaleError>()->Tag, c.refused);
            EXPECT_EQ(l.error().Text(), "locale not supported: " + c.refused);
        } else {
            ASSERT_TRUE(l);
            EXPECT_EQ(l->Tag(), c.tag);
        }
    }
}

TEST_F(API, CreateInvoiceAnswers) {
    Start();
    // The cashier's name picks the outcome, so one fake covers an error with a code, an error
    // without one, a validation error and, for any other name, a signed invoice.
    invoices->create = [](const model::InvoiceRequestDTO& dto) -> Result<model::InvoiceResponse> {
        const std::string& cashier = dto.Cashier.String();
        if (cashier == "nopin") return kvirn::Fail(sdcerr::PinRequired());
        if (cashier == "plain") return kvirn::Fail(Error::New("disk gone"));
        if (cashier == "label")
            return kvirn::Fail(invoice::ValidationError::Single("Request validation failed", "items[0].labels[1]",
                                                                 sdcerr::code::InvalidTaxLabels)
                                   .ToError());
        return Signed();
    };
    const std::string lang = "Accept-Language: sr-Latin-RS\r\n";
    auto ok = Do("POST", "/api/v3/invoices", lang + "RequestId: Req-1\r\n", R"({"cashier":"ana"})");
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.headers["Requestid"], "Req-1");
    EXPECT_EQ(ok.headers["Content-Type"], "application/json");
    // The closing quote right after the seconds is part of the check: the time is printed as local
    // time, with neither offset nor fraction.
    EXPECT_NE(ok.body.find(R"("sdcDateTime":"2024-03-05T10:20:30")"), std::string::npos) << ok.body;
    EXPECT_EQ(invoices->lastID, "Req-1");
    EXPECT_EQ(invoices->lastLocale.Tag(), "sr-Latin-RS");

    // No RequestId header: no identifier at all; an empty one is passed as empty.
    EXPECT_EQ(Do("POST", "/API/V3/Invoices", "", R"({})").code, 200);
    EXPECT_EQ(invoices->lastID, std::nullopt);
    // The request before this one left sr-Latin-RS here, so the default is seen to be chosen anew
    // for a request without the header.
    EXPECT_EQ(invoices->lastLocale.Tag(), "sr-Cyrl-RS");
    EXPECT_EQ(Do("POST", "/api/v3/invoices", "RequestId: \r\n", R"({})").code, 200);
    EXPECT_EQ(invoices->lastID, "");

    auto nopin = Do("POST", "/api/v3/invoices", "RequestId: r2\r\n", R"({"cashier":"nopin"})");
    EXPECT_EQ(nopin.code, 423);
    // A failure with a code is answered by the code alone as a JSON string, so the quotes belong
    // to the body. The RequestId is still echoed, as the service was reached.
    EXPECT_EQ(nopin.body, R"("1500")");
    EXPECT_EQ(nopin.headers["Requestid"], "r2");

    auto plain = Do("POST", "/api/v3/invoices", "", R"({"cashier":"plain"})");
    // An error without a code falls back to 1999. Its own text, "disk gone", does not reach the
    // client.
    EXPECT_EQ(plain.code, 423);
    EXPECT_EQ(plain.body, R"("1999")");
    // One notification for each of the two failures, in order, and none for the three signed
    // invoices. The validation failure comes after this check, so nothing is said here about
    // whether it notifies.
    EXPECT_EQ(notes.Get(), (std::vector<std::string>{"1500", "error.unexpected-error"}));

    auto label = Do("POST", "/api/v3/invoices", "", R"({"cashier":"label"})");
    EXPECT_EQ(label.code, 400);
    EXPECT_EQ(label.body,
              R"({"message":"Request validation failed","modelState":[{"property":"items[0].labels[1]","errors":["2310"]}]})");
}

// The invoice takes its turn at the card as its client: the front's key of the peer, or for a
// forward of this device's own the key of the terminal it was sent for; its cost is the body's
// size. Its client gone before its turn, it is answered 503 and raises no notification.
TEST_F(API, CreateInvoiceTakesItsTurnAsItsClient) {
    auto forwards = std::make_shared<http::Forwards>();
    serverOptions.Forwards = forwards;
    Start();
    // The addresses cover the ways a key is formed: IPv4 without its port, IPv6 cut to its first
    // four groups, and IPv4 mapped into IPv6 turned back into plain IPv4. The tickets stay in
    // these variables through the table, since a header counts only while its ticket lives.
    auto v4 = forwards->Issue("192.0.2.7:5555");
    auto v6 = forwards->Issue("[2001:db8:1:2:aa:bb:cc:dd]:5555");
    auto mapped = forwards->Issue("[::ffff:192.0.2.9]:5555");
    ASSERT_TRUE(v4 && v6 && mapped);
    // At 3 MiB this is above kLargeBody, so it is decoded under the budget, and its cost must
    // still be the full number of bytes.
    const std::string large = R"({"cashier":")" + std::string(3 << 20, 'a') + R"("})";
    struct Case {
        const char* from;  // the peer's loopback address
        std::string headers, body, key;
    };
    const Case cases[] = {
        {"127.0.0.1", "", R"({"cashier":"ana"})", "127.0.0.1"},
        {"127.0.0.9", "", R"({"cashier":"ana"})", "127.0.0.9"},
        {"127.0.0.9", "", large, "127.0.0.9"},
        {"127.0.0.1", fmt::format("{}: {}\r\n", http::kForwardHeader, v4->ID()), R"({})", "192.0.2.7"},
        {"127.0.0.1", fmt::format("{}: {}\r\n", http::kForwardHeader, v6->ID()), R"({})", "2001:db8:1:2::/64"},
        {"127.0.0.1", fmt::format("{}: {}\r\n", http::kForwardHeader, mapped->ID()), R"({})", "192.0.2.9"},
        // A field naming no live ticket counts for nothing.
        {"127.0.0.9", fmt::format("{}: not-a-ticket\r\n", http::kForwardHeader), R"({})", "127.0.0.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " from " + c.from);
        // The connection is bound to the case's own source address, because that address is the
        // key unless a live ticket names another.
        http::testing::Conn conn(port, http::testing::From{c.from});
        ASSERT_TRUE(conn.Send(http::testing::Raw("POST", "/api/v3/invoices",
                                                 "Content-Type: application/json\r\n" + c.headers, c.body)));
        EXPECT_EQ(conn.ReadResponse(false, 60000).code, 200);
        std::lock_guard g(invoices->mu);
        EXPECT_EQ(invoices->lastCaller.Key, c.key);
        EXPECT_EQ(invoices->lastCaller.Cost, c.body.size());
        EXPECT_FALSE(invoices->lastLeft);
    }

    // The client is still connected here. The service's error alone must lead to 503 with
    // Retry-After, not to a connection closed without an answer.
    invoices->create = [](const model::InvoiceRequestDTO&) -> Result<model::InvoiceResponse> {
        return kvirn::Fail(invoice::ErrClientGone());
    };
    auto left = Do("POST", "/api/v3/invoices", "", R"({})");
    EXPECT_EQ(left.code, 503);
    EXPECT_EQ(left.headers["Retry-After"], "1");
    EXPECT_TRUE(notes.Get().empty()) << notes.Get().front();
}

// A request in the chunked coding, so the server does not know its length ahead.
std::string Chunked(std::string_view target, std::string_view body) {
    std::string s = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                                target);
    // Each chunk is its size in hex, the data and a line end. A body of 2 MiB and 14 bytes becomes
    // 32 chunks headed "10000" and a last one headed "e"; the zero chunk after the loop ends the
    // body.
    for (size_t at = 0; at < body.size(); at += 65536) {
        std::string_view piece = body.substr(at, 65536);
        s += fmt::format("{:x}\r\n", piece.size());
        (s += piece) += "\r\n";
    }
    return s + "0\r\n\r\n";
}

// Bodies above 1 MiB, of known length or chunked, are decoded only under the decode budget:
// while it is full they wait, beyond the wait they get 503 with Retry-After, and they go on
// as soon as room is given back; small bodies never wait, and every grant is given back.
// A validation failure of many entries is logged with its first entries, within a few KiB,
// and how many more; one client's failures three times a minute, each client's apart.
TEST_F(API, ValidationFailuresAreLoggedShortAndAFewTimesAMinute) {
    Start();
    // With 800 entries the whole error is many times the 4096 bytes allowed to the log line, so
    // the line has to be shortened.
    invoice::ValidationError many{"Invoice Request validation failed", {}};
    for (int i = 0; i < 800; ++i)
        many.Errors.push_back({fmt::format("items[{}].quantity", i), std::vector<std::string>{"2800"}});
    invoices->create = [&](const model::InvoiceRequestDTO&) -> Result<model::InvoiceResponse> {
        return kvirn::Fail(many.ToError());
    };
    logging::Capture cap;
    // The source address stands for the client, so calls from two addresses are counted apart by
    // the log limit.
    auto send = [&](const char* from) {
        http::testing::Conn c(port, false, 0, from);
        EXPECT_TRUE(c.Send(http::testing::Raw("POST", "/api/v3/invoices", "", "{}")));
        return c.ReadResponse();
    };
    for (int i = 0; i < 6; ++i) {
        auto r = send("127.0.0.2");
        EXPECT_EQ(r.code, 400);
        // Shortening applies to the log alone: each of the six answers lists all 800 entries,
        // including those whose log line was left out.
        EXPECT_EQ(r.body, json::Marshal(many.Body())) << "the answer is whole";
    }
    EXPECT_EQ(send("127.0.0.3").code, 400);
    auto lines = cap.Find({"level=WARN", "msg=\"Invoice Request validation failed\""});
    ASSERT_EQ(lines.size(), 4u) << "three of one client, one of another";
    const std::string& line = lines[0];
    EXPECT_LT(line.size(), 4096u);
    auto at = line.find(" more=");
    ASSERT_NE(at, std::string::npos) << line;
    const int more = std::stoi(line.substr(at + 6));
    // Each entry holds two '[' ("items[i]", "errors":[), the list one more.
    const int shown = (static_cast<int>(std::count(line.begin(), line.end(), '[')) - 1) / 2;
    // A line with 41 opening brackets shows (41 - 1) / 2 = 20 entries and must then say more=780,
    // so that shown and left out add up to 800.
    EXPECT_GT(shown, 10) << line;
    EXPECT_EQ(shown + more, 800) << line;
    // The backslash is expected because the log field is itself quoted and escapes the quotes
    // inside it.
    EXPECT_NE(line.find(R"(items[0].quantity\")"), std::string::npos) << "the first entries";
}

// The invoice route asks the front whether its client has gone (Caller::Gone): an invoice
// refused so is not answered and its connection closes, nobody's failure, logged at INFO with
// the client a few times a minute. One whose wait the stopping server ends is told to retry.
TEST_F(API, AnInvoiceWhoseClientHasGoneIsNotAnswered) {
    Start();
    std::atomic<int> asked{0};
    invoices->createFor = [&](const model::InvoiceRequestDTO&,
                              const invoice::Caller& caller) -> Result<model::InvoiceResponse> {
        // Counted before the wait begins, so the test can tell from asked that this request has
        // reached the service and is waiting there.
        ++asked;
        // As the service does at the card: not signed once the caller has left.
        if (!Eventually([&] { return caller.Left(); }, 20s)) return Signed();
        return kvirn::Fail(invoice::ErrClientGone());
    };
    logging::Capture cap;
    for (int i = 1; i <= 5; ++i) {
        http::testing::Conn c(port, false, 0, "127.0.0.2");
        ASSERT_TRUE(c.Send(http::testing::Raw("POST", "/api/v3/invoices", "RequestId: r\r\n", "{}", false)));
        // The client may leave only once its invoice is with the service; leaving sooner would not
        // exercise the wait that Caller::Left ends.
        ASSERT_TRUE(Eventually([&] { return asked == i; }));
        ::shutdown(c.fd(), SHUT_WR);
        // Only the sending side was shut down, so an answer could still be read if one came. The
        // server closing with nothing in the buffer shows that none was sent.
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_EQ(c.Buffer(), "") << "no answer";
    }
    // Five invoices were refused, but one client gets three lines in the period. Nothing is logged
    // as an error and no notification is raised, since a client leaving is no fault of the device.
    EXPECT_EQ(cap.Count({"level=INFO", "msg=\"Invoice not signed: the client has gone\"", "client=127.0.0.2"}), 3u);
    EXPECT_EQ(cap.Count({"level=ERROR"}), 0u);
    EXPECT_TRUE(notes.Get().empty());

    // A new address has its own allowance of log lines. The missing line checked at the end
    // therefore means that none was due, not that the limit was used up.
    http::testing::Conn c(port, false, 0, "127.0.0.3");
    ASSERT_TRUE(c.Send(http::testing::Raw("POST", "/api/v3/invoices", "", "{}")));
    ASSERT_TRUE(Eventually([&] { return asked == 6; }));
    // Stopping makes caller.Left() true although this client is still connected, so the same
    // ErrClientGone must now be answered. Waiting for asked == 6 ensures that the stop meets an
    // invoice already in its wait.
    server->Stop(10s);
    auto r = c.ReadResponse();
    EXPECT_EQ(r.code, 503);
    EXPECT_EQ(r.headers["Retry-After"], "1");
    EXPECT_EQ(cap.Count({"Invoice not signed", "client=127.0.0.3"}), 0u);
}

TEST_F(API, LargeBodiesWaitForTheDecodeBudget) {
    // This bounds both halves of the loop: the refused request waits the full two seconds, and the
    // later one must see its room freed before they are over.
    decodeWait = 2s;
    Start();
    // Written on a server thread and read by the test, hence atomic. It keeps the length of the
    // decoded name, which shows whether the body was decoded whole.
    std::atomic<size_t> cashier = 0;
    invoices->create = [&](const model::InvoiceRequestDTO& dto) -> Result<model::InvoiceResponse> {
        cashier = dto.Cashier.S.size();
        return Signed();
    };
    const std::string large = R"({"cashier":")" + std::string(2 << 20, 'a') + R"("})";
    // The same body goes once with a Content-Length and once chunked, because the server cannot
    // judge an unannounced length beforehand and must still bring it under the budget.
    const std::function<http::testing::Response()> sends[] = {
        [&] { return Do("POST", "/api/v3/invoices", "Content-Type: application/json\r\n", large); },
        [&] {
            http::testing::Conn c(port);
            if (!c.Send(Chunked("/api/v3/invoices", large))) return http::testing::Response{};
            return c.ReadResponse(false, 60000);
        },
    };
    DecodeBudget& budget = api->Budget();
    for (const auto& send : sends) {
        // Taking the total leaves no room for even one byte, so any further grant has to wait. The
        // empty stop token never ends this call's own wait.
        auto held = budget.Take(budget.Total(), {});
        ASSERT_TRUE(held);
        auto busy = send();
        EXPECT_EQ(busy.code, 503) << busy.body;
        EXPECT_EQ(busy.headers["Retry-After"], "1");
        // The budget is still full here, so an immediate 200 shows that small bodies go around it.
        // The recorded length 5 is that of "small".
        EXPECT_EQ(Do("POST", "/api/v3/invoices", "", R"({"cashier":"small"})").code, 200);
        EXPECT_EQ(cashier, 5u);

        // The request blocks until it is answered, so it runs on another thread. Releasing only
        // after Waiting() reaches 1 makes sure that it really waited and did not simply find room.
        auto waited = std::async(std::launch::async, send);
        ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }, 30s));
        held->Release();
        auto answer = waited.get();
        EXPECT_EQ(answer.code, 200) << answer.body.substr(0, 300);
        EXPECT_EQ(cashier, size_t{2} << 20);
        // By the time the answer has been read the request's grant must be back; a leaked one
        // would also shrink the room for the second round.
        EXPECT_EQ(budget.Held(), 0u);
    }
}

TEST_F(API, CreateInvoiceRefusesBadBodiesAndLanguages) {
    Start();
    struct Case {
        std::string headers, body;
        int code;
        std::string message;  // of the Bad Request object; empty for 406
    };
    // An empty message means that the wording is not compared. The last body is valid JSON, so
    // only its language can be the reason for the refusal.
    const Case cases[] = {
        {"RequestId: x\r\n", "not json", 400, ""},
        {"RequestId: x\r\n", "", 400, ""},
        {"RequestId: x\r\n", R"({"cashier":)", 400, ""},
        {"RequestId: x\r\n", R"({"payment":[{"amount":"1e99999"}]})", 400, "decimal: invalid number"},
        {"RequestId: x\r\nAccept-Language: en-US\r\n", "{}", 406, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = Do("POST", "/api/v3/invoices", c.headers, c.body);
        EXPECT_EQ(r.code, c.code);
        // Every case sends a RequestId, yet a request refused before the service is called does
        // not get it echoed, unlike a failure of the service itself.
        EXPECT_EQ(r.headers.count("Requestid"), 0u);
        if (c.code == 406) {
            EXPECT_EQ(r.body, R"({"message":"Language not supported. Supported languages are: sr-Cyrl-RS, sr-Latin-RS",)"
                              R"("modelState":[{"property":"Accept-Language","errors":["en-US"]}]})");
            continue;
        }
        // The timestamp differs on every run, so the object is checked by its start, by the fixed
        // fields in the middle and by its end, where the Z marks UTC.
        EXPECT_TRUE(r.body.starts_with(R"({"error":"Bad Request","message":")")) << r.body;
        EXPECT_NE(r.body.find(R"(","path":"/api/v3/invoices","status":400,"timestamp":")"), std::string::npos) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"(Z"})")) << r.body;
        if (!c.message.empty()) {
            EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(invoices->lastID, std::nullopt);  // the service was never called
}

TEST_F(API, CreateInvoiceReadsAtMost16MiB) {
    Start();
    // A valid object followed by 17 MiB of blanks decodes (the rest is never read); an
    // object that only closes after 16 MiB is too large; a fault within the limit stays a
    // bad request.
    std::string padded = "{}" + std::string(17 << 20, ' ');
    EXPECT_EQ(Do("POST", "/api/v3/invoices", "", padded).code, 200);
    // The text runs past the limit before its closing quote, so the decoder needs bytes that it
    // may not read, and the answer is 413 rather than 400.
    std::string late = R"({"cashier":")" + std::string(17 << 20, 'a') + R"("})";
    auto r = Do("POST", "/api/v3/invoices", "", late);
    EXPECT_EQ(r.code, 413);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Payload Too Large","message":"http: request body too large",)"
                                   R"("path":"/api/v3/invoices","status":413,)"))
        << r.body;
    // The text has 12 bytes before it and 2 after it, so taking 14 off makes the body exactly
    // 16777216 bytes: the limit itself is still accepted.
    std::string exact = R"({"cashier":")" + std::string((16 << 20) - 14, 'a') + R"("})";
    ASSERT_EQ(exact.size(), size_t{16} << 20);
    EXPECT_EQ(Do("POST", "/api/v3/invoices", "", exact).code, 200);
    // The fault is at the twelfth byte, long before the limit, so it decides the answer although
    // the whole body is larger than 16 MiB.
    std::string broken = R"({"cashier":})" + std::string(17 << 20, ' ');
    EXPECT_EQ(Do("POST", "/api/v3/invoices", "", broken).code, 400);
}

TEST_F(API, GetInvoiceByRequestId) {
    Start();
    invoices->stored["AbC"] = Signed();
    invoices->stored["a b/c"] = Signed();
    auto found = Do("GET", "/Api/v3/Invoices/AbC");
    EXPECT_EQ(found.code, 200);
    EXPECT_NE(found.body.find("AB12CD34-AB12CD34-7"), std::string::npos);
    // The escapes are decoded within the identifier, giving "a b/c". The encoded slash must not
    // split the path, or the request would miss this route.
    EXPECT_EQ(Do("GET", "/api/v3/invoices/a%20b%2Fc").code, 200);
    // The path above matched in another letter case, but the identifier keeps its own: "abc" does
    // not find what is stored as "AbC".
    auto missing = Do("GET", "/api/v3/invoices/abc");
    EXPECT_EQ(missing.code, 404);
    EXPECT_EQ(missing.body, "");
    // "AbC" is still stored, so the error has to win over the stored invoice and be answered by
    // its code, not by 404.
    invoices->getError = sdcerr::CardNotPresent();
    auto nocard = Do("GET", "/api/v3/invoices/AbC");
    EXPECT_EQ(nocard.code, 423);
    EXPECT_EQ(nocard.body, R"("1300")");
}

// The stored answer's memory is reserved from its file's size before the file is read: one
// that does not fit its peer's share is refused with 503 and Retry-After, nothing read.
TEST_F(API, AStoredAnswerIsReservedFromItsFileSizeBeforeItIsRead) {
    // The peer's share of 8 MiB is far below the total of 64 MiB, so it is the share that refuses
    // the large answers.
    serverOptions.MemoryBudget = 64 << 20;
    serverOptions.PeerBudget = 8 << 20;
    serverOptions.FiscalMemory = 0;
    Start();
    struct Case {
        const char* id;
        uint64_t bytes;  // of the stored file
        int code;
        int reads;
    };
    // Sizes are file bytes, while the share is charged kStoredAnswerCost for each of them. The
    // quotient plus one is thus the first size whose charge exceeds 8 MiB, and the last case asks
    // for 2^40 bytes.
    const Case cases[] = {
        {"small", 1000, 200, 1},
        {"just", (8 << 20) / kStoredAnswerCost - 2048, 200, 1},  // the share less the head
        {"over", (8 << 20) / kStoredAnswerCost + 1, 503, 0},
        {"huge", uint64_t{1} << 40, 503, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        {
            // The lock ends with this block, before the request goes out, so that the fake can
            // take the same mutex while it answers.
            std::lock_guard l(invoices->mu);
            invoices->stored[c.id] = Signed();
            invoices->sizes[c.id] = c.bytes;
            invoices->reads = 0;
        }
        auto r = Do("GET", std::string("/api/v3/invoices/") + c.id);
        EXPECT_EQ(r.code, c.code);
        if (c.code == 503) EXPECT_EQ(r.headers["Retry-After"], "5");
        else EXPECT_NE(r.body.find("AB12CD34-AB12CD34-7"), std::string::npos);
        std::lock_guard l(invoices->mu);
        // Zero reads for the refused sizes shows that the refusal rests on the size alone; one
        // read for the others shows that the file is not read twice.
        EXPECT_EQ(invoices->reads, c.reads);
    }
}

TEST_F(API, VerifyPIN) {
    Start();
    struct Case {
        std::string body;
        int code;
        std::string answer;
        std::string passed;  // what the card received; empty: not called
    };
    // Blanks and quotes around digits are stripped, even doubled ones, but a quoted text that is
    // not all digits goes to the card with its quotes. Of 1025 characters the card gets the first
    // 1024. A wrong PIN is still a 200, with 2100 as its answer.
    const Case cases[] = {
        {"1234", 200, R"("0100")", "1234"},
        {"\"1234\"", 200, R"("0100")", "1234"},
        {"  \"\"1234\"\" \n", 200, R"("0100")", "1234"},
        {"\"12a4\"", 200, R"("2100")", "\"12a4\""},
        {"0000", 200, R"("2100")", "0000"},
        {"codeless", 423, R"("1999")", "codeless"},
        {std::string(1024, '1') + "9", 200, R"("2100")", std::string(1024, '1')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        auto r = Do("POST", "/api/v3/pin", "", c.body);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.body, c.answer);
        std::lock_guard l(card->mu);
        // Checked with ASSERT because back() on an empty vector is undefined.
        ASSERT_FALSE(card->pins.empty());
        EXPECT_EQ(card->pins.back(), c.passed);
    }
    // The three accepted PINs raise nothing; the four that follow raise one notification each, in
    // table order, and the error without a code appears under its general key.
    EXPECT_EQ(notes.Get(), (std::vector<std::string>{"2100", "2100", "error.unexpected-error", "2100"}));

    auto empty = Do("POST", "/api/v3/pin", "", "");
    EXPECT_EQ(empty.code, 400);
    EXPECT_NE(empty.body.find(R"("message":"Required request body is missing")"), std::string::npos);
}

TEST_F(API, AttentionStatusEnvironmentSubject) {
    Start();
    auto attention = [&] {
        auto r = Do("GET", "/api/v3/attention");
        EXPECT_EQ(r.code, 200);
        return r.body;
    };
    EXPECT_EQ(attention(), "");
    config->check = kvirn::Fail(sdcerr::ConfigurationMissing());
    // The body is the bare code as plain text, without the JSON quotes that other routes put
    // around it.
    EXPECT_EQ(attention(), "2400");
    card->pinEntered = kvirn::Fail(sdcerr::PinRequired());
    // The configuration is still missing at this point, so the PIN is seen to come first when both
    // need attention.
    EXPECT_EQ(attention(), "1500");
    EXPECT_EQ(Do("GET", "/api/v3/attention").headers["Content-Type"], "text/plain; charset=utf-8");

    auto env = Do("GET", "/api/v3/environment-parameters");
    EXPECT_EQ(env.code, 423);
    EXPECT_EQ(env.body, R"("1500")");
    card->pinEntered = {};
    // Entering the PIN is enough for this route: config->check still fails, and the parameters are
    // served all the same.
    EXPECT_EQ(Do("GET", "/api/v3/environment-parameters").code, 200);

    status->status = model::StatusResponse{};
    status->status->UID = "AB12CD34";
    auto st = Do("GET", "/api/v3/status");
    EXPECT_EQ(st.code, 200);
    EXPECT_NE(st.body.find(R"("uid":"AB12CD34")"), std::string::npos) << st.body;
    status->status = kvirn::Fail(sdcerr::CommandFailed("GetApiVersion", Error::New("applet")));
    EXPECT_EQ(Do("GET", "/api/v3/status").body, R"("2220")");

    model::Subject s;
    s.SerialNumber = "AB12CD34";
    s.TIN = "123456789";
    card->subject = s;
    auto subject = Do("GET", "/extension/v3/subject");
    EXPECT_EQ(subject.code, 200);
    // The name was never set on the subject, and it appears as null instead of being left out.
    EXPECT_TRUE(subject.body.starts_with(R"({"uid":"AB12CD34","tin":"123456789","businessName":null)")) << subject.body;
    card->subject = kvirn::Fail(sdcerr::CardNotPresent());
    EXPECT_EQ(Do("GET", "/extension/v3/subject").code, 423);
}

TEST_F(API, ReportsOnAndOff) {
    Start({"reports.enabled=true", "journal.row-length=40"});
    // The value of CloseDay is trimmed and read without regard to case. The impossible month in
    // StartDate does no harm, as the daily report does not use that header.
    EXPECT_EQ(Do("GET", "/extension/v3/reports/daily", "CloseDay:  TRUE \r\nStartDate: 2024-13-01\r\n").code, 200);
    EXPECT_EQ(Do("GET", "/extension/v3/reports/periodic", "StartDate: 2024-01-01\r\nAccept-Language: sr-Latin-RS\r\n").code, 200);
    // The same date is refused by the periodic report, which does read it, with an empty body in
    // place of the usual error object.
    auto bad = Do("GET", "/extension/v3/reports/periodic", "StartDate: 2024-13-01\r\n");
    EXPECT_EQ(bad.code, 400);
    EXPECT_EQ(bad.body, "");
    EXPECT_EQ(Do("GET", "/extension/v3/reports/periodic", "EndDate: x\r\n").code, 400);
    // Four requests, two calls: those with bad dates never reached the service. The first line
    // also shows the configured row length and the default language.
    EXPECT_EQ(reports->calls, (std::vector<std::string>{"daily close=true row=40 sr-Cyrl-RS",
                                                        "periodic uid= 2024-01-01..none sr-Latin-RS"}));
}

TEST_F(API, ReportsSwitchedOff) {
    Start({"reports.enabled=false"});
    for (const char* path : {"/extension/v3/reports/daily", "/extension/v3/reports/periodic"}) {
        auto off = Do("GET", path);
        EXPECT_EQ(off.code, 405);
        EXPECT_EQ(off.body, "Module not activated");
        EXPECT_EQ(off.headers["Content-Type"], "text/plain;charset=UTF-8");
        // An unsupported language gives 406 even while the module is off, so the order of the two
        // checks can be seen from outside.
        EXPECT_EQ(Do("GET", path, "Accept-Language: de\r\n").code, 406);  // the language first
    }
    EXPECT_TRUE(reports->calls.empty());
}

TEST_F(API, StatusCodesThroughCurl) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    Start();
    std::string out = ::testing::TempDir() + "status-codes.txt";
    // The noproxy option keeps a proxy set in the environment from taking the loopback request.
    // Headers go to a file of their own, so the body can be compared byte for byte.
    ASSERT_EQ(rig::RunTool({"curl", "-sS", "--noproxy", "*", "-D", out + ".h", "-o", out,
                            fmt::format("http://127.0.0.1:{}/extension/v3/status-codes", port)},
                           "/dev/null"),
              0);
    // Opened in binary mode so that the line ends arrive unchanged; they are part of what is
    // checked.
    std::FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string body;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
    std::fclose(f);
    auto lines = text::Split(body, "\r\n");
    // Lines are separated, not ended, by CR LF: a break after the last one would add an empty 32nd
    // element and fail the checks below.
    EXPECT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines.front(), "0000\tINFO\t\tAll OK. Command is executed without warnings or errors");
    EXPECT_EQ(lines.back(), "3008\tERROR*\t\tUpdate in progress");
    EXPECT_FALSE(body.ends_with("\n"));
    // The first line feed must belong to the first CR LF, so a bare one in the first line would be
    // noticed.
    EXPECT_EQ(body.find('\n'), body.find("\r\n") + 1);
    std::remove(out.c_str());
    std::remove((out + ".h").c_str());
}

TEST_F(API, RouterAnswersForTheAPI) {
    Start();
    struct Case {
        std::string method, target;
        int code;
        std::string allow, location;
    };
    // Letter case is ignored under /api but not under /extension. Paths are cleaned by a redirect:
    // "//api/v3/.." reduces to "/api", and the remaining "/api/v3/status" makes it
    // "/api/api/v3/status". With its trailing slash, the invoices path belongs to the lookup by
    // identifier, hence 405 for POST.
    const Case cases[] = {
        {"POST", "/api/v3/invoices/", 405, "GET, HEAD", ""},
        {"PUT", "/api/v3/pin", 405, "POST", ""},
        {"DELETE", "/API/V3/STATUS", 405, "GET, HEAD", ""},
        {"GET", "/api/v3/invoices", 301, "", "/api/v3/invoices/"},
        {"GET", "/api/v3/unknown", 404, "", ""},
        {"GET", "//api/v3/../api/v3/status", 301, "", "/api/api/v3/status"},
        {"GET", "/api/v3/./status", 301, "", "/api/v3/status"},
        {"GET", "/Api/V3/Status", 200, "", ""},
        {"GET", "/Extension/v3/subject", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = Do(c.method, c.target);
        EXPECT_EQ(r.code, c.code);
        // A header that the answer lacks reads as empty here, so the empty columns also check that
        // Allow and Location are absent or blank.
        EXPECT_EQ(r.headers["Allow"], c.allow);
        EXPECT_EQ(r.headers["Location"], c.location);
    }
    auto get = Do("GET", "/api/v3/status");
    auto head = Do("HEAD", "/api/v3/status");
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.body, "");
    // HEAD must announce the length that GET has, although it sends no body itself.
    EXPECT_EQ(head.headers["Content-Length"], get.headers["Content-Length"]);
    EXPECT_EQ(head.headers["Content-Type"], "application/json");
}

// Reads server-sent events from a stream connection.
struct Subscriber {
    // Returns once the response headers are in, so head can be checked at once, while later events
    // are read through conn. The stream stays open as long as this object lives; rcvbuf lets a
    // test make the receive buffer small.
    explicit Subscriber(uint16_t port, int rcvbuf = 0) : conn(port, false, rcvbuf) {
        conn.Send(http::testing::Raw("GET", "/extension/v3/notifications"));
        head = conn.ReadUntil("\r\n\r\n");
    }
    http::testing::Conn conn;
    std::string head;
};

TEST_F(API, NotificationsReachEverySubscriber) {
    // A short interval, because the first keep-alive is what tells the test that a stream is
    // ready, and each subscriber waits for one.
    keepAlive = 100ms;
    Start();
    Subscriber a(port), b(port);
    EXPECT_NE(a.head.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(a.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(a.head.find("Cache-Control: no-cache"), std::string::npos);
    // Wait until both streams are subscribed: their first keep-alive has arrived.
    a.conn.ReadUntil(":\n\n");
    b.conn.ReadUntil(":\n\n");
    bus->Publish(events::Notification{events::Level::Warning, "", "1500", {}});
    std::string want = R"(data:{"type":"WARNING","title":)";
    EXPECT_NE(a.conn.ReadUntil(want).find(want), std::string::npos);
    EXPECT_NE(b.conn.ReadUntil(want).find(want), std::string::npos);
}

TEST_F(API, StreamsHoldNoWorkerAndTheirNumberIsCapped) {
    keepAlive = 50ms;
    // With a single worker, one stream that occupied it would leave the status request below
    // unanswered.
    serverOptions.MaxWorkers = 1;
    serverOptions.MaxStreams = 3;
    // Raised to the total so that the limit for one peer does not refuse a stream before the cap
    // under test is reached.
    serverOptions.PeerStreams = 3;  // all from one peer
    Start();
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < 3; ++i) {
        subs.push_back(std::make_unique<Subscriber>(port));
        ASSERT_NE(subs.back()->head.find("HTTP/1.1 200 OK"), std::string::npos) << subs.back()->head;
        // Waiting for a keep-alive makes sure that the stream is running, and so counted and
        // subscribed, before the next step relies on it.
        subs.back()->conn.ReadUntil(":\n\n");
    }
    EXPECT_EQ(Do("GET", "/api/v3/status").code, 200);
    auto refused = Do("GET", "/extension/v3/notifications");
    EXPECT_EQ(refused.code, 503);
    EXPECT_EQ(refused.body, "too many notification streams\n");
    bus->Publish(events::Notification{events::Level::Error, "", "2100", {}});
    for (auto& s : subs) EXPECT_NE(s->conn.ReadUntil("data:").find("data:{\"type\":\"ERROR\""), std::string::npos);
    // A subscriber that leaves makes room.
    subs.pop_back();
    bool again = false;
    // The server learns of the closed connection in its own time, so new subscriptions are tried
    // until one is accepted, with 500 tries and a pause of 20 ms after each refusal. A refused
    // Subscriber is destroyed before the next try.
    for (int i = 0; i < 500 && !again; ++i) {
        Subscriber next(port);
        again = next.head.starts_with("HTTP/1.1 200 OK");
        if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again);
}

TEST_F(API, SlowSubscriberLosesMessagesWithoutHoldingOthers) {
    keepAlive = 50ms;
    Start();
    // The slow subscriber asks for a receive buffer of 4096 bytes, so its connection fills up
    // early while the fast one keeps the default.
    Subscriber slow(port, 4096), fast(port);
    slow.conn.ReadUntil(":\n\n");
    fast.conn.ReadUntil(":\n\n");
    // Far more than the socket buffers hold: the slow stream's writes block while it does
    // not read, its queue fills and the hub drops for it alone.
    const std::string text(16000, 'x');
    // Together the texts come to 6.4 million bytes. The quote at the end of the mark closes the
    // JSON text, so "#39" does not match within "#399".
    const int total = 400;
    const std::string last = "#" + std::to_string(total - 1) + "\"";
    // Each message reaches the fast one while the slow one is stuck.
    for (int i = 0; i < total; ++i) {
        bus->Publish(events::Notification{events::Level::Info, "", text + "#" + std::to_string(i), {}});
        std::string mark = "#" + std::to_string(i) + "\"";
        size_t at = fast.conn.ReadUntil(mark).find(mark);
        ASSERT_NE(at, std::string::npos) << "message " << i;
        // What has been matched is dropped, so the next search does not go through all the earlier
        // messages again.
        fast.conn.Buffer().erase(0, at + mark.size());
    }
    // The last message may be among those dropped for this stream, so the read is bounded and
    // whatever has arrived by then is counted.
    std::string slowGot = slow.conn.ReadUntil(last, 2000);
    size_t events = 0;
    for (size_t p = 0; (p = slowGot.find("data:", p)) != std::string::npos; ++p) ++events;
    // Fewer than 400 shows that messages were dropped, and more than none that the stream itself
    // went on working.
    EXPECT_LT(events, static_cast<size_t>(total));
    EXPECT_GT(events, 0u);
}

}  // namespace
}  // namespace kvirn::esdc::api
