// Pagination and drawing: boxes flowed down A4 pages as recorded drawing steps, then
// painted into gray page images.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "agent/layout/engine.hpp"

namespace kvirn::agent::layout {

namespace {

using op = std::function<void(imaging::Gray&)>;

// Beyond this many pixels from the page nothing can show; coordinates are clamped to it
// before they become integers.
constexpr double kFar = 1e7;

int Px(double v) { return static_cast<int>(std::round(std::clamp(v, -kFar, kFar))); }

// Both edges are rounded, not the size, so boxes sharing an edge meet without a gap. At least one
// pixel remains: edges at 10.1 and 10.4 both round to 10, and the second becomes 11.
imaging::Rect pxRect(double x, double y, double w, double h) {
    const int x0 = Px(x * kPx), y0 = Px(y * kPx);
    int x1 = Px((x + w) * kPx), y1 = Px((y + h) * kPx);
    if (x1 < x0 + 1) x1 = x0 + 1;
    if (y1 < y0 + 1) y1 = y0 + 1;
    return {x0, y0, x1 - x0, y1 - y0};
}

// The rectangle is computed now and captured by value, so the step does not depend on the box.
op fill(uint8_t gray, double x, double y, double w, double h) {
    const imaging::Rect r = pxRect(x, y, w, h);
    return [r, gray](imaging::Gray& g) { imaging::Fill(g, r, gray); };
}

// Here y is the middle of the line. A double line is two strokes of a third each: thickness 3 at y
// 10 covers 8.5 to 9.5 and 10.5 to 11.5.
void hline(std::vector<op>& out, bool dbl, uint8_t gray, double x, double y, double w, double t) {
    // Zero thickness must stop here, since pxRect would widen it to a visible pixel; written this
    // way, the test also stops NaN.
    if (!(t > 0)) return;
    if (!dbl) {
        out.push_back(fill(gray, x, y - t / 2, w, t));
        return;
    }
    out.push_back(fill(gray, x, y - t / 2, w, t / 3));
    out.push_back(fill(gray, x, y + t / 2 - t / 3, w, t / 3));
}

void vline(std::vector<op>& out, bool dbl, uint8_t gray, double x, double y, double h, double t) {
    if (!(t > 0)) return;
    if (!dbl) {
        out.push_back(fill(gray, x - t / 2, y, t, h));
        return;
    }
    out.push_back(fill(gray, x - t / 2, y, t / 3, h));
    out.push_back(fill(gray, x + t / 2 - t / 3, y, t / 3, h));
}

// Sides run top, right, bottom, left. The lines are centred on the box edges and measuring
// reserves no room for them. The height is passed in because a split block is framed piece by
// piece.
void frame(std::vector<op>& out, const box& b, double x, double y, double h) {
    hline(out, b.border[0].dbl, b.borderColor, x, y, b.w, b.border[0].width);
    vline(out, b.border[1].dbl, b.borderColor, x + b.w, y, h, b.border[1].width);
    hline(out, b.border[2].dbl, b.borderColor, x, y + h, b.w, b.border[2].width);
    vline(out, b.border[3].dbl, b.borderColor, x, y, h, b.border[3].width);
}

// The colour is reduced to gray, then blended by its alpha; 500 and 127 round the divisions to
// nearest. Black with alpha 128 over 255 gives 127.
uint8_t Over(uint8_t dst, imaging::Color c) {
    const int luma = (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000;
    return static_cast<uint8_t>((luma * c.a + dst * (255 - c.a) + 127) / 255);
}

// The image scaled into r and composited over the page; sizes far beyond the page are
// sampled per visible pixel instead of being scaled whole.
op picture(std::shared_ptr<const imaging::NRGBA> img, imaging::Rect r) {
    return [img = std::move(img), r](imaging::Gray& g) {
        const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        const int x1 = static_cast<int>(std::min<int64_t>(int64_t{r.x} + r.w, g.width));
        const int y1 = static_cast<int>(std::min<int64_t>(int64_t{r.y} + r.h, g.height));
        if (x0 >= x1 || y0 >= y1) return;
        // The product is taken in 64 bits because a far oversized rectangle would overflow int.
        const bool whole = int64_t{r.w} * r.h <= int64_t{4} * pagePxW * pagePxH;
        imaging::NRGBA scaled;
        if (whole) scaled = imaging::ScaleCatmullRom(*img, r.w, r.h);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                // The offset stays below r.w, so the sampled index stays inside the image: offset
                // 999 of 1000 in a 100 pixel wide image reads column 99.
                const imaging::Color c =
                    whole ? scaled.At(x - r.x, y - r.y)
                          : img->At(static_cast<int>((int64_t{x - r.x} * img->width) / r.w),
                                    static_cast<int>((int64_t{y - r.y} * img->height) / r.h));
                uint8_t& p = g.pix[static_cast<size_t>(y) * g.width + x];
                p = Over(p, c);
            }
    };
}

op qrOp(std::shared_ptr<const imaging::Gray> q, int x0, int y0, int side) {
    return [q = std::move(q), x0, y0, side](imaging::Gray& g) {
        // This divides evenly, because measuring set the side to modules times dots.
        const int dots = side / q->width;
        for (int my = 0; my < q->height; ++my)
            for (int mx = 0; mx < q->width; ++mx)
                imaging::Fill(g, {x0 + mx * dots, y0 + my * dots, dots, dots}, q->At(mx, my));
    };
}

// Keeps a running position y_ on the last page and records drawing steps there. The constructor
// opens the first page, so there is always one to add to. While blocks are being split, openTop_
// and openBottom_ hold the sum of their paddings, which each new page must leave free.
class placer {
public:
    placer(double top, double bottom) : top_(top), bottom_(bottom), y_(top) { pages_.emplace_back(); }

