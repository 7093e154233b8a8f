#include "agent/escpos/escpos.hpp"

#include <algorithm>
#include <array>

namespace kvirn::agent::escpos {
namespace {

constexpr int maxBandRows = 128;
constexpr int maxFeed = 255;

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
    while (dots > 0) {
        const int n = std::min(dots, maxFeed);
        Append({0x1B, 0x4A, static_cast<uint8_t>(n)});
        dots -= n;
    }
}

void Buffer::FeedLines(uint8_t n) { Append({0x1B, 0x64, n}); }

void Buffer::Cut() { Append({0x1D, 0x56, 0x42, 0x00}); }

template <class DarkAt>
void Buffer::RasterOf(int w, int h, DarkAt dark) {
    if (w < 1 || h < 1) return;
    const int stride = (w + 7) / 8;
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * h, 0);
    std::vector<int> used(h, 0);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = &rows[static_cast<size_t>(y) * stride];
        for (int x = 0; x < w; ++x)
            if (dark(x, y)) {
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                used[y] = x / 8 + 1;
            }
    }
    int blank = 0;
    for (int y = 0; y < h;) {
        if (used[y] == 0) {
            ++blank, ++y;
            continue;
        }
        Feed(blank);
        blank = 0;
        int end = y, x = 0;
        while (end < h && used[end] > 0 && end - y < maxBandRows) x = std::max(x, used[end++]);
        const int n = end - y;
        Append({0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(x >> 8),
                static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)});
        for (int r = y; r < end; ++r) {
            const uint8_t* row = &rows[static_cast<size_t>(r) * stride];
            b_.insert(b_.end(), row, row + x);
        }
        y = end;
    }
    Feed(blank);
}

void Buffer::Raster(const imaging::NRGBA& img) {
    RasterOf(img.width, img.height, [&](int x, int y) { return Dark(img.At(x, y)); });
}

void Buffer::Raster(const imaging::Gray& img) {
    RasterOf(img.width, img.height, [&](int x, int y) {
        const uint32_t v = img.At(x, y) * 0x101u;
        return DarkPremul(v, v, v, 0xffff);
    });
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

std::span<const uint8_t> DrawerPulse() {
    static constexpr std::array<uint8_t, 10> pulse = {0x1B, 0x70, 0x30, 0x32, 0x4B, 0x1B, 0x70, 0x31, 0x32, 0x4B};
    return pulse;
}

}  // namespace kvirn::agent::escpos
