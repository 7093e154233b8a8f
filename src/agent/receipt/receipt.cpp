#include "agent/receipt/receipt.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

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

// Ink of a text line stays within this reach of its baseline, in device pixels.
double inkReach(const typeface::Face& f) { return 2 * f.LineHeight() + f.boldStrength() + 4; }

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

struct Layout::state {
    // A journal line where the drawing puts it: y is its baseline (the QR code's top for a QR
    // line), in layout pixels; reach, in device pixels, bounds its ink above and below y.
    struct line {
        std::string text;  // markers removed from a double-height line
        bool dbl = false, qr = false;
        int64_t y = 0;
        double reach = 0;
    };

    Options o;
    std::vector<std::string> lines;  // the journal's lines until they are placed
    std::vector<line> placed;
    std::vector<double> lowest;  // the lowest device row any line up to each one reaches
    int64_t logoY = 0, barY = 0;
    std::optional<qrcode::Bitmap> qr;
    const imaging::NRGBA* logo = nullptr;
    double s = 1;
    std::unique_ptr<typeface::Face> F, T, Fs, Ts;
    metrics mF;
    int A = 0, LS = 0, W = 0;
    int64_t bw = 1, bh = 1, D = 0, BH = 1, lw = 1, lh = 1;
    std::optional<barcodeLayout> bar;
    int64_t width = 0, height = 0;  // layout pixels
    int dw = 1, dh = 1;             // device pixels

    // The device rows [first, end) of the logo, the barcode and the QR codes, overlapping ones
    // merged, top down; found when first asked.
    mutable std::once_flag picturesOnce;
    mutable std::vector<std::pair<int64_t, int64_t>> pictures;

    void place();
    void draw(imaging::NRGBA& img, int64_t y0) const;
    void findPictures() const;
    // Calls rows(first, end) with the rows of each glyph that draws into rows [y0, y1).
    void glyphRows(int64_t y0, int64_t y1, const std::function<void(int64_t, int64_t)>& rows) const;
};

// Walks the drawing once: the place of the logo, the barcode and every line.
void Layout::state::place() {
    const double reachF = inkReach(*Fs), reachT = inkReach(*Ts);
    const int64_t qrH = D > 0 ? D : std::max<int64_t>(1, R(bh * s));
    int64_t y = logoY = o.Margins.Top + A + 10;
    y += lh + 2 * int64_t{A};
    if (bar && bar->top) {
        barY = y;
        y += BH + A;
    }
    double low = 0;
    for (std::string& text : lines) {
        line l;
        l.dbl = IsEmphasizedLine(text);
        l.text = l.dbl ? ClearLine(text) : std::move(text);
        l.reach = l.dbl ? reachT : reachF;
        if (l.dbl) y += A / 2 + LS;
        l.qr = IsQRCodeLine(l.text);
        l.y = y;
        low = std::max(low, l.qr ? static_cast<double>(R(y * s) + qrH) : static_cast<double>(y) * s + l.reach);
        lowest.push_back(low);
        y += l.qr ? bh + 2 * int64_t{A} : LS + A - 1;
        placed.push_back(std::move(l));
    }
    if (bar && !bar->top) barY = y;
    lines.clear();
}

Layout::Layout(std::unique_ptr<state> st) : st_(std::move(st)) {}
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;
Layout::~Layout() = default;

int Layout::Width() const { return st_->dw; }
int Layout::Height() const { return st_->dh; }

imaging::NRGBA Layout::Rows(int y, int rows) const {
    const int from = std::clamp(y, 0, st_->dh);
    const int n = static_cast<int>(std::clamp<int64_t>(int64_t{y} + std::max(rows, 0), from, st_->dh)) - from;
    imaging::NRGBA img = imaging::NRGBA::New(st_->dw, n);
    if (img.Empty()) return img;
    if (st_->o.Background) imaging::Fill(img, {0, 0, img.width, img.height}, *st_->o.Background);
    st_->draw(img, from);
    return img;
}

