// Text: a nullable text as point-of-sale programs send it. Absent and empty differ; a JSON
// number or boolean is kept as its literal, and a present value is written as a string.
#pragma once

#include <optional>
#include <string>

#include "model/json_codecs.hpp"

namespace kvirn::model {

struct Text {
    std::string S;       // the text
    bool Valid = false;  // whether a value was present

    // A present text.
    static Text Of(std::string s) { return Text{std::move(s), true}; }

    bool IsNull() const { return !Valid; }
    // Absent, or present and empty.
    bool Empty() const { return !Valid || S.empty(); }
    // A copy without the bytes <= 0x20 at both ends; absent stays absent.
    Text Trim() const;
    // Absent, or a separate copy of the text.
    std::optional<std::string> Ptr() const;
    // The text; empty when absent.
    const std::string& String() const { return S; }

    friend bool operator==(const Text&, const Text&) = default;
};

}  // namespace kvirn::model

namespace kvirn::json {

// null is absent; a string its content; a number or boolean its literal; an object or an
// array stops the read with a type error. Written as null or as a string with <, > and &
// escaped in every writer.
template <>
struct Codec<model::Text> {
    static std::string TypeName() { return "model.Text"; }
    static void Write(Writer& w, const model::Text& v);
    static bool Read(const Value& v, model::Text& out, Decoder& d);
};

}  // namespace kvirn::json
