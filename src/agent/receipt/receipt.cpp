#include "agent/receipt/receipt.hpp"

#include <cmath>

#include "lib/text/text.hpp"

namespace kvirn::agent::receipt {

using namespace config::receipt;

namespace {

// The nearest whole number, halves away from zero.
int64_t R(double v) { return static_cast<int64_t>(std::llround(v)); }

imaging::Color ToColor(qrcode::Color c) { return {c.r, c.g, c.b, c.a}; }

// Composites src, scaled by nearest neighbour to w x h, over dst at (x, y), without
// building the scaled copy.
void DrawQR(imaging::NRGBA& dst, const qrcode::Bitmap& src, int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + w, dst.width), y1 = std::min<int64_t>(y + h, dst.height);
    for (int64_t j = y0; j < y1; ++j) {
        const int sy = static_cast<int>(std::min<int64_t>((2 * (j - y) + 1) * src.height / (2 * h), src.height - 1));
        for (int64_t i = x0; i < x1; ++i) {
            const int sx = static_cast<int>(std::min<int64_t>((2 * (i - x) + 1) * src.width / (2 * w), src.width - 1));
            const imaging::Color c = ToColor(src.At(sx, sy));
            if (c.a == 255) {
                dst.Set(static_cast<int>(i), static_cast<int>(j), c);
            } else if (c.a > 0) {
                imaging::NRGBA one = imaging::NRGBA::New(1, 1);
                one.Set(0, 0, c);
                imaging::DrawOver(dst, static_cast<int>(i), static_cast<int>(j), one);
            }
        }
    }
}

// Beyond the bounds Render fails instead of allocating.
Result<void> CheckOptions(const Options& o) {
    auto fail = [](const std::string& problem) { return Fail(Error::New("receipt: " + problem)); };
    if (auto p = FontSizeProblem(o.Font.Size)) return fail(*p);
    if (auto p = LineSpacingProblem(o.LineSpacing)) return fail(*p);
    for (int m : {o.Margins.Left, o.Margins.Top, o.Margins.Right, o.Margins.Bottom})
        if (auto p = MarginProblem(m)) return fail(*p);
    if (auto p = ScaleProblem(o.Scale)) return fail(*p);
    if (o.QRDots > maxImageWidth) return fail(fmt::format("QR size {} is out of range (0 to {})", o.QRDots, maxImageWidth));
    return {};
}

}  // namespace

Result<std::optional<qrcode::Bitmap>> QRImage(std::string_view url, int moduleScale) {
    if (url.empty()) return std::optional<qrcode::Bitmap>{};
    return std::optional<qrcode::Bitmap>{TRY(qrcode::Image(url, moduleScale))};
}

Options AgentDefaults(std::string journal, std::optional<qrcode::Bitmap> qr) {
    Options o;
    o.Journal = std::move(journal);
    o.QR = std::move(qr);
    o.Font = {"IBM Plex", 20, true};
    o.LineSpacing = 5;
    o.Margins = {5, 5, 5, 5};
    return o;
}