// Draws what falls into img, whose first row is row y0 of the whole image.
void Layout::state::draw(imaging::NRGBA& img, int64_t y0) const {
    const Margins& M = o.Margins;
    const int64_t y1 = y0 + img.height;
    auto text = [&](typeface::Face& face, double r, std::string_view t, double x, double base) {
        if (base + r < static_cast<double>(y0) || base - r > static_cast<double>(y1)) return;
        face.Draw(img, imaging::Black, t, x, base - static_cast<double>(y0));
    };
    if (logo) {
        const int64_t w = std::max<int64_t>(1, R(lw * s)), h = std::max<int64_t>(1, R(lh * s));
        const int64_t top = R(logoY * s), from = std::max(top, y0), to = std::min(top + h, y1);
        if (from < to) {
            const imaging::NRGBA part = imaging::ScaleCatmullRomRows(
                *logo, static_cast<int>(w), static_cast<int>(h), static_cast<int>(from - top), static_cast<int>(to - from));
            imaging::DrawOver(img, static_cast<int>(R((M.Left + (W - lw) / 2) * s)), static_cast<int>(from - y0), part);
        }
    }
    auto drawBarcode = [&] {
        const int64_t bx = M.Left + (W - bar->width) / 2;
        const int64_t top = R(barY * s), h = R(80 * s);
        if (top < y1 && top + h > y0)
            bar->drawBars(img, static_cast<int>(R(bx * s)), static_cast<int>(top - y0), static_cast<int>(R(bar->width * s)),
                          static_cast<int>(h));
        if (bar->text)
            text(*Fs, inkReach(*Fs), bar->value,
                 static_cast<double>(bx + (bar->width - mF.stringWidth(bar->value)) / 2) * s,
                 static_cast<double>(barY + bar->textBase) * s);
    };
    if (bar && bar->top) drawBarcode();
    // Lines are placed top down: skip those that end above the band, stop below it.
    const auto first = std::lower_bound(lowest.begin(), lowest.end(), static_cast<double>(y0)) - lowest.begin();
    for (size_t i = static_cast<size_t>(first); i < placed.size(); ++i) {
        const line& l = placed[i];
        if (static_cast<double>(l.y) * s - l.reach > static_cast<double>(y1)) break;
        if (l.qr) {
            if (qr) {
                const int64_t x0 = R((M.Left + (W - bw) / 2) * s), top = R(l.y * s);
                const int64_t w = D > 0 ? D : std::max<int64_t>(1, R(bw * s)), h = D > 0 ? D : std::max<int64_t>(1, R(bh * s));
                if (top < y1 && top + h > y0) DrawQR(img, *qr, x0, top - y0, w, h);
            }
            continue;
        }
        text(l.dbl ? *Ts : *Fs, l.reach, l.text, M.Left * s, static_cast<double>(l.y) * s);
    }
    if (bar && !bar->top) drawBarcode();
}

// The pictures where draw() puts them.
void Layout::state::findPictures() const {
    std::vector<std::pair<int64_t, int64_t>> runs;
    auto add = [&](int64_t top, int64_t h) {
        if (h > 0) runs.emplace_back(top, top + h);
    };
    if (logo) add(R(logoY * s), std::max<int64_t>(1, R(lh * s)));
    if (bar) add(R(barY * s), R(80 * s));
    if (qr)
        for (const line& l : placed)
            if (l.qr) add(R(l.y * s), D > 0 ? D : std::max<int64_t>(1, R(bh * s)));
    std::sort(runs.begin(), runs.end());
    for (const auto& r : runs) {
        if (!pictures.empty() && r.first < pictures.back().second)
            pictures.back().second = std::max(pictures.back().second, r.second);
        else
            pictures.push_back(r);
    }
}

// The text that draw() draws into the rows, found the same way.
void Layout::state::glyphRows(int64_t y0, int64_t y1, const std::function<void(int64_t, int64_t)>& rows) const {
    auto text = [&](const typeface::Face& face, double r, std::string_view t, double base) {
        if (base + r < static_cast<double>(y0) || base - r > static_cast<double>(y1)) return;
        face.GlyphRows(t, base, rows);
    };
    if (bar && bar->text) text(*Fs, inkReach(*Fs), bar->value, static_cast<double>(barY + bar->textBase) * s);
    const auto first = std::lower_bound(lowest.begin(), lowest.end(), static_cast<double>(y0)) - lowest.begin();
    for (size_t i = static_cast<size_t>(first); i < placed.size(); ++i) {
        const line& l = placed[i];
        if (static_cast<double>(l.y) * s - l.reach > static_cast<double>(y1)) break;
        if (!l.qr) text(l.dbl ? *Ts : *Fs, l.reach, l.text, static_cast<double>(l.y) * s);
    }
}

