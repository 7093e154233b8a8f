// QR code images: a two-colour symbol image without quiet zone, nearest-neighbour
// scaling, and the GIF that the invoice response carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::qrcode {

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Color&) const = default;
};
inline constexpr Color black{0, 0, 0, 255};
inline constexpr Color white{255, 255, 255, 255};

// A raster image, either paletted (one palette index per pixel) or full colour (R, G, B, A
// bytes per pixel). Rows run top to bottom without padding.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<Color> palette;  // empty for full colour
    std::vector<uint8_t> pix;

    static Bitmap NewPaletted(int width, int height, std::vector<Color> palette);
    static Bitmap NewRGBA(int width, int height);

    bool Paletted() const { return !palette.empty(); }
    bool Empty() const { return width <= 0 || height <= 0; }
    uint8_t IndexAt(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
    Color At(int x, int y) const;
    void Set(int x, int y, Color c);  // full colour only
};

// The largest width or height this package builds, so that a setting cannot exhaust memory.
inline constexpr int maxSide = 8192;
// Modules per side of the largest symbol (version 40), and so the largest module scale
// at which every text that fits a symbol stays within maxSide.
inline constexpr int maxModules = 177;
inline constexpr int maxModuleScale = maxSide / maxModules;

// The QR code of text at error correction level L, scale pixels per module (below 1: 1),
// palette [black, white], no quiet zone.
Result<Bitmap> Image(std::string_view text, int scale);

// Nearest-neighbour scaling to width, sampling pixel centres; the height keeps the aspect
// ratio. Unchanged for a width of 0 or below, an empty source or the source's own width.
Bitmap Resize(const Bitmap& image, int width);

// A GIF file of a paletted image with its own palette.
Result<std::vector<uint8_t>> EncodeGIF(const Bitmap& image);

// The GIF of text's QR code at moduleScale, resized to size (0: as built).
Result<std::vector<uint8_t>> VerificationGIF(std::string_view text, int size, int moduleScale);

// At least the bytes VerificationGIF gives for any text of textBytes bytes, by arithmetic
// alone: the largest symbol such a text needs, the image's pixels and the most LZW codes
// two colours can take. None where VerificationGIF fails for every such text.
std::optional<uint64_t> VerificationGIFBound(size_t textBytes, int size, int moduleScale);

}  // namespace kvirn::qrcode
