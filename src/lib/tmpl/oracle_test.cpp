// Runs testdata/corpus.json through the engine and through Go's text/template
// (tests/oracle/tmplor.go, built here with the Debian Go toolchain), and compares output
// and error class row by row. Rows that carry "ours" differ from Go by design: the engine
// must give "ours", and Go must still give "go", so the documented difference stays real.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "model/template_values.hpp"

namespace kvirn::tmpl {
namespace {

// Without the variable, the root is cut from the compiled-in path:
// "/w/k/src/lib/tmpl/oracle_test.cpp" gives "/w/k". If that path lacks the directory part, rfind
// finds nothing and the whole path comes back, so such builds need the variable.
std::string SourceDir() {
    if (const char* s = std::getenv("KVIRN_SOURCE_DIR")) return s;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/src/lib/tmpl/"));
}

struct Outcome {
    std::string err;  // "", "parse" or "exec"
    // After a failure RunOurs stores the error message here. It serves test messages only, as Same
    // ignores it.
    std::string out;
};

// Field values of an object that the corpus data describes.
struct Fields {
    // In the order of the members in the corpus; the getters made in Converter find their value by
    // index.
    std::vector<Value> values;
};

// The position in a list is the numeric value, so TransactionType 1 is "Refund". Reordering a list
// changes what corpus rows mean.
const std::map<std::string, std::vector<std::string>>& EnumNames() {
    static const std::map<std::string, std::vector<std::string>> m = {
        {"InvoiceType", {"Normal", "Proforma", "Copy", "Training", "Advance"}},
        {"TransactionType", {"Sale", "Refund"}},
        {"PaymentType", {"Other", "Cash", "Card", "Check", "WireTransfer", "Voucher", "MobileMoney"}},
    };
    return m;
}

// The corpus data conventions of tmplor.go, as engine values.
class Converter {
public:
    Value Convert(const json::Value& v) {
        switch (v.kind()) {
            case json::Kind::Null: return Value();
            case json::Kind::Bool: return Value(v.AsBool());
            case json::Kind::String: return Value(std::string(v.Text()));
            case json::Kind::Number: {
                const std::string_view t = v.Text();
                // Keeps integers and decimals apart by spelling: 42 becomes an integer, 42.0 and
                // 1e3 become decimals. An integer that ParseInt refuses also ends up as a decimal.
                if (t.find_first_of(".eE") == std::string_view::npos) {
                    if (auto i = text::ParseInt(t)) return Value(*i);
                }
                return Value(decimal::MustParse(t));
            }
            case json::Kind::Array: {
                List l;
                for (json::Value e : v) l.push_back(Convert(e));
                return Value(std::move(l));
            }
            case json::Kind::Object: break;
        }
        // The marker keys are tried before the plain map, so an object that has one is never
        // converted as a map.
        if (auto o = v.Find("@object"); o.Found()) {
            // The Convert calls in the loop may add types for nested objects while this reference
            // is in use. A deque keeps references valid when it grows at the end; a vector could
            // leave this one dangling.
            auto& type = types_.emplace_back("struct");
            auto fields = std::make_shared<Fields>();
            size_t i = 0;
            for (json::Value m : o) {
                fields->values.push_back(Convert(m));
                // i is captured by value, so each getter keeps its own index after the loop moves
                // on.
                type.Get(std::string(m.Key()), [i](const Fields& f) { return f.values[i]; });
                ++i;
            }
            return Value::Object(std::shared_ptr<const Fields>(fields), type);
        }
        if (auto b = v.Find("@box"); b.Found()) return Convert(b).Boxed();
        if (auto d = v.Find("@dec"); d.Found()) return Value(decimal::MustParse(d.Text()));
        if (auto t = v.Find("@ldt"); t.Found()) return Value(model::ParseLocalDateTime(t.Text()).value());
        if (auto t = v.Find("@date"); t.Found()) return Value(model::ParseLocalDate(t.Text()).value());
        if (auto t = v.Find("@instant"); t.Found()) return Value(model::ParseInstant(t.Text()).value());
        if (auto e = v.Find("@enum"); e.Found()) {
            const auto& names = EnumNames().at(std::string(e.Text()));
            const int64_t n = text::ParseInt(v.Find("value").Text()).value();
            // A number outside the list keeps its value but gets an empty name: PaymentType 2 is
            // "Card", 9 is "".
            return Value::Enum(n, n >= 0 && static_cast<size_t>(n) < names.size() ? names[static_cast<size_t>(n)] : "");
        }
        Map m;
        for (json::Value e : v) m.emplace_back(std::string(e.Key()), Convert(e));
        return Value::MapOf(std::move(m));
    }

private:
    std::deque<TypeOf<Fields>> types_;
};

// The functions both sides declare.
const Funcs& CorpusFuncs() {
    static const Funcs f = [] {
        Funcs f;
        f.Add("fail", 1, 1, [](std::span<const Value> a) -> Result<Value> { return Fail(Error::New(ToText(a[0]))); });
        // Throws instead of returning an error, to cover functions that fail by exception.
        f.Add("boom", 0, 0, [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("boom"); });
        f.Add("upper", 1, 1, [](std::span<const Value> a) -> Result<Value> { return Value(text::ToUpper(ToText(a[0]))); });
        // Copies the arguments, since a span does not own them.
        f.Add("list", 0, -1, [](std::span<const Value> a) -> Result<Value> { return Value(List(a.begin(), a.end())); });
        f.Add("echo", 1, 1, [](std::span<const Value> a) -> Result<Value> { return a[0]; });
        return f;
    }();
    return f;
}

Outcome RunOurs(const json::Value& row, Converter& conv) {
    Value data;
    // A row without data is rendered with an empty Value.
    if (auto d = row.Find("data"); d.Found()) data = conv.Convert(d);
    auto t = Template::Parse(std::string(row.Find("name").Text()), row.Find("template").Text(), CorpusFuncs());
    if (!t) return {"parse", t.error().Text()};
    auto out = t->Execute(data, CorpusFuncs());
    if (!out) return {"exec", out.error().Text()};
    // Go's output arrives through JSON, so ours goes through ValidUTF8 before the two are
    // compared.
    return {"", text::ValidUTF8(*out)};
}

// A member's text, "" when the member is missing.
std::string Str(const json::Value& v, std::string_view key) {
    json::Value m = v.Find(key);
    return m.Found() ? std::string(m.Text()) : std::string();
}

// A missing "err" reads as "", which means success.
Outcome Expected(const json::Value& v) { return {Str(v, "err"), Str(v, "out")}; }

// Error texts are worded differently on the two sides, so failures match by class alone: two
// "exec" outcomes are the same whatever their messages, while two successes need equal output.
bool Same(const Outcome& want, const Outcome& got) {
    if (want.err != got.err) return false;
    return !want.err.empty() || want.out == got.out;
}

std::string Show(const Outcome& o) { return o.err.empty() ? "output " + text::Quote(o.out) : o.err + " error"; }

// Builds tmplor with the local Go toolchain (nothing is fetched) and runs it on the corpus.
Result<std::string> RunGoOracle(const std::string& corpus) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dirTemplate[] = "/tmp/kvirn-tmplor-XXXXXX";
    if (!mkdtemp(dirTemplate)) return Fail(Error::New("mkdtemp failed"));
    const std::string dir = dirTemplate;
    // Removes the directory on every return below, failed builds included. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        std::string d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};
    const std::string src = SourceDir() + "/tests/oracle/tmplor.go";
    // GOPROXY=off and GOTOOLCHAIN=local keep the build offline. The caches sit in the temporary
    // directory and go away with it, and 2>&1 brings the compiler's messages into log.
    const std::string build = "cd '" + dir + "' && env GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0 GOCACHE='" + dir +
                              "/gocache' GOPATH='" + dir + "/gopath' GOTOOLCHAIN=local go build -o '" + dir +
                              "/tmplor' '" + src + "' 2>&1";
    FILE* p = popen(build.c_str(), "r");
    if (!p) return Fail(Error::New("cannot start go build"));
    std::string log;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) log.append(buf, n);
    if (pclose(p) != 0) return Fail(Errorf("go build failed (is golang-go installed?): {}", log));
    // Standard error is not merged here, since out has to stay pure JSON for the caller to parse.
    p = popen(("'" + dir + "/tmplor' '" + corpus + "'").c_str(), "r");
    if (!p) return Fail(Error::New("cannot start tmplor"));
    std::string out;
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) return Fail(Error::New("tmplor failed"));
    return out;
}

