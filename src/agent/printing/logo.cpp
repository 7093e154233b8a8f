// The shop logo of receipts and A4 invoices, decoded from PNG, JPEG or GIF by its content.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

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

struct gifSource {
    std::span<const uint8_t> data;
    size_t at = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
    auto* s = static_cast<gifSource*>(g->UserData);
    const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), s->data.size() - s->at);
    std::memcpy(buf, s->data.data() + s->at, k);
    s->at += k;
    return static_cast<int>(k);
}

// The first frame of a GIF on a transparent canvas.
Result<imaging::NRGBA> decodeGIF(std::span<const uint8_t> data) {
    gifSource src{data};
    int err = 0;
    GifFileType* g = DGifOpen(&src, gifRead, &err);
    if (!g) return Fail(Errorf("gif: {}", GifErrorString(err)));
    struct closer {
        GifFileType* g;
        ~closer() { DGifCloseFile(g, nullptr); }
    } close{g};
    if (int64_t{g->SWidth} * g->SHeight > maxLogoPixels) return Fail(Error::New("gif: image too large"));
    if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    const SavedImage& f = g->SavedImages[0];
    const ColorMapObject* map = f.ImageDesc.ColorMap ? f.ImageDesc.ColorMap : g->SColorMap;
    if (!map) return Fail(Error::New("gif: no colour table"));
    int transparent = -1;
    GraphicsControlBlock gcb;
    if (DGifSavedExtensionToGCB(g, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    imaging::NRGBA img = imaging::NRGBA::New(g->SWidth, g->SHeight);
    const GifImageDesc& r = f.ImageDesc;
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x) {
            const int px = r.Left + x, py = r.Top + y;
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            const int i = f.RasterBits[static_cast<size_t>(y) * r.Width + x];
            if (i == transparent || i >= map->ColorCount) continue;
            const GifColorType c = map->Colors[i];
            img.Set(px, py, {c.Red, c.Green, c.Blue, 255});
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
