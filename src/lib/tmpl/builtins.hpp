// The functions every template has: and, or, not, eq, ne, lt, le, gt, ge, len, index,
// print, printf and println.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "lib/tmpl/value.hpp"

namespace kvirn::tmpl::detail {

bool IsBuiltin(std::string_view name);
// The built-in function of that name, or nullptr. "and" and "or" are evaluated by the
// executor itself (they stop at the first deciding argument).
const Func* Builtin(std::string_view name);

// Go's fmt.Sprintf for the verbs %s %v %d %q %x %X %c %t %T %% with flags, width and precision.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace kvirn::tmpl::detail
