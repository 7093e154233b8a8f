// Strict decoding of the settings and one comment-keeping edit of arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/editor.hpp"
#include "config/schema.hpp"
#include "lib/yaml/yaml.hpp"

using namespace kvirn;
using namespace kvirn::config;

namespace {

// Maps one input byte to a sample value of the field's kind; for an Int field, 8 % 6 = 2 selects
// -1. The text samples favour strings that are awkward to quote in YAML.
FieldValue Pick(FieldKind kind, uint8_t n) {
    static const char* texts[] = {"", "#,##0.000", "yes", "a,b", "it's", "Čačak", " x ", "{x}", "0123", "a: b",
                                  "http://h/x", "- a", "~", "2024-01-02", "'q'", "\"d\""};
    static const int64_t ints[] = {0, 8990, -1, INT64_MIN, INT64_MAX, 40};
    switch (kind) {
        case FieldKind::Int: return ints[n % 6];
        case FieldKind::Bool: return (n & 1) != 0;
        case FieldKind::QRSize: return QRSize{(n & 1) != 0, n % 25};
        case FieldKind::Text: break;
    }
    return std::string(texts[n % 16]);
}

}  // namespace

// The first byte picks the field, the second the value, and the rest is the document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Built once and shared by all inputs.
    static Settings settings("", {}, buildinfo::Current());
    auto fields = Fields();
    const Field& f = fields[data[0] % fields.size()];
    FieldValue v = Pick(f.Kind(), data[1]);
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    (void)settings.Decode(text);
    (void)yaml::DecodeTextMap(text);
    (void)renameSection(text, "agent", "pos");

    auto edited = setValue(text, f.Path(), v);
    // Refusing the edit is a valid outcome for arbitrary text.
    if (!edited) return 0;
    auto doc = yaml::Parse(*edited);
    if (!doc) abort();
    const yaml::Node* n = yaml::Find(*doc, f.Path());
    // A successful edit must read back as the same value, otherwise the run aborts.
    if (!n || !n->IsScalar() || n->value != ShowValue(v)) abort();
    return 0;
}
