#include "lib/httpclient/url.hpp"

#include <gtest/gtest.h>

namespace kvirn::httpclient {
namespace {

TEST(URL, WebURLsAndPaths) {
    struct Case {
        std::string url;
        bool web;
    } cases[] = {
        {"http://127.0.0.1:8388/ui/", true}, {"HTTPS://updates.example/x?y#z", true}, {"https://[::1]:443/", true},
        {"https://u:p@host/", true},         {"ftp://host/", false},                  {"http://", false},
        {"https:///x", false},               {"mailto:a@b", false},                   {"http://host/a b", false},
        {"http://host/\x01", false},         {"/relative", false},                    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsWebURL(c.url), c.web) << c.url;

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
