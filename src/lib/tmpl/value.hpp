// The values templates work on: absent, booleans, integers, texts, scalars (values of the
// users' own types with a text form and an order, such as decimals and dates), enumerations,
// lists, maps and objects (a record or view seen through a per-type table of named getters).
// Any value may be boxed: an optional that is present (or, boxing an absent value, a null
// optional). Values are immutable and cheap to copy.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::tmpl {

enum class Kind : uint8_t {
    Absent,
    Bool,
    Int,
    Text,
    Scalar,
    Enum,
    List,
    Map,
    Object,
};

class Value;
class ObjectType;
using List = std::vector<Value>;
// Members sorted by key, keys unique.
using Map = std::vector<std::pair<std::string, Value>>;

// How templates see a value type of their users: its name in messages ("%T"), its text form
// and its order. Specialised beside the type's other conventions, for example
//   template <> struct tmpl::ScalarTraits<decimal::Decimal> {
//       static constexpr std::string_view name = "decimal.Decimal";
//       static std::string Text(const decimal::Decimal& d) { return d.String(); }
//       static int Compare(const decimal::Decimal& a, const decimal::Decimal& b) { return a.Cmp(b); }
//   };
template <class T>
struct ScalarTraits;

template <class T>
concept Scalar = requires(const T& a) {
    { ScalarTraits<T>::name } -> std::convertible_to<std::string_view>;
    { ScalarTraits<T>::Text(a) } -> std::convertible_to<std::string>;
    { ScalarTraits<T>::Compare(a, a) } -> std::convertible_to<int>;
};

// One scalar type, seen without its C++ type.
struct ScalarType {
    std::string_view name;
    std::string (*text)(const void*);
    int (*compare)(const void*, const void*);  // of two values of this type: <0, 0 or >0
};

// The one description of T.
template <Scalar T>
const ScalarType& ScalarTypeOf() {
    static const ScalarType t{
        ScalarTraits<T>::name,
        [](const void* v) { return std::string(ScalarTraits<T>::Text(*static_cast<const T*>(v))); },
        [](const void* a, const void* b) {
            return static_cast<int>(ScalarTraits<T>::Compare(*static_cast<const T*>(a), *static_cast<const T*>(b)));
        },
    };
    return t;
}

// An enumeration value: an integer that prints by its name (by its number when it has none).
struct EnumValue {
    int64_t value = 0;
    std::string name;
};

class Value {
public:
    // The absent value (no value at all).
    Value() = default;

