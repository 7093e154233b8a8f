/*
 * Turns an uploaded PNG, GIF or JPEG into a LogoImage and turns that back into PNG bytes for
 * storage. DecodeLogo picks the decoder by content, and each decoder refuses sides outside 1 to
 * maxSide. A GIF also keeps its palette and indices, which LogoPNG uses for a paletted PNG as long
 * as the size stays the same. Scaled images and the other formats are written from the RGBA
 * pixels.
 */
#include "ui/web/logo_image.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kvirn::ui::web {

namespace {

// The caller checks that four bytes exist at that offset. Bytes 00 00 01 2C give 256 + 44 = 300.
uint32_t BE32(std::span<const uint8_t> d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// Sides come as int64_t so that a PNG side of 2^31 or more stays positive and fails the upper
// limit.
Result<void> CheckSides(int64_t w, int64_t h, int maxSide) {
    if (w <= 0 || h <= 0) return Fail(Error::New("image: empty image"));
    if (w > maxSide || h > maxSide)
        return Fail(Errorf("image: {}x{} pixels is larger than {}x{}", w, h, maxSide, maxSide));
    return {};
}

Result<LogoImage> DecodePNG(std::span<const uint8_t> d, int maxSide) {
    // The 8-byte signature, the chunk length and type, then width at 16 and height at 20 make 24
    // bytes.
    if (d.size() < 24) return Fail(Error::New("png: unexpected EOF"));
    TRY(CheckSides(BE32(d, 16), BE32(d, 20), maxSide));
    return LogoImage{TRY(imaging::DecodePNG(d)), {}, {}};
}

// GIF: the first frame, which must lie on the logical screen.
Result<LogoImage> DecodeGIF(std::span<const uint8_t> d, int maxSide) {
    if (d.size() < 10) return Fail(Error::New("gif: unexpected EOF"));
    // GIF sizes are little-endian: bytes 2C 01 give 44 + 256 = 300.
    TRY(CheckSides(d[6] | d[7] << 8, d[8] | d[9] << 8, maxSide));
    auto frame = TRY(imaging::DecodeGIFFrame(d, {}, [maxSide](const imaging::GIFFrame& f) -> Result<void> {
        const imaging::Rect& b = f.bounds;
        // On a screen 100 wide, a frame at x 90 with width 20 would end at 110 and is refused.
        if (b.w <= 0 || b.h <= 0 || b.x < 0 || b.y < 0 || b.x + b.w > f.screenWidth || b.y + b.h > f.screenHeight)
            return Fail(Error::New("gif: frame bounds larger than image bounds"));
        return CheckSides(b.w, b.h, maxSide);
    }));
    const int w = frame.bounds.w, h = frame.bounds.h;
    LogoImage img;
    img.indices = std::move(frame.indices);
    // The transparent entry is replaced in the palette itself, so the RGBA pixels and a paletted
    // PNG agree on it.
    for (size_t i = 0; i < frame.colours.size(); ++i)
        img.palette.push_back(static_cast<int>(i) == frame.transparent ? imaging::Transparent : frame.colours[i]);
    img.rgba = imaging::NRGBA::New(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t idx = img.indices[static_cast<size_t>(y) * w + x];
            // With 4 colours the valid indices are 0 to 3; a higher one would read past the
            // palette.
            if (idx >= img.palette.size()) return Fail(Error::New("gif: invalid pixel value"));
            img.rgba.Set(x, y, img.palette[idx]);
        }
    }
    return img;
}

Result<LogoImage> DecodeJPEG(std::span<const uint8_t> d, int maxSide) {
    auto rgba = TRY(imaging::DecodeJPEG(d, [maxSide](int64_t w, int64_t h) -> Result<void> {
        if (w == 0 || h == 0 || w > maxSide || h > maxSide)
            return Fail(Errorf("image: {}x{} pixels is outside 1x1 to {}x{}", w, h, maxSide, maxSide));
        return {};
    }));
    return LogoImage{std::move(rgba), {}, {}};
}

Result<std::vector<uint8_t>> StoredPNG(const imaging::NRGBA& img) {
    if (img.Empty() || img.pix.size() != static_cast<size_t>(img.width) * img.height * 4)
        return Fail(Errorf("png: bad image size {}x{}", img.width, img.height));
    return imaging::EncodePNG(img);
}

}  // namespace

Result<LogoImage> DecodeLogo(std::span<const uint8_t> d, int maxSide) {
    switch (imaging::FormatOf(d)) {
        case imaging::Format::PNG:
            return DecodePNG(d, maxSide);
        case imaging::Format::GIF:
            return DecodeGIF(d, maxSide);
        case imaging::Format::JPEG:
            // JPEG sides are held to 4096 even when maxSide is larger.
            return DecodeJPEG(d, std::min(maxSide, 4096));
        case imaging::Format::Unknown:
            break;
    }
    return Fail(Error::New("image: unknown format"));
}

Result<std::vector<uint8_t>> LogoPNG(const LogoImage& img, int64_t width) {
    const imaging::NRGBA& src = img.rgba;
    if (width > 0 && width != src.width) {
        // A 400x100 image at width 200 gets height 50; 3000x2 at width 100 gives 0, raised to 1.
        // The source width must not be 0, which the decoders' side checks ensure.
        int64_t h = std::max<int64_t>(1, static_cast<int64_t>(src.height) * width / src.width);
        imaging::NRGBA scaled = imaging::ScaleCatmullRom(src, static_cast<int>(width), static_cast<int>(h));
        return StoredPNG(scaled);
    }
    // Reached at the original size alone, because scaling blends colours that the palette may not
    // hold.
    if (!img.palette.empty()) {
        if (src.Empty() || img.indices.size() != static_cast<size_t>(src.width) * src.height)
            return Fail(Errorf("png: bad image size {}x{}", src.width, src.height));
        return imaging::EncodePNG(src.width, src.height, img.indices, img.palette);
    }
    return StoredPNG(src);
}

}  // namespace kvirn::ui::web
