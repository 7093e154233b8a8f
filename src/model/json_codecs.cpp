/*
 * Connects JSON values to the text forms of decimals and times. The three fiscal time types share
 * WriteTime and ReadTime, while decimals and OffsetTime have their own readers. A reader that
 * fails reports through the Decoder's Stop and returns its result.
 */
#include "model/json_codecs.hpp"

namespace kvirn::json {

namespace {

template <class T>
void WriteTime(Writer& w, const T& v) {
    // No text from MarshalJSONString means null is written, so the field still has a value.
    if (auto s = model::MarshalJSONString(v)) w.String(*s);
    else w.Null();
}

// Times are strings; null leaves the value as it was; another kind stops the read.
template <class T>
bool ReadTime(const Value& v, T& out, Decoder& d, std::string_view type) {
    if (v.IsNull()) return true;
    if (!v.IsString()) return d.Stop(d.TypeErrorFor(std::string(KindName(v.kind())), type));
    if (auto r = model::UnmarshalJSONString(out, v.Text()); !r) return d.Stop(r.error());
    return true;
}

}  // namespace

bool Codec<decimal::Decimal>::Read(const Value& v, decimal::Decimal& out, Decoder& d) {
    // The flag tells the parser whether it gets a string's text or a raw token. Null has no branch
    // of its own here, unlike in the time readers, so it reaches the parser as raw text.
    auto r = v.IsString() ? decimal::UnmarshalJSONText(v.Text(), true) : decimal::UnmarshalJSONText(v.Raw(), false);
    if (!r) return d.Stop(r.error());
    out = *r;
    return true;
}

void Codec<model::LocalDateTime>::Write(Writer& w, const model::LocalDateTime& v) { WriteTime(w, v); }
bool Codec<model::LocalDateTime>::Read(const Value& v, model::LocalDateTime& out, Decoder& d) {
    return ReadTime(v, out, d, TypeName());
}

void Codec<model::LocalDate>::Write(Writer& w, const model::LocalDate& v) { WriteTime(w, v); }
bool Codec<model::LocalDate>::Read(const Value& v, model::LocalDate& out, Decoder& d) {
    return ReadTime(v, out, d, TypeName());
}

void Codec<model::Instant>::Write(Writer& w, const model::Instant& v) { WriteTime(w, v); }
bool Codec<model::Instant>::Read(const Value& v, model::Instant& out, Decoder& d) {
    return ReadTime(v, out, d, TypeName());
}

bool Codec<model::OffsetTime>::Read(const Value& v, model::OffsetTime& out, Decoder& d) {
    if (v.IsNull()) return true;
    if (!v.IsString()) return d.Stop(d.TypeErrorFor(std::string(KindName(v.kind())), TypeName()));
    auto r = model::ParseRFC3339(v.Text());
    if (!r) return d.Stop(r.error());
    // Assigned only after the parse succeeds, so a bad string leaves the earlier value in place.
    out = *r;
    return true;
}

}  // namespace kvirn::json
