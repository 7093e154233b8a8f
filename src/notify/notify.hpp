// The message catalogue: dotted keys and four-digit status codes to Serbian texts in Latin
// script with the placeholders {0}, {1}, {2}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.hpp"

namespace kvirn::ui::notify {

// The built-in catalogue, read once; it never changes.
const std::map<std::string, std::string, std::less<>>& Catalogue();

// The text of key with {i} replaced by the text of args[i], in order; a missing key serves as
// its own template. Whole numbers are grouped with "," by three digits.
std::string Text(std::string_view key, const std::vector<events::Value>& args = {});
// The text of key without substitution; empty for an unknown key.
std::string Lookup(std::string_view key);
// A copy of the whole catalogue.
std::optional<std::map<std::string, std::string>> Messages();

// The text of one argument: grouped whole numbers, texts as they are, errors by their text,
// floats in shortest form, true or false.
std::string ArgText(const events::Value& v);

}  // namespace kvirn::ui::notify
