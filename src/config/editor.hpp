// The pieces of the comment-keeping save, exposed to the package's tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.hpp"
#include "lib/yaml/yaml.hpp"

namespace kvirn::config {

inline constexpr std::string_view kFile = "config/config.yaml";

// One value to write: its YAML key path and the new value.
struct edit {
    std::vector<std::string> path;
    FieldValue value;
};

// The fields that differ, in file order.
std::vector<edit> diff(const Config& old, const Config& now);

yaml::Scalar ToScalar(const FieldValue& v);
// The one-line YAML text of a value, or "multi-line value %q".
Result<std::string> scalarText(const FieldValue& v);
// text with the value at path written in place (or added), every other byte kept.
Result<std::string> setValue(std::string_view text, const std::vector<std::string>& path, const FieldValue& v);
// The top-level section oldName renamed to newName in place, unless newName is there too,
// the text does not parse, or the key is not written plainly.
std::string renameSection(std::string_view text, std::string_view oldName, std::string_view newName);

// Decodes a parsed settings document strictly into c, which holds the defaults.
Result<void> DecodeInto(const yaml::Document& doc, Config& c);

// The check's problems, one a line ("dotted.key: message"); a word outside its list that the
// document holds has the line of its value first, as a decoding error has.
std::string ProblemText(const yaml::Document& doc, std::span<const Problem> problems);

}  // namespace kvirn::config
