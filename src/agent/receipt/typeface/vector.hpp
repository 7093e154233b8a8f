// An anti-aliased area-coverage rasteriser of closed paths (lines, quadratic and cubic
// curves) into an 8-bit alpha mask. Overlapping paths of the same direction add up and are
// clipped at full coverage, so shifted copies of an outline draw their union.
#pragma once

#include <vector>

#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::receipt::typeface {

class Rasterizer {
public:
    // Clears the accumulation for a width x height mask.
    void Reset(int width, int height);
    void MoveTo(float x, float y);
    void LineTo(float x, float y);
    void QuadTo(float bx, float by, float cx, float cy);
    void CubeTo(float bx, float by, float cx, float cy, float dx, float dy);
    // Draws a line back to the first point of the current path.
    void ClosePath();
    // The coverage of everything added since Reset.
    imaging::Alpha Rasterize() const;

private:
    void Line(float bx, float by);

    int width_ = 0, height_ = 0;
    std::vector<float> acc_;
    float penX_ = 0, penY_ = 0, firstX_ = 0, firstY_ = 0;
};

}  // namespace kvirn::agent::receipt::typeface
