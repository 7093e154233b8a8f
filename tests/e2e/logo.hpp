// The largest logo the panel takes, for the print loads of the whole-program tests and
// benchmarks: 4096 x 4096 pixels, a black bar on the left half of white, as a small JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/testing/client.hpp"
#include "lib/imaging/imaging.hpp"
#include "lib/imaging/testing/encode.hpp"

namespace e2e {

inline constexpr int kLogoSide = 4096;

inline std::vector<uint8_t> LargeLogo() {
    auto img = kvirn::imaging::NRGBA::New(kLogoSide, kLogoSide);
    kvirn::imaging::Fill(img, {0, 0, kLogoSide, kLogoSide}, kvirn::imaging::White);
    kvirn::imaging::Fill(img, {kLogoSide / 8, kLogoSide / 8, kLogoSide * 3 / 8, kLogoSide * 3 / 4}, kvirn::imaging::Black);
    return kvirn::imaging::testing::JPEGOf(img, 75);
}

// Stores the logo through the panel, as its POS tab does; the answer's status.
inline int StoreLogo(uint16_t port, const std::vector<uint8_t>& image) {
    return kvirn::http::testing::Do(port, "PUT", "/ui/api/pos/logo", "X-Requested-With: kvirn-panel\r\n",
                                    std::string(image.begin(), image.end()))
        .code;
}

}  // namespace e2e