TEST(TemplateOracle, CorpusMatchesGoTextTemplate) {
    const std::string corpusPath = SourceDir() + "/src/lib/tmpl/testdata/corpus.json";
    auto corpusText = fsx::ReadFile(corpusPath);
    ASSERT_TRUE(corpusText.has_value()) << corpusText.error().Text();
    auto corpus = json::Parse(*corpusText);
    ASSERT_TRUE(corpus.has_value()) << corpus.error().Text();

    // Go is built and run once for the whole corpus; its rows are then looked up by name.
    auto goText = RunGoOracle(corpusPath);
    ASSERT_TRUE(goText.has_value()) << goText.error().Text();
    auto goDoc = json::Parse(*goText);
    ASSERT_TRUE(goDoc.has_value()) << goDoc.error().Text();
    std::map<std::string, json::Value> goRows;
    // Rows are matched by name, so names must be unique: with a duplicate, the last Go row would
    // replace the earlier one.
    for (json::Value r : goDoc->Root()) goRows[std::string(r.Find("name").Text())] = r;

    // Shared by all rows, so the object types it owns outlive every value made in the loop.
    Converter conv;
    size_t rows = 0, differences = 0;
    for (json::Value row : corpus->Root()) {
        const std::string name(row.Find("name").Text());
        SCOPED_TRACE(name + ": " + text::Quote(row.Find("template").Text()));
        ++rows;
        auto it = goRows.find(name);
        ASSERT_NE(it, goRows.end());
        const Outcome go = Expected(it->second);
        // "data" is neither of the two error classes being compared, so the test stops here with
        // the oracle's message.
        ASSERT_NE(go.err, "data") << Str(it->second, "msg");
        const Outcome ours = RunOurs(row, conv);
        // Such a row is checked twice, our result against "ours" and Go's against "go", and must
        // also give a reason in "why".
        if (auto doc = row.Find("ours"); doc.Found()) {
            ++differences;
            const Outcome want = Expected(doc);
            EXPECT_TRUE(Same(want, ours)) << "want " << Show(want) << ", got " << Show(ours) << ": " << ours.out;
            const Outcome goWant = Expected(row.Find("go"));
            EXPECT_TRUE(Same(goWant, go)) << "Go no longer differs as documented: " << Show(go);
            EXPECT_FALSE(Str(row, "why").empty());
        } else {
            EXPECT_TRUE(Same(go, ours)) << "Go gives " << Show(go) << " (" << Str(it->second, "msg") << "), we give "
                                        << Show(ours) << (ours.err.empty() ? "" : ": " + ours.out);
        }
    }
    // An empty or cut-down corpus would otherwise pass, because the loop would have little or
    // nothing to check. At least 151 rows and 6 documented differences are required.
    EXPECT_GT(rows, 150u);
    EXPECT_GT(differences, 5u);
}

}  // namespace
}  // namespace kvirn::tmpl
