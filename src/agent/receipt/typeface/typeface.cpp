/*
 * Loads carried fonts through FreeType, keeps their glyph outlines in font units, and draws text
 * from them as cached coverage masks. Load parses a font once into a process-wide cache; a Face
 * then adds size, scale and boldness to a shared Font. Text passes through Walk, which asks the
 * Font for each outline, the Face for a mask at a quarter-pixel offset, and hands the placed mask
 * to Draw or DrawColor. Separate locks guard the font cache, each Font's glyphs and each Face's
 * masks.
 */
#include "agent/receipt/typeface/typeface.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "agent/receipt/typeface/carried.hpp"
#include "agent/receipt/typeface/vector.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::receipt::typeface {

// Owns the FreeType face; a null face means there is nothing to release.
struct Font::Parsed {
    FT_Face face = nullptr;
    ~Parsed() {
        if (face) FT_Done_Face(face);
    }
};

namespace {

// The process-wide font cache and the FreeType library that parses into it.
struct Cache {
    // Guards lib and fonts, and is held through a whole Load, so two threads can not parse the
    // same font twice.
    std::mutex mu;
    FT_Library lib = nullptr;
    std::map<std::string, std::unique_ptr<Font>, std::less<>> fonts;
};

Cache& TheCache() {
    static Cache* c = new Cache;  // never destroyed: fonts live for the whole process
    return *c;
}

std::string FTErrorText(FT_Error err) {
    const char* s = FT_Error_String(err);
    return s ? std::string(s) : fmt::format("freetype error {}", err);
}

struct Collect {
    std::vector<segment>* segs;
};

// FreeType's y axis points up and the image's points down, so y is negated here once. After this,
// minY is the top of a glyph and the baseline is y = 0.
Point P(const FT_Vector* v) { return {static_cast<double>(v->x), -static_cast<double>(v->y)}; }

// The four callbacks receive the Collect as u and return 0, since any other value would stop the
// decomposition.
int MoveTo(const FT_Vector* to, void* u) {
    static_cast<Collect*>(u)->segs->push_back({segment::MoveTo, {P(to)}});
    return 0;
}
int LineTo(const FT_Vector* to, void* u) {
    static_cast<Collect*>(u)->segs->push_back({segment::LineTo, {P(to)}});
    return 0;
}
int ConicTo(const FT_Vector* c, const FT_Vector* to, void* u) {
    static_cast<Collect*>(u)->segs->push_back({segment::QuadTo, {P(c), P(to)}});
    return 0;
}
int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    static_cast<Collect*>(u)->segs->push_back({segment::CubeTo, {P(c1), P(c2), P(to)}});
    return 0;
}

// Number of entries of pts that an operation fills; the others must not be read.
int PointCount(segment::Op op) { return op == segment::QuadTo ? 2 : op == segment::CubeTo ? 3 : 1; }

}  // namespace

Font::~Font() = default;

bool Font::Has(char32_t r) const {
    std::lock_guard lock(mu);
    return FT_Get_Char_Index(sf->face, r) != 0;
}

// The lock covers the FreeType calls too, because each load overwrites the face's single glyph
// slot. The returned reference stays valid as the map grows, since the map holds pointers.
const glyph& Font::Glyph(char32_t r) {
    std::lock_guard lock(mu);
    if (auto it = glyphs.find(r); it != glyphs.end()) return *it->second;
    auto g = std::make_unique<glyph>();
    FT_Face face = sf->face;
    // A character that the font lacks gets index 0, so the font's missing-glyph shape is loaded
    // and cached for it.
    g->index = FT_Get_Char_Index(face, r);
    FT_Fixed adv = 0;
    // With FT_LOAD_NO_SCALE the advance comes in font units, like the outline, so one cached glyph
    // serves every size.
    if (FT_Get_Advance(face, g->index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &adv) == 0) g->advance = adv;
    if (FT_Load_Glyph(face, g->index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
        FT_Outline_Funcs funcs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
        Collect c{&g->segs};
        // A half-read outline is dropped; the glyph then draws nothing but keeps its advance.
        if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &c) != 0) g->segs.clear();
    }
    bool first = true;
    // The box takes in control points as well. A curve stays within the hull of its points, so the
    // box may be too large but never cuts into the shape.
    for (const auto& s : g->segs)
        for (int i = 0; i < PointCount(s.op); ++i) {
            const Point p = s.pts[i];
            if (first) {
                g->minX = g->maxX = p.x, g->minY = g->maxY = p.y;
                first = false;
            }
            g->minX = std::min(g->minX, p.x), g->maxX = std::max(g->maxX, p.x);
            g->minY = std::min(g->minY, p.y), g->maxY = std::max(g->maxY, p.y);
        }
    const glyph& out = *g;
    glyphs.emplace(r, std::move(g));
    return out;
}

