// Parsing of a template text into a set of named trees.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "lib/tmpl/tree.hpp"

namespace kvirn::tmpl::detail {

// The main tree is named `name`; "define" and "block" add further trees.
Result<std::shared_ptr<const Set>> ParseSet(std::string name, std::string_view text, const Funcs& funcs);

}  // namespace kvirn::tmpl::detail
