// The bounds of what the receipt renderer accepts, and the words it refuses a value with.
// Header only: the settings check holds a value to the same bounds as the renderer.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/error/error.hpp"

namespace kvirn::config::receipt {

inline constexpr int maxImageHeight = 20000;
inline constexpr int maxImageWidth = 8192;
inline constexpr int maxFontSize = 500;
inline constexpr int maxLineSpacing = 500;
inline constexpr int maxMargin = 2000;
inline constexpr double maxScale = 20;

// Found with Is in the refusal of an image in one piece beyond maxImageWidth x maxImageHeight.
inline const Error& ErrImageTooLarge() {
    static const Error e = Error::Sentinel("receipt: image too large");
    return e;
}

// Each gives the problem with a value ("font size 501 is out of range (at most 500)"), or none.
// A font size below 1 means the font's own size.
inline std::optional<std::string> FontSizeProblem(int64_t v) {
    if (v > maxFontSize) return fmt::format("font size {} is out of range (at most {})", v, maxFontSize);
    return std::nullopt;
}

inline std::optional<std::string> RangeProblem(std::string_view what, int64_t v, int64_t bound) {
    if (v < -bound || v > bound) return fmt::format("{} {} is out of range ({} to {})", what, v, -bound, bound);
    return std::nullopt;
}

inline std::optional<std::string> LineSpacingProblem(int64_t v) { return RangeProblem("line spacing", v, maxLineSpacing); }
inline std::optional<std::string> MarginProblem(int64_t v) { return RangeProblem("margin", v, maxMargin); }

// A scale that is not finite or not above 0 counts as 1.
inline std::optional<std::string> ScaleProblem(double v) {
    if (std::isfinite(v) && v > maxScale) return fmt::format("scale {} is out of range (at most {})", v, maxScale);
    return std::nullopt;
}

}  // namespace kvirn::config::receipt