Result<Font*> Load(std::string_view name) {
    Cache& c = TheCache();
    std::lock_guard lock(c.mu);
    if (auto it = c.fonts.find(name); it != c.fonts.end()) return it->second.get();
    auto data = CarriedFile("fonts/" + std::string(name));
    if (!data) return Fail(Errorf("typeface: unknown font {}", text::Quote(name)));
    if (!c.lib) {
        if (FT_Error err = FT_Init_FreeType(&c.lib)) {
            // Reset to null so that the next Load tries to start FreeType again.
            c.lib = nullptr;
            return Fail(Errorf("typeface: parse {}: {}", name, FTErrorText(err)));
        }
    }
    // Declared after the lock, so an early return destroys the face while the library is still
    // locked.
    std::unique_ptr<Font> f(new Font);
    f->name = std::string(name);
    f->sf = std::make_unique<Font::Parsed>();
    // FreeType reads the buffer in place, so the carried data must outlive the face.
    if (FT_Error err = FT_New_Memory_Face(c.lib, reinterpret_cast<const FT_Byte*>(data->data()),
                                          static_cast<FT_Long>(data->size()), 0, &f->sf->face)) {
        f->sf->face = nullptr;
        return Fail(Wrapf(Error::New(FTErrorText(err)), "typeface: parse {}", name));
    }
    FT_Face face = f->sf->face;
    // The em size is a divisor in the Face constructor, so zero is refused here.
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0)
        return Fail(Wrapf(Error::New("not a scalable font"), "typeface: metrics {}", name));
    f->upem = face->units_per_EM;
    f->ascent = face->ascender;
    // FreeType gives the descender as a negative number below the baseline; it is kept as a
    // positive depth. With ascender 1900, descender -500 and height 2450 the line gap is 50.
    f->descent = -static_cast<int64_t>(face->descender);
    f->lineGap = std::max<int64_t>(0, face->height - f->ascent - f->descent);
    // A stand-in takes the named face's advance, measured on the digit zero.
    if (const double want = CarriedAdvance("fonts/" + std::string(name)); want > 0) {
        FT_Fixed adv = 0;
        const FT_UInt zero = FT_Get_Char_Index(face, U'0');
        if (zero == 0 || FT_Get_Advance(face, zero, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &adv) != 0 || adv <= 0)
            return Fail(Wrapf(Error::New("no advance of the digit zero"), "typeface: metrics {}", name));
        // With a wanted advance of 0.55 em, 1000 units per em and a zero 600 units wide, the scale
        // is 550 / 600, about 0.917.
        f->widthScale = want * f->upem / static_cast<double>(adv);
    }
    Font* out = f.get();
    // Stored only after all checks have passed, so a failed load leaves no entry.
    c.fonts.emplace(std::string(name), std::move(f));
    return out;
}

Font& MustLoad(std::string_view name) {
    auto f = Load(name);
    if (!f) {
        std::fprintf(stderr, "%s\n", f.error().Text().c_str());
        std::abort();
    }
    return **f;
}

// Splits a coordinate into a whole pixel and a quarter from 0 to 3. 2.9 rounds up to {3, 0}, and
// -0.3 gives {-1, 3}, that is -0.25.
std::pair<int64_t, int> quarter(double v) {
    const double whole = std::floor(v);
    const int q = static_cast<int>(std::round((v - whole) * 4));
    if (q >= 4) return {static_cast<int64_t>(whole) + 1, 0};
    return {static_cast<int64_t>(whole), q};
}

