#include "lib/httpclient/url.hpp"

#include <gtest/gtest.h>

#include "lib/httpclient/httpclient.hpp"
#include "lib/text/text.hpp"

namespace kvirn::httpclient {
namespace {

// One parser for every use: what ParseURL refuses has no host for the proxy choice either.
TEST(URL, WebURLsAndHosts) {
    struct Case {
        std::string url;
        std::string host;  // HostOf; "" when ParseURL refuses the URL
        bool web;
    } cases[] = {
        {"http://127.0.0.1:8388/ui/", "127.0.0.1", true},
        {"HTTPS://updates.example/x?y#z", "updates.example", true},
        {"http://Host.Example/", "Host.Example", true},
        {"https://[::1]:443/", "::1", true},
        {"http://[fe80::1%25eth0]:8080/", "fe80::1", true},
        {"https://u:p@host/", "host", true},
        {"https://vsdc.example:443@other.example/", "other.example", true},
        {"ftp://host/", "host", false},
        {"http://", "", false},
        {"https:///x", "", false},
        {"http:///", "", false},
        {"http:host", "", false},
        {"mailto:a@b", "", false},
        {"http://host:99999/", "", false},
        {"http://host/a b", "", false},
        {"http://host/\x01", "", false},
        {"http://host\x7f/", "", false},
        {"/relative", "", false},
        {"host.example/x", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto p = ParseURL(c.url);
        EXPECT_EQ(p.has_value(), !c.host.empty()) << c.url;
        if (!p) {
            EXPECT_EQ(p.error().Text(), "parse " + text::Quote(c.url) + ": invalid URL");
        }
        EXPECT_EQ(HostOf(c.url), c.host) << c.url;
        EXPECT_EQ(IsWebURL(c.url), c.web) << c.url;
    }
}

TEST(URL, PartsAndPaths) {
    auto p = ParseURL("HTTP://Host.example:8080/a/b?q=1#f");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Scheme, "http");
    EXPECT_EQ(p->Host, "Host.example");
    EXPECT_EQ(p->Port, "8080");
    EXPECT_EQ(p->Path, "/a/b");
    EXPECT_EQ(p->Query, "q=1");
    EXPECT_EQ(ParseURL("nope").error().Text(), "parse \"nope\": invalid URL");

    auto w = WithPath("https://host:8443/releases/?k=v#frag", "/releases/58/app.gz");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, "https://host:8443/releases/58/app.gz?k=v");
}

}  // namespace
}  // namespace kvirn::httpclient
