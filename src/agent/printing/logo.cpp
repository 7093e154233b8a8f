// The shop logo of receipts and A4 invoices, decoded from PNG, JPEG or GIF by its content, once
// for each width it prints at.
#include "agent/printing/logo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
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
        // A JPEG header can claim 65535 by 65535, about 4.3 billion pixels; that overflows a
        // 32-bit int, but not int64_t.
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
            // A frame may reach past the canvas: at r.x = 8 on a canvas 10 wide, x = 2 gives
            // column 10, which is skipped.
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            // The indices cover the frame, not the canvas, so rows are r.w apart.
            const int i = f.indices[static_cast<size_t>(y) * r.w + x];
            // Transparent pixels keep the canvas as it is, and an index beyond the colour table is
            // skipped rather than read out of bounds.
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

namespace {

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Counts the pixel buffer only; a picture without one counts as zero.
size_t bytesOf(const imaging::Picture& p) { return p.pixels ? p.pixels->pix.size() : 0; }

}  // namespace

LogoCache::LogoCache(Decoder decode) : decode_(decode ? std::move(decode) : Decoder(DecodeLogo)) {}

imaging::Picture LogoCache::Get(const std::string& path, int width) const {
    if (path.empty()) return {};
    identity id;
    struct stat st{};
    // Without a regular file the identity keeps its default size of -1, which known reads as no
    // logo.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        id = {path, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    // Needs mu_ held, as it reads file_ and find reorders kept_. An empty picture is a final
    // answer; nullopt means the logo must be decoded.
    auto known = [&]() -> std::optional<imaging::Picture> {
        if (!(id == file_)) return std::nullopt;
        if (id.size < 0 || bad_) return imaging::Picture{};
        if (imaging::Picture p = find(width); !p.Empty()) return p;
        return std::nullopt;
    };
    {
        std::lock_guard lock(mu_);
        // Only one file is remembered, so a new identity drops each kept width and the bad mark of
        // the old one.
        if (!(id == file_)) {
            file_ = id;
            bad_ = false;
            kept_.clear();
        }
        if (auto p = known()) return *p;
    }
    // Jobs queued at once wait for the first one's decode instead of each decoding.
    std::lock_guard one(decoding_);
    {
        std::lock_guard lock(mu_);
        // The job that held decoding_ may have stored this width, or marked the file bad, while
        // this one waited.
        if (auto p = known()) return *p;
    }
    Result<imaging::NRGBA> img = Fail(Error());
    {
        auto bytes = fsx::ReadFile(path);
        // A failed read is not remembered, unlike a failed decode, so the next call tries again.
        if (!bytes) return {};
        img = decode_({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    }
    if (!img) {
        logging::Warn("Failed to load logo", {{"path", path}, {"err", img.error()}});
        std::lock_guard lock(mu_);
        // mu_ was free during the decode, so another call may have moved on to a newer file, which
        // must not inherit this mark.
        if (id == file_) bad_ = true;
        return {};
    }
    imaging::Picture p = imaging::Picture::Within(std::move(*img), width);
    std::lock_guard lock(mu_);
    // When file_ has changed meanwhile, the picture still serves this job but is not kept.
    if (id == file_) keep(width, p);
    return p;
}

imaging::Picture LogoCache::find(int width) const {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->width == width) {
            // Moves the match to the front and keeps the order of the rest: A, B, C with C found
            // becomes C, A, B.
            std::rotate(kept_.begin(), it, it + 1);
            return kept_.front().picture;
        }
    return {};
}

// Does not look for an entry of the same width. Get calls it only after find came back empty, with
// decoding_ held throughout.
void LogoCache::keep(int width, imaging::Picture p) const {
    kept_.insert(kept_.begin(), scaled{width, std::move(p)});
    size_t bytes = 0;
    // Starts at 1, so the newest picture stays whatever its size. With older ones of 30 MiB each
    // the sum runs 30, 60, 90; the third passes 64 MiB and is dropped with those after it.
    for (size_t i = 1; i < kept_.size(); ++i) {
        bytes += bytesOf(kept_[i].picture);
        if (i >= maxWidths || bytes > maxBytes) {
            kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(i), kept_.end());
            break;
        }
    }
}

imaging::Picture Service::logo(const config::Config& c, int width) const {
    // The path is resolved on each call, so a changed logo setting leads to a new identity in the
    // cache.
    return logos_.Get(d_.Settings->Path(c.Agent.Logo), width);
}

}  // namespace kvirn::agent::printing
