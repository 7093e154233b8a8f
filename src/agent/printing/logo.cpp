// The shop logo of receipts and A4 invoices, decoded from PNG, JPEG or GIF by its content.
#include <utility>

#include "agent/printing/printing.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"

namespace kvirn::agent::printing {
namespace {

// Larger logos are refused before their pixels are read.
constexpr int64_t maxLogoPixels = imaging::maxDecodePixels;

Result<imaging::NRGBA> decodeJPEG(std::span<const uint8_t> data) {
    return imaging::DecodeJPEG(data, [](int64_t w, int64_t h) -> Result<void> {
        if (w * h > maxLogoPixels) return Fail(Error::New("jpeg: image too large"));
        return {};
    });
}

// The first frame of a GIF on a transparent canvas.
Result<imaging::NRGBA> decodeGIF(std::span<const uint8_t> data) {
    auto f = TRY(imaging::DecodeGIFFrame(
        data,
        [](int64_t w, int64_t h) -> Result<void> {
            if (w * h > maxLogoPixels) return Fail(Error::New("gif: image too large"));
            return {};
        },
        {}));
    imaging::NRGBA img = imaging::NRGBA::New(f.screenWidth, f.screenHeight);
    const imaging::Rect& r = f.bounds;
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            const int px = r.x + x, py = r.y + y;
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            const int i = f.indices[static_cast<size_t>(y) * r.w + x];
            if (i == f.transparent || i >= static_cast<int>(f.colours.size())) continue;
            img.Set(px, py, f.colours[i]);
        }
    return img;
}

}  // namespace

Result<imaging::NRGBA> DecodeLogo(std::span<const uint8_t> data) {
    switch (imaging::FormatOf(data)) {
        case imaging::Format::PNG:
            return imaging::DecodePNG(data);
        case imaging::Format::JPEG:
            return decodeJPEG(data);
        case imaging::Format::GIF:
            return decodeGIF(data);
        case imaging::Format::Unknown:
            break;
    }
    return Fail(Error::New("image: unknown format"));
}

std::optional<imaging::NRGBA> Service::logo(const config::Config& c) const {
    const std::string path = d_.Settings->Path(c.Agent.Logo);
    if (path.empty()) return std::nullopt;
    auto bytes = fsx::ReadFile(path);
    if (!bytes) return std::nullopt;
    auto img = DecodeLogo({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!img) {
        logging::Warn("Failed to load logo", {{"path", path}, {"err", img.error()}});
        return std::nullopt;
    }
    return std::move(*img);
}

}  // namespace kvirn::agent::printing
