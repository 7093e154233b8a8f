// Reader in both modes, the writer's round trip and binding into a small record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace {

using namespace kvirn;

// The smallest record of the target, reached through Outer both as a list element and as an
// optional record, so a single input can bind it on two paths.
struct Inner {
    std::optional<std::string> name;
    int64_t count = 0;
    static const json::RecordTable& JsonTable() {
        static const json::FieldDesc f[] = {
            json::Field<Inner, &Inner::name>("name"),
            json::Field<Inner, &Inner::count>("count"),
        };
        static const json::RecordTable t{"fuzz.Inner", f};
        return t;
    }
};

struct Outer {
    std::string text;
    bool flag = false;
    std::optional<int32_t> small;
    std::optional<std::vector<Inner>> items;
    std::optional<Inner> one;
    std::map<std::string, std::string> map;
    static const json::RecordTable& JsonTable() {
        static const json::FieldDesc f[] = {
            json::Field<Outer, &Outer::text>("text"),
            json::Field<Outer, &Outer::flag>("flag"),
            json::Field<Outer, &Outer::small>("small"),
            json::Field<Outer, &Outer::items>("items", json::Omit::Empty),
            json::Field<Outer, &Outer::one>("one"),
            json::Field<Outer, &Outer::map>("map"),
        };
        static const json::RecordTable t{"fuzz.Outer", f};
        return t;
    }
};

// Ends the process instead of returning a result, because the fuzzer notices a broken property by
// the crash. Unlike assert, it also works in builds with NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

std::string Write(const json::Value& v, json::WriteOptions o) {
    json::Writer w(o);
    w.Write(v);
    return w.Finish();
}

// Compares trees through their compact text, which keeps the spelling of numbers. The node count
// is compared as well, so the reread tree must match in size too.
void RoundTrip(const json::Document& doc) {
    const std::string compact = Write(doc.Root(), {});
    auto again = json::Parse(compact);
    Check(again.has_value());
    Check(Write(again->Root(), {}) == compact);
    Check(again->NodeCount() == doc.NodeCount());
    // The indented and the HTML-escaping forms read back to the same value.
    auto indented = json::Parse(Write(doc.Root(), {.indent = true, .escapeHTML = true, .newline = true}));
    Check(indented.has_value());
    Check(Write(indented->Root(), {}) == compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto whole = json::Parse(in);
    auto first = json::ParseFirst(in);
    // A whole document is also a valid first value, with the same content.
    if (whole) Check(first.has_value() && Write(first->Root(), {}) == Write(whole->Root(), {}));
    // Runs even where the whole-document mode refused the input: {"a":1} x still gives the first
    // value {"a":1} to take through the writer.
    if (first) RoundTrip(*first);
    if (whole) {
        RoundTrip(*whole);
        Outer o;
        // A failed bind is an ordinary outcome, since valid JSON such as [1] does not fit the
        // record. Only a success owes the checks below.
        if (json::Bind(whole->Root(), o)) {
            const std::string out = json::Marshal(o);
            Outer back;
            Check(json::Unmarshal(out, back).has_value());
            // Compares written text, not members. An empty items list is left out by Omit::Empty
            // and comes back absent, so the two records may differ while their output must not.
            Check(json::Marshal(back) == out);
        }
    }
    return 0;
}
