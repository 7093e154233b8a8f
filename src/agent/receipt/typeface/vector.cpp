/*
 * Turns closed outlines into 8-bit coverage by accumulating signed areas. Curves are cut into
 * chords, and every chord or straight edge goes through Line, which records in acc_ how the edge
 * changes coverage from cell to cell. Rasterize then takes one running sum over the buffer, so an
 * edge affects everything to its right until an opposite edge cancels it. This works only for
 * closed paths: MoveTo closes the previous one, but the last path needs ClosePath before
 * Rasterize. Reset sizes the buffer and has to come first.
 */
#include "agent/receipt/typeface/vector.hpp"

#include <algorithm>
#include <cmath>

namespace kvirn::agent::receipt::typeface {

namespace {

float DevSquared(float ax, float ay, float bx, float by, float cx, float cy) {
    const float dx = ax - 2 * bx + cx, dy = ay - 2 * by + cy;
    return dx * dx + dy * dy;
}

float Lerp(float t, float a, float b) { return a + t * (b - a); }

// The number of straight pieces for a curve whose control points deviate by sqrt(devsq).
int Pieces(float devsq) {
    // Written as a negation so that a not-a-number deviation also ends up with one piece.
    if (!(devsq >= 0.333f)) return 1;
    // A quadratic from (1, 11) over (6, 1) to (11, 11) deviates by 20, so devsq is 400 and the
    // fourth root of 1200 is 5.9, giving 6 pieces. The cap is applied before the conversion, since
    // an infinite value does not fit an int.
    const double n = 1 + std::sqrt(std::sqrt(3.0 * devsq));
    return n < 1024 ? static_cast<int>(n) : 1024;
}

}  // namespace

void Rasterizer::Reset(int width, int height) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    acc_.assign(static_cast<size_t>(width_) * height_, 0.0f);
    penX_ = penY_ = firstX_ = firstY_ = 0;
}

void Rasterizer::MoveTo(float x, float y) {
    ClosePath();
    penX_ = firstX_ = x;
    penY_ = firstY_ = y;
}

void Rasterizer::ClosePath() { Line(firstX_, firstY_); }

void Rasterizer::LineTo(float x, float y) { Line(x, y); }

void Rasterizer::QuadTo(float bx, float by, float cx, float cy) {
    const float ax = penX_, ay = penY_;
    const int n = Pieces(DevSquared(ax, ay, bx, by, cx, cy));
    const float step = 1.0f / static_cast<float>(n);
    float t = 0;
    for (int i = 0; i < n - 1; ++i) {
        t += step;
        const float abx = Lerp(t, ax, bx), aby = Lerp(t, ay, by);
        const float bcx = Lerp(t, bx, cx), bcy = Lerp(t, by, cy);
        Line(Lerp(t, abx, bcx), Lerp(t, aby, bcy));
    }
    // The last chord ends on the exact end point, so rounding errors gathered in t leave no gap in
    // the path.
    Line(cx, cy);
}

void Rasterizer::CubeTo(float bx, float by, float cx, float cy, float dx, float dy) {
    const float ax = penX_, ay = penY_;
    // The control point that deviates more decides the number of pieces.
    const int n = Pieces(std::max(DevSquared(ax, ay, bx, by, dx, dy), DevSquared(ax, ay, cx, cy, dx, dy)));
    const float step = 1.0f / static_cast<float>(n);
    float t = 0;
    for (int i = 0; i < n - 1; ++i) {
        t += step;
        const float abx = Lerp(t, ax, bx), aby = Lerp(t, ay, by);
        const float bcx = Lerp(t, bx, cx), bcy = Lerp(t, by, cy);
        const float cdx = Lerp(t, cx, dx), cdy = Lerp(t, cy, dy);
        const float abcx = Lerp(t, abx, bcx), abcy = Lerp(t, aby, bcy);
        const float bcdx = Lerp(t, bcx, cdx), bcdy = Lerp(t, bcy, cdy);
        Line(Lerp(t, abcx, bcdx), Lerp(t, abcy, bcdy));
    }
    Line(dx, dy);
}

