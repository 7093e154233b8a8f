// The element and attribute names of the page markup.
#pragma once

#include <string_view>

namespace kvirn::agent::layout {

bool IsContainer(std::string_view element);
bool IsLeaf(std::string_view element);
bool IsCommonAttr(std::string_view attr);
bool IsOwnAttr(std::string_view element, std::string_view attr);
// The kind of an element other than page.
int KindOf(std::string_view element);

}  // namespace kvirn::agent::layout

#include <optional>

namespace kvirn::agent::layout {

// A decimal number (finite), trimmed first; and the same within [lo, hi].
std::optional<double> plainNumber(std::string_view s);
std::optional<double> numberIn(std::string_view s, double lo, double hi);

}  // namespace kvirn::agent::layout