// A scale of 0 means 1. kx_ and ky_ turn font units into pixels and are computed from size_,
// scaleX_ and scaleY_, so those must be declared before them in the class.
Face::Face(Font& font, double size, double scaleX, double scaleY, bool bold)
    : font_(font),
      size_(size),
      scaleX_(scaleX == 0 ? 1 : scaleX),
      scaleY_(scaleY == 0 ? 1 : scaleY),
      bold_(bold),
      kx_(size_ * scaleX_ * font.WidthScale() / font.Upem()),
      ky_(size_ * scaleY_ / font.Upem()) {}

std::unique_ptr<Face> NewFace(Font& font, double size, double scaleX, double scaleY, bool bold) {
    return std::make_unique<Face>(font, size, scaleX, scaleY, bold);
}

double Face::Advance(char32_t r) const { return kx_ * static_cast<double>(font_.Glyph(r).advance); }
double Face::Ascent() const { return static_cast<double>(font_.Ascent()) * ky_; }
double Face::Descent() const { return static_cast<double>(font_.Descent()) * ky_; }
double Face::LineGap() const { return static_cast<double>(font_.LineGap()) * ky_; }
double Face::LineHeight() const { return Ascent() + Descent() + LineGap(); }

// Rounds up unless the fraction is below about 0.05: 10.1 becomes 11, 10.02 stays 10.
int Face::RoundAscent() const { return static_cast<int>(static_cast<float>(Ascent()) + 0.95f); }

int Face::RoundHeight() const {
    // Descent and line gap are rounded together, apart from the ascent. Ascent 10.1, descent 2.5
    // and gap 0.3 give 11 + 3 = 14, where LineHeight is 12.9.
    return RoundAscent() + static_cast<int>(static_cast<float>(Descent()) + 0.95f + static_cast<float>(LineGap()));
}

float Face::Width(std::string_view s) const {
    float w = 0;
    for (char32_t r : text::Runes(s)) w += static_cast<float>(Advance(r));
    return w;
}

void Face::GlyphRows(std::string_view s, double y, const std::function<void(int64_t, int64_t)>& rows) const {
    // The rows of the outline in the mask that mask() makes at this quarter offset.
    const auto [iy, fy] = quarter(y);
    const double oy = fy / 4.0, b = boldStrength();
    for (char32_t r : text::Runes(s)) {
        const glyph& g = font_.Glyph(r);
        if (g.segs.empty()) continue;
        // Must match the vertical bounds in mask, without its one-pixel margin. Bold shifts copies
        // upward only, so b widens the top and not the bottom. The callback gets the first row and
        // the row after the last.
        const double y0 = std::floor(g.minY * ky_ + oy - b), y1 = std::ceil(g.maxY * ky_ + oy);
        if (std::isfinite(y0) && std::isfinite(y1) && std::fabs(y0) < 1e9 && std::fabs(y1) < 1e9)
            rows(iy + static_cast<int64_t>(y0), iy + static_cast<int64_t>(y1));
    }
}

int Face::RoundWidth(std::string_view s) const { return static_cast<int>(Width(s) + 0.5f); }

