#include "esdc/api/middleware.hpp"

#include <gtest/gtest.h>

#include "esdc/api/testing/fixture.hpp"
#include "logging/capture.hpp"

namespace kvirn::esdc::api {
namespace {

using testing::APIFixture;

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

class Layers : public APIFixture {
protected:
    std::shared_ptr<logging::MemoryWriter> log = std::make_shared<logging::MemoryWriter>();
    std::string Record() {
        std::string all;
        for (auto& l : log->Lines()) all += l;
        return all;
    }
};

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
    EXPECT_EQ(Do("OPTIONS", "/api/v3/invoices", pre).headers.count("Access-Control-Allow-Headers"), 0u);
    // Without Origin the OPTIONS request reaches the router, which has no such route.
    auto bare = Do("OPTIONS", "/api/v3/invoices", "Access-Control-Request-Method: POST\r\n");
    EXPECT_EQ(bare.code, 405);
}

TEST_F(Layers, RequestDebugLines) {
    logging::Capture cap(logging::Level::Debug);
    Start();
    Do("GET", "/api/v3/status?x=1");
    Do("OPTIONS", "/api/v3/pin", "Origin: o\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(cap.Count({"Request", "method=GET", "uri=\"/api/v3/status?x=1\"", "client=127.0.0.1:"}), 1u);
    EXPECT_EQ(cap.Count({"Request completed", "method=GET", "ms="}), 1u);
    EXPECT_EQ(cap.Count({"method=OPTIONS"}), 0u);  // a preflight is not logged
}

TEST_F(Layers, ExchangeLogRecords) {
    Start({}, log);
    invoices->create = [](const model::InvoiceRequestDTO&) -> Result<model::InvoiceResponse> {
        return model::InvoiceResponse{};
    };
    Do("POST", "/API/V3/Invoices?a=b", "RequestId: r1\r\n", "{\r\n\"cashier\": \"x\"\r\n}\r\n");
    std::string rec = Record();
    auto first = rec.substr(0, rec.find('\n'));
    // 2024-03-05 10:20:30.045+01:00 POST /api/v3/invoices?a=b 200 3ms 127.0.0.1:1234
    ASSERT_GT(first.size(), 30u);
    EXPECT_EQ(first[10], ' ');
    EXPECT_EQ(first[19], '.');
    EXPECT_TRUE(first[23] == '+' || first[23] == '-') << first;
    EXPECT_NE(first.find(" POST /api/v3/invoices?a=b 200 "), std::string::npos) << first;
    EXPECT_NE(first.find("ms 127.0.0.1:"), std::string::npos) << first;
    EXPECT_NE(rec.find("\n> Content-Length: 22\n> Requestid: r1\n> \n> {\n> \"cashier\": \"x\"\n> }\n< Content-Type: application/json\n< Requestid: r1\n< \n< {"),
              std::string::npos)
        << rec;
    EXPECT_TRUE(rec.ends_with("}\n\n")) << rec;
    EXPECT_EQ(rec.find("Host:"), std::string::npos);
    EXPECT_EQ(rec.find("< Date:"), std::string::npos);
}

TEST_F(Layers, ExchangeLogBodiesAndPaths) {
    Start({}, log);
    ASSERT_TRUE(mux.Handle("POST /extension/v3/echo", [](http::ResponseWriter& w, http::Request& r) {
        auto b = http::ReadAtMost(r.GetBody(), 1 << 30);
        (void)w.Write(*b);
        (void)w.Write(r.Header.Get("X-Extra") == "" ? "" : std::string(std::stoul(r.Header.Get("X-Extra")), 'e'));
    }));
    ASSERT_TRUE(mux.Handle("GET /extension/v3/nothing", [](http::ResponseWriter&, http::Request&) {}));
    ASSERT_TRUE(mux.Handle("GET /ui/x", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ui"); }));
    const size_t MiB = 1 << 20;
    struct Case {
        std::string name, method, path, body, extra;
        std::vector<std::string> want, unwanted;
    };
    const Case cases[] = {
        {"not an API path", "GET", "/ui/x", "", "", {}, {"/ui/x"}},
        {"writes nothing", "GET", "/extension/v3/nothing", "", "", {" GET /extension/v3/nothing 200 "}, {"\n> \n", "\n< \n"}},
        {"exactly 1 MiB", "POST", "/extension/v3/echo", std::string(MiB, 'a'), "", {"\n> " + std::string(MiB, 'a') + "\n<"}, {"[..."}},
        {"one byte more", "POST", "/extension/v3/echo", std::string(MiB + 1, 'b'), "",
         {"\n> " + std::string(MiB, 'b') + "\n> [... more bytes]\n", "\n< [... 1 more bytes]\n"}, {}},
        {"answer 10 bytes over", "POST", "/extension/v3/echo", std::string(MiB - 5, 'c'), "15",
         {"\n< " + std::string(MiB - 5, 'c') + "eeeee\n< [... 10 more bytes]\n"}, {}},
        {"empty line inside", "POST", "/extension/v3/echo", "a\r\n\r\nb\n\n", "",
         {"\n> \n> a\n> \n> b\n< \n< a\n< \n< b\n\n"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = log->Lines().size();
        auto r = Do(c.method, c.path, c.extra.empty() ? "" : "X-Extra: " + c.extra + "\r\n", c.body);
        EXPECT_EQ(r.code, 200);
        auto lines = log->Lines();
        if (c.want.empty()) {
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1);  // one record, one write
        const std::string& rec = lines.back();
        for (const auto& w : c.want) EXPECT_NE(rec.find(w), std::string::npos) << w.substr(0, 60);
        for (const auto& u : c.unwanted) EXPECT_EQ(rec.find(u), std::string::npos) << u;
        if (c.path == "/extension/v3/echo") {
            EXPECT_EQ(r.body.size(), c.body.size() + (c.extra.empty() ? 0 : 15));
        }
    }
}

TEST_F(Layers, ExchangeLogKeepsPINsAndStreamsOut) {
    Start({}, log);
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
    EXPECT_EQ(Record().find("9713"), std::string::npos);

    // A stream is recorded when its client leaves.
    {
        http::testing::Conn c(port);
        c.Send(http::testing::Raw("GET", "/extension/v3/notifications"));
        c.ReadUntil("\r\n\r\n");
    }
    for (int i = 0; i < 200 && Record().find("event stream") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(Record().find("< Content-Type: text/event-stream\n< [event stream not logged]\n\n"), std::string::npos);
}

}  // namespace
}  // namespace kvirn::esdc::api