Result<imaging::NRGBA> Render(const Options& o) {
    const std::vector<std::string> lines = SplitJournal(o.Journal);
    if (lines.empty()) return Fail(Error::New("receipt: journal is empty"));
    TRY(CheckOptions(o));

    std::optional<qrcode::Bitmap> qr = o.QR;
    if (qr && qr->Empty()) qr.reset();
    const imaging::NRGBA* logo = o.Logo && !o.Logo->Empty() ? &*o.Logo : nullptr;

    const FontEntry row = ResolveFont(o.Font.Name);
    const int size = o.Font.Size >= 1 ? o.Font.Size : row.Size;
    const double s = o.Scale > 0 && std::isfinite(o.Scale) ? o.Scale : 1;

    auto [F, T] = row.faces(size, o.Font.Bold, 1);
    const metrics mF = newMetrics(*F);
    const int A = mF.ascent, At = newMetrics(*T).ascent;
    const int LS = o.LineSpacing;
    const Margins& M = o.Margins;

    // The widest line by its length in UTF-16 units, markers removed.
    size_t widest = 0, widestLen = 0;
    int64_t E = 0;
    std::vector<std::string> cleared(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        cleared[i] = ClearLine(lines[i]);
        const size_t len = text::UTF16Len(cleared[i]);
        if (len > widestLen) widest = i, widestLen = len;
        if (IsEmphasizedLine(lines[i])) ++E;
    }
    const int W = mF.stringWidth(cleared[widest]);
    if (int64_t{M.Left} + W + M.Right > maxImageWidth)
        return Fail(Errorf("receipt: image of {} pixels is too wide (at most {})", int64_t{M.Left} + W + M.Right,
                           maxImageWidth));

    if (qr && o.AdjustQR) {
        const int target = std::min(W - 10, 360);
        if (target <= 0) qr.reset();
        else qr = qrcode::Resize(*qr, target);
    }

    int64_t bw = 1, bh = 1, D = 0;
    if (qr) {
        if (o.QRDots <= 0) {
            bw = qr->width, bh = qr->height;
        } else {
            const int64_t k = std::max<int64_t>(1, o.QRDots / qr->width);
            D = qr->width * k;
            bw = bh = static_cast<int64_t>(std::ceil(static_cast<double>(D) / s));
        }
    }

    const std::optional<barcodeLayout> bar = newBarcodeLayout(o.Barcode, W, mF);
    const int64_t BH = bar ? bar->height : 1;

    int64_t lw = 1, lh = 1;
    if (logo) {
        lw = logo->width, lh = logo->height;
        if (0 < W && W < lw) {
            lh = std::max<int64_t>(1, R(static_cast<float>(W) * static_cast<float>(lh) / static_cast<float>(lw)));
            lw = W;
        }
    }

    const int64_t n = static_cast<int64_t>(lines.size());
    const int64_t width = int64_t{M.Left} + W + M.Right;
    const int64_t height = n * (A + LS) + E * At + bh + BH + lh + 4 * int64_t{A} + M.Top + M.Bottom;
    const double dw = std::max(1.0, std::ceil(static_cast<double>(width) * s));
    const double dh = std::max(1.0, std::ceil(static_cast<double>(height) * s));
    if (dh > maxImageHeight || dw > maxImageWidth)
        return Fail(Errorf("receipt: image of {}x{} pixels is too large (at most {}x{})", dw, dh, maxImageWidth,
                           maxImageHeight));
    imaging::NRGBA img = imaging::NRGBA::New(static_cast<int>(dw), static_cast<int>(dh));
    if (o.Background) imaging::Fill(img, {0, 0, img.width, img.height}, *o.Background);

    auto [Fs, Ts] = row.faces(size, o.Font.Bold, s);

    auto drawBarcode = [&](int64_t y) {
        const int64_t bx = M.Left + (W - bar->width) / 2;
        bar->drawBars(img, static_cast<int>(R(bx * s)), static_cast<int>(R(y * s)), static_cast<int>(R(bar->width * s)),
                      static_cast<int>(R(80 * s)));
        if (bar->text)
            Fs->Draw(img, imaging::Black, bar->value,
                     static_cast<double>(bx + (bar->width - mF.stringWidth(bar->value)) / 2) * s,
                     static_cast<double>(y + bar->textBase) * s);
    };

    int64_t y = M.Top + A + 10;
    if (logo) {
        const int64_t w = std::max<int64_t>(1, R(lw * s)), h = std::max<int64_t>(1, R(lh * s));
        const imaging::NRGBA scaled = imaging::ScaleCatmullRom(*logo, static_cast<int>(w), static_cast<int>(h));
        imaging::DrawOver(img, static_cast<int>(R((M.Left + (W - lw) / 2) * s)), static_cast<int>(R(y * s)), scaled);
    }
    y += lh + 2 * int64_t{A};
    if (bar && bar->top) {
        drawBarcode(y);
        y += BH + A;
    }
    for (const std::string& line : lines) {
        std::string text = line;
        typeface::Face* face = Fs.get();
        if (IsEmphasizedLine(line)) {
            text = ClearLine(line);
            y += A / 2 + LS;
            face = Ts.get();
        }
        if (IsQRCodeLine(text)) {
            if (qr) {
                const int64_t x0 = R((M.Left + (W - bw) / 2) * s), y0 = R(y * s);
                if (D > 0) DrawQR(img, *qr, x0, y0, D, D);
                else DrawQR(img, *qr, x0, y0, std::max<int64_t>(1, R(bw * s)), std::max<int64_t>(1, R(bh * s)));
            }
            y += bh + 2 * int64_t{A};
            continue;
        }
        face->Draw(img, imaging::Black, text, M.Left * s, static_cast<double>(y) * s);
        y += LS + A - 1;
    }
    if (bar && !bar->top) drawBarcode(y);
    return img;
}

Result<std::vector<uint8_t>> RenderPNG(const Options& o) {
    const imaging::NRGBA img = TRY(Render(o));
    return imaging::EncodePNG(img);
}

}  // namespace kvirn::agent::receipt
