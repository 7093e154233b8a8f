// The tests' own reading of ESC/POS streams and of QR codes in images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::escpos::testing {

namespace fs = std::filesystem;

// The test's own reading of an ESC/POS stream: raster bands and feeds rebuilt as rows.
struct Decoded {
    imaging::Gray img;
    bool init = false, cut = false;
    int lastInit = 0;  // the row where the last ESC @ came
};
inline Decoded Decode(const std::vector<uint8_t>& b, int width) {
    std::vector<std::vector<uint8_t>> rows;  // one grey byte per dot
    Decoded d;
    size_t i = 0;
    auto blank = [&](int n) {
        for (int k = 0; k < n; ++k) rows.emplace_back(width, 255);
    };
    while (i < b.size()) {
        if (b[i] == 0x00) {  // ignored between commands, as printers do
            ++i;
        } else if (b[i] == 0x1B && i + 1 < b.size() && b[i + 1] == 0x40) {
            d.init = true, d.lastInit = static_cast<int>(rows.size()), i += 2;
        } else if (b[i] == 0x1B && i + 2 < b.size() && b[i + 1] == 0x4A) {
            blank(b[i + 2]), i += 3;
        } else if (b[i] == 0x1B && i + 2 < b.size() && b[i + 1] == 0x64) {
            i += 3;
        } else if (b[i] == 0x1D && i + 3 < b.size() && b[i + 1] == 0x56 && b[i + 2] == 0x42) {
            d.cut = true, i += 4;
        } else if (b[i] == 0x1D && i + 7 < b.size() && b[i + 1] == 0x76 && b[i + 2] == 0x30) {
            const int x = b[i + 4] | b[i + 5] << 8, y = b[i + 6] | b[i + 7] << 8;
            i += 8;
            for (int r = 0; r < y && i + x <= b.size(); ++r, i += x) {
                std::vector<uint8_t> row(width, 255);
                for (int px = 0; px < x * 8 && px < width; ++px)
                    if (b[i + px / 8] & (0x80 >> (px % 8))) row[px] = 0;
                rows.push_back(std::move(row));
            }
        } else {
            ADD_FAILURE() << "unknown byte " << int(b[i]) << " at " << i;
            break;
        }
    }
    d.img = imaging::Gray::New(width, static_cast<int>(rows.size()));
    for (size_t y = 0; y < rows.size(); ++y) std::copy(rows[y].begin(), rows[y].end(), &d.img.pix[y * width]);
    return d;
}

// The receipt of the stream's last job: the rows from its ESC @ on.
inline imaging::Gray LastReceipt(const std::vector<uint8_t>& stream, int width) {
    const auto d = Decode(stream, width);
    imaging::Gray g = imaging::Gray::New(width, d.img.height - d.lastInit);
    std::copy(d.img.pix.begin() + static_cast<ptrdiff_t>(d.lastInit) * width, d.img.pix.end(), g.pix.begin());
    return g;
}

// What zbarimg reads in the image, one symbol a line; settings are its -S options.
inline std::string Zbar(const imaging::Gray& img, const fs::path& png, std::string_view settings = "") {
    auto bytes = imaging::EncodePNG(img);
    EXPECT_TRUE(bytes.has_value());
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::string cmd = "zbarimg --nodbus --quiet --raw " + std::string(settings) + " '" + png.string() + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The QR codes alone: text beside them can read as a short linear code.
inline std::string ZbarQR(const imaging::Gray& img, const fs::path& png) {
    return Zbar(img, png, "-Sdisable -Sqrcode.enable");
}

}  // namespace kvirn::agent::escpos::testing