    std::vector<std::vector<op>> Take() { return std::move(pages_); }

    // A block that does not fit is split between its children unless it has keep; other boxes move
    // whole to the next page. Space before a box is dropped at the top of a page.
    Result<void> place(const box& b, double x) {
        if (b.kind == kPageBreak) {
            // A break at the top of a page does nothing, so repeated breaks leave no empty pages.
            if (!atTop()) TRY(newPage());
            return {};
        }
        double before = atTop() ? 0 : b.before;
        if (b.kind == kBlock && !b.keep && !b.kids.empty() && b.h + before > room()) {
            y_ += before;
            TRY(split(b, x));
        } else {
            // At the top of a page a new one would offer no more room, so a box that is too tall
            // is drawn there and runs over.
            if (b.h + before > room() && !atTop()) {
                TRY(newPage());
                before = 0;
            }
            y_ += before;
            draw(b, x, y_);
            y_ += b.h;
        }
        y_ += b.after;
        return {};
    }

private:
    Result<void> newPage() {
        if (pages_.size() >= static_cast<size_t>(maxPages))
            return Fail(Errorf("layout: the document needs more than {} pages", maxPages));
        pages_.emplace_back();
        y_ = top_ + openTop_;
        return {};
    }
    // The small tolerance absorbs rounding errors from adding up positions.
    bool atTop() const { return y_ <= top_ + openTop_ + 0.01; }
    double room() const { return bottom_ - openBottom_ - y_; }
    void add(op o) { pages_.back().push_back(std::move(o)); }

    Result<void> split(const box& b, double x) {
        // Positions are saved as indexes, since placing children can add pages and move the
        // vectors. C marks where this block's steps begin on its first page.
        const size_t F = pages_.size() - 1, C = pages_[F].size();
        const double S = y_;
        y_ += b.pad[0];
        openTop_ += b.pad[0];
        openBottom_ += b.pad[2];
        // Children go through place again, so they can open pages or be split themselves.
        for (const placed& k : b.kids) TRY(place(k.b, x + k.x));
        openTop_ -= b.pad[0];
        openBottom_ -= b.pad[2];
        y_ += b.pad[2];
        const size_t L = pages_.size() - 1;
        for (size_t i = F; i <= L; ++i) {
            // The block covers S to the bottom on its first page, the full height on pages
            // between, and the top down to y_ on its last. With a page area of 36 to 800, S 700
            // and y_ 200, three pages get 700 to 800, 36 to 800 and 36 to 200.
            const double top = i == F ? S : top_;
            const double bottom = i == L ? y_ : bottom_;
            auto& page = pages_[i];
            // The background goes in before the children's steps so that it lies beneath them.
            // Later pages were opened during this split, so index 0 is right; an outer block
            // inserts after an inner one and thus ends up below it.
            if (b.bg) page.insert(page.begin() + static_cast<ptrdiff_t>(i == F ? C : 0), fill(*b.bg, x, top, b.w, bottom - top));
            frame(page, b, x, top, bottom - top);
        }
        return {};
    }

