// URL helpers of the updater.
#pragma once

#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::update {

// Whether a URL has the scheme http or https (any case) and a host.
bool httpURL(std::string_view url);
// The base URL joined with one more path element: one "/" between them, "." and ".." of the
// path resolved, the base's query kept.
Result<std::string> joinURL(std::string_view base, std::string_view name);

}  // namespace kvirn::update
