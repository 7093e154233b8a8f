// The font files that the program carries, by their path in the carried data ("fonts/<name>").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvirn::agent::receipt::typeface {

std::optional<std::string_view> CarriedFile(std::string_view path);
// The advance width in em that a carried stand-in's outlines are scaled to (the named face's);
// 0 for a font carried as it is.
double CarriedAdvance(std::string_view path);
// The paths of every carried file.
std::vector<std::string> CarriedPaths();

}  // namespace kvirn::agent::receipt::typeface
