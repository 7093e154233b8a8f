/*
 * Implements lookup, truth, type naming and printing for template values, mostly by branching on
 * which alternative a Value's variant holds. Maps and getter tables are vectors sorted by key and
 * searched by halving, so MapOf and AddGetter, which fill them, must keep the keys sorted and
 * unique. Lookups answer with null when the key is missing or the value is of another kind. ToText
 * wraps AppendText, which calls itself for the contents of lists and maps.
 */
#include "lib/tmpl/value.hpp"

#include <algorithm>

namespace kvirn::tmpl {

Value Value::MapOf(Map members) {
    // The sort must be stable so that equal keys stay in the order given and the last one wins
    // below. From b:2, a:1, b:3 it makes a:1, b:2, b:3, and the second b then overwrites the
    // first, leaving a:1, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Map unique;
    unique.reserve(members.size());
    for (auto& m : members) {
        if (!unique.empty() && unique.back().first == m.first) unique.back().second = std::move(m.second);
        else unique.push_back(std::move(m));
    }
    Value v;
    v.v_ = std::make_shared<const Map>(std::move(unique));
    return v;
}

const ObjectType* Value::Type() const {
    const auto* o = std::get_if<ObjRef>(&v_);
    return o ? o->type : nullptr;
}

// The address is stored apart from the owner because an object made by ObjectRef has no owner.
const void* Value::ObjectPtr() const {
    const auto* o = std::get_if<ObjRef>(&v_);
    return o ? o->ptr : nullptr;
}

const ScalarType* Value::ScalarKind() const {
    const auto* s = std::get_if<ScalarRef>(&v_);
    return s ? s->type : nullptr;
}

// The pointer has lost its C++ type and may be read only as the type that ScalarKind names.
const void* Value::ScalarPtr() const {
    const auto* s = std::get_if<ScalarRef>(&v_);
    return s ? s->value.get() : nullptr;
}

// The result points into the shared map, so it is valid while some Value still holds that map.
const Value* Value::Find(std::string_view key) const {
    const auto* m = std::get_if<MapPtr>(&v_);
    if (!m) return nullptr;
    const Map& map = **m;
    auto it = std::lower_bound(map.begin(), map.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    if (it == map.end() || it->first != key) return nullptr;
    return &it->second;
}

bool Value::Truth() const {
    // Boxing is tested before the kind, so a present optional holding 0 or an empty text is true
    // and a null one is false.
    if (boxed_) return !IsAbsent();
    switch (kind()) {
        case Kind::Absent: return false;
        case Kind::Bool: return AsBool();
        case Kind::Int: return AsInt() != 0;
        case Kind::Text: return !AsText().empty();
        case Kind::Enum: return AsEnum().value != 0;
        case Kind::List: return !AsList().empty();
        case Kind::Map: return !AsMap().empty();
        default: return true;
    }
}

std::string Value::TypeName() const {
    std::string t;
    // A boxed value is named like a pointer, for example *int, and a null one is called a nil
    // pointer.
    if (boxed_) t = "*";
    switch (kind()) {
        case Kind::Absent: return boxed_ ? "nil pointer" : "nil";
        case Kind::Bool: return t + "bool";
        case Kind::Int: return t + "int";
        case Kind::Text: return t + "string";
        case Kind::Scalar: return t + std::string(ScalarKind()->name);
        case Kind::Enum: return t + "enum";
        case Kind::List: return t + "[]tmpl.Value";
        case Kind::Map: return t + "map[string]tmpl.Value";
        case Kind::Object: return t + Type()->Name();
    }
    return t;
}

// The returned pointer refers into the table, and adding a getter later may invalidate it.
const ObjectType::Getter* ObjectType::Find(std::string_view member) const {
    auto it = std::lower_bound(getters_.begin(), getters_.end(), member,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    if (it == getters_.end() || it->first != member) return nullptr;
    return &it->second;
}

std::vector<std::string> ObjectType::Members() const {
    std::vector<std::string> names;
    for (const auto& g : getters_) names.push_back(g.first);
    return names;
}

void ObjectType::AddGetter(std::string name, Getter g) {
    auto it = std::lower_bound(getters_.begin(), getters_.end(), name,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    // A repeated name replaces the earlier getter. A new one goes in at the position the search
    // found, which keeps the table sorted whatever the order of registration.
    if (it != getters_.end() && it->first == name) it->second = std::move(g);
    else getters_.insert(it, {std::move(name), std::move(g)});
}

// Appends to the caller's string so that nested lists and maps need no temporary for each level.
void AppendText(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Absent: return;
        case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
        case Kind::Int: out += std::to_string(v.AsInt()); return;
        case Kind::Text: out += v.AsText(); return;
        case Kind::Scalar: out += v.ScalarKind()->text(v.ScalarPtr()); return;
        case Kind::Enum: {
            const EnumValue& e = v.AsEnum();
            out += e.name.empty() ? std::to_string(e.value) : e.name;
            return;
        }
        case Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& item : v.AsList()) {
                if (!first) out += ' ';
                first = false;
                AppendText(out, item);
            }
            out += ']';
            return;
        }
        case Kind::Map: {
            out += "map[";
            bool first = true;
            for (const auto& [k, item] : v.AsMap()) {
                if (!first) out += ' ';
                first = false;
                out += k;
                out += ':';
                AppendText(out, item);
            }
            out += ']';
            return;
        }
        // Prints the type name in braces and calls no getters, so printing an object cannot fail
        // through one of them.
        case Kind::Object:
            out += '{';
            out += v.Type()->Name();
            out += '}';
            return;
    }
}

std::string ToText(const Value& v) {
    std::string s;
    AppendText(s, v);
    return s;
}

}  // namespace kvirn::tmpl
