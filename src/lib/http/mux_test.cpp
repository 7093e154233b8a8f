/*
 * Checks the router and the path helpers without a server. Make builds a request from a method and
 * an escaped target, ServeHTTP handles it, and MemoryWriter keeps the status, fields and body for
 * comparison. The MuxTest cases share one set of routes whose handlers report their own pattern in
 * X-Route, which shows who answered. The other tests register their own routes to check lane
 * lookup and refused patterns, or call the path functions directly.
 */
#include "lib/http/mux.hpp"

#include <gtest/gtest.h>

namespace kvirn::http {
namespace {

// Keeps an answer in memory.
class MemoryWriter : public ResponseWriter {
public:
    http::Header& Header() override { return h; }
    void WriteHeader(int c) override {
        // Only the first status counts, as the ResponseWriter contract asks; 0 means none was sent
        // yet.
        if (code == 0) code = c;
    }
    Result<size_t> Write(std::string_view d) override {
        // Gives a handler that only writes a body the status 200, and has no effect once a status
        // is set.
        WriteHeader(200);
        body += d;
        return d.size();
    }
    bool Flush() override { return false; }
    bool CanFlush() const override { return false; }

    http::Header h;
    int code = 0;
    std::string body;
};

// Splits the target at the first "?" and fills the URL fields. The path must hold valid escapes,
// because the result of PathUnescape is used unchecked.
Request Make(std::string method, std::string escapedTarget) {
    Request r;
    r.Method = std::move(method);
    std::string_view t = escapedTarget;
    if (size_t q = t.find('?'); q != std::string_view::npos) {
        r.Url.RawQuery = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    r.Url.Path = *PathUnescape(t);
    // RawPath is set only when escaping the decoded path does not give back what was sent.
    // "/items/a%2Fb" decodes to "/items/a/b", which escapes to itself, so the original has to be
    // kept for the router to see "%2F".
    if (PathEscape(r.Url.Path) != t) r.Url.RawPath = std::string(t);
    return r;
}

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The overlapping routes are registered in both orders, "/items/{id}" before the more
        // specific "/items/new" but "/a/b/" before the wider "/a/", so a router that took the
        // first or the last match would fail.
        for (const char* p : {"POST /api/v3/invoices", "GET /api/v3/invoices/", "GET /api/v3/status",
                              "POST /api/v3/pin", "/ui/", "GET /items/{id}", "GET /items/new",
                              "GET /exact/{$}", "GET /a/b/", "GET /a/"}) {
            std::string name = p;
            // The handler writes even when there is no "id" segment: the empty Write still sets
            // the status 200 that the cases expect.
            ASSERT_TRUE(mux.Handle(p, [name](ResponseWriter& w, Request& r) {
                w.Header().Set("X-Route", name);
                (void)w.Write(Mux::PathValue(r, "id"));
            }));
        }
    }
    Mux mux;
};

TEST_F(MuxTest, RoutesRedirectsAndRefusals) {
    struct Case {
        std::string method, target;
        int code;
        std::string route;     // X-Route of the handler that answered
        std::string location;  // for 301
        std::string allow;     // for 405
        std::string body;
    };
    // The two targets with ".." differ in one step: in "//api/v3/../api/v3/status" the ".."
    // removes only "v3", which leaves "/api/api/v3/status". No route serves that path, yet the
    // answer is 301, since cleaning comes before matching.
    const Case cases[] = {
        {"POST", "/api/v3/invoices", 200, "POST /api/v3/invoices", "", "", ""},
        {"GET", "/api/v3/invoices/AbC", 200, "GET /api/v3/invoices/", "", "", ""},
        {"GET", "/api/v3/invoices/", 200, "GET /api/v3/invoices/", "", "", ""},
        {"HEAD", "/api/v3/status", 200, "GET /api/v3/status", "", "", ""},
        {"POST", "/api/v3/invoices/", 405, "", "", "GET, HEAD", "Method Not Allowed\n"},
        {"PUT", "/api/v3/pin", 405, "", "", "POST", "Method Not Allowed\n"},
        {"GET", "/api/v3/invoices", 301, "", "/api/v3/invoices/", "", ""},
        {"GET", "/api/v3/nothing", 404, "", "", "", "404 page not found\n"},
        {"GET", "//api/v3/../api/v3/status", 301, "", "/api/api/v3/status", "", ""},
        {"GET", "//api/v3/../v3/status", 301, "", "/api/v3/status", "", ""},
        {"GET", "/api/v3/./status?x=1", 301, "", "/api/v3/status?x=1", "", ""},
        {"GET", "/ui/api/x", 200, "/ui/", "", "", ""},
        {"DELETE", "/ui/", 200, "/ui/", "", "", ""},
        {"GET", "/ui", 301, "", "/ui/", "", ""},
        {"GET", "/items/new", 200, "GET /items/new", "", "", ""},
        {"GET", "/items/a%2Fb", 200, "GET /items/{id}", "", "", "a/b"},
        {"GET", "/exact/", 200, "GET /exact/{$}", "", "", ""},
        {"GET", "/exact/x", 404, "", "", "", "404 page not found\n"},
        {"GET", "/a/b/c", 200, "GET /a/b/", "", "", ""},
        {"GET", "/a/c", 200, "GET /a/", "", "", ""},
        {"GET", "/api/v3/st%61tus", 200, "GET /api/v3/status", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        MemoryWriter w;
        Request r = Make(c.method, c.target);
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.code, c.code);
        EXPECT_EQ(w.h.Get("X-Route"), c.route);
        EXPECT_EQ(w.h.Get("Location"), c.location);
        EXPECT_EQ(w.h.Get("Allow"), c.allow);
        // A redirect may carry a short HTML body, which these cases leave unchecked.
        if (c.code != 301) {
            EXPECT_EQ(w.body, c.body);
        }
    }
}

TEST_F(MuxTest, RecordsTheRouteAlsoForRedirectsAndWrongMethods) {
    // In order: a redirect to the cleaned path, a 405, a direct match through an escaped letter, a
    // redirect that keeps the final "/", and a 404, which leaves the pattern empty.
    const std::pair<std::string, std::string> cases[] = {
        {"POST /api/v3//pin", "POST /api/v3/pin"},
        {"GET /api/v3/pin", "POST /api/v3/pin"},
        {"POST /api/v3/p%69n", "POST /api/v3/pin"},
        {"GET /api/v3//invoices/", "GET /api/v3/invoices/"},  // the cleaned path keeps its "/"
        {"GET /nothing", ""},
    };
    for (const auto& [req, pattern] : cases) {
        SCOPED_TRACE(req);
        MemoryWriter w;
        // The request is written as "METHOD target", cut at the first blank.
        Request r = Make(req.substr(0, req.find(' ')), req.substr(req.find(' ') + 1));
        mux.ServeHTTP(w, r);
        EXPECT_EQ(r.Pattern(), pattern);
    }
}

// The lane (and the pattern) is the one of the route ServeHTTP would take for the path as sent.
TEST(Mux, TellsTheLaneOfTheRouteThatServes) {
    Mux mux;
    // Lookup does not run the handler, but Handle refuses an empty one.
    auto none = [](ResponseWriter&, Request&) {};
    ASSERT_TRUE(mux.Handle("POST /api/v3/invoices", none, Lane::Fiscal));
    ASSERT_TRUE(mux.Handle("GET /api/v3/invoices/", none));
    ASSERT_TRUE(mux.Handle("GET /reports/daily", none, Lane::Slow));
    ASSERT_TRUE(mux.Handle("GET /receipts/", none, Lane::Slow));
    ASSERT_TRUE(mux.Handle("GET /ui/api/invoices/{number}", none));
    ASSERT_TRUE(mux.Handle("GET /ui/api/invoices", none, Lane::Slow));
    // Normal is also the answer when no route matches, so these cases alone cannot tell a Normal
    // route from a miss; the pattern checks below do so for two of the paths.
    const struct {
        const char *method, *path;
        Lane want;
    } cases[] = {
        {"POST", "/api/v3/invoices", Lane::Fiscal},
        {"POST", "/api/v3//invoices", Lane::Fiscal},          // redirected there
        {"POST", "/x/../api/v3/./invoices", Lane::Fiscal},
        {"GET", "/api/v3/invoices", Lane::Normal},            // another method's route
        {"GET", "/api/v3/invoices/r1", Lane::Normal},
        {"GET", "/reports/daily", Lane::Slow},
        {"HEAD", "/reports/daily", Lane::Slow},               // a GET route answers HEAD
        {"GET", "/reports/daily/", Lane::Normal},             // no route
        {"GET", "/receipts/a/b", Lane::Slow},                 // the subtree
        {"GET", "/ui/api/invoices", Lane::Slow},
        {"GET", "/ui/api/invoices/7", Lane::Normal},          // the more specific route
        {"GET", "/nothing", Lane::Normal},
        {"OPTIONS", "*", Lane::Normal},
    };
    for (const auto& c : cases) EXPECT_EQ(mux.LaneOf(c.method, c.path), c.want) << c.method << " " << c.path;
    // And its pattern.
    EXPECT_EQ(mux.PatternOf("POST", "/x/../api/v3/./invoices"), "POST /api/v3/invoices");
    // The pattern comes back as registered, so a HEAD request reports the GET route that answers
    // it.
    EXPECT_EQ(mux.PatternOf("HEAD", "/reports/daily"), "GET /reports/daily");
    EXPECT_EQ(mux.PatternOf("GET", "/ui/api/invoices/7"), "GET /ui/api/invoices/{number}");
    EXPECT_EQ(mux.PatternOf("GET", "/nothing"), "");
}

TEST(Mux, RefusesBadAndRepeatedPatterns) {
    Mux m;
    auto h = [](ResponseWriter&, Request&) {};
    EXPECT_TRUE(m.Handle("GET /x/{id}", h));
    // Depends on the line before: the pattern is well formed and fails only because "GET /x/{id}"
    // is already there.
    EXPECT_FALSE(m.Handle("GET /x/{other}", h));
    EXPECT_FALSE(m.Handle("GET x", h));
    // Methods must be upper case A to Z.
    EXPECT_FALSE(m.Handle("get /x", h));
    EXPECT_FALSE(m.Handle("GET /{$}/x", h));
    EXPECT_FALSE(m.Handle("GET /x/{id", h));
    // The same path under another method is no conflict.
    EXPECT_TRUE(m.Handle("POST /x/{id}", h));
}

TEST(Path, CleanAndEscapes) {
    // In "/a/b/.." the result is "/a" without a final "/", while "/a/./b/" keeps the one it was
    // given. A ".." at the root has nothing to remove and is dropped.
    const std::pair<const char*, const char*> clean[] = {
        {"/", "/"},       {"//a", "/a"},         {"/a/../b", "/b"},     {"/a/./b/", "/a/b/"},
        {"/..", "/"},     {"/a/..", "/"},        {"/a/b/..", "/a"},    {"//api/v3/../api/v3/status", "/api/api/v3/status"},
    };
    for (auto [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
    // CleanPath roots its input, so a relative or empty path gains a leading "/"; Clean below
    // leaves "../../a" relative.
    EXPECT_EQ(CleanPath("a/b/"), "/a/b/");
    EXPECT_EQ(CleanPath(""), "/");
    // In " /x/ " the blanks are ordinary names, so the path is relative, does not end in "/" and
    // stays as it is.
    const std::pair<const char*, const char*> files[] = {
        {"", "."},           {".", "."},         {"/", "/"},         {"//media//usb/", "/media/usb"},
        {"a/../..", ".."},   {"../../a", "../../a"}, {"/../a/./b", "/a/b"}, {" /x/ ", " /x/ "},
    };
    for (auto [in, want] : files) EXPECT_EQ(Clean(in), want) << in;
    EXPECT_EQ(*PathUnescape("a%2Fb+c"), "a/b+c");
    // One escape is cut short and the other has digits that are not hexadecimal; both must fail
    // rather than pass through as text.
    EXPECT_FALSE(PathUnescape("a%2"));
    EXPECT_FALSE(PathUnescape("a%zz"));
    // Escaping works byte by byte: "ü" is the two UTF-8 bytes C3 and BC, so it becomes two
    // escapes.
    EXPECT_EQ(PathEscape("a b/ü"), "a%20b/%C3%BC");
    EXPECT_EQ(CanonicalKey("requestid"), "Requestid");
    // Letters that do not start a part are lowered, so "TYPE" becomes "Type".
    EXPECT_EQ(CanonicalKey("x-content-TYPE-options"), "X-Content-Type-Options");
}

}  // namespace
}  // namespace kvirn::http
