// Binding between JSON values and C++ values. A type is bound through Codec<T>; a record
// through one table of fields (key, member, codec) that drives both reading and writing.
//
// Reading rules: keys match exactly, else without regard to letter case; unknown keys are
// ignored; a repeated key is read again into the same field; null leaves an optional or a
// list absent and any other built-in type unchanged; a value of the wrong kind is a type
// error that does not stop the other fields (the first one is returned); an own codec may
// stop the read with its own error, which comes back as it is.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"

namespace kvirn::json {

// Payload of a type error.
struct TypeError {
    std::string value;   // "string", "object", "number 1.5" ...
    std::string type;    // the target type: "int64", "model.Text", "[]model.ItemDTO" ...
    std::string record;  // the innermost record being read ("InvoiceRequestDTO"), or empty
    std::string field;   // the keys from the outermost record down, joined by "."
};

class Decoder;

// Codec<T> gives, for a bound type T:
//   static std::string TypeName();
//   static void Write(Writer&, const T&);
//   static bool Read(const Value&, T&, Decoder&);   // false stops the read
template <class T>
struct Codec;

class Decoder {
public:
    // A value of the wrong kind: remembered when it is the first, and reading goes on.
    void Mismatch(std::string value, std::string_view type);
    void Mismatch(const Value& v, std::string_view type) { Mismatch(std::string(KindName(v.kind())), type); }
    // A type error naming the field being read, for codecs that refuse a value kind.
    Error TypeErrorFor(std::string value, std::string_view type) const;
    // Stops the read; err comes back to the caller unchanged. Always false.
    bool Stop(Error err);

    template <class T>
    bool Read(const Value& v, T& out) {
        return Codec<T>::Read(v, out, *this);
    }

    // The error that stopped the read, else the first type error, else success.
    Result<void> Finish() const;

