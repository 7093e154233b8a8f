/*
 * Sends HTTP requests to the server the fixture starts and checks what the layers around the
 * router do with them: CORS headers, DEBUG lines, lower-cased paths and, for the larger part, the
 * exchange records. Start takes the writer of those records; the tests about records hand it one
 * kept in memory, except the rotation test, which uses a daily log on disk. Server options and
 * exchange limits are set before Start, and a test's own routes are added to mux after it. The
 * test then reads back the writer's entries, one for each record, and looks for exact pieces of
 * text.
 */
#include "esdc/api/middleware.hpp"

#include <gtest/gtest.h>

#include "esdc/api/testing/fixture.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/http/forwards.hpp"
#include "logging/daily.hpp"
#include "logging/capture.hpp"

#include <atomic>

namespace kvirn::esdc::api {
namespace {

using testing::APIFixture;

// The change stops after the third segment: in /API/V3/Invoices/AbC the id AbC keeps its case. A
// path whose first segment is not api comes back as it was, and so does //API/V3/status, whose
// first segment is empty.
TEST(CanonicalPath, LowerCasesTheFirstThreeSegmentsOfApiPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/API/V3/Invoices/AbC", "/api/v3/invoices/AbC"},
        {"/Api/V3/Status", "/api/v3/status"},
        {"/api/v3", "/api/v3"},
        {"/Extension/v3/subject", "/Extension/v3/subject"},
        {"/aPi/V3/INVOICES/X/Y", "/api/v3/invoices/X/Y"},
        {"//API/V3/status", "//API/V3/status"},
        {"/api/V3/", "/api/v3/"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(CanonicalPath(in), want) << in;
}

// The log is made anew for each test, but records reach it only when the test passes it to Start.
class Layers : public APIFixture {
protected:
    std::shared_ptr<logging::MemoryWriter> log = std::make_shared<logging::MemoryWriter>();
    // Joins the entries in the order they were written, so a search may run over the end of one
    // record into the next. Tests that need one record alone take it from Lines().
    std::string Record() {
        std::string all;
        for (auto& l : log->Lines()) all += l;
        return all;
    }
};

// Takes the layer's cases in turn: no Origin leaves the answer without CORS headers, an Origin
// adds them to the route's own answer, and an OPTIONS request with both Origin and
// Access-Control-Request-Method is answered with an empty 200 before any route is looked up.
TEST_F(Layers, CORS) {
    Start();
    auto plain = Do("GET", "/api/v3/status");
    EXPECT_EQ(plain.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(plain.headers.count("Vary"), 0u);

    auto cross = Do("GET", "/api/v3/status", "Origin: http://pos.local\r\n");
    EXPECT_EQ(cross.code, 200);
    EXPECT_EQ(cross.headers["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(cross.headers["Vary"], "Origin");

    const std::string pre = "Origin: http://pos.local\r\nAccess-Control-Request-Method: POST\r\n";
    auto preflight = Do("OPTIONS", "/api/v3/invoices", pre + "Access-Control-Request-Headers: RequestId, Content-Type\r\n");
    EXPECT_EQ(preflight.code, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.headers["Access-Control-Allow-Methods"], "GET,POST,PUT,OPTIONS");
    EXPECT_EQ(preflight.headers["Access-Control-Allow-Headers"], "RequestId, Content-Type");
    EXPECT_EQ(preflight.headers["Access-Control-Max-Age"], "3600");
    // The allowed headers repeat what the preflight asked for, so a preflight that names none gets
    // no such header.
    EXPECT_EQ(Do("OPTIONS", "/api/v3/invoices", pre).headers.count("Access-Control-Allow-Headers"), 0u);
    // Without Origin the OPTIONS request reaches the router, which has no such route.
    auto bare = Do("OPTIONS", "/api/v3/invoices", "Access-Control-Request-Method: POST\r\n");
    EXPECT_EQ(bare.code, 405);
}

TEST_F(Layers, RequestDebugLines) {
    // The capture is set up at Debug level before the server starts, as the lines looked for below
    // are DEBUG lines.
    logging::Capture cap(logging::Level::Debug);
    Start();
    Do("GET", "/api/v3/status?x=1");
    Do("OPTIONS", "/api/v3/pin", "Origin: o\r\nAccess-Control-Request-Method: POST\r\n");
    // The query belongs to the logged uri. The client is matched only up to the colon, because its
    // port differs from run to run.
    EXPECT_EQ(cap.Count({"Request", "method=GET", "uri=\"/api/v3/status?x=1\"", "client=127.0.0.1:"}), 1u);
    EXPECT_EQ(cap.Count({"Request completed", "method=GET", "ms="}), 1u);
    EXPECT_EQ(cap.Count({"method=OPTIONS"}), 0u);  // a preflight is not logged
}

TEST_F(Layers, ExchangeLogRecords) {
    Start({}, log);
    invoices->create = [](const model::InvoiceRequestDTO&) -> Result<model::InvoiceResponse> {
        return model::InvoiceResponse{};
    };
    // The body has 22 bytes: 3 for the brace and its line end, 16 for the cashier line, 3 for the
    // last. The record below gives that length, yet shows the lines without their carriage returns
    // and without an empty line for the last line end.
    Do("POST", "/API/V3/Invoices?a=b", "RequestId: r1\r\n", "{\r\n\"cashier\": \"x\"\r\n}\r\n");
    std::string rec = Record();
    auto first = rec.substr(0, rec.find('\n'));
    // 2024-03-05 10:20:30.045+01:00 POST /api/v3/invoices?a=b 200 3ms 127.0.0.1:1234
    ASSERT_GT(first.size(), 30u);
    // Fixed places in the time stamp: the date fills 0 to 9, the time starts at 11, the
    // milliseconds follow the point at 19, and the sign of the zone offset stands at 23.
    EXPECT_EQ(first[10], ' ');
    EXPECT_EQ(first[19], '.');
    EXPECT_TRUE(first[23] == '+' || first[23] == '-') << first;
    EXPECT_NE(first.find(" POST /api/v3/invoices?a=b 200 "), std::string::npos) << first;
    EXPECT_NE(first.find("ms 127.0.0.1:"), std::string::npos) << first;
    EXPECT_NE(rec.find("\n> Content-Length: 22\n> Requestid: r1\n> \n> {\n> \"cashier\": \"x\"\n> }\n< Content-Type: application/json\n< Requestid: r1\n< \n< {"),
              std::string::npos)
        << rec;
    // The answer's last brace is followed by one line end and then the empty line that closes a
    // record.
    EXPECT_TRUE(rec.ends_with("}\n\n")) << rec;
    EXPECT_EQ(rec.find("Host:"), std::string::npos);
    EXPECT_EQ(rec.find("< Date:"), std::string::npos);
}

TEST_F(Layers, ExchangeLogBodiesAndPaths) {
    Start({}, log);
    // Sends the request body back, followed by as many letters e as X-Extra says, so a case can
    // make the answer longer than the request.
    ASSERT_TRUE(mux.Handle("POST /extension/v3/echo", [](http::ResponseWriter& w, http::Request& r) {
        auto b = http::ReadAtMost(r.GetBody(), 1 << 30);
        (void)w.Write(*b);
        (void)w.Write(r.Header.Get("X-Extra") == "" ? "" : std::string(std::stoul(r.Header.Get("X-Extra")), 'e'));
    }));
    ASSERT_TRUE(mux.Handle("GET /extension/v3/nothing", [](http::ResponseWriter&, http::Request&) {}));
    ASSERT_TRUE(mux.Handle("GET /ui/x", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ui"); }));
    const size_t K = kExchangeBodyLimit, MiB = 1 << 20;
    struct Case {
        std::string name, method, path, body, extra;
        std::vector<std::string> want, unwanted;
    };
    // With the limit at 4096, "10 bytes over" sends 4091 letters c and gets 4091 + 15 = 4106 bytes
    // back; the record shows the c's and five e's, and counts 10 more. The MiB of line feeds
    // leaves 1048576 - 4096 = 1044480 bytes to count. Its first 4096 line feeds must not become
    // lines of their own: at three bytes each, "> " and a line end, they would take 12288 bytes,
    // more than the size check below allows.
    const Case cases[] = {
        {"not an API path", "GET", "/ui/x", "", "", {}, {"/ui/x"}},
        {"writes nothing", "GET", "/extension/v3/nothing", "", "", {" GET /extension/v3/nothing 200 "}, {"\n> \n", "\n< \n"}},
        {"exactly the limit", "POST", "/extension/v3/echo", std::string(K, 'a'), "", {"\n> " + std::string(K, 'a') + "\n<"}, {"[..."}},
        {"one byte more", "POST", "/extension/v3/echo", std::string(K + 1, 'b'), "",
         {"\n> " + std::string(K, 'b') + "\n> [... 1 more bytes]\n", "\n< [... 1 more bytes]\n"}, {}},
        {"answer 10 bytes over", "POST", "/extension/v3/echo", std::string(K - 5, 'c'), "15",
         {"\n< " + std::string(K - 5, 'c') + "eeeee\n< [... 10 more bytes]\n"}, {}},
        {"a MiB of line feeds", "POST", "/extension/v3/echo", std::string(MiB, '\n'), "",
         {fmt::format("\n> [... {} more bytes]\n", MiB - K), fmt::format("\n< [... {} more bytes]\n", MiB - K)}, {}},
        {"empty line inside", "POST", "/extension/v3/echo", "a\r\n\r\nb\n\n", "",
         {"\n> \n> a\n> \n> b\n< \n< a\n< \n< b\n\n"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log->Lines().size();
        auto r = Do(c.method, c.path, c.extra.empty() ? "" : "X-Extra: " + c.extra + "\r\n", c.body);
        EXPECT_EQ(r.code, 200);
        auto lines = log->Lines();
        // An empty want marks a request that must leave no record at all, and the case ends here.
        if (c.want.empty()) {
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1);  // one record, one write
        const std::string& rec = lines.back();
        for (const auto& w : c.want) EXPECT_NE(rec.find(w), std::string::npos) << w.substr(0, 60);
        for (const auto& u : c.unwanted) EXPECT_EQ(rec.find(u), std::string::npos) << u;
        // Two bodies of 4096 bytes and 1024 for everything else make 9216, whatever the size of
        // the bodies sent.
        EXPECT_LT(rec.size(), 2 * K + 1024) << "a record holds a few KiB of its bodies";
        if (c.path == "/extension/v3/echo") {
            // The limit cuts the record only; the client still gets the whole answer. The 15 is
            // the one X-Extra value in the table, so a case with another value needs this line
            // changed too.
            EXPECT_EQ(r.body.size(), c.body.size() + (c.extra.empty() ? 0 : 15));
        }
    }
}

// An answer the server refused for want of memory, before the handler built it or as it wrote,
// is recorded as the 503 the client got, not as what the handler meant to send.
TEST_F(Layers, ExchangeLogRecordsARefusedAnswerAsItsRefusal) {
    // One MiB is less than either the 8 MiB reserved or the 4 MiB written below, so both requests
    // are refused. It must be set before Start.
    serverOptions.MemoryBudget = 1 << 20;
    Start({}, log);
    // Reserve returns false here and the handler writes nothing, yet both client and record must
    // show 503 and not the 200 of a handler that stayed silent.
    ASSERT_TRUE(mux.Handle("GET /extension/v3/reserved", [](http::ResponseWriter& w, http::Request&) {
        if (w.Reserve(8 << 20)) (void)w.Write("built");
    }));
    ASSERT_TRUE(mux.Handle("GET /extension/v3/written", [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(std::string(4 << 20, 'w'));
    }));
    for (const char* path : {"/extension/v3/reserved", "/extension/v3/written"}) {
        SCOPED_TRACE(path);
        size_t before = log->Lines().size();
        auto r = Do("GET", path);
        EXPECT_EQ(r.code, 503);
        // The client may have its 503 before the record is written, so the record is waited for.
        ASSERT_TRUE(testing::Eventually([&] { return log->Lines().size() == before + 1; }));
        const std::string rec = log->Lines().back();
        EXPECT_NE(rec.find(fmt::format(" GET {} 503 ", path)), std::string::npos) << rec.substr(0, 200);
        EXPECT_EQ(rec.find("built"), std::string::npos);
        // Three letters are looked for because the path of the second route has a single w of its
        // own.
        EXPECT_EQ(rec.find("www"), std::string::npos);
    }
}

TEST_F(Layers, ExchangeLogKeepsPINsAndStreamsOut) {
    Start({}, log);
    // Different ways to write the PIN route's path, with letter case, a trailing or doubled slash,
    // an escaped letter, a dot segment and a query. Whether or not the router finds the route for
    // one, its body must stay out of the record.
    const char* spellings[] = {"/api/v3/pin", "/API/V3/PIN", "/api/v3/pin/", "/api/v3//pin", "/api/v3/p%69n",
                               "/api/./v3/pin", "//api/v3/pin", "/api/v3/pin?x=1"};
    for (const char* p : spellings) {
        SCOPED_TRACE(p);
        size_t before = log->Lines().size();
        Do("POST", p, "", "\"9713\"");
        auto lines = log->Lines();
        // "//api/..." is no API path and is not written at all.
        ASSERT_EQ(lines.size(), before + (std::string_view(p).starts_with("//") ? 0 : 1));
        if (lines.size() > before) {
            EXPECT_NE(lines.back().find("> [PIN not logged]\n"), std::string::npos) << lines.back();
        }
    }
    // The answer's code is written.
    EXPECT_NE(Record().find("\n< \n< \"2100\"\n\n"), std::string::npos);
    // Searches all the records together, headers and answers included, so a PIN that slipped into
    // any part of any of them is found.
    EXPECT_EQ(Record().find("9713"), std::string::npos);

    // A stream is recorded when its client leaves.
    {
        // Reading up to the end of the header makes sure the stream has begun. The connection goes
        // with the closing brace, and that is what ends the stream and brings its record.
        http::testing::Conn c(port);
        c.Send(http::testing::Raw("GET", "/extension/v3/notifications"));
        c.ReadUntil("\r\n\r\n");
    }
    // Waits at most 200 times 10 ms, two seconds, for the server to notice that the client has
    // left.
    for (int i = 0; i < 200 && Record().find("event stream") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(Record().find("< Content-Type: text/event-stream\n< [event stream not logged]\n\n"), std::string::npos);
}

TEST_F(Layers, ExchangeLogBoundsEachClientAndNamesTheForwardsClient) {
    // The server, and the log with it, outlive this body.
    auto secs = std::make_shared<std::atomic<int64_t>>(0);
    // The window runs on a clock the test moves by hand, so no record is let through because real
    // time passed. The sweep every 5 ms lets the end of the window be seen soon after the clock
    // moves. The clock holds secs by shared pointer, as it may be asked after the test body is
    // done.
    exchangeLimits = {.Records = {.PerKey = 2, .Window = std::chrono::minutes(1), .MaxKeys = 64},
                      .Now = [secs] { return ratelimit::Clock::time_point{} + std::chrono::hours(1000) + std::chrono::seconds(secs->load()); },
                      .SweepEvery = std::chrono::milliseconds(5)};
    auto forwards = std::make_shared<http::Forwards>();
    serverOptions.Forwards = forwards;
    Start({}, log);
    // Counts the log entries that contain the text, not how often it occurs in them.
    auto records = [&](std::string_view part) {
        size_t n = 0;
        for (const auto& l : log->Lines()) n += l.find(part) != std::string::npos;
        return n;
    };
    // Header fields beyond the limit are left out with their count, whole lines kept.
    std::string many;
    // Each field takes 92 bytes with its line end, 9200 in all against a limit of 4096. Only the
    // first of the five requests carries them.
    for (int i = 0; i < 100; ++i) many += fmt::format("X-Pad-{:02d}: {}\r\n", i, std::string(80, 'p'));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("GET", "/api/v3/status", i == 0 ? many : "").code, 200);
    ASSERT_EQ(log->Lines().size(), 2u) << "two records of this client a window";
    const std::string first = log->Lines()[0];
    EXPECT_LT(first.size(), 2 * kExchangeBodyLimit + 1024);
    EXPECT_NE(first.find("\n> X-Pad-00: "), std::string::npos);
    EXPECT_NE(first.find(" more bytes]\n< "), std::string::npos) << first.substr(0, 300);
    EXPECT_EQ(first.find("X-Pad-99"), std::string::npos);

    // A forward counts for the terminal it was sent for, and is recorded under its address.
    auto ticket = forwards->Issue("192.0.2.7:5555");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(Do("GET", "/api/v3/status", fmt::format("{}: {}\r\n", http::kForwardHeader, ticket->ID())).code, 200);
    ASSERT_EQ(log->Lines().size(), 3u);
    const std::string fwd = log->Lines()[2];
    EXPECT_NE(fwd.substr(0, fwd.find('\n')).find("ms 192.0.2.7"), std::string::npos) << fwd.substr(0, fwd.find('\n'));

    // The count of what was left out, when the window ends, with no later request.
    *secs = 60;
    EXPECT_TRUE(testing::Eventually([&] { return records(" 127.0.0.1 [... 3 exchange records left out]\n\n") == 1; }))
        << log->Lines().back();
    // The forward's client had nothing left out, so it gets no such line.
    EXPECT_EQ(records("exchange records left out"), 1u);
}

// Clients that flood take the total of records, but not the shares of the others: the one
// that comes after them still has each of its records written, up to its share.
TEST_F(Layers, ExchangeLogKeepsEveryClientsShareOfTheTotal) {
    exchangeLimits.Records.PerKey = 6;
    exchangeLimits.Records.Total = 12;
    Start({}, log);
    // Looks only at the first line of each record, where the client stands after the duration, so
    // an address in a header or a body does not count.
    auto records = [&](std::string_view client) {
        size_t n = 0;
        for (const auto& l : log->Lines()) n += l.substr(0, l.find('\n')).find(fmt::format("ms {}:", client)) != std::string::npos;
        return n;
    };
    // Opens a new connection from the given loopback address for each request, which makes each
    // address a client of its own. Returns 0 when connecting or sending fails, so the caller's
    // check for 200 catches that too.
    auto from = [&](const char* addr, std::string_view id) {
        http::testing::Conn c(port, http::testing::From{addr});
        return c.ok() && c.Send(http::testing::Raw("GET", "/api/v3/status", fmt::format("RequestId: {}\r\n", id)))
                   ? c.ReadResponse().code
                   : 0;
    };
    // Three clients flood: the first two take the total, the third its share of it (12 over 3).
    for (const char* flood : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 10; ++i) ASSERT_EQ(from(flood, "flood"), 200);
    // Two clients take six each and so the whole total of 12; the third still gets 12 / 3 = 4.
    // That makes 16 records, which shows that keeping the shares may go beyond the total.
    EXPECT_EQ(records("127.0.0.2"), 6u);
    EXPECT_EQ(records("127.0.0.3"), 6u);
    EXPECT_EQ(records("127.0.0.4"), 4u);
    // The shop's share is 12 over 4: three records, every one written.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(from("127.0.0.5", fmt::format("shop-{}", i)), 200);
    for (int i = 0; i < 3; ++i) EXPECT_NE(Record().find(fmt::format("> Requestid: shop-{}\n", i)), std::string::npos) << i;
    EXPECT_EQ(records("127.0.0.5"), 3u);
    // Beyond its share it is left out as the others are.
    ASSERT_EQ(from("127.0.0.5", "shop-3"), 200);
    EXPECT_EQ(records("127.0.0.5"), 3u);
}

// Every invoice signed has its record, beyond its client's share and the total, and counts
// against them: the client's refusals and other routes share what is left.
TEST_F(Layers, ExchangeLogRecordsEverySignedInvoice) {
    exchangeLimits.Records.PerKey = 2;
    exchangeLimits.Records.Total = 4;
    // Without kept shares, a client that comes after the total is used up finds nothing left, so
    // whatever is still recorded owes it to being a signed invoice.
    exchangeLimits.Records.KeepShares = false;
    Start({}, log);
    // An empty body makes it a GET, any other a POST. A failed connection gives 0.
    auto post = [&](const char* addr, std::string_view path, std::string_view id, std::string_view body) {
        http::testing::Conn c(port, http::testing::From{addr});
        const std::string head = fmt::format("Content-Type: application/json\r\nRequestId: {}\r\n", id);
        return c.ok() && c.Send(http::testing::Raw(body.empty() ? "GET" : "POST", path, head, body)) ? c.ReadResponse().code : 0;
    };
    auto recorded = [&](std::string_view id) { return Record().find(fmt::format("> Requestid: {}\n", id)) != std::string::npos; };
    // Others take the total.
    for (const char* flood : {"127.0.0.2", "127.0.0.3"})
        for (int i = 0; i < 4; ++i) ASSERT_EQ(post(flood, "/api/v3/status", "flood", ""), 200);
    // Six invoices against two records for each client, with the total of 4 already used by the
    // two clients above. Every second one is sent under another spelling of the path, which must
    // count as the same route.
    for (int i = 0; i < 6; ++i) {
        const std::string id = fmt::format("shop-{}", i);
        ASSERT_EQ(post("127.0.0.5", i % 2 ? "/API/V3/Invoices" : "/api/v3/invoices", id, R"({"cashier":"ana"})"), 200);
        EXPECT_TRUE(recorded(id)) << id;
    }
    // What is not a signed invoice finds nothing left: a refused one, another route.
    EXPECT_EQ(post("127.0.0.5", "/api/v3/invoices", "shop-refused", "{"), 400);
    EXPECT_EQ(post("127.0.0.5", "/api/v3/status", "shop-status", ""), 200);
    EXPECT_EQ(post("127.0.0.6", "/api/v3/status", "newcomer-status", ""), 200);
    // The third id comes from an address that has no record yet: it is the total that keeps it
    // out, not its own limit.
    for (const char* id : {"shop-refused", "shop-status", "newcomer-status"}) EXPECT_FALSE(recorded(id)) << id;
}

TEST_F(Layers, ExchangeRecordsStayWholeAcrossRotation) {
    char tmpl[] = "/tmp/exchange_test.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    auto daily = logging::NewDaily(dir, "api", 30, 60000, nullptr);  // parts of 6000 bytes
    Start({}, daily);
    ASSERT_TRUE(mux.Handle("POST /extension/v3/echo", [](http::ResponseWriter& w, http::Request& r) {
        (void)w.Write(*http::ReadAtMost(r.GetBody(), 1 << 20));
    }));
    // Bodies of many lines, of several sizes: records of 300 bytes to 9 KiB.
    for (int i = 0; i < 60; ++i) {
        std::string body;
        // The number of lines jumps about between 0 and 119: none for the first body, 37 for the
        // second, 74 for the third, so records end at varied places in a part.
        for (int l = 0; l < (i * 37) % 120; ++l) body += fmt::format("line {} of {}\n", l, i);
        // The number in the query comes back in the record's first line, which lets the loop below
        // check the order.
        ASSERT_EQ(Do("POST", fmt::format("/extension/v3/echo?n={}", i), "", body).code, 200);
    }
    ASSERT_GT(daily->Files().size(), 3u) << "rotated";
    // With last at -1 the first record found may have any number, as the oldest files may already
    // be gone.
    int records = 0, last = -1;
    for (const auto& f : daily->Files()) {
        std::string text = *fsx::ReadFile(f);
        SCOPED_TRACE(f);
        ASSERT_TRUE(text.ends_with("\n\n")) << "a record cut at the end";
        // Each file is records, each a summary line first and an empty line last.
        for (size_t at = 0; at < text.size();) {
            // Body lines carry a prefix in the record, even empty ones, so two line ends in a row
            // occur only where a record ends.
            const size_t end = text.find("\n\n", at);
            ASSERT_NE(end, std::string::npos);
            const std::string head = text.substr(at, text.find('\n', at) - at);
            const size_t q = head.find("?n=");
            ASSERT_NE(q, std::string::npos) << "no summary line first: " << head;
            const int n = std::stoi(head.substr(q + 3));
            if (last >= 0) {
                EXPECT_EQ(n, last + 1) << "records in order, none missing in the kept files";
            }
            last = n;
            ++records;
            at = end + 2;
        }
    }
    // The newest record must be among the kept files, however many older ones were dropped.
    EXPECT_EQ(last, 59);
    EXPECT_GT(records, 5);
}

}  // namespace
}  // namespace kvirn::esdc::api