// Above a picture the limit falls in, the lowest row up to two double-height lines above
// that cuts no glyph and no picture; where the lines leave no such row, the row below the
// last but one baseline that cuts the fewest glyphs and no picture.
int Layout::Break(int limit) const {
    const state& st = *st_;
    if (limit >= st.dh) return st.dh;
    if (limit <= 0) return 0;
    std::call_once(st.picturesOnce, [&st] { st.findPictures(); });
    const auto& pics = st.pictures;
    // The first picture that reaches below the row.
    auto below = [&](int64_t row) {
        return std::upper_bound(pics.begin(), pics.end(), row,
                                [](int64_t r, const std::pair<int64_t, int64_t>& p) { return r < p.second; });
    };
    int64_t to = limit;
    if (auto it = below(to); it != pics.end() && it->first < to) to = it->first;
    if (to <= 0) return 0;
    // Lines whose ink may reach the rows near the limit, found as draw() finds them.
    const int64_t near = to - static_cast<int64_t>(std::ceil(2 * st.Ts->LineHeight())) - 4;
    int64_t last = near, before = near;  // the two lowest baselines above the limit
    const auto first = std::lower_bound(st.lowest.begin(), st.lowest.end(), static_cast<double>(near)) - st.lowest.begin();
    for (size_t i = static_cast<size_t>(first); i < st.placed.size(); ++i) {
        const state::line& l = st.placed[i];
        const double base = static_cast<double>(l.y) * st.s;
        if (base - l.reach > static_cast<double>(to)) break;
        const int64_t row = static_cast<int64_t>(std::floor(base));
        if (l.qr || row >= to || row <= before) continue;
        if (row > last) before = std::exchange(last, row);
        else if (row < last) before = row;
    }
    const int64_t from = std::clamp<int64_t>(before + 1, 1, to), lo = std::clamp<int64_t>(near, 1, from);
    const size_t n = static_cast<size_t>(to - lo + 1);
    // Row r is cut by what covers rows r - 1 and r: counted as differences, then summed.
    std::vector<int64_t> cuts(n + 1, 0), covered(n + 1, 0);
    auto count = [&](std::vector<int64_t>& v, int64_t top, int64_t end) {
        const int64_t a = std::max(top + 1, lo), b = std::min(end - 1, to);
        if (a > b) return;
        ++v[static_cast<size_t>(a - lo)];
        --v[static_cast<size_t>(b - lo + 1)];
    };
    for (auto it = below(lo); it != pics.end() && it->first < to; ++it) count(covered, it->first, it->second);
    st.glyphRows(lo - 1, to + 1, [&](int64_t top, int64_t end) { count(cuts, top, end); });
    // The lowest clean row; else the row below the last but one line that cuts the fewest.
    int64_t clean = 0, best = 0, fewest = std::numeric_limits<int64_t>::max(), c = 0, p = 0;
    for (size_t i = 0; i < n; ++i) {
        c += cuts[i], p += covered[i];
        const int64_t r = lo + static_cast<int64_t>(i);
        if (p > 0) continue;
        if (c == 0) clean = r;
        if (r >= from && c <= fewest) best = r, fewest = c;
    }
    if (clean > 0) return static_cast<int>(clean);
    return static_cast<int>(best);
}

