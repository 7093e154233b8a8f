/*
 * Trims and copies nullable texts and maps them to and from JSON, where Valid alone decides
 * between null and a string, so an empty text stays distinct from an absent one.
 */
#include "model/text.hpp"

#include "lib/text/text.hpp"

namespace kvirn::model {

Text Text::Trim() const {
    // Returns early because Of would mark the result as present.
    if (!Valid) return {};
    return Of(std::string(text::TrimCtl(S)));
}

std::optional<std::string> Text::Ptr() const {
    if (!Valid) return std::nullopt;
    return S;
}

}  // namespace kvirn::model

namespace kvirn::json {

void Codec<model::Text>::Write(Writer& w, const model::Text& v) {
    if (v.Valid) w.HTMLSafeString(v.S);
    else w.Null();
}

bool Codec<model::Text>::Read(const Value& v, model::Text& out, Decoder& d) {
    switch (v.kind()) {
        case Kind::Null: out = {}; return true;
        case Kind::String: out = model::Text::Of(std::string(v.Text())); return true;
        // A number sent as 1.50 keeps its last zero.
        case Kind::Number:
        case Kind::Bool: out = model::Text::Of(std::string(v.Raw())); return true;
        case Kind::Array:
        case Kind::Object: break;
    }
    return d.Stop(d.TypeErrorFor("object", TypeName()));
}

}  // namespace kvirn::json
