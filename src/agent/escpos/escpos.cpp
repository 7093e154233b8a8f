/*
 * Turns receipt images into ESC/POS bytes. Each pixel is reduced to dark or white, rows with dark
 * pixels are packed eight to a byte and collected into bands, and runs of blank rows become paper
 * feed. RasterWriter keeps the open band and the blank count between calls, so an image may arrive
 * in pieces, and End must follow the last piece or the rest stays unwritten. The finished commands
 * gather in a Buffer, which Image wraps with the initialisation and the cut or final feed.
 */
#include "agent/escpos/escpos.hpp"

#include <algorithm>
#include <array>

namespace kvirn::agent::escpos {
namespace {

constexpr int maxBandRows = 128;
constexpr int maxFeed = 255;

// Adding 65535 - a puts the premultiplied colour on white paper. Black with alpha 128 gives 32639
// and prints; with alpha 127 it gives 32896 and does not.
bool DarkPremul(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    const uint32_t lum = (299 * r + 587 * g + 114 * b) / 1000;
    return lum + (65535 - a) < 32768;
}

}  // namespace

bool Dark(imaging::Color c) {
    // 16-bit premultiplied channels, as an 8-bit non-premultiplied colour widens to them.
    const uint32_t a = c.a * 0x101u;
    auto ch = [&](uint8_t v) { return v * 0x101u * c.a / 0xff; };
    return DarkPremul(ch(c.r), ch(c.g), ch(c.b), a);
}

void Buffer::Init() { Append({0x1B, 0x40}); }

void Buffer::Feed(int dots) {
    // 600 dots become 255, 255 and 90; zero or less adds nothing.
    while (dots > 0) {
        const int n = std::min(dots, maxFeed);
        Append({0x1B, 0x4A, static_cast<uint8_t>(n)});
        dots -= n;
    }
}

void Buffer::FeedLines(uint8_t n) { Append({0x1B, 0x64, n}); }

void Buffer::Cut() { Append({0x1D, 0x56, 0x42, 0x00}); }

// Packs rows into the open band. At any time either the band or the blank count is empty: a blank
// row closes the band before it is counted, and a new band first feeds the blanks above it.
template <class DarkAt>
void RasterWriter::RowsOf(int w, int h, DarkAt dark) {
    if (w < 1 || h < 1) return;
    // The first piece fixes the row size for the whole image: 100 pixels take 13 bytes. Later
    // pieces are padded or cropped to it.
    if (stride_ == 0) stride_ = (w + 7) / 8;
    std::vector<uint8_t> row(static_cast<size_t>(stride_));
    for (int y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        int used = 0;
        for (int x = 0; x < w && x / 8 < stride_; ++x)
            if (dark(x, y)) {
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                // Ends as the count of bytes up to the last dark one, so white on the right can be
                // left out.
                used = x / 8 + 1;
            }
        if (used == 0) {
            Flush();
            ++blank_;
            continue;
        }
        if (rows_ == 0) {
            // The feed can go out now because the band's own bytes reach the buffer only in Flush.
            out_.Feed(blank_);
            blank_ = 0;
        }
        band_.insert(band_.end(), row.begin(), row.end());
        bandWidth_ = std::max(bandWidth_, used);
        if (++rows_ == maxBandRows) Flush();
    }
}

void RasterWriter::Flush() {
    if (rows_ == 0) return;
    // Width in bytes and height in rows, each sent low byte first. Rows are stored at full stride,
    // but only the band's widest used width is sent.
    const int x = bandWidth_, n = rows_;
    out_.Append({0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(x >> 8),
                 static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)});
    for (int r = 0; r < n; ++r) {
        const uint8_t* row = &band_[static_cast<size_t>(r) * stride_];
        out_.b_.insert(out_.b_.end(), row, row + x);
    }
    band_.clear();
    rows_ = bandWidth_ = 0;
}

void RasterWriter::End() {
    Flush();
    out_.Feed(blank_);
    blank_ = 0;
}

void RasterWriter::Rows(const imaging::NRGBA& img) {
    RowsOf(img.width, img.height, [&](int x, int y) { return Dark(img.At(x, y)); });
}

void RasterWriter::Rows(const imaging::Gray& img) {
    RowsOf(img.width, img.height, [&](int x, int y) {
        const uint32_t v = img.At(x, y) * 0x101u;
        return DarkPremul(v, v, v, 0xffff);
    });
}

void Buffer::Raster(const imaging::NRGBA& img) {
    RasterWriter w(*this);
    w.Rows(img);
    w.End();
}

void Buffer::Raster(const imaging::Gray& img) {
    RasterWriter w(*this);
    w.Rows(img);
    w.End();
}

std::vector<uint8_t> Image(const imaging::NRGBA& img, bool cut) {
    Buffer b;
    b.Init();
    b.Raster(img);
    if (cut)
        b.Cut();
    else
        b.FeedLines(4);
    return b.Take();
}

size_t LongestCommand(int printWidth) {
    constexpr size_t header = 8;
    // For 576 dots this is 8 + 128 × 72 = 9224 bytes.
    return header + static_cast<size_t>(maxBandRows) * static_cast<size_t>((std::max(printWidth, 1) + 7) / 8);
}

std::vector<uint8_t> Resync(size_t pending) {
    std::vector<uint8_t> b(pending, 0);
    b.insert(b.end(), {0x1B, 0x40});
    return b;
}

std::span<const uint8_t> DrawerPulse() {
    // Static, because the returned span points into it after the call ends.
    static constexpr std::array<uint8_t, 10> pulse = {0x1B, 0x70, 0x30, 0x32, 0x4B, 0x1B, 0x70, 0x31, 0x32, 0x4B};
    return pulse;
}

}  // namespace kvirn::agent::escpos