namespace {

// The layout without a bound on the drawn image's size.
Result<std::unique_ptr<Layout::state>> layoutOf(Options o) {
    auto st = std::make_unique<Layout::state>();
    st->lines = SplitJournal(o.Journal);
    if (st->lines.empty()) return Fail(Error::New("receipt: journal is empty"));
    TRY(CheckOptions(o));

    st->qr = o.QR;
    if (st->qr && st->qr->Empty()) st->qr.reset();

    const FontEntry row = ResolveFont(o.Font.Name);
    const int size = o.Font.Size >= 1 ? o.Font.Size : row.Size;
    const double s = st->s = o.Scale > 0 && std::isfinite(o.Scale) ? o.Scale : 1;

    std::tie(st->F, st->T) = row.faces(size, o.Font.Bold, 1);
    st->mF = newMetrics(*st->F);
    const int A = st->A = st->mF.ascent;
    const int At = newMetrics(*st->T).ascent;
    st->LS = o.LineSpacing;
    const Margins& M = o.Margins;

    // The widest line by its length in UTF-16 units, markers removed.
    size_t widestLen = 0;
    int64_t E = 0;
    std::string widestText;
    for (size_t i = 0; i < st->lines.size(); ++i) {
        std::string cleared = ClearLine(st->lines[i]);
        const size_t len = text::UTF16Len(cleared);
        if (len > widestLen || i == 0) widestLen = len, widestText = std::move(cleared);
        if (IsEmphasizedLine(st->lines[i])) ++E;
    }
    const int W = st->W = st->mF.stringWidth(widestText);
    if (int64_t{M.Left} + W + M.Right > maxImageWidth)
        return Fail(Errorf("receipt: image of {} pixels is too wide (at most {})", int64_t{M.Left} + W + M.Right,
                           maxImageWidth));

    auto& qr = st->qr;
    if (qr && o.AdjustQR) {
        const int target = std::min(W - 10, 360);
        if (target <= 0) qr.reset();
        else qr = qrcode::Resize(*qr, target);
    }

    if (qr) {
        if (o.QRDots <= 0) {
            st->bw = qr->width, st->bh = qr->height;
        } else {
            const int64_t k = std::max<int64_t>(1, o.QRDots / qr->width);
            st->D = qr->width * k;
            st->bw = st->bh = static_cast<int64_t>(std::ceil(static_cast<double>(st->D) / s));
        }
    }

    st->bar = newBarcodeLayout(o.Barcode, W, st->mF);
    st->BH = st->bar ? st->bar->height : 1;

    st->o = std::move(o);
    st->logo = st->o.Logo.Empty() ? nullptr : st->o.Logo.pixels.get();
    if (st->logo) {
        st->lw = st->o.Logo.width, st->lh = st->o.Logo.height;
        if (0 < W && W < st->lw) {
            st->lh = std::max<int64_t>(
                1, R(static_cast<float>(W) * static_cast<float>(st->lh) / static_cast<float>(st->lw)));
            st->lw = W;
        }
    }

    const int64_t n = static_cast<int64_t>(st->lines.size());
    st->width = int64_t{M.Left} + W + M.Right;
    st->height = n * (A + st->LS) + E * At + st->bh + st->BH + st->lh + 4 * int64_t{A} + M.Top + M.Bottom;
    std::tie(st->Fs, st->Ts) = row.faces(size, st->o.Font.Bold, s);
    st->place();
    return st;
}

// The drawn image's sides, rounded up and at least 1.
std::pair<double, double> deviceSize(const Layout::state& st) {
    return {std::max(1.0, std::ceil(static_cast<double>(st.width) * st.s)),
            std::max(1.0, std::ceil(static_cast<double>(st.height) * st.s))};
}

}  // namespace

Result<Layout> NewLayout(Options o) {
    auto st = TRY(layoutOf(std::move(o)));
    const auto [dw, dh] = deviceSize(*st);
    if (dw > maxImageWidth) return Fail(Errorf("receipt: image of {} pixels is too wide (at most {})", dw, maxImageWidth));
    // Rows are counted in int.
    constexpr double maxRows = std::numeric_limits<int>::max() / 2;
    if (dh > maxRows) return Fail(Errorf("receipt: image of {} pixels is too tall (at most {})", dh, maxRows));
    st->dw = static_cast<int>(dw), st->dh = static_cast<int>(dh);
    return Layout(std::move(st));
}

namespace {

// The layout of the image in one piece, within its bound.
Result<Layout> onePiece(const Options& o) {
    auto st = TRY(layoutOf(o));
    const auto [dw, dh] = deviceSize(*st);
    if (dh > maxImageHeight || dw > maxImageWidth)
        return Fail(Error::WithCause(fmt::format("receipt: image of {}x{} pixels is too large (at most {}x{})", dw, dh,
                                                 maxImageWidth, maxImageHeight),
                                     ErrImageTooLarge()));
    st->dw = static_cast<int>(dw), st->dh = static_cast<int>(dh);
    return Layout(std::move(st));
}

}  // namespace

Result<imaging::NRGBA> Render(const Options& o) {
    const Layout l = TRY(onePiece(o));
    return l.Rows(0, l.Height());
}

Result<std::vector<uint8_t>> RenderPNG(const Options& o) {
    const Layout l = TRY(onePiece(o));
    return imaging::EncodePNGBands(l.Width(), l.Height(), bandRows, [&](int y, int rows) { return l.Rows(y, rows); });
}

}  // namespace kvirn::agent::receipt