    template <class B>
        requires std::same_as<B, bool>
    Value(B b) : v_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) : v_(static_cast<int64_t>(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    template <Scalar T>
    Value(T v) : v_(ScalarRef{std::make_shared<const T>(std::move(v)), &ScalarTypeOf<T>()}) {}
    Value(EnumValue e) : v_(std::move(e)) {}
    Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
    // A present optional is boxed; an empty one is the null (boxed absent) value.
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o).Boxed();
        else boxed_ = true;
    }

    static Value Enum(int64_t value, std::string name) { return Value(EnumValue{value, std::move(name)}); }
    // A map from (key, value) pairs in any order; a repeated key keeps its last value.
    static Value MapOf(Map members);
    static Value ListOf(List items) { return Value(std::move(items)); }
    // The null value: a boxed absent value, like an optional that holds nothing.
    static Value Null() {
        Value v;
        v.boxed_ = true;
        return v;
    }
    // An object the value shares ownership of; `type` must outlive every rendering.
    template <class T>
    static Value Object(std::shared_ptr<const T> obj, const ObjectType& type) {
        const void* p = obj.get();
        return Value(ObjRef{std::shared_ptr<const void>(std::move(obj)), p, &type});
    }
    // An object the caller keeps alive (and unchanged) while the value is in use.
    template <class T>
    static Value ObjectRef(const T& obj, const ObjectType& type) {
        return Value(ObjRef{{}, &obj, &type});
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsAbsent() const { return kind() == Kind::Absent; }
    // A boxed value is an optional: present (holding a value) or null (absent).
    bool IsBoxed() const { return boxed_; }
    // The same value, marked boxed or not.
    Value Boxed() const {
        Value c = *this;
        c.boxed_ = true;
        return c;
    }
    Value Unboxed() const {
        Value c = *this;
        c.boxed_ = false;
        return c;
    }

    // The held values; calling the wrong one is a programming error (std::bad_variant_access).
    bool AsBool() const { return std::get<bool>(v_); }
    int64_t AsInt() const { return std::get<int64_t>(v_); }
    const std::string& AsText() const { return std::get<std::string>(v_); }
    // The scalar as T when it holds one of that type, else nullptr.
    template <Scalar T>
    const T* AsScalar() const {
        const ScalarRef* s = std::get_if<ScalarRef>(&v_);
        return s && s->type == &ScalarTypeOf<T>() ? static_cast<const T*>(s->value.get()) : nullptr;
    }
    // The scalar's type; nullptr for other kinds.
    const ScalarType* ScalarKind() const;
    const void* ScalarPtr() const;
    const EnumValue& AsEnum() const { return std::get<EnumValue>(v_); }
    const List& AsList() const { return *std::get<ListPtr>(v_); }
    const Map& AsMap() const { return *std::get<MapPtr>(v_); }
    // The object's type and address; nullptr for other kinds.
    const ObjectType* Type() const;
    const void* ObjectPtr() const;
    // The object as T when its type is `type`, else nullptr.
    template <class T>
    const T* As(const ObjectType& type) const {
        return Type() == &type ? static_cast<const T*>(ObjectPtr()) : nullptr;
    }

    // The member of a map by key; nullptr when missing or not a map.
    const Value* Find(std::string_view key) const;

    // Template truth: false for false, 0, "", an empty list or map and an absent value;
    // a present boxed value is true whatever it holds, and so is every scalar and object.
    bool Truth() const;

    // The name of the value's type in error messages ("string", "int", "journal.InvoiceView").
    std::string TypeName() const;

private:
    struct ScalarRef {
        std::shared_ptr<const void> value;
        const ScalarType* type = nullptr;
    };
    struct ObjRef {
        std::shared_ptr<const void> owner;
        const void* ptr = nullptr;
        const ObjectType* type = nullptr;
    };
    using ListPtr = std::shared_ptr<const List>;
    using MapPtr = std::shared_ptr<const Map>;
    explicit Value(ObjRef o) : v_(std::move(o)) {}

    std::variant<std::monostate, bool, int64_t, std::string, ScalarRef, EnumValue, ListPtr, MapPtr, ObjRef> v_;
    bool boxed_ = false;
};

// The table of named getters of one object type. Getters take no arguments; one that fails
// stops the rendering with its error.
class ObjectType {
public:
    using Getter = std::function<Result<Value>(const void*)>;

    explicit ObjectType(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    // The getter of that name, or nullptr.
    const Getter* Find(std::string_view member) const;
    std::vector<std::string> Members() const;

protected:
    void AddGetter(std::string name, Getter g);

private:
    std::string name_;
    std::vector<std::pair<std::string, Getter>> getters_;  // sorted by name
};

// The getter table of objects of type T. A getter is any callable taking const T& and
// returning a Value, something a Value is built from, or a Result of either.
template <class T>
class TypeOf : public ObjectType {
public:
    explicit TypeOf(std::string name) : ObjectType(std::move(name)) {}

    template <class F>
    TypeOf& Get(std::string name, F f) {
        AddGetter(std::move(name), [f = std::move(f)](const void* p) -> Result<Value> {
            using R = std::invoke_result_t<const F&, const T&>;
            const T& obj = *static_cast<const T*>(p);
            if constexpr (IsResult<R>::value) {
                auto r = f(obj);
                if (!r) return Fail(std::move(r).error());
                return Value(std::move(r).value());
            } else {
                return Value(f(obj));
            }
        });
        return *this;
    }

private:
    template <class R>
    struct IsResult : std::false_type {};
    template <class V>
    struct IsResult<Result<V>> : std::true_type {};
};

// The text a template prints for a value: "" when absent; a text as it is; a scalar in its
// own text form; an enumeration by name; a list as "[a b]"; a map as "map[k:v]"; an object as its type name
// in braces. Boxed values print what they hold.
std::string ToText(const Value& v);
void AppendText(std::string& out, const Value& v);

}  // namespace kvirn::tmpl
