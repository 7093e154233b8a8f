// Logo uploads: PNG, JPEG or GIF (first frame) by content, decoded into RGBA, with the size
// checked from the header before the pixels are decoded.
#pragma once

#include <span>
#include <cstdint>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::ui::web {

// A decoded upload: its pixels, and for a GIF also its colour table and indices.
struct LogoImage {
    imaging::NRGBA rgba;
    std::vector<imaging::Color> palette;  // empty unless paletted
    std::vector<uint8_t> indices;         // one per pixel when paletted
};

// The image in data; fails for other content or a side above maxSide pixels. A GIF gives
// its first frame.
Result<LogoImage> DecodeLogo(std::span<const uint8_t> data, int maxSide);

// The logo as stored, a PNG with zlib's default compression: scaled to width (when above 0
// and not the image's own width, the height in proportion, at least 1) with the Catmull-Rom
// filter into RGBA; unscaled, a paletted image stays paletted.
Result<std::vector<uint8_t>> LogoPNG(const LogoImage& img, int64_t width);

}  // namespace kvirn::ui::web
