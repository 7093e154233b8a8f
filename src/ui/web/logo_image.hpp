// Logo uploads: PNG, JPEG or GIF (first frame) by content, decoded into RGBA, with the size
// checked from the header before the pixels are decoded.
#pragma once

#include <span>
#include <cstdint>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::ui::web {

// The image in data; fails for other content or a side above maxSide pixels.
Result<imaging::NRGBA> DecodeLogo(std::span<const uint8_t> data, int maxSide);

// The logo as stored: scaled to width (when above 0 and not the image's own width, the height
// in proportion, at least 1) with the Catmull-Rom filter, encoded as PNG.
Result<std::vector<uint8_t>> LogoPNG(const imaging::NRGBA& img, int64_t width);

}  // namespace kvirn::ui::web
