/*
 * Produces the tray icons as PNG bytes. IconPNG picks one of six embedded drawings through
 * carried, returns it unchanged at 16 or 32 pixels, and for other sizes decodes it, scales it with
 * Resample and encodes the result. Resample averages source areas and works on plain RGBA buffers,
 * so it does not depend on where the pixels came from.
 */
#include <cmath>

#include <fmt/format.h>

#include "lib/embed/embed.hpp"
#include "lib/imaging/imaging.hpp"
#include "ui/tray/tray.hpp"

KVIRN_EMBEDDED(tray_normal_16)
KVIRN_EMBEDDED(tray_normal_32)
KVIRN_EMBEDDED(tray_inactive_16)
KVIRN_EMBEDDED(tray_inactive_32)
KVIRN_EMBEDDED(tray_warning_16)
KVIRN_EMBEDDED(tray_warning_32)

namespace kvirn::ui::tray {

namespace {

// Values other than Inactive and Warning fall to the normal drawing, and sizes other than 16 to
// the 32-pixel one.
std::string_view carried(Icon icon, int size) {
    switch (icon) {
        case Icon::Inactive:
            return size == 16 ? Embedded_tray_inactive_16() : Embedded_tray_inactive_32();
        case Icon::Warning:
            return size == 16 ? Embedded_tray_warning_16() : Embedded_tray_warning_32();
        default:
            return size == 16 ? Embedded_tray_normal_16() : Embedded_tray_normal_32();
    }
}

std::span<const uint8_t> bytes(std::string_view v) { return {reinterpret_cast<const uint8_t*>(v.data()), v.size()}; }

}  // namespace

// Expects width * height * 4 bytes and a positive size. Each output pixel covers a box of the
// source: from 32 to 24 the step is 1.333, so output column 1 spans 1.333 to 2.667 and takes two
// thirds each of source columns 1 and 2.
std::vector<uint8_t> Resample(std::span<const uint8_t> rgba, int width, int height, int size) {
    std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4, 0);
    const double sx = static_cast<double>(width) / size, sy = static_cast<double>(height) / size;
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
    for (int y = 0; y < size; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < size; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double r = 0, g = 0, b = 0, a = 0, weights = 0;
            for (int py = static_cast<int>(std::floor(y0)); py < std::min<double>(height, std::ceil(y1)); ++py) {
                const double h = std::min<double>(py + 1, y1) - std::max<double>(py, y0);
                for (int px = static_cast<int>(std::floor(x0)); px < std::min<double>(width, std::ceil(x1)); ++px) {
                    const double w = (std::min<double>(px + 1, x1) - std::max<double>(px, x0)) * h;
                    if (w <= 0) continue;
                    const uint8_t* p = &rgba[(static_cast<size_t>(py) * width + px) * 4];
                    // 16-bit premultiplied components, as an image library gives them.
                    const double alpha = p[3] * 257.0;
                    r += w * p[0] * 257.0 * alpha / 65535.0;
                    g += w * p[1] * 257.0 * alpha / 65535.0;
                    b += w * p[2] * 257.0 * alpha / 65535.0;
                    a += w * alpha;
                    weights += w;
                }
            }
            // The buffer starts zeroed, so a fully transparent box stays transparent black and the
            // division by a is never by zero.
            if (weights == 0 || a == 0) continue;
            uint8_t* o = &out[(static_cast<size_t>(y) * size + x) * 4];
            // Dividing by the summed alpha undoes the premultiplication: an opaque 200 gives r =
            // 51400 and a = 65535 per unit of weight, which comes back as 200.
            o[0] = clamp(255.0 * r / a);
            o[1] = clamp(255.0 * g / a);
            o[2] = clamp(255.0 * b / a);
            o[3] = clamp(255.0 * a / weights / 65535.0);
        }
    }
    return out;
}

Result<std::vector<uint8_t>> IconPNG(Icon icon, int size) {
    if (size < 1 || size > 256) return Fail(Errorf("tray: invalid icon size {}", size));
    if (size == 16 || size == 32) {
        auto v = carried(icon, size);
        return std::vector<uint8_t>(v.begin(), v.end());
    }
    // Sizes below 16 shrink the small drawing; 22, 24 and 48 start from the 32-pixel one.
    auto img = imaging::DecodePNG(bytes(carried(icon, size < 16 ? 16 : 32)));
    if (!img) return Fail(Wrap(img.error(), "tray: decode icon"));
    imaging::NRGBA scaled = imaging::NRGBA::New(size, size);
    scaled.pix = Resample(img->pix, img->width, img->height, size);
    auto png = imaging::EncodePNG(scaled);
    if (!png) return Fail(Wrap(png.error(), "tray: encode icon"));
    return *png;
}

}  // namespace kvirn::ui::tray
