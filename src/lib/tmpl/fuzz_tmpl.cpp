// libFuzzer target: parses arbitrary templates and renders them, with bounded output and
// steps, over a fixed small data value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "lib/tmpl/tmpl.hpp"
#include "model/template_values.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::tmpl;

// The optional holds a value, the empty string, so templates meet a present but blank member as
// well as the null under N in Data.
struct Rec {
    std::string name = "rec";
    std::optional<std::string> empty = "";
};

// Fails gives templates a member whose read ends in an error, reached as .O.Fails.
const TypeOf<Rec>& RecType() {
    static const auto t = TypeOf<Rec>("fuzz.Rec")
                              .Get("Name", [](const Rec& r) { return r.name; })
                              .Get("Empty", [](const Rec& r) { return r.empty; })
                              .Get("Fails", [](const Rec&) -> Result<Value> { return Fail(Error::New("fails")); });
    return t;
}

// rec comes before v because v is built from it; as statics, both are built once and outlast every
// run.
const Value& Data() {
    static const Rec rec;
    static const Value v = Value::MapOf({
        {"S", "text <&>"},
        {"I", 42},
        {"Z", 0},
        {"B", true},
        {"D", decimal::MustParse("12.50")},
        {"T", model::LocalDateTime::Of(2025, 3, 7, 9, 5, 4)},
        {"E", Value::Enum(1, "Refund")},
        {"L", List{1, "two", decimal::One, List{}, Value()}},
        {"M", Value::MapOf({{"a", 1}, {"b", List{"x"}}})},
        {"O", Value::ObjectRef(rec, RecType())},
        {"N", Value::Null()},
        {"P", Value(std::optional<int>(0))},
    });
    return v;
}

// fail reports its error through Result while throws lets an exception out, so both ways a call
// can fail are reachable.
const Funcs& FuzzFuncs() {
    static const Funcs f = [] {
        Funcs f;
        f.Add("fail", 1, 1, [](std::span<const Value>) -> Result<Value> { return Fail(Error::New("failed")); });
        f.Add("throws", 0, -1, [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("thrown"); });
        f.Add("echo", 1, 1, [](std::span<const Value> a) -> Result<Value> { return a[0]; });
        return f;
    }();
    return f;
}

}  // namespace

// Rejected input is a normal result, so a failed parse returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = Template::Parse("fuzz", text, FuzzFuncs());
    if (!t) return 0;
    Options opts;
    opts.maxOutput = 1 << 20;
    opts.maxSteps = 200000;
    (void)t->Execute(Data(), FuzzFuncs(), opts);
    // The same opts serve both runs, so the limits also hold for this one, which adds HTML
    // escaping and renders an empty Value.
    opts.escape = EscapeHTML;
    (void)t->ExecuteTemplate("fuzz", Value(), FuzzFuncs(), opts);
    return 0;
}