    // Context kept while a record is read.
    std::string_view record;
    std::vector<std::string_view> path;

private:
    Error stop_;
    Error first_;
};

// ---- records ----

struct RecordTable;

struct FieldDesc {
    std::string_view key;
    void (*write)(Writer&, const void*);
    bool (*read)(const Value&, void*, Decoder&);
    bool (*omit)(const void*);  // when set and true, the field is left out on writing
    // An embedded record: its fields stand in this object, at this place; the outer
    // record's own fields take precedence over them on reading.
    const RecordTable& (*embedded)() = nullptr;
    void* (*inner)(void*) = nullptr;
    const void* (*cinner)(const void*) = nullptr;
};

struct RecordTable {
    std::string_view name;  // package.Type, such as "model.InvoiceResponse"
    std::span<const FieldDesc> fields;
};

// A type is a record when it gives its table: static const json::RecordTable& JsonTable();
template <class T>
concept Record = requires {
    { T::JsonTable() } -> std::same_as<const RecordTable&>;
};

void WriteRecord(const RecordTable& t, Writer& w, const void* rec);
bool ReadRecord(const RecordTable& t, const Value& v, void* rec, Decoder& d);

// When a field is left out of the written object.
enum class Omit {
    Never,   // always written (absent optionals as null)
    Absent,  // left out when the optional is absent
    Empty,   // left out when absent or an empty list
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsAbsent(const T& v) {
    if constexpr (IsOptional<T>::value) return !v.has_value();
    else return false;
}
template <class T>
bool IsAbsentOrEmpty(const T& v) {
    if constexpr (IsOptional<T>::value) {
        if (!v) return true;
        if constexpr (requires { v->empty(); }) return v->empty();
        else return false;
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}
template <class R, auto M>
using MemberType = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
}  // namespace detail

// One field of record R: its key, the member M and the codec C (by default the member
// type's own).
template <class R, auto M, class C = Codec<detail::MemberType<R, M>>>
constexpr FieldDesc Field(std::string_view key, Omit omit = Omit::Never) {
    FieldDesc f{key,
                [](Writer& w, const void* r) { C::Write(w, static_cast<const R*>(r)->*M); },
                [](const Value& v, void* r, Decoder& d) { return C::Read(v, static_cast<R*>(r)->*M, d); },
                nullptr};
    if (omit == Omit::Absent)
        f.omit = [](const void* r) { return detail::IsAbsent(static_cast<const R*>(r)->*M); };
    else if (omit == Omit::Empty)
        f.omit = [](const void* r) { return detail::IsAbsentOrEmpty(static_cast<const R*>(r)->*M); };
    return f;
}

// The fields of base class B of record R, embedded in R's object.
template <class R, class B>
    requires(std::derived_from<R, B> && Record<B>)
constexpr FieldDesc EmbedBase() {
    return FieldDesc{{},
                     nullptr,
                     nullptr,
                     nullptr,
                     &B::JsonTable,
                     [](void* r) -> void* { return static_cast<B*>(static_cast<R*>(r)); },
                     [](const void* r) -> const void* { return static_cast<const B*>(static_cast<const R*>(r)); }};
}

// The fields of record member M of R, embedded in R's object.
template <class R, auto M>
    requires Record<detail::MemberType<R, M>>
constexpr FieldDesc Embed() {
    return FieldDesc{{},
                     nullptr,
                     nullptr,
                     nullptr,
                     &detail::MemberType<R, M>::JsonTable,
                     [](void* r) -> void* { return &(static_cast<R*>(r)->*M); },
                     [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*M); }};
}

template <Record T>
struct Codec<T> {
    static std::string TypeName() { return std::string(T::JsonTable().name); }
    static void Write(Writer& w, const T& v) { WriteRecord(T::JsonTable(), w, &v); }
    static bool Read(const Value& v, T& out, Decoder& d) { return ReadRecord(T::JsonTable(), v, &out, d); }
};

// ---- built-in types ----

template <>
struct Codec<bool> {
    static std::string TypeName() { return "bool"; }
    static void Write(Writer& w, bool v) { w.Bool(v); }
    static bool Read(const Value& v, bool& out, Decoder& d) {
        if (v.IsBool()) out = v.AsBool();
        else if (!v.IsNull()) d.Mismatch(v, TypeName());
        return true;
    }
};

// Whether a number literal is a plain integer (no fraction, no exponent).
bool IsIntegerLiteral(std::string_view lit);

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
    static std::string TypeName() {
        return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    }
    static void Write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.Int(v);
        else w.Uint(v);
    }
    static bool Read(const Value& v, T& out, Decoder& d) {
        if (v.IsNull()) return true;
        if (!v.IsNumber()) {
            d.Mismatch(v, TypeName());
            return true;
        }
        const std::string_view lit = v.Text();
        T n{};
        if (IsIntegerLiteral(lit)) {
            auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
            if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
                out = n;
                return true;
            }
        }
        d.Mismatch("number " + std::string(lit), TypeName());
        return true;
    }
};

template <>
struct Codec<std::string> {
    static std::string TypeName() { return "string"; }
    static void Write(Writer& w, const std::string& v) { w.String(v); }
    static bool Read(const Value& v, std::string& out, Decoder& d) {
        if (v.IsString()) out.assign(v.Text());
        else if (!v.IsNull()) d.Mismatch(v, TypeName());
        return true;
    }
};