const glyphMask& Face::mask(char32_t r, const glyph& g, int fx, int fy) {
    std::lock_guard lock(mu_);
    // The low four bits hold the two quarter offsets: 'A' (65) with fx 1 and fy 2 gives 1040 + 4 +
    // 2 = 1046. Size, scale and boldness are left out because each Face has its own masks_.
    const uint64_t key = (static_cast<uint64_t>(r) << 4) | (static_cast<uint64_t>(fx & 3) << 2) | (fy & 3);
    if (auto it = masks_.find(key); it != masks_.end()) return *it->second;

    auto m = std::make_unique<glyphMask>();
    const double sx = kx_, sy = ky_, b = boldStrength(), ox = fx / 4.0, oy = fy / 4.0;
    const double x0 = std::floor(g.minX * sx + ox), y0 = std::floor(g.minY * sy + oy - b);
    const double x1 = std::ceil(g.maxX * sx + ox + b), y1 = std::ceil(g.maxY * sy + oy);
    const double w = x1 - x0 + 2, h = y1 - y0 + 2;
    // Tested before the casts to int, which are undefined for values out of range. A glyph that
    // fails is cached without a mask, and Walk skips it.
    if (std::isfinite(w) && std::isfinite(h) && w >= 1 && w <= maxMaskSide && h >= 1 && h <= maxMaskSide &&
        std::fabs(x0) < 1e9 && std::fabs(y0) < 1e9) {
        // One empty pixel is left on each side, which is where the + 2 in w and h comes from.
        m->offX = static_cast<int>(x0) - 1;
        m->offY = static_cast<int>(y0) - 1;
        const int iw = static_cast<int>(w), ih = static_cast<int>(h);
        Rasterizer z;
        z.Reset(iw, ih);
        static constexpr double unit[4][2] = {{0, 0}, {1, 0}, {0, -1}, {1, -1}};
        // Bold draws the outline four times into the same rasterizer, shifted by b to the right,
        // up, and both.
        const int passes = bold_ ? 4 : 1;
        for (int p = 0; p < passes; ++p) {
            const double dx = unit[p][0] * b, dy = unit[p][1] * b;
            auto X = [&](const Point& q) { return static_cast<float>(q.x * sx + ox - m->offX + dx); };
            auto Y = [&](const Point& q) { return static_cast<float>(q.y * sy + oy - m->offY + dy); };
            for (const auto& s : g.segs) {
                const auto& q = s.pts;
                switch (s.op) {
                    case segment::MoveTo: z.MoveTo(X(q[0]), Y(q[0])); break;
                    case segment::LineTo: z.LineTo(X(q[0]), Y(q[0])); break;
                    case segment::QuadTo: z.QuadTo(X(q[0]), Y(q[0]), X(q[1]), Y(q[1])); break;
                    case segment::CubeTo: z.CubeTo(X(q[0]), Y(q[0]), X(q[1]), Y(q[1]), X(q[2]), Y(q[2])); break;
                }
            }
            z.ClosePath();
        }
        m->mask = z.Rasterize();
    }
    const glyphMask& out = *m;
    masks_.emplace(key, std::move(m));
    return out;
}

template <class Paint>
void Face::Walk(std::string_view s, double x, double y, Paint&& paint) {
    for (char32_t r : text::Runes(s)) {
        const glyph& g = font_.Glyph(r);
        if (!g.segs.empty()) {
            // Rounding is done per glyph from the exact x, so errors do not add up: with an
            // advance of 7.3 the glyphs stand at 0, 7.25 and 14.5.
            const auto [ix, fx] = quarter(x);
            const auto [iy, fy] = quarter(y);
            const glyphMask& m = mask(r, g, fx, fy);
            // Both the position and the mask offset are bounded by about 1e9, so their sum still
            // fits an int.
            if (m.mask && std::fabs(static_cast<double>(ix)) < 1e9 && std::fabs(static_cast<double>(iy)) < 1e9)
                paint(*m.mask, static_cast<int>(ix + m.offX), static_cast<int>(iy + m.offY));
        }
        // Blank glyphs such as the space move the pen too.
        x += kx_ * static_cast<double>(g.advance);
    }
}

// x and y give the pen's start on the baseline, not the top left corner of the text.
void Face::Draw(imaging::NRGBA& dst, imaging::Color ink, std::string_view s, double x, double y) {
    Walk(s, x, y, [&](const imaging::Alpha& m, int px, int py) { imaging::DrawMask(dst, px, py, m, ink); });
}

void Face::DrawColor(imaging::Gray& dst, uint8_t level, std::string_view s, double x, double y) {
    Walk(s, x, y, [&](const imaging::Alpha& m, int px, int py) { imaging::DrawMask(dst, px, py, m, level); });
}

}  // namespace kvirn::agent::receipt::typeface
