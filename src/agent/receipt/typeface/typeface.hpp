// The glyph rasteriser: the fonts that the program carries, parsed once per process, and
// faces (a font at one size, per-axis scale and weight) that draw anti-aliased text at
// quarter-pixel positions with synthetic bold and cached masks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::receipt::typeface {

struct Point {
    double x = 0, y = 0;
};

struct segment {
    enum Op { MoveTo, LineTo, QuadTo, CubeTo };
    Op op = MoveTo;
    std::array<Point, 3> pts{};
};

// One outline in font units, y growing downward from the baseline.
struct glyph {
    uint32_t index = 0;
    std::vector<segment> segs;
    int64_t advance = 0;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// A parsed font file; lives for the whole process once loaded.
class Font {
public:
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const std::string& Name() const { return name; }
    int Upem() const { return upem; }
    // The horizontal scale of outlines and advances (a stand-in made as wide as the face it
    // stands in for); 1 for a font used as it is.
    double WidthScale() const { return widthScale; }
    int64_t Ascent() const { return ascent; }
    int64_t Descent() const { return descent; }
    int64_t LineGap() const { return lineGap; }
    // Whether the font maps the character to a glyph of its own.
    bool Has(char32_t r) const;

    // The cached outline of a character; never fails (index 0 for a missing character).
    const glyph& Glyph(char32_t r);

private:
    friend Result<Font*> Load(std::string_view name);
    Font() = default;

    std::string name;
    struct Parsed;
    std::unique_ptr<Parsed> sf;
    int upem = 1000;
    double widthScale = 1;
    int64_t ascent = 0, descent = 0, lineGap = 0;
    mutable std::mutex mu;
    std::unordered_map<char32_t, std::unique_ptr<glyph>> glyphs;
};

// The font "fonts/<name>" of the carried data, loaded once per process and name.
Result<Font*> Load(std::string_view name);
// Load, stopping the program on failure (for the fonts that the program carries).
Font& MustLoad(std::string_view name);

// A glyph's coverage at one quarter-pixel position.
struct glyphMask {
    std::optional<imaging::Alpha> mask;
    int offX = 0, offY = 0;  // top-left corner relative to the pen's whole pixel
};

// (whole part, quarter 0..3) of a coordinate.
std::pair<int64_t, int> quarter(double v);

class Face {
public:
    Face(Font& font, double size, double scaleX, double scaleY, bool bold);
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    Font& GetFont() const { return font_; }
    double Kx() const { return kx_; }
    double Ky() const { return ky_; }
    double boldStrength() const { return bold_ ? size_ * scaleY_ / 48 : 0; }

    double Advance(char32_t r) const;
    double Ascent() const;
    double Descent() const;
    double LineGap() const;
    double LineHeight() const;
    int RoundAscent() const;
    int RoundHeight() const;
    float Width(std::string_view text) const;
    int RoundWidth(std::string_view text) const;

    // Calls rows(first, end) with the device rows [first, end) that each glyph of text covers
    // when drawn with the baseline at y.
    void GlyphRows(std::string_view text, double y, const std::function<void(int64_t, int64_t)>& rows) const;

    // Draws text with the pen at x and the baseline at y (device pixels), ink composited
    // over dst through the glyph coverage.
    void Draw(imaging::NRGBA& dst, imaging::Color ink, std::string_view text, double x, double y);
    // The same onto a grey page with a uniform grey level.
    void DrawColor(imaging::Gray& dst, uint8_t level, std::string_view text, double x, double y);

    // The cached mask of a character's glyph at quarter offsets (fx, fy).
    const glyphMask& mask(char32_t r, const glyph& g, int fx, int fy);

private:
    template <class Paint>
    void Walk(std::string_view text, double x, double y, Paint&& paint);

    Font& font_;
    double size_, scaleX_, scaleY_;
    bool bold_;
    double kx_, ky_;
    std::mutex mu_;
    std::unordered_map<uint64_t, std::unique_ptr<glyphMask>> masks_;
};

// A new face; a scale of exactly 0 counts as 1.
std::unique_ptr<Face> NewFace(Font& font, double size, double scaleX, double scaleY, bool bold);

// The largest mask side drawn; larger glyphs are skipped.
inline constexpr int maxMaskSide = 16383;

}  // namespace kvirn::agent::receipt::typeface