// Absent is null; null read into it makes it absent; anything else is read into the value
// (into the present one, so a repeated record key merges) with the codec C.
template <class T, class C = Codec<T>>
struct OptionalCodec {
    static std::string TypeName() { return "*" + C::TypeName(); }
    static void Write(Writer& w, const std::optional<T>& v) {
        if (v) C::Write(w, *v);
        else w.Null();
    }
    static bool Read(const Value& v, std::optional<T>& out, Decoder& d) {
        if (v.IsNull()) {
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        return C::Read(v, *out, d);
    }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

namespace detail {
// Reads an array into a fresh list that replaces out, keeping its first keep elements; the
// others are still read, each into a scratch element that is dropped, so their errors count.
template <class T>
bool ReadList(const Value& v, std::vector<T>& out, Decoder& d, std::string_view type, size_t keep) {
    if (v.IsNull()) {
        out.clear();
        return true;
    }
    if (!v.IsArray()) {
        d.Mismatch(v, type);
        return true;
    }
    std::vector<T> fresh;
    fresh.reserve(std::min(v.Size(), keep));
    for (Value e : v) {
        if (fresh.size() < keep) {
            if (!Codec<T>::Read(e, fresh.emplace_back(), d)) return false;
            continue;
        }
        T scratch{};
        if (!Codec<T>::Read(e, scratch, d)) return false;
    }
    out = std::move(fresh);
    return true;
}
}  // namespace detail

// A list is replaced as a whole; null empties it.
template <class T>
struct Codec<std::vector<T>> {
    static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
    static void Write(Writer& w, const std::vector<T>& v) {
        w.BeginArray();
        for (const auto& e : v) Codec<T>::Write(w, e);
        w.EndArray();
    }
    static bool Read(const Value& v, std::vector<T>& out, Decoder& d) {
        return detail::ReadList(v, out, d, TypeName(), SIZE_MAX);
    }
};

// A list of which only the first N elements are kept: the others are still read, so their
// errors count as in a whole list, but each into a scratch element that is dropped. For a
// list whose length beyond N is refused anyway and must not cost memory while it is read.
// Optional is the codec of such a list that may be absent.
template <class T, size_t N>
struct FirstOf {
    using Whole = Codec<std::vector<T>>;
    using Optional = OptionalCodec<std::vector<T>, FirstOf>;
    static std::string TypeName() { return Whole::TypeName(); }
    static void Write(Writer& w, const std::vector<T>& v) { Whole::Write(w, v); }
    static bool Read(const Value& v, std::vector<T>& out, Decoder& d) {
        return detail::ReadList(v, out, d, TypeName(), N);
    }
};

// Keys written in byte order; read members are added to (or replace) the entries present.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
    static void Write(Writer& w, const std::map<std::string, T>& v) {
        w.BeginObject();
        for (const auto& [k, e] : v) {
            w.Key(k);
            Codec<T>::Write(w, e);
        }
        w.EndObject();
    }
    static bool Read(const Value& v, std::map<std::string, T>& out, Decoder& d) {
        if (v.IsNull()) {
            out.clear();
            return true;
        }
        if (!v.IsObject()) {
            d.Mismatch(v, TypeName());
            return true;
        }
        for (Value m : v) {
            T e{};
            if (!Codec<T>::Read(m, e, d)) return false;
            out.insert_or_assign(std::string(m.Key()), std::move(e));
        }
        return true;
    }
};

// ---- entry points ----

template <class T>
std::string Encode(const T& v, WriteOptions o) {
    Writer w(o);
    Codec<T>::Write(w, v);
    return w.Finish();
}

// Compact, no HTML escaping, no final line feed: API bodies and messages.
template <class T>
std::string Marshal(const T& v) {
    return Encode(v, {});
}
// Two blanks per level, no HTML escaping, one final line feed: stored files.
template <class T>
std::string MarshalIndent(const T& v) {
    return Encode(v, {.indent = true, .escapeHTML = false, .newline = true});
}
// Compact with <, > and & escaped, no final line feed.
template <class T>
std::string MarshalHTML(const T& v) {
    return Encode(v, {.indent = false, .escapeHTML = true, .newline = false});
}
// Compact with <, > and & escaped and one final line feed.
template <class T>
std::string MarshalHTMLLine(const T& v) {
    return Encode(v, {.indent = false, .escapeHTML = true, .newline = true});
}

// Reads a parsed value into out.
template <class T>
Result<void> Bind(const Value& v, T& out) {
    Decoder d;
    Codec<T>::Read(v, out, d);
    return d.Finish();
}

// Whole-document mode. A syntax error leaves out untouched.
template <class T>
Result<void> Unmarshal(std::string_view data, T& out) {
    auto doc = detail::ParseBorrowed(data, false);
    if (!doc) return Fail(std::move(doc).error());
    return Bind(doc->Root(), out);
}

// First-value mode: the rest of data is ignored.
template <class T>
Result<void> UnmarshalFirst(std::string_view data, T& out) {
    auto doc = detail::ParseBorrowed(data, true);
    if (!doc) return Fail(std::move(doc).error());
    return Bind(doc->Root(), out);
}

}  // namespace kvirn::json
