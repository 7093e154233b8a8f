// Fuzz target: whole documents laid out and painted, with one image and a QR text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/layout/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;  // keeps each run within a few pages' painting
    static const std::map<std::string, kvirn::imaging::Picture> images = [] {
        std::map<std::string, kvirn::imaging::Picture> m;
        auto img = kvirn::imaging::NRGBA::New(40, 20);
        for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 7);
        m.emplace("logo", kvirn::imaging::Picture::Of(std::move(img)));
        return m;
    }();
    auto r = kvirn::agent::layout::Render(std::string_view(reinterpret_cast<const char*>(data), size), images,
                                          "https://example.test/v?vl=AAAA");
    (void)r;  // only crashes, hangs and leaks matter
    return 0;
}
