#include "sdcerr/sdcerr.hpp"

#include <gtest/gtest.h>

using namespace kvirn;

TEST(Sdcerr, TextCodeAndStatusWord) {
    const Error plain = Error::New("pcsc: reader gone");
    struct Case {
        const char* name;
        Error err;
        std::string text, code;
        int sw;
    } cases[] = {
        {"coded", sdcerr::New("1300", "Smart card is not present"), "Smart card is not present [1300]", "1300", 0},
        {"context around plain", sdcerr::Wrap("", "Couldn't read card", plain),
         "Couldn't read card: pcsc: reader gone", "", 0},
        {"plain wrapper around coded", Wrap(sdcerr::New("3006", "Not enough space"), "store"),
         "store: Not enough space [3006]", "3006", 0},
        {"context around coded with SW", sdcerr::WithSW("", "Sign failed", 0x6305, sdcerr::New("2220", "Secure element error")),
         "Sign failed: Secure element error [2220]", "2220", 0x6305},
        {"outermost code wins", sdcerr::Wrap("1999", "Error while processing invoice", sdcerr::New("2310", "Invalid tax labels")),
         "Error while processing invoice [1999]: Invalid tax labels [2310]", "1999", 0},
        {"code through a join", Error::Join({plain, sdcerr::WithSW("2100", "PIN not OK", 0x6302)}),
         "pcsc: reader gone\nPIN not OK [2100]", "2100", 0x6302},
        {"no fiscal error", plain, "pcsc: reader gone", "", 0},
        {"absent", Error{}, "<nil>", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Text(), c.text) << c.name;
        EXPECT_EQ(sdcerr::Code(c.err), c.code) << c.name;
        EXPECT_EQ(sdcerr::SW(c.err), c.sw) << c.name;
    }
    EXPECT_EQ(sdcerr::Newf("2806", "Invalid item {}", 3).Text(), "Invalid item 3 [2806]");
}