    // Records a whole box on the current page without checking for room, in painting order:
    // background, content, border.
    void draw(const box& b, double x, double y) {
        std::vector<op>& out = pages_.back();
        if (b.bg) out.push_back(fill(*b.bg, x, y, b.w, b.h));
        const double c = b.content();
        // The spare height of a stretched box, shared out by valign. Blocks and rows do not use
        // it, as row has already moved a block's children.
        const double e = offset(b.valign, b.h - c);
        switch (b.kind) {
        case kBlock:
        case kRow:
            for (const placed& k : b.kids) draw(k.b, x + k.x, y + k.y);
            break;
        case kText: {
            const double inner = b.w - b.pad[1] - b.pad[3];
            for (size_t i = 0; i < b.lines.size(); ++i) {
                if (b.lines[i].empty()) continue;
                const double lx = (x + b.pad[3] + offset(b.align, inner - b.lineW[i])) * kPx;
                const double base = (y + e + b.pad[0] + static_cast<double>(i) * b.lineH + b.ascent) * kPx;
                // Text positions are passed on as doubles without clamping, so lines far off the
                // page are skipped.
                if (std::abs(lx) > kFar || std::abs(base) > kFar) continue;
                // The line is copied, but the face is only a pointer into the layouter's cache.
                out.push_back([f = b.face, line = b.lines[i], color = b.color, lx, base](imaging::Gray& g) {
                    f->DrawColor(g, color, line, lx, base);
                });
            }
            break;
        }
        case kImage:
            if (b.img) out.push_back(picture(b.img, pxRect(x, y + e, b.w, c)));
            break;
        case kQR:
            if (b.qr && b.qrPx > 0) out.push_back(qrOp(b.qr, Px(x * kPx), Px((y + e) * kPx), b.qrPx));
            break;
        // hline expects the middle of the line, hence the added half thickness.
        case kLine: hline(out, b.dbl, b.color, x, y + b.pad[0] + b.thick / 2, b.w, b.thick); break;
        default: break;
        }
        frame(out, b, x, y, b.h);
    }

    std::vector<std::vector<op>> pages_;
    double top_, bottom_, y_;
    double openTop_ = 0, openBottom_ = 0;
};

}  // namespace

Result<std::vector<imaging::Gray>> Render(std::string_view markup, const std::map<std::string, imaging::Picture>& images,
                                          std::string_view qr) {
    const node root = TRY(parse(markup));
    const tstyle st = TRY(with(tstyle{}, root));
    std::array<double, 4> m{36, 36, 36, 36};
    if (root.attrs.contains("margin")) m = TRY(sides(root, "margin"));
    const int align = TRY(alignAttr(root, "align", 0));
    const double contentW = pageW - m[1] - m[3];

    // Must stay alive until the pages are painted below, because the recorded text steps point to
    // its faces.
    layouter lay(images, qr, contentW);
    placer pl(m[0], pageH - m[2]);
    for (const node& k : root.kids) {
        const box b = TRY(lay.measure(k, st, contentW));
        // The element's own align wins over the one set on the page.
        TRY(pl.place(b, m[3] + offset(b.self != -1 ? b.self : align, contentW - b.w)));
    }
    std::vector<imaging::Gray> out;
    for (const auto& ops : pl.Take()) {
        // Painting waits until all boxes are placed, because splitting inserts backgrounds among
        // steps already recorded. Each page starts white and its steps run in order, later ones
        // covering earlier ones.
        imaging::Gray g = imaging::Gray::New(pagePxW, pagePxH, 255);
        for (const op& o : ops) o(g);
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace kvirn::agent::layout
