/*
 * Walks tables of field descriptors to write a record as a JSON object or fill one from it, and
 * collects the errors met on the way. Records travel as untyped pointers that the descriptors'
 * functions cast back, so a table must belong to the type of the record passed with it. While
 * reading, the decoder's record and path tell where it is, and a type error copies them when it is
 * made.
 */
#include "lib/json/bind.hpp"

#include "lib/text/text.hpp"

namespace kvirn::json {

namespace {

std::string_view ShortName(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// A null field means not found. rec is the record that holds the field, which may be an embedded
// one, and is what the field's functions must be given.
struct Hit {
    const FieldDesc* field = nullptr;
    void* rec = nullptr;
};

// A record's own fields first, then those of its embedded records.
Hit Find(const RecordTable& t, void* rec, std::string_view key, bool fold) {
    for (const auto& f : t.fields)
        if (!f.embedded && (fold ? text::EqualFold(f.key, key) : f.key == key)) return {&f, rec};
    for (const auto& f : t.fields)
        if (f.embedded)
            if (Hit h = Find(f.embedded(), f.inner(rec), key, fold); h.field) return h;
    return {};
}

// Exact names before names without regard to letter case.
Hit Lookup(const RecordTable& t, void* rec, std::string_view key) {
    // Two full passes, so an exact key in an embedded record wins over an outer key that differs
    // in case.
    if (Hit h = Find(t, rec, key, false); h.field) return h;
    return Find(t, rec, key, true);
}

bool Shadowed(std::string_view key, const std::vector<const RecordTable*>& outer) {
    for (const RecordTable* t : outer)
        for (const auto& f : t->fields)
            if (!f.embedded && f.key == key) return true;
    return false;
}

// An embedded field whose key an outer record has too is hidden, as on reading.
void WriteFields(const RecordTable& t, Writer& w, const void* rec, std::vector<const RecordTable*>& outer) {
    for (const auto& f : t.fields) {
        if (f.embedded) {
            outer.push_back(&t);
            WriteFields(f.embedded(), w, f.cinner(rec), outer);
            // Left on the stack, t would hide its own later fields.
            outer.pop_back();
            continue;
        }
        if (!outer.empty() && Shadowed(f.key, outer)) continue;
        if (f.omit && f.omit(rec)) continue;
        w.Key(f.key);
        f.write(w, rec);
    }
}

}  // namespace

// A lone "-" is refused, as are "1.0" and "1e3".
bool IsIntegerLiteral(std::string_view lit) {
    if (!lit.empty() && lit.front() == '-') lit.remove_prefix(1);
    if (lit.empty()) return false;
    for (char c : lit)
        if (c < '0' || c > '9') return false;
    return true;
}

Error Decoder::TypeErrorFor(std::string value, std::string_view type) const {
    TypeError te{std::move(value), std::string(type), std::string(record), {}};
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) te.field += '.';
        te.field += path[i];
    }
    std::string msg = te.record.empty()
                          ? fmt::format("json: cannot unmarshal {} into value of type {}", te.value, te.type)
                          : fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", te.value,
                                        te.record, te.field, te.type);
    return Error::WithPayload(std::move(msg), std::move(te));
}

// Only the first is kept, with the path as it stands now, so call this while the field is being
// read.
void Decoder::Mismatch(std::string value, std::string_view type) {
    if (!first_) first_ = TypeErrorFor(std::move(value), type);
}

bool Decoder::Stop(Error err) {
    if (!stop_) stop_ = std::move(err);
    return false;
}

// A stopping error outranks an earlier type error.
Result<void> Decoder::Finish() const {
    if (stop_) return Fail(stop_);
    if (first_) return Fail(first_);
    return {};
}

void WriteRecord(const RecordTable& t, Writer& w, const void* rec) {
    w.BeginObject();
    std::vector<const RecordTable*> outer;
    WriteFields(t, w, rec, outer);
    w.EndObject();
}

bool ReadRecord(const RecordTable& t, const Value& v, void* rec, Decoder& d) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) {
        // The record name is not yet changed, so the error names the enclosing record's field.
        d.Mismatch(v, t.name);
        return true;
    }
    const std::string_view outer = d.record;
    d.record = ShortName(t.name);
    bool ok = true;
    for (Value m : v) {
        const Hit h = Lookup(t, rec, m.Key());
        if (!h.field) continue;
        // The table's spelling of the key is used, not the input's.
        d.path.push_back(h.field->key);
        ok = h.field->read(m, h.rec, d);
        d.path.pop_back();
        if (!ok) break;
    }
    // Restored after a stop too, so later errors name the right record.
    d.record = outer;
    return ok;
}

}  // namespace kvirn::json