// Adds the signed area that the edge from the pen to (bx, by) covers in each cell; the
// running sum along the buffer then gives the coverage.
void Rasterizer::Line(float bx, float by) {
    float ax = penX_, ay = penY_;
    // The pen moves even when the edge is skipped below, so the path continues from the right
    // point.
    penX_ = bx, penY_ = by;
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) return;
    float dir = 1;
    if (ay > by) {
        dir = -1;
        std::swap(ax, bx);
        std::swap(ay, by);
    }
    if (by - ay <= 0.000001f) return;  // horizontal edges change no coverage
    const float dxdy = (bx - ax) / (by - ay);
    const int64_t w = width_;
    // Columns left of the mask count in the first cell; those right of it go to index w, the first
    // cell of the next row. As the running sum does not restart per row, this is where a shape
    // reaching past the right edge gets cancelled. After the last row there is no such cell and
    // the value is dropped.
    auto add = [&](float* row, int64_t i, float v) {
        i = i < 0 ? 0 : (i < w ? i : w);
        if (row + i < acc_.data() + acc_.size()) row[i] += v;
    };

    float x = ax;
    float y = std::floor(ay);
    const float yMax = std::min(std::ceil(by), static_cast<float>(height_));
    for (; y < yMax; ++y) {
        // The height of the edge within this row: an edge from 1.25 to 2.5 has 0.75 in row 1 and
        // 0.5 in row 2.
        const float dy = std::min(y + 1, by) - std::max(y, ay);
        const float xNext = x + dy * dxdy;
        // Rows above the mask store nothing but still have to advance x.
        if (y < 0) {
            x = xNext;
            continue;
        }
        float* row = acc_.data() + static_cast<int64_t>(y) * w;
        const float d = dy * dir;
        float x0 = x, x1 = xNext;
        if (x0 > x1) std::swap(x0, x1);
        const float x0Floor = std::floor(x0);
        // Clamped while still a float, because converting a huge value to an integer is undefined.
        const int64_t x0i = static_cast<int64_t>(std::clamp(x0Floor, -1.0f, static_cast<float>(w) + 1));
        const float x1Ceil = std::ceil(x1);
        const int64_t x1i = static_cast<int64_t>(std::clamp(x1Ceil, -1.0f, static_cast<float>(w) + 2));

        // Within one column the mean position splits the height: a full-height vertical edge at x
        // = 0.5 adds 0.5 here and 0.5 to the next cell.
        if (x1i <= x0i + 1) {
            const float xmf = 0.5f * (x + xNext) - x0Floor;
            add(row, x0i, d - d * xmf);
            add(row, x0i + 1, d * xmf);
        } else {
            // Across several columns, s is the height per pixel of width, and a0 and am are the
            // corner triangles in the first and last column. From x = 0.5 to 2.5 at full height
            // the cells get 0.0625, 0.4375, 0.4375 and 0.0625, which add up to 1.
            const float s = 1 / (x1 - x0);
            const float x0f = x0 - x0Floor;
            const float oneMinusX0f = 1 - x0f;
            const float a0 = 0.5f * s * oneMinusX0f * oneMinusX0f;
            const float x1f = x1 - x1Ceil + 1;
            const float am = 0.5f * s * x1f * x1f;
            add(row, x0i, d * a0);
            if (x1i == x0i + 2) {
                add(row, x0i + 1, d * (1 - a0 - am));
            } else {
                const float a1 = s * (1.5f - x0f);
                add(row, x0i + 1, d * (a1 - a0));
                const float ds = d * s;
                for (int64_t xi = x0i + 2; xi < x1i - 1; ++xi) add(row, xi, ds);
                const float a2 = a1 + s * static_cast<float>(x1i - x0i - 3);
                add(row, x1i - 1, d * (1 - a2 - am));
            }
            add(row, x1i, d * am);
        }
        x = xNext;
    }
}

imaging::Alpha Rasterizer::Rasterize() const {
    imaging::Alpha out = imaging::Alpha::New(width_, height_);
    float sum = 0;
    for (size_t i = 0; i < acc_.size(); ++i) {
        sum += acc_[i];
        // The sign depends only on the path's direction, and overlaps of the same direction exceed
        // 1, hence the absolute value and the cap.
        const float a = std::min(std::fabs(sum), 1.0f);
        // The factor just below 256 makes full coverage 255 after truncation, and half coverage
        // 127.
        out.pix[i] = static_cast<uint8_t>(255.99998f * a);
    }
    return out;
}

}  // namespace kvirn::agent::receipt::typeface
