// Gives a template its journal line structure before parsing: source lines joined while an
// action is open, lines of control actions only dropped, every other line ended by CR LF.
#pragma once

#include <string>
#include <string_view>

namespace kvirn::esdc::journal {

// Whether a logical line holds only control actions ("if", "else", "end", "range", "with",
// "break", "continue", comments, variable assignments) and white space.
bool isControl(std::string_view line);

// The template text as the parser gets it.
std::string prepare(std::string_view text);

}  // namespace kvirn::esdc::journal
