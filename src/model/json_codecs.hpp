// JSON of the shared value types (Decimal, the fiscal times, RFC 3339 times) and the
// conventions every record follows: lists that may be absent, the two writers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "lib/json/json.hpp"
#include "model/fiscal_time.hpp"
#include "model/rfc3339.hpp"

namespace kvirn::model {

// A list that is absent (JSON null) or present, possibly empty (JSON []).
template <class T>
using List = std::optional<std::vector<T>>;

// The value behind an optional field, or the type's empty value when absent.
template <class T>
T V(const std::optional<T>& o) {
    return o ? *o : T{};
}

// Compact, no HTML escaping, no final line feed: API bodies and everything sent to TaxCore.
template <class T>
std::string Marshal(const T& v) {
    return json::Marshal(v);
}
// Two blanks per level, no HTML escaping, one final line feed: every stored file.
template <class T>
std::string MarshalIndent(const T& v) {
    return json::MarshalIndent(v);
}

}  // namespace kvirn::model

namespace kvirn::json {

// A bare number in canonical text; read from a number or a string.
template <>
struct Codec<decimal::Decimal> {
    static std::string TypeName() { return "decimal.Decimal"; }
    static void Write(Writer& w, const decimal::Decimal& v) { w.Number(v.MarshalJSON()); }
    static bool Read(const Value& v, decimal::Decimal& out, Decoder& d);
};

// A string of the text form, null when unset; a null read leaves the value as it was.
template <>
struct Codec<model::LocalDateTime> {
    static std::string TypeName() { return "model.LocalDateTime"; }
    static void Write(Writer& w, const model::LocalDateTime& v);
    static bool Read(const Value& v, model::LocalDateTime& out, Decoder& d);
};

template <>
struct Codec<model::LocalDate> {
    static std::string TypeName() { return "model.LocalDate"; }
    static void Write(Writer& w, const model::LocalDate& v);
    static bool Read(const Value& v, model::LocalDate& out, Decoder& d);
};

template <>
struct Codec<model::Instant> {
    static std::string TypeName() { return "model.Instant"; }
    static void Write(Writer& w, const model::Instant& v);
    static bool Read(const Value& v, model::Instant& out, Decoder& d);
};

// RFC 3339 with the fraction as far as needed and the time's own offset (Z at zero).
template <>
struct Codec<model::OffsetTime> {
    static std::string TypeName() { return "time.Time"; }
    static void Write(Writer& w, const model::OffsetTime& v) { w.String(v.String()); }
    static bool Read(const Value& v, model::OffsetTime& out, Decoder& d);
};

}  // namespace kvirn::json
