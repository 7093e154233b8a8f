/*
 * Exercises the YAML library from text to tree and back: parsing with byte spans, scalar
 * resolution, field decoding, tree insertion, flat text maps and edits within the text. Most tests
 * are tables of inputs and expected results, with the input or row name added to failure messages.
 * Error texts are mostly compared in full, so rewording a message in the library breaks these
 * tests. P and Span are shared helpers that turn a dotted path into keys and a node's marks into
 * the source text they cover.
 */
#include "lib/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvirn::yaml {
namespace {

// Splits at dots, so a key that itself contains a dot cannot be written this way. An empty string
// gives one empty key, not an empty path.
std::vector<std::string> P(std::string_view dotted) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t dot = dotted.find('.', start);
        // For the last piece dot is npos, and npos - start is a count far beyond the end, which
        // substr cuts to what is left.
        out.emplace_back(dotted.substr(start, dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Cuts by byte offsets, so a mark that counted characters would show up as a shifted or broken
// piece of text.
std::string_view Span(std::string_view text, const Node& n) {
    return text.substr(n.start.offset, n.end.offset - n.start.offset);
}

TEST(Parse, SpansAreByteOffsetsWithBomCrlfAndNonAscii) {
    // The BOM and the letters of two and three bytes near the top push byte offsets away from
    // character counts for all the keys that follow. CRLF line ends check that a span stops before
    // the \r.
    const std::string text =
        "\xEF\xBB\xBF# Čačak — komentar\r\n"
        "grad: Čačak  # €\r\n"
        "q: \"Ђ\\\"x\"\r\n"
        "s: 'it''s'\r\n"
        "multi: first\r\n  second\r\n"
        "flow: {a: 1, b: [x, 'y']}\r\n"
        "tagged: !!int 42\r\n"
        "empty:\r\n";
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().Text();
    const Node& root = *doc->root;
    ASSERT_TRUE(root.IsMapping());

    struct Row {
        const char* key;
        const char* span;
        const char* value;
        int line;
        int column;
    } rows[] = {
        {"grad", "Čačak", "Čačak", 2, 7},
        {"q", "\"Ђ\\\"x\"", "Ђ\"x", 3, 4},
        {"s", "'it''s'", "it's", 4, 4},
        {"multi", "first\r\n  second", "first second", 5, 8},
        {"flow", "{a: 1, b: [x, 'y']}", "", 7, 7},
        {"tagged", "!!int 42", "42", 8, 9},
        {"empty", "", "", 9, 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        const Node* n = root.Get(r.key);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(Span(text, *n), r.span);
        EXPECT_EQ(n->value, r.value);
        EXPECT_EQ(n->start.line, r.line);
        EXPECT_EQ(n->start.column, r.column);
    }
    const Node* flow = root.Get("flow");
    EXPECT_EQ(flow->style, Style::Flow);
    // Children alternate key and value: a, 1, b, then the sequence at index 3, whose second item
    // is 'y'.
    EXPECT_EQ(Span(text, flow->children[3]), "[x, 'y']");
    EXPECT_EQ(Span(text, flow->children[3].children[1]), "'y'");
    EXPECT_EQ(ShortTag(root.Get("tagged")->tag), "!!int");
}

TEST(Parse, OnlyTheFirstDocumentCounts) {
    // The second document has an unclosed bracket and would fail if it were parsed to its end, so
    // success shows that reading stopped before.
    auto doc = Parse("a: 1\n---\nb: [unclosed\n");
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_NE(doc->root->Get("a"), nullptr);
    EXPECT_EQ(doc->root->Get("b"), nullptr);
}

TEST(Parse, Refusals) {
    // The third message is libyaml's own wording, with its line number raised by one. The text in
    // the UTF-16 row is cut at its first NUL when it becomes a string_view, which is enough since
    // the first two bytes decide. The control character is a reader error and so is reported by
    // byte: a, colon and blank are bytes 0 to 2.
    struct Row {
        const char* text;
        const char* message;
    } rows[] = {
        {"a: &x 1\nb: 2\n", "yaml: line 1: anchors are not allowed"},
        {"a: 1\nb: *x\n", "yaml: line 2: aliases are not allowed"},
        {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
        {"\xFF\xFE" "a\0:\0", "yaml: the text is not UTF-8"},
        {"a: \x01\n", "yaml: control characters are not allowed at byte 3"},
    };
    for (const auto& r : rows) {
        auto doc = Parse(r.text);
        ASSERT_FALSE(doc) << r.text;
        EXPECT_EQ(doc.error().Text(), r.message);
    }
    // One bracket more than allowed. The depth error comes at the last one, before libyaml can
    // complain that the brackets are not closed.
    std::string deep(kMaxDepth + 1, '[');
    auto doc = Parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().Text().find("nesting deeper than 1000 levels"), std::string::npos);
    // Exactly kMaxDepth levels are still accepted.
    EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
}

// An empty text and one with just a comment have no root, while the others have a root that is an
// untagged null. HasContent must treat both alike.
TEST(Parse, ContentOfEmptyDocuments) {
    for (const char* t : {"", "# only a comment\n", "---\n", "~\n", "null"}) {
        auto doc = Parse(t);
        ASSERT_TRUE(doc) << t;
        EXPECT_FALSE(HasContent(*doc)) << t;
    }
    // The quoted '~' is a string and the empty sequence is not a scalar, so both count as content.
    for (const char* t : {"a: 1", "'~'", "[]", "x"}) {
        auto doc = Parse(t);
        ASSERT_TRUE(doc) << t;
        EXPECT_TRUE(HasContent(*doc)) << t;
    }
}

TEST(Resolve, PlainScalars) {
    // An empty value means that intValue must be absent, also for integers: 9223372036854775808 is
    // an Int beyond int64. 0123 is octal 83, and 09 is a float because octal has no 9. 2001-02-29
    // is a string since 2001 is no leap year. 1:20 is a string too, not a number in base 60.
    struct Row {
        const char* text;
        Type type;
        std::optional<int64_t> value;
    } rows[] = {
        {"", Type::Null, {}},
        {"~", Type::Null, {}},
        {"Null", Type::Null, {}},
        {"NULL", Type::Null, {}},
        {"nULL", Type::Str, {}},
        {"true", Type::Bool, {}},
        {"FALSE", Type::Bool, {}},
        {"yes", Type::Str, {}},
        {"off", Type::Str, {}},
        {"8787", Type::Int, 8787},
        {"+58", Type::Int, 58},
        {"-12", Type::Int, -12},
        {"0123", Type::Int, 83},
        {"0o17", Type::Int, 15},
        {"0x1F", Type::Int, 31},
        {"-0x1f", Type::Int, -31},
        {"0b101", Type::Int, 5},
        {"-0b101", Type::Int, -5},
        {"1_000", Type::Int, 1000},
        {"0", Type::Int, 0},
        {"9223372036854775807", Type::Int, INT64_MAX},
        {"-9223372036854775808", Type::Int, INT64_MIN},
        {"9223372036854775808", Type::Int, {}},
        {"99999999999999999999", Type::Float, {}},
        {"09", Type::Float, {}},
        {"1.5", Type::Float, {}},
        {"1.", Type::Float, {}},
        {".5", Type::Float, {}},
        {"1e3", Type::Float, {}},
        {"-.inf", Type::Float, {}},
        {".NaN", Type::Float, {}},
        {".", Type::Str, {}},
        {"0x", Type::Str, {}},
        {"+", Type::Str, {}},
        {"2006-1-2", Type::Timestamp, {}},
        {"2001-12-14t21:59:43.10-05:00", Type::Timestamp, {}},
        {"2001-12-14 21:59:43.10", Type::Timestamp, {}},
        {"2002-12-14T01:02:03Z", Type::Timestamp, {}},
        {"2001-02-29", Type::Str, {}},
        {"2001-12-14 21:59:43 +01:00", Type::Str, {}},
        {"<<", Type::Merge, {}},
        {"1:20", Type::Str, {}},
        {"02:00-05:00", Type::Str, {}},
        {"abc", Type::Str, {}},
        {"#,##0.00", Type::Str, {}},
    };
    for (const auto& r : rows) {
        // Called directly, without the parser, so texts that could not stand as plain scalars can
        // be tested: "#,##0.00" would be a comment in a file.
        Resolved got = ResolvePlain(r.text);
        EXPECT_EQ(static_cast<int>(got.type), static_cast<int>(r.type)) << r.text;
        EXPECT_EQ(got.intValue, r.value) << r.text;
    }
}

TEST(Resolve, FieldDecoding) {
    // Pairs of fields differ in one respect, such as 20 and "20", or yes and 'yes', to show which
    // decoders look at the quotes or the tag.
    auto doc = Parse(
        "int: 20\nquoted: \"20\"\nfloat: 1.5\nwhole: 1.0\ntagged: !!int \"20\"\nbadtag: !!int abc\n"
        "word: abc\nyes: yes\nOff: Off\nqyes: 'yes'\nqtrue: \"true\"\none: 1\nbool: True\n"
        "octal: 0123\nmap: {a: 1}\nhuge: 9223372036854775808\nnull: ~\n");
    ASSERT_TRUE(doc) << doc.error().Text();
    const Node& r = *doc->root;
    // These helpers dereference Get without a check, so each key used below has to exist in the
    // text above.
    auto i = [&](const char* k) { return AsInt(*r.Get(k)); };
    auto b = [&](const char* k) { return AsBool(*r.Get(k)); };
    auto t = [&](const char* k) { return AsText(*r.Get(k)); };

    EXPECT_EQ(i("int").value(), 20);
    EXPECT_EQ(i("tagged").value(), 20);
    EXPECT_EQ(i("octal").value(), 83);
    EXPECT_EQ(i("quoted").error().Text(), "cannot read !!str \"20\" as an integer");
    EXPECT_EQ(i("float").error().Text(), "cannot read !!float \"1.5\" as an integer");
    // 1.0 is a float by its form, and AsInt does not look at whether its value is whole.
    EXPECT_FALSE(i("whole"));
    EXPECT_EQ(i("badtag").error().Text(), "cannot decode !!str `abc` as a !!int");
    EXPECT_EQ(i("huge").error().Text(), "\"9223372036854775808\" is out of range");
    EXPECT_EQ(i("map").error().Text(), "cannot read a mapping as an integer");

    EXPECT_EQ(b("bool").value(), true);
    EXPECT_EQ(b("yes").value(), true);
    EXPECT_EQ(b("Off").value(), false);
    // The older words count as booleans even in quotes, but true in quotes is just a string.
    EXPECT_EQ(b("qyes").value(), true);
    EXPECT_FALSE(b("qtrue"));
    EXPECT_EQ(b("one").error().Text(), "cannot read !!int \"1\" as a boolean");

    // AsText returns the text as written, so the octal keeps its zero and True its capital.
    EXPECT_EQ(t("octal").value(), "0123");
    EXPECT_EQ(t("whole").value(), "1.0");
    EXPECT_EQ(t("bool").value(), "True");
    EXPECT_EQ(t("quoted").value(), "20");
    EXPECT_FALSE(t("map"));
    // The key resolves to null as well, but Get finds it by its text.
    EXPECT_TRUE(IsNull(*r.Get("null")));
    EXPECT_FALSE(IsNull(*r.Get("quoted")));
}

TEST(Insert, PutsValuesIntoTheTree) {
    auto doc = Parse("server:\n  port: 8787\nlist: [1]\n");
    ASSERT_TRUE(doc);
    // The first call replaces an existing value, the second has to create the testing section
    // before it can add its key.
    ASSERT_TRUE(Insert(*doc, P("server.port"), Node::Plain("8990")));
    ASSERT_TRUE(Insert(*doc, P("testing.smartcard-pin"), Node::Plain("0123")));
    EXPECT_EQ(Find(*doc, P("server.port"))->value, "8990");
    EXPECT_EQ(Find(*doc, P("testing.smartcard-pin"))->value, "0123");
    // port is a scalar by now, so it cannot take a key below it. The message names the path up to
    // the obstacle.
    EXPECT_EQ(Insert(*doc, P("server.port.x"), Node::Plain("1")).error().Text(), "server.port is not a mapping");
    EXPECT_EQ(Insert(*doc, P("list.x"), Node::Plain("1")).error().Text(), "list is not a mapping");

    // This document has no root at all, so Insert has to create the top mapping first.
    Document empty;
    ASSERT_TRUE(Insert(empty, P("a.b"), Node::Plain("1")));
    EXPECT_EQ(Find(empty, P("a.b"))->value, "1");

    // The root itself is the obstacle here and no key has been walked, so nothing stands before
    // the blank in the message.
    auto seq = Parse("- 1\n");
    EXPECT_EQ(Insert(*seq, P("a"), Node::Plain("1")).error().Text(), " is not a mapping");
}

TEST(TextMap, FlatMappingsOfTexts) {
    // Keys and values are taken as text whatever they would resolve to: 'true' is a key like the
    // others and 0123 keeps its zero. Double quotes decode \r\n, and single quotes preserve the
    // outer blanks.
    auto m = DecodeTextMap(
        "# catalogue\n\"1300\": Kartica nije prisutna\n'true': da\nempty:\nnum: 0123\n"
        "crlf: \"a\\r\\nb\"\nblank: '  x  '\n");
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->at("1300"), "Kartica nije prisutna");
    EXPECT_EQ(m->at("true"), "da");
    EXPECT_EQ(m->at("empty"), "");
    EXPECT_EQ(m->at("num"), "0123");
    EXPECT_EQ(m->at("crlf"), "a\r\nb");
    EXPECT_EQ(m->at("blank"), "  x  ");
    EXPECT_TRUE(DecodeTextMap("")->empty());

    struct Row {
        const char* text;
        const char* message;
    } bad[] = {
        {"a: x\nb: x\na: y\n", "yaml: line 3: key \"a\" already defined at line 1"},
        {"a: x\nb:\n  c: d\n", "yaml: line 3: the value of \"b\" is not a text"},
        {"- a\n", "yaml: line 1: the text is not a mapping"},
        {"? [a]\n: b\n", "yaml: line 1: a key must be a scalar"},
    };
    for (const auto& r : bad) {
        auto got = DecodeTextMap(r.text);
        ASSERT_FALSE(got) << r.text;
        EXPECT_EQ(got.error().Text(), r.message);
    }
}

TEST(ScalarText, OneLineForms) {
    // With isString false the text is written as it stands, so true stays bare. Strings get double
    // quotes where plain text would read as another type or as one of the older boolean words, and
    // also for 1:20. Single quotes serve where plain style breaks, as with a leading blank or # or
    // with ": " inside; a quote within them is doubled, which turns 'q' into '''q'''. Tabs,
    // carriage returns and U+2028 need escapes, hence double quotes. A comma or brace forces
    // quotes in the flow rows.
    struct Row {
        Scalar value;
        bool flow;
        const char* want;
    } rows[] = {
        {{"8990", false}, false, "8990"},
        {{"true", false}, false, "true"},
        {{"Auto", false}, false, "Auto"},
        {{"", true}, false, "\"\""},
        {{"#,##0.000", true}, false, "'#,##0.000'"},
        {{"0123", true}, false, "\"0123\""},
        {{"yes", true}, false, "\"yes\""},
        {{"Off", true}, false, "\"Off\""},
        {{"~", true}, false, "\"~\""},
        {{"null", true}, false, "\"null\""},
        {{"1.5", true}, false, "\"1.5\""},
        {{"1:20", true}, false, "\"1:20\""},
        {{"2024-01-02", true}, false, "\"2024-01-02\""},
        {{"Auto", true}, false, "Auto"},
        {{"http://localhost:8787/api", true}, false, "http://localhost:8787/api"},
        {{"dd.MM.yyyy. HH:mm:ss", true}, false, "dd.MM.yyyy. HH:mm:ss"},
        {{"Čačak €", true}, false, "Čačak €"},
        {{" lead", true}, false, "' lead'"},
        {{"a: b", true}, false, "'a: b'"},
        {{"a #b", true}, false, "'a #b'"},
        {{"it's", true}, false, "it's"},
        {{"'q'", true}, false, "'''q'''"},
        {{"a\tb", true}, false, "\"a\\tb\""},
        {{"a\rb", true}, false, "\"a\\rb\""},
        {{"a\xE2\x80\xA8" "b", true}, false, "\"a\\Lb\""},
        {{"a,b", true}, false, "a,b"},
        {{"a,b", true}, true, "'a,b'"},
        {{"{x}", true}, true, "'{x}'"},
        {{"plain", true}, true, "plain"},
    };
    for (const auto& r : rows) {
        auto got = ScalarText(r.value, r.flow);
        ASSERT_TRUE(got) << r.value.text << ": " << got.error().Text();
        EXPECT_EQ(*got, r.want) << r.value.text;
        // Reads the result back in the place it was made for. The brackets matter for the flow
        // rows, where an unquoted comma would split the value into two items.
        auto back = Parse(r.flow ? "[" + *got + "]" : *got);
        ASSERT_TRUE(back) << *got;
        const Node& n = r.flow ? back->root->children[0] : *back->root;
        EXPECT_EQ(n.value, r.value.text);
    }
    // A line feed is refused, while the carriage return in the rows above is written as an escape.
    EXPECT_EQ(ScalarText(Scalar{"a\nb"}).error().Text(), "multi-line value \"a\\nb\"");
}

// One edit: path is dotted and goes through P, and want is the whole text afterwards, so a change
// elsewhere in it fails the row as well.
struct EditRow {
    const char* name;
    std::string text;
    const char* path;
    Scalar value;
    std::string want;
};

TEST(SetScalar, ChangesOnlyTheValueItWrites) {
    // Multi-byte characters and a BOM stand before the edited value, so using libyaml's character
    // index as a byte offset would splice too early.
    const std::string bomCrlf = "\xEF\xBB\xBF# Podešavanja — ćirilica: Ђорђе\r\nserver:\r\n  port: 8787  # TCP\r\n";
    // A value without a second field keeps isString true. In the flow empty mapping row the new
    // key n is quoted, since n is one of the older boolean words, and the missing levels are
    // written in flow form. New keys go before a trailing comment, and follow the CRLF line ends
    // of the text. A text without a final line break gets one before the new key and one after it.
    // With duplicate keys the last is edited, the same one that Get returns.
    EditRow rows[] = {
        {"plain digits", "server:\n  port: 8787 # TCP port\n  x: 1\n", "server.port", {"8990", false},
         "server:\n  port: 8990 # TCP port\n  x: 1\n"},
        {"bom crlf non-ascii", bomCrlf, "server.port", {"8990", false},
         "\xEF\xBB\xBF# Podešavanja — ćirilica: Ђорђе\r\nserver:\r\n  port: 8990  # TCP\r\n"},
        {"quoted empty to url", "pos:\n  sdc-url: \"\"  # empty = this E-SDC\n", "pos.sdc-url",
         {"http://10.1.1.1:8787/api"}, "pos:\n  sdc-url: http://10.1.1.1:8787/api  # empty = this E-SDC\n"},
        {"single quoted", "a: 'it''s' # c\n", "a", {"#x"}, "a: '#x' # c\n"},
        {"word to quoted", "f: \"#,##0.00\"\n", "f", {"#,##0.000"}, "f: '#,##0.000'\n"},
        {"number to word", "q: 4 # size\n", "q", {"Auto", false}, "q: Auto # size\n"},
        {"tagged", "port: !!int 8787\n", "port", {"8990", false}, "port: 8990\n"},
        {"multi-line plain", "a:\n  k: first\n    second # c\n  n: 1\n", "a.k", {"v"}, "a:\n  k: v # c\n  n: 1\n"},
        {"multi-line quoted", "a:\n  k: \"first\n    second\"\n  n: 1\n", "a.k", {"v"}, "a:\n  k: v\n  n: 1\n"},
        {"flow value", "a: {k: 1, n: 2}\n", "a.k", {"5", false}, "a: {k: 5, n: 2}\n"},
        {"flow text needs quotes", "a: {k: x, n: 2}\n", "a.k", {"b, c"}, "a: {k: 'b, c', n: 2}\n"},
        {"flow missing key", "a: {k: 1}  # c\n", "a.m", {"5", false}, "a: {k: 1, m: 5}  # c\n"},
        {"flow empty mapping", "a: {}\n", "a.m.n", {"5", false}, "a: {m: {\"n\": 5}}\n"},
        {"empty value", "a:\n  k:\n  n: 1\n", "a.k", {"5", false}, "a:\n  k: 5\n  n: 1\n"},
        {"empty value with comment", "a:\n  k: # c\n", "a.k", {"5", false}, "a:\n  k: 5 # c\n"},
        {"block scalar", "a:\n  k: |\n    x\n    y\n\n  n: 1\n", "a.k", {"v"}, "a:\n  k: v\n\n  n: 1\n"},
        {"collection to scalar", "a:\n  k:\n    x: 1\n  n: 1\n", "a.k", {"5", false}, "a:\n  k: 5\n  n: 1\n"},
        {"missing key", "a:\n  k: 1  # c\n  # tail\nb:\n  x: 1\n", "a.m", {"5", false},
         "a:\n  k: 1  # c\n  m: 5\n  # tail\nb:\n  x: 1\n"},
        {"missing after nested", "a:\n  p:\n    q: 1\nb: 2\n", "a.m", {"5", false}, "a:\n  p:\n    q: 1\n  m: 5\nb: 2\n"},
        {"missing section", "a:\n  k: 1\n# end\n", "c.d.e", {"x"}, "a:\n  k: 1\nc:\n  d:\n    e: x\n# end\n"},
        {"missing crlf", "a:\r\n  k: 1\r\n", "a.m", {"5", false}, "a:\r\n  k: 1\r\n  m: 5\r\n"},
        {"missing at end without newline", "a: 1", "b", {"5", false}, "a: 1\nb: 5\n"},
        {"empty text", "", "a.b", {"5", false}, "a:\n  b: 5\n"},
        {"only comments", "# c", "a.b", {""}, "# c\na:\n  b: \"\"\n"},
        {"null document", "~\n", "a", {"5", false}, "a: 5\n"},
        {"duplicate keys edit the last", "a: 1\na: 2\n", "a", {"5", false}, "a: 1\na: 5\n"},
    };
    for (const auto& r : rows) {
        auto got = SetScalar(r.text, P(r.path), r.value);
        ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
        EXPECT_EQ(*got, r.want) << r.name;
    }
}

TEST(SetScalar, Failures) {
    // Neither a scalar nor a sequence can take a key, and the message is the one Insert gives.
    EXPECT_EQ(SetScalar("a: 1\n", P("a.b"), {"5", false}).error().Text(), "a is not a mapping");
    EXPECT_EQ(SetScalar("a: [1]\n", P("a.b"), {"5", false}).error().Text(), "a is not a mapping");
    EXPECT_EQ(SetScalar("a: 1\n", P("a"), {"x\ny"}).error().Text(), "multi-line value \"x\\ny\"");
    // rfind with position 0 tests for a prefix, so the rest of libyaml's message is left open.
    EXPECT_EQ(SetScalar("a: [\n", P("a"), {"5", false}).error().Text().rfind("yaml: line", 0), 0u);
    // A kept trailing blank line belongs to the block scalar: adding after it would change it.
    auto got = SetScalar("a:\n  k: |+\n    x\n\n", P("a.m"), {"5", false});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "yaml: can't place a.m in the text without changing other values");
}

}  // namespace
}  // namespace kvirn::yaml
