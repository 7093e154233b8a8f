// The one table of settings fields: dotted key, place in Config and built-in default. It
// drives Default(), strict decoding, the editor's diff and the fields a control panel shows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace kvirn::config {

enum class FieldKind { Int, Text, Bool, QRSize };

// A field's value; the alternative matches the field's kind.
using FieldValue = std::variant<int64_t, std::string, bool, QRSize>;

struct Field {
    using Ref = std::variant<int64_t& (*)(Config&), std::string& (*)(Config&), bool& (*)(Config&),
                             QRSize& (*)(Config&)>;

    std::string_view key;  // dotted: "pos.printer.qr-code-size"
    Ref ref;
    FieldValue def;

    FieldKind Kind() const { return static_cast<FieldKind>(ref.index()); }
    // The YAML keys from the top down.
    std::vector<std::string> Path() const;
    FieldValue Get(const Config& c) const;
    // Sets a value of the field's kind.
    void Set(Config& c, const FieldValue& v) const;
    // The text form: decimal digits, "true" or "false", "Auto" or the number, the text.
    std::string Show(const Config& c) const;
    // Sets the field from its text form: a whole number with an optional sign, a ParseBool
    // word, a ParseQRSize text (a failure leaves Auto unset and 0) or any text. On failure
    // the other kinds keep their value.
    Result<void> Parse(Config& c, std::string_view text) const;
};

// Every field in file order.
std::span<const Field> Fields();
// The field of a dotted key, or nullptr.
const Field* FindField(std::string_view key);
// The fields of a section and its sub-sections in file order ("pos" gives every pos.* field).
std::vector<const Field*> FieldsUnder(std::string_view section);
// Whether a dotted key names a section ("pos", "pos.printer").
bool IsSection(std::string_view key);

// The text of a value as its field shows it.
std::string ShowValue(const FieldValue& v);

}  // namespace kvirn::config
