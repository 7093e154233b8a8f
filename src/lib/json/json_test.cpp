/*
 * Runs small inputs through the JSON reader, the writer and the record binding, and compares the
 * outcome, mostly as exact text. The reader tests parse in whole-document or first-value mode,
 * then walk the tree or write it back in compact form. The writer tests hold output against fixed
 * strings and against a plain rune-by-rune quoting. The binding tests read documents into local
 * records, whose field tables set both the accepted keys and the order of writing. Two tests build
 * random strings from shared pieces, with fixed generator seeds.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/text/text.hpp"

namespace kvirn::json {
namespace {

// ---- test records ----

struct Item {
    // Absent is written as null, not left out, because the table gives this field no Omit
    // argument: {"name":null,"qty":5}.
    std::optional<std::string> name;
    int64_t qty = 0;
    // Both tables are function-local statics, built on the first call. The field array lives as
    // long as the record table made from it, so the returned reference stays good for the rest of
    // the run.
    static const RecordTable& JsonTable() {
        static const FieldDesc f[] = {
            Field<Item, &Item::name>("name"),
            Field<Item, &Item::qty>("qty"),
        };
        static const RecordTable t{"test.Item", f};
        return t;
    }
};

// A type with its own codec: records the raw value, refuses the string "fail".
struct Own {
    // Reading stores the raw text, quotes included, while writing quotes the member as a string. A
    // value of o is therefore written as "o" and read back as three characters, which
    // WriteReadBack has to undo by hand.
    std::string got;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It also has to come before the table of
// Rec, the first code to need a codec for Own.
template <>
struct Codec<Own> {
    static std::string TypeName() { return "test.Own"; }
    static void Write(Writer& w, const Own& v) { w.String(v.got); }
    static bool Read(const Value& v, Own& out, Decoder& d) {
        // Stop ends the whole decode, unlike a type error, after which reading goes on. With
        // {"own":"fail","s":"after"} the member s keeps its initial value and the caller gets this
        // error without a field path.
        if (v.IsString() && v.Text() == "fail") return d.Stop(Error::New("own: refused"));
        out.got = std::string(v.Raw());
        return true;
    }
};

namespace {

// The target of most binding cases. Some members start with telling values (init, preset, 7), so a
// case can tell a member left alone from one that was set to empty or zero.
struct Rec {
    std::string s = "init";
    std::optional<std::string> opt = "preset";
    int64_t i = 7;
    int32_t i32 = 0;
    uint8_t u8 = 0;
    bool b = false;
    std::optional<std::vector<std::string>> list;
    std::vector<Item> items;
    std::optional<Item> one;
    Item inner;
    // These two keys differ in case alone, and id comes first in the table. Swapping the entries
    // would change which member receives the key Id.
    int64_t id = 0;
    int64_t ID = 0;
    Own own;
    std::map<std::string, std::string> map;
    static const RecordTable& JsonTable() {
        using R = Rec;
        // The order here is the order of written fields, which WriteReadBack spells out, and it
        // also settles which field a case-folded key goes to.
        static const FieldDesc f[] = {
            Field<R, &R::s>("s"),         Field<R, &R::opt>("opt"),     Field<R, &R::i>("i"),
            Field<R, &R::i32>("i32"),     Field<R, &R::u8>("u8"),       Field<R, &R::b>("b"),
            Field<R, &R::list>("list"),   Field<R, &R::items>("items"), Field<R, &R::one>("one"),
            Field<R, &R::inner>("inner"), Field<R, &R::id>("id"),       Field<R, &R::ID>("ID"),
            Field<R, &R::own>("own"),     Field<R, &R::map>("map"),
        };
        static const RecordTable t{"test.Rec", f};
        return t;
    }
};

// Default options mean no indentation, no HTML escaping and no final newline, so the result can be
// compared directly with JSON typed without spaces.
std::string Compact(const Value& v) {
    Writer w;
    w.Write(v);
    return w.Finish();
}

// ---- reader ----

struct SyntaxCase {
    std::string in;
    std::string whole;  // error text of the whole-document mode, "" when it reads
    std::string first;  // error text of the first-value mode, "" when it reads
    std::string value;  // compact form of the first value when it reads
};

// The modes differ at the end of the input and after the value. Whole-document mode has one
// message for empty and cut input, while first-value mode says EOF when there was no value at all
// and unexpected EOF when one was cut short. Text after the value is an error in the first mode
// and ignored in the second.
TEST(Reader, SyntaxAndModes) {
    // A number ends where its grammar ends: 01 is the value 0 followed by a stray 1, so one mode
    // refuses the 1 and the other returns 0. By contrast 1.x fails in both, because a digit must
    // follow the point. Only space, tab, CR and LF count as white space, so a form feed or a byte
    // order mark is refused.
    const std::vector<SyntaxCase> cases = {
        {"", "unexpected end of JSON input", "EOF", ""},
        {" \t\r\n", "unexpected end of JSON input", "EOF", ""},
        {"{", "unexpected end of JSON input", "unexpected EOF", ""},
        {"{\"a\":1", "unexpected end of JSON input", "unexpected EOF", ""},
        {"[1,", "unexpected end of JSON input", "unexpected EOF", ""},
        {"\"abc", "unexpected end of JSON input", "unexpected EOF", ""},
        {"tru", "unexpected end of JSON input", "unexpected EOF", ""},
        {"-", "unexpected end of JSON input", "unexpected EOF", ""},
        {"1.", "unexpected end of JSON input", "unexpected EOF", ""},
        {" {\"a\":1} ", "", "", "{\"a\":1}"},
        {"{\"a\":1} x", "invalid character 'x' after top-level value", "", "{\"a\":1}"},
        {"{\"a\":1}{\"b\":2}", "invalid character '{' after top-level value", "", "{\"a\":1}"},
        {"[1] ]", "invalid character ']' after top-level value", "", "[1]"},
        {"01", "invalid character '1' after top-level value", "", "0"},
        {"12x", "invalid character 'x' after top-level value", "", "12"},
        {"truex", "invalid character 'x' after top-level value", "", "true"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')",
         "invalid character 'x' in literal true (expecting 'e')", ""},
        {"+1", "invalid character '+' looking for beginning of value",
         "invalid character '+' looking for beginning of value", ""},
        {".5", "invalid character '.' looking for beginning of value",
         "invalid character '.' looking for beginning of value", ""},
        {"1.x", "invalid character 'x' after decimal point in numeric literal",
         "invalid character 'x' after decimal point in numeric literal", ""},
        {"1e+", "unexpected end of JSON input", "unexpected EOF", ""},
        {"[1,]", "invalid character ']' looking for beginning of value",
         "invalid character ']' looking for beginning of value", ""},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string",
         "invalid character '}' looking for beginning of object key string", ""},
        {"{\"a\" 1}", "invalid character '1' after object key", "invalid character '1' after object key", ""},
        {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element", ""},
        {"NaN", "invalid character 'N' looking for beginning of value",
         "invalid character 'N' looking for beginning of value", ""},
        {"/*c*/1", "invalid character '/' looking for beginning of value",
         "invalid character '/' looking for beginning of value", ""},
        {"'a'", "invalid character '\\'' looking for beginning of value",
         "invalid character '\\'' looking for beginning of value", ""},
        {"\"a\nb\"", "invalid character '\\n' in string literal", "invalid character '\\n' in string literal", ""},
        {"\"\\x\"", "invalid character 'x' in string escape code", "invalid character 'x' in string escape code", ""},
        {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape",
         "invalid character 'G' in \\u hexadecimal character escape", ""},
        {"\f1", "invalid character '\\f' looking for beginning of value",
         "invalid character '\\f' looking for beginning of value", ""},
        {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value",
         "invalid character 'ï' looking for beginning of value", ""},
        {"\"s\"", "", "", "\"s\""},
        {"null", "", "", "null"},
        {"-0", "", "", "-0"},
        {"[1.50,1e3,-0.0E-0,123456789012345678901234567890]", "", "",
         "[1.50,1e3,-0.0E-0,123456789012345678901234567890]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto whole = Parse(c.in);
        if (c.whole.empty()) {
            // ASSERT leaves the test on failure, so the dereference below is not reached without a
            // value.
            ASSERT_TRUE(whole) << whole.error().Text();
            EXPECT_EQ(Compact(whole->Root()), c.value);
        } else {
            ASSERT_FALSE(whole);
            EXPECT_EQ(whole.error().Text(), c.whole);
        }
        auto first = ParseFirst(c.in);
        if (c.first.empty()) {
            ASSERT_TRUE(first) << first.error().Text();
            EXPECT_EQ(Compact(first->Root()), c.value);
        } else {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().Text(), c.first);
        }
    }
    // Callers can recognize the two end conditions by identity through Is, without comparing
    // message text.
    EXPECT_TRUE(ParseFirst("").error().Is(ErrEOF()));
    EXPECT_TRUE(ParseFirst("[").error().Is(ErrUnexpectedEOF()));
    EXPECT_NE(Parse("[1 2]").error().As<SyntaxError>(), nullptr);
    // The offset counts bytes from zero and points at the offending one: in [1 2] the bracket is
    // 0, the 1 is 1, the space is 2 and the second number is 3.
    EXPECT_EQ(Parse("[1 2]").error().As<SyntaxError>()->offset, 3u);
}

TEST(Reader, StringDecoding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\ud83d\ude00")", "😀"},
        {R"("\uD83D\uDE00")", "😀"},
        {R"("\ud83d")", "\uFFFD"},
        {R"("\ude00")", "\uFFFD"},
        {R"("\ud83dx")", "\uFFFDx"},
        {R"("\ud83d\u0041")", "\uFFFDA"},
        {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
        {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
        {"\"\xff\"", "\uFFFD"},
        {"\"a\xE2\x82" "b\"", "a\uFFFD\uFFFDb"},
        {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
        {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
        {R"("\u00e9\/\b\f\n\r\t\"\\")", "é/\b\f\n\r\t\"\\"},
        {R"("\u0000")", std::string("\0", 1)},
        {"\"\x7f\xe2\x80\xa8\"", "\x7f\u2028"},
        {"\"Ђ€😀\"", "Ђ€😀"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        auto doc = Parse(in);
        ASSERT_TRUE(doc) << doc.error().Text();
        EXPECT_EQ(doc->Root().Text(), want);
        // Keys decode alike.
        auto obj = Parse("{" + in + ":1}");
        ASSERT_TRUE(obj);
        // The object has a single member, so begin() is the key under test. Iterating avoids Find,
        // which would need the decoded key as its argument.
        EXPECT_EQ((*obj->Root().begin()).Key(), want);
    }
}

// Pieces that land on every branch of the quoting and the string reader: plain ASCII,
// every escaped byte, runes of two to four bytes, U+2028/U+2029 and broken sequences.
const std::vector<std::string>& QuotingPieces() {
    // Near misses matter here: E2 80 A7 and E2 81 A8 each differ in one byte from U+2028 (E2 80
    // A8) and must stay unescaped. ED A0 80 encodes a surrogate, C0 AF is overlong and F4 90 80 80
    // lies just past U+10FFFF. The zero byte is built with a length, since a literal would end at
    // it and give an empty string.
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", " ", "/", "~", "abcdefgh", "base64+/==", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\b", "\f", "\n", "\r", "\t", "\"", "\\", "<", ">", "&", "é", "Ђ", "€", "😀", "\xC2\xA0",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x81\xA8", "\xff", "\x80", "\xC2", "\xE2\x80",
        "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
    };
    return pieces;
}

// The reader's strings against a decoding built piece by piece: runs of raw bytes read as
// ValidUTF8 (an escape is ASCII, so it ends any broken sequence before it), escapes as
// what they stand for, a raw control byte as an error.
TEST(Reader, StringsOfMixedPieces) {
    const std::vector<std::pair<std::string, std::string>> escapes = {
        {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\/)", "/"}, {R"(\n)", "\n"}, {R"(\t)", "\t"},
        {R"(\u00e9)", "é"}, {R"(\u2028)", "\u2028"}, {R"(\ud83d\ude00)", "😀"}, {R"(\ud83d)", "\uFFFD"},
    };
    std::vector<std::string> raws;
    // A raw quote would end the literal and a raw backslash would start an escape, so neither can
    // stand as plain content.
    for (const auto& p : QuotingPieces())
        if (p != "\"" && p != "\\") raws.push_back(p);
    std::mt19937 rng(20261216);
    // One index covers both lists: values below raws.size() pick a raw piece, the rest pick an
    // escape after subtracting that size. Both bounds are inclusive, hence the - 1.
    std::uniform_int_distribution<size_t> pick(0, raws.size() + escapes.size() - 1), count(0, 40);
    for (int n = 0; n < 20000; ++n) {
        // Raw bytes wait in pending until an escape or the end, because neighbours can complete
        // each other. The pieces E2 80 and 80 are broken alone, but side by side they are the
        // valid rune U+2000.
        std::string literal = "\"", want, pending;
        std::optional<size_t> control;  // offset of the first raw control byte
        for (size_t k = count(rng); k > 0; --k) {
            const size_t p = pick(rng);
            if (p < raws.size()) {
                // The size before appending is the offset of the piece, with the opening quote
                // counted, so a control byte in front has offset 1. Looking at the first byte is
                // enough because the control pieces are one byte long. Without the cast, bytes
                // from 0x80 up could be negative where char is signed and pass for control bytes.
                if (!control && static_cast<unsigned char>(raws[p][0]) < 0x20) control = literal.size();
                literal += raws[p];
                pending += raws[p];
            } else {
                literal += escapes[p - raws.size()].first;
                // The waiting raw bytes come before the escape in the text, so they are decoded
                // and added first.
                want += text::ValidUTF8(pending) + escapes[p - raws.size()].second;
                pending.clear();
            }
        }
        // Raw bytes after the last escape are still waiting here. Without this line the expected
        // text would lose its tail.
        want += text::ValidUTF8(pending);
        literal += '"';
        SCOPED_TRACE(text::Quote(literal));
        auto doc = Parse(literal);
        if (control) {
            ASSERT_FALSE(doc);
            const auto* err = doc.error().As<SyntaxError>();
            ASSERT_NE(err, nullptr) << doc.error().Text();
            // The literal may hold several control bytes, and the reader has to report the first
            // of them. The decoded text in want has no meaning for such a literal.
            ASSERT_EQ(err->offset, *control) << doc.error().Text();
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().Text();
        ASSERT_EQ(doc->Root().Text(), want);
        // Raw gives back the source with quotes and escapes, untouched by the decoding checked
        // just above.
        ASSERT_EQ(doc->Root().Raw(), literal);
    }
}

TEST(Reader, DepthLimit) {
    // Arrays and objects are tried separately, since both kinds of nesting have to count towards
    // the same limit.
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        auto nest = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += open;
            s += "0";
            for (int i = 0; i < n; ++i) s += close;
            return s;
        };
        // The innermost 0 does not count as a level: kMaxDepth containers around it are accepted,
        // and one more is refused in both modes.
        const std::string deepest = nest(kMaxDepth);
        auto ok = Parse(deepest);
        ASSERT_TRUE(ok) << ok.error().Text();
        // The writer has to manage the full depth as well. The text can be compared as it is
        // because nest puts no spaces in it.
        EXPECT_EQ(Compact(ok->Root()), deepest);
        EXPECT_EQ(Parse(nest(kMaxDepth + 1)).error().Text(), "exceeded max depth");
        EXPECT_EQ(ParseFirst(nest(kMaxDepth + 1)).error().Text(), "exceeded max depth");
    }
    // Far too deep and cut short: refused at the limit, not by exhausting the stack.
    EXPECT_EQ(Parse(std::string(1000000, '[')).error().Text(), "exceeded max depth");
}

TEST(Reader, OrderRepeatsAndRawText) {
    auto doc = Parse(R"( {"b":1, "a" : [ 1.50 , true ], "b":"x\u0041", "c":{}} )");
    ASSERT_TRUE(doc);
    const Value root = doc->Root();
    std::vector<std::string> keys;
    for (Value m : root) keys.emplace_back(m.Key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
    // Size counts members, not distinct keys, so the repeated b is counted twice.
    EXPECT_EQ(root.Size(), 4u);
    // Find returns the last of several equal keys: the string, not the earlier 1.
    EXPECT_EQ(root.Find("b").Text(), "xA");
    EXPECT_EQ(root.Find("b").Raw(), R"("x\u0041")");
    // The raw text of a container keeps the spaces inside its brackets but none from around it.
    EXPECT_EQ(root.Find("a").Raw(), "[ 1.50 , true ]");
    // A number's text is its spelling in the source, so the trailing zero of 1.50 survives.
    EXPECT_EQ((*root.Find("a").begin()).Text(), "1.50");
    // Find compares keys exactly. Ignoring case is a matter of the record binding.
    EXPECT_FALSE(root.Find("B").Found());
    EXPECT_EQ(root.Find("c").Size(), 0u);
    EXPECT_EQ(root.Find("c").begin(), root.Find("c").end());
}

// Every value's raw text, text and key come back from the compact tree as written, however
// white space, escapes and nesting lie around them.
TEST(Reader, RawTextOfEveryValue) {
    const char* docs[] = {
        R"( { "k\"ey" : [ {"a\u0041" :  "x\n"} , [ ] , { } , [[ 1 ,[2]] ] ], "n":-1.5e+3 , "t" :true,"f":false,"z":null } )",
        R"([[[[[]]]],{"":{"":{"":""}}},"\ud83d\ude00","é\u00e9", 0 ,"a\\"])",
        "  \"only\"  ",
        "[\n\t1\r\n]",
    };
    for (const char* text : docs) {
        auto doc = Parse(text);
        ASSERT_TRUE(doc) << text;
        size_t seen = 0;
        // A std::function, because the lambda has to call itself by name. It returns void, as
        // ASSERT_TRUE requires, and a failed ASSERT leaves just the current call while the outer
        // ones carry on.
        std::function<void(const Value&)> walk = [&](const Value& v) {
            ++seen;
            // The raw text of a nested value has to be a complete document by itself. A start or
            // end that is off by one byte would fail to parse or give a different compact form.
            auto again = Parse(v.Raw());
            ASSERT_TRUE(again) << text << ": " << v.Raw();
            EXPECT_EQ(Compact(again->Root()), Compact(v)) << text;
            EXPECT_EQ(again->Root().Text(), v.Text()) << text;
            size_t n = 0;
            for (Value c : v) {
                ++n;
                if (v.IsArray()) {
                    // Only arrays are checked, because an object member may have an empty key too,
                    // as in the second document.
                    EXPECT_EQ(c.Key(), "") << text;
                }
                walk(c);
            }
            EXPECT_EQ(n, v.Size());
        };
        walk(doc->Root());
        // Scalars and containers each count as one node, the root included, so a walk that skipped
        // or repeated a value would miss this total.
        EXPECT_EQ(seen, doc->NodeCount()) << text;
    }
    auto doc = Parse(docs[0]);
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (Value m : doc->Root()) keys.emplace_back(m.Key());
    EXPECT_EQ(keys, (std::vector<std::string>{"k\"ey", "n", "t", "f", "z"}));
    EXPECT_EQ((*(*(*doc->Root().begin()).begin()).begin()).Key(), "aA");
    EXPECT_EQ(doc->Root().Find("n").Raw(), "-1.5e+3");
    EXPECT_TRUE(doc->Root().Find("t").AsBool());
    EXPECT_FALSE(doc->Root().Find("f").AsBool());
}

// ---- writer ----

TEST(Writer, StringEscapes) {
    struct Case {
        std::string in, plain, html;
    };
    const std::vector<Case> cases = {
        {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
        {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
        {"x\xffy\xE2\x82z", R"("x\ufffdy\ufffd\ufffdz")", R"("x\ufffdy\ufffd\ufffdz")"},
        {"é€😀\u00a0", "\"é€😀\u00a0\"", "\"é€😀\u00a0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Marshal(c.in), c.plain);
        // A scalar has nothing to indent, so the indented form differs from the plain one by its
        // final newline alone.
        EXPECT_EQ(MarshalIndent(c.in), c.plain + "\n");
        EXPECT_EQ(MarshalHTML(c.in), c.html);
        EXPECT_EQ(MarshalHTMLLine(c.in), c.html + "\n");
        Writer w;
        // The writer has default options, yet this call escapes for HTML: the choice holds for
        // this one string, not for the whole writer.
        w.HTMLSafeString(c.in);
        EXPECT_EQ(w.Finish(), c.html);
    }
}

// AppendQuoted as it was before it skipped plain runs eight bytes at a time.
void RuneByRuneQuoted(std::string& out, std::string_view s, bool html) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // The bytes from plain up to i are read but not yet copied. For ab"c the quote at index 2
    // first flushes ab, then its escape is added and plain moves to 3, and the last flush copies
    // c.
    size_t i = 0, plain = 0;
    // Does not move plain itself. Each caller has to set it behind the bytes it escaped, or the
    // next flush would copy them a second time.
    auto flush = [&] { out.append(s, plain, i - plain); };
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            const bool htmlChar = html && (b == '<' || b == '>' || b == '&');
            if (b >= 0x20 && b != '"' && b != '\\' && !htmlChar) {
                ++i;
                continue;
            }
            flush();
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            plain = ++i;
            continue;
        }
        const text::Rune r = text::DecodeRune(s.substr(i));
        if (!r.valid) {
            flush();
            out += "\\ufffd";
            // Moves on by a single byte, so the bytes that follow a broken start are examined
            // afresh and each bad one gets its own escape.
            plain = ++i;
            continue;
        }
        if (r.cp == 0x2028 || r.cp == 0x2029) {
            flush();
            out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += r.size;
            plain = i;
            continue;
        }
        // Other valid runes join the waiting run and are copied unchanged.
        i += r.size;
    }
    flush();
    out += '"';
}

TEST(Writer, QuotingMatchesRuneByRune) {
    const std::string nul(1, '\0');
    // The lengths 7, 8 and 9 and the special bytes at index 7 and 8 sit on both sides of an
    // eight-byte step. In 1234567 followed by U+2029 the rune starts inside the first step and
    // ends in the next. Some literals are split in two because a hex escape would otherwise
    // swallow a following letter such as b.
    std::vector<std::string> cases = {
        "", "a", "abcdefg", "abcdefgh", "abcdefghi", std::string(64, 'x'), "1234567\"", "12345678\\",
        "<>&", "1234567<89>&", "\xE2\x80\xA8", "1234567\xE2\x80\xA9", "abcdefgh\xE2\x80", "abcdefg\xC2",
        "abcdefgh\x80", "\x80", "1234567" + nul, nul + "1234567", "abcdefg\x7f", "a\x1f" "bcdefghijk",
        std::string(16, '\xff'), "Ђакон Ђорђе <3> & \"друг\"\n", "\xED\xBF\xBF" "abcdefgh",
    };
    std::mt19937 rng(20261215);
    const auto& pieces = QuotingPieces();
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), count(0, 40);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        // Pieces are joined without a separator, so broken ones can also form a valid rune: C2
        // followed by 80 is U+0080.
        for (size_t k = count(rng); k > 0; --k) s += pieces[piece(rng)];
        cases.push_back(std::move(s));
    }
    for (const auto& s : cases)
        for (bool html : {false, true}) {
            // Starting from text that is already there shows that quoting appends and leaves
            // earlier output alone.
            std::string got = "prefix", want = "prefix";
            AppendQuoted(got, s, html);
            RuneByRuneQuoted(want, s, html);
            ASSERT_EQ(got, want) << text::Quote(s) << (html ? " html" : "");
        }
}

struct Layout {
    std::optional<std::string> gone;
    // The three states of an optional list: absent, present without elements, and present with
    // some. They are written as null, [] and the elements.
    std::optional<std::vector<int64_t>> none, empty, some;
    std::optional<std::vector<int64_t>> omitEmpty;
    std::map<std::string, int64_t> m;
    std::optional<Item> item;
    std::vector<Item> items;
    static const RecordTable& JsonTable() {
        using R = Layout;
        // With Omit::Absent a field without a value disappears, with Omit::Empty one that is
        // present but empty disappears too, and without either an absent value is written as null.
        static const FieldDesc f[] = {
            Field<R, &R::gone>("gone", Omit::Absent),
            Field<R, &R::none>("none"),
            Field<R, &R::empty>("empty"),
            Field<R, &R::some>("some"),
            Field<R, &R::omitEmpty>("omitEmpty", Omit::Empty),
            Field<R, &R::m>("m"),
            Field<R, &R::item>("item"),
            Field<R, &R::items>("items"),
        };
        static const RecordTable t{"test.Layout", f};
        return t;
    }
};

TEST(Writer, LayoutsAndAbsence) {
    Layout l;
    l.empty.emplace();
    l.some = std::vector<int64_t>{1, -2};
    l.omitEmpty.emplace();
    // The map puts its keys in byte order whatever the order given here, so é, which starts with
    // 0xC3, comes after z at 0x7A.
    l.m = {{"é", 1}, {"z", 2}, {"a", 3}};
    l.items = {Item{std::nullopt, 5}};
    EXPECT_EQ(Marshal(l),
              R"({"none":null,"empty":[],"some":[1,-2],"m":{"a":3,"z":2,"é":1},"item":null,)"
              R"("items":[{"name":null,"qty":5}]})");
    EXPECT_EQ(MarshalIndent(l), R"({
  "none": null,
  "empty": [],
  "some": [
    1,
    -2
  ],
  "m": {
    "a": 3,
    "z": 2,
    "é": 1
  },
  "item": null,
  "items": [
    {
      "name": null,
      "qty": 5
    }
  ]
}
)");
    l.gone = "here";
    // A list holding a zero is not empty, so the field appears now. The cleared map and list below
    // carry no Omit and are still written, as {} and [].
    l.omitEmpty = std::vector<int64_t>{0};
    l.m.clear();
    l.items.clear();
    EXPECT_EQ(Marshal(l),
              R"({"gone":"here","none":null,"empty":[],"some":[1,-2],"omitEmpty":[0],"m":{},"item":null,"items":[]})");
    // Empty containers stay on one line in the indented form, with no line break between their
    // brackets.
    EXPECT_EQ(MarshalIndent(Layout{}), R"({
  "none": null,
  "empty": null,
  "some": null,
  "m": {},
  "item": null,
  "items": []
}
)");
}

TEST(Writer, GenericValueRoundTrip) {
    const std::string in = R"([{"k":[],"o":{},"n":-1.5e+10,"s":"<\u2028>"},[[null,false]]])";
    auto doc = Parse(in);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Compact(doc->Root()), in);
    Writer w({.indent = true, .escapeHTML = true, .newline = true});
    w.Write(doc->Root());
    EXPECT_EQ(w.Finish(), R"([
  {
    "k": [],
    "o": {},
    "n": -1.5e+10,
    "s": "\u003c\u2028\u003e"
  },
  [
    [
      null,
      false
    ]
  ]
]
)");
}

// ---- binding ----

struct BindCase {
    std::string name;
    std::string in;
    // Also runs when an error is expected, to show what was bound in spite of it. Null when the
    // error text says enough.
    std::function<void(const Rec&)> check;
    std::string err;  // expected error text, "" for success
    bool first = false;
};

TEST(Binding, Rules) {
    // An exact key beats a folded one, and folding goes beyond ASCII: the bytes C5 BF are U+017F,
    // the long s, which matches s. On repeated keys, scalars and lists are replaced while records
    // and maps are merged. A type error does not stop the reading, and the first one is returned:
    // with i and b both wrong, s is still set and i is reported. An error from a type's own codec
    // stops at once and takes precedence over an earlier type error.
    const std::vector<BindCase> cases = {
        {"exact key", R"({"s":"x"})", [](const Rec& r) { EXPECT_EQ(r.s, "x"); }, ""},
        {"key case folded", R"({"S":"x","OPT":"y","I32":3})",
         [](const Rec& r) {
             EXPECT_EQ(r.s, "x");
             EXPECT_EQ(r.opt, "y");
             EXPECT_EQ(r.i32, 3);
         },
         ""},
        {"exact key before folded", R"({"ID":1})",
         [](const Rec& r) {
             // The table lists id first, but the exact match is preferred.
             EXPECT_EQ(r.ID, 1);
             EXPECT_EQ(r.id, 0);
         },
         ""},
        {"folded key goes to the first match", R"({"Id":2})",
         [](const Rec& r) {
             // Id equals neither key exactly, so the earlier entry in the table receives it.
             EXPECT_EQ(r.id, 2);
             EXPECT_EQ(r.ID, 0);
         },
         ""},
        {"simple folding of the key", "{\"\xC5\xBF\":\"long s\"}", [](const Rec& r) { EXPECT_EQ(r.s, "long s"); },
         ""},
        {"unknown keys ignored", R"({"zz":{"deep":[1]},"s":"x","s2":1})", [](const Rec& r) { EXPECT_EQ(r.s, "x"); },
         ""},
        {"repeated scalar: last wins", R"({"s":"a","s":"b","i":1,"I":2})",
         [](const Rec& r) {
             EXPECT_EQ(r.s, "b");
             EXPECT_EQ(r.i, 2);
         },
         ""},
        {"repeated list: replaced", R"({"list":["a","b"],"list":["c"]})",
         [](const Rec& r) { EXPECT_EQ(r.list, (std::vector<std::string>{"c"})); }, ""},
        {"repeated optional record: merged", R"({"one":{"name":"n"},"one":{"qty":2}})",
         [](const Rec& r) {
             ASSERT_TRUE(r.one);
             // The second object is read into the record already there, so the name from the first
             // one stays.
             EXPECT_EQ(r.one->name, "n");
             EXPECT_EQ(r.one->qty, 2);
         },
         ""},
        {"repeated record: merged", R"({"inner":{"name":"n"},"inner":{"qty":2}})",
         [](const Rec& r) {
             EXPECT_EQ(r.inner.name, "n");
             EXPECT_EQ(r.inner.qty, 2);
         },
         ""},
        {"repeated record, then null: absent", R"({"one":{"name":"n"},"one":null})",
         [](const Rec& r) { EXPECT_FALSE(r.one); }, ""},
        {"repeated map: merged", R"({"map":{"a":"1","b":"2"},"map":{"b":"3"}})",
         [](const Rec& r) { EXPECT_EQ(r.map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}})); }, ""},
        {"null: optional absent", R"({"opt":null})", [](const Rec& r) { EXPECT_FALSE(r.opt); }, ""},
        {"null: list absent", R"({"list":null})", [](const Rec& r) { EXPECT_FALSE(r.list); }, ""},
        {"[]: list present and empty", R"({"list":[]})",
         [](const Rec& r) {
             ASSERT_TRUE(r.list);
             // An empty array makes the list present, whereas null makes it absent. The two must
             // not be confused, since they are written differently.
             EXPECT_TRUE(r.list->empty());
         },
         ""},
        {"null: scalars and records unchanged", R"({"s":null,"i":null,"b":null,"inner":null,"map":null})",
         [](const Rec& r) {
             EXPECT_EQ(r.s, "init");
             EXPECT_EQ(r.i, 7);
         },
         ""},
        {"null element: an all-absent record", R"({"items":[null,{"qty":1}]})",
         [](const Rec& r) {
             // A null element still takes its place in the list, so later elements keep their
             // positions.
             ASSERT_EQ(r.items.size(), 2u);
             EXPECT_FALSE(r.items[0].name);
             EXPECT_EQ(r.items[0].qty, 0);
             EXPECT_EQ(r.items[1].qty, 1);
         },
         ""},
        {"integer limits", R"({"i":-9223372036854775808,"u8":255,"i32":-2147483648})",
         [](const Rec& r) {
             // These are the outermost values each type accepts. One step beyond,
             // 9223372036854775808 for int64 and 2147483648 for int32, is refused in the cases
             // below.
             EXPECT_EQ(r.i, INT64_MIN);
             EXPECT_EQ(r.u8, 255);
             EXPECT_EQ(r.i32, INT32_MIN);
         },
         ""},
        {"integer: fraction refused", R"({"i":1.0})", [](const Rec& r) { EXPECT_EQ(r.i, 7); },
         "json: cannot unmarshal number 1.0 into field Rec.i of type int64"},
        {"integer: exponent refused", R"({"i":1e2})", nullptr,
         "json: cannot unmarshal number 1e2 into field Rec.i of type int64"},
        {"integer: string refused", R"({"i":"20"})", nullptr,
         "json: cannot unmarshal string into field Rec.i of type int64"},
        {"integer: boolean refused", R"({"i":true})", nullptr,
         "json: cannot unmarshal bool into field Rec.i of type int64"},
        {"integer: out of range", R"({"i":9223372036854775808})", nullptr,
         "json: cannot unmarshal number 9223372036854775808 into field Rec.i of type int64"},
        {"integer: out of a small range", R"({"i32":2147483648})", nullptr,
         "json: cannot unmarshal number 2147483648 into field Rec.i32 of type int32"},
        {"integer: negative for unsigned", R"({"u8":-1})", nullptr,
         "json: cannot unmarshal number -1 into field Rec.u8 of type uint8"},
        {"string: number refused", R"({"s":12})", [](const Rec& r) { EXPECT_EQ(r.s, "init"); },
         "json: cannot unmarshal number into field Rec.s of type string"},
        {"list: object refused", R"({"list":{}})", nullptr,
         "json: cannot unmarshal object into field Rec.list of type []string"},
        {"type error goes on, first one returned", R"({"i":"x","b":1,"s":"after"})",
         [](const Rec& r) { EXPECT_EQ(r.s, "after"); },
         "json: cannot unmarshal string into field Rec.i of type int64"},
        {"type error path through lists and records", R"({"items":[{},{"qty":"x"}]})", nullptr,
         "json: cannot unmarshal string into field Item.items.qty of type int64"},
        {"record: array refused", R"({"one":[]})", nullptr,
         "json: cannot unmarshal array into field Rec.one of type test.Item"},
        {"top level: wrong kind", R"([1])", nullptr, "json: cannot unmarshal array into value of type test.Rec"},
        {"own codec gets the raw value", R"({"own":  "a\u0041" })",
         [](const Rec& r) { EXPECT_EQ(r.own.got, R"("a\u0041")"); }, ""},
        {"own codec gets null", R"({"own":null})", [](const Rec& r) { EXPECT_EQ(r.own.got, "null"); }, ""},
        {"own codec error stops, unwrapped", R"({"own":"fail","s":"after"})",
         [](const Rec& r) { EXPECT_EQ(r.s, "init"); }, "own: refused"},
        {"own codec error wins over an earlier type error", R"({"i":"x","own":"fail"})", nullptr, "own: refused"},
        {"syntax error decodes nothing", R"({"s":"x","i":1,})",
         [](const Rec& r) {
             // The fields before the stray comma are fine, yet nothing is bound: the text has to
             // parse completely before a member is touched.
             EXPECT_EQ(r.s, "init");
             EXPECT_EQ(r.i, 7);
         },
         "invalid character '}' looking for beginning of object key string"},
        {"lone surrogate", R"({"s":"a\udc00b"})", [](const Rec& r) { EXPECT_EQ(r.s, "a\uFFFDb"); }, ""},
        {"trailing data, whole document", R"({"s":"x"} {"s":"y"})", [](const Rec& r) { EXPECT_EQ(r.s, "init"); },
         "invalid character '{' after top-level value"},
        {"trailing data, first value", R"({"s":"x"} {"s":"y"})", [](const Rec& r) { EXPECT_EQ(r.s, "x"); }, "",
         true},
        {"empty body, first value", "  ", nullptr, "EOF", true},
        {"cut body, first value", R"({"s":"x)", nullptr, "unexpected EOF", true},
        {"U+2028 kept and written escaped", R"({"s":"a\u2028b"})",
         [](const Rec& r) {
             // The member holds the rune itself, and the escape appears again only when it is
             // written.
             EXPECT_EQ(r.s, "a\u2028b");
             EXPECT_NE(Marshal(r).find(R"("s":"a\u2028b")"), std::string::npos);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so the initial values that some checks rely on are in
        // place.
        Rec r;
        auto res = c.first ? UnmarshalFirst(c.in, r) : Unmarshal(c.in, r);
        if (c.err.empty()) {
            EXPECT_TRUE(res) << res.error().Text();
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().Text(), c.err);
        }
        if (c.check) c.check(r);
    }
}

// A kept-first list holds its first N elements; the others are read for their errors only.
TEST(Binding, FirstElementsKept) {
    struct Capped {
        std::optional<std::vector<Item>> items;
        static const RecordTable& JsonTable() {
            // The third argument replaces the usual codec of the member with one that keeps at
            // most two elements.
            static const FieldDesc f[] = {Field<Capped, &Capped::items, FirstOf<Item, 2>::Optional>("items")};
            static const RecordTable t{"test.Capped", f};
            return t;
        }
    };
    struct Case {
        std::string in;
        size_t kept;  // SIZE_MAX: absent
        std::string err;
    } cases[] = {
        {R"({"items":[{"qty":1},{"qty":2},{"qty":3},{}]})", 2, ""},
        {R"({"items":[{"qty":1}]})", 1, ""},
        {R"({"items":[]})", 0, ""},
        {R"({"items":null})", SIZE_MAX, ""},
        {R"({"items":[{},{},{},{"qty":"x"}]})", 2,
         "json: cannot unmarshal string into field Item.items.qty of type int64"},
        {R"({"items":{}})", 0, "json: cannot unmarshal object into field Capped.items of type []test.Item"},
    };
    // An error in the fourth element is reported although that element would not be kept, and the
    // two kept ones remain. An object in place of the list gives an error and leaves the list
    // present but empty, hence a count of 0.
    for (const auto& c : cases) {
        Capped out;
        auto r = Unmarshal(c.in, out);
        EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.in;
        // SIZE_MAX stands for an absent list, which keeps it apart from a present one of size 0.
        EXPECT_EQ(out.items ? out.items->size() : SIZE_MAX, c.kept) << c.in;
    }
    Capped two;
    ASSERT_TRUE(Unmarshal(R"({"items":[{"qty":1},{"qty":2},{"qty":3}]})", two));
    // The sizes above do not tell which elements were kept. This shows that they are the first
    // two, in their order.
    EXPECT_EQ(Marshal(two), R"({"items":[{"name":null,"qty":1},{"name":null,"qty":2}]})");
}

TEST(Binding, TypeErrorPayload) {
    Rec r;
    auto res = Unmarshal(R"({"items":[{"qty":true}]})", r);
    ASSERT_FALSE(res);
    const auto* te = res.error().As<TypeError>();
    ASSERT_NE(te, nullptr);
    // The parts behind the message text: the kind of the JSON value, the C++ side's type name, the
    // innermost record without its test. prefix, and the path of keys from the root. The path has
    // no list index, so items.qty does not say which element failed.
    EXPECT_EQ(te->value, "bool");
    EXPECT_EQ(te->type, "int64");
    EXPECT_EQ(te->record, "Item");
    EXPECT_EQ(te->field, "items.qty");
}

TEST(Binding, WriteReadBack) {
    Rec r;
    r.s = "<&>";
    r.list = std::vector<std::string>{"a", ""};
    r.items = {Item{"x", 1}};
    // A present record with default members is written in full, unlike an absent one, which would
    // be null.
    r.one = Item{};
    r.own.got = "o";
    r.map = {{"k", "v"}};
    const std::string out = Marshal(r);
    EXPECT_EQ(out,
              R"({"s":"<&>","opt":"preset","i":7,"i32":0,"u8":0,"b":false,"list":["a",""],)"
              R"("items":[{"name":"x","qty":1}],"one":{"name":null,"qty":0},"inner":{"name":null,"qty":0},)"
              R"("id":0,"ID":0,"own":"o","map":{"k":"v"}})");
    Rec back;
    // A new Rec starts with init in s. Clearing it means the text compared at the end has to come
    // from the input.
    back.s.clear();
    ASSERT_TRUE(Unmarshal(out, back));
    back.own.got = "o";  // the own codec keeps the raw text
    EXPECT_EQ(Marshal(back), out);
}

struct Base {
    int64_t count = 0;
    std::string label;
    static const RecordTable& JsonTable() {
        static const FieldDesc f[] = {
            Field<Base, &Base::count>("count"),
            Field<Base, &Base::label>("label"),
        };
        static const RecordTable t{"test.Base", f};
        return t;
    }
};

struct Flat : Base {
    std::string kind;
    // Unmarshalling a label fills this member and leaves the one in Base empty. On writing, this
    // one alone appears as well.
    std::string label;  // shadows the base's on reading
    Item item;
    static const RecordTable& JsonTable() {
        using R = Flat;
        // Both embedding entries put the other record's fields on the same level as this one's, at
        // the place of the entry: count follows kind, and name and qty come last. The label listed
        // here directly wins over the one from Base, although the Base entry stands before it.
        static const FieldDesc f[] = {
            Field<R, &R::kind>("kind"),
            EmbedBase<R, Base>(),
            Field<R, &R::label>("label"),
            Embed<R, &R::item>(),
        };
        static const RecordTable t{"test.Flat", f};
        return t;
    }
};

TEST(Binding, EmbeddedRecords) {
    Flat f;
    // The path is Flat.qty, without the member name item, because an embedded field belongs to the
    // outer record in the JSON. The keys around the bad value are still bound, and COUNT shows
    // that folding reaches embedded fields too.
    ASSERT_TRUE(Unmarshal(R"({"COUNT":3,"kind":"k","label":"outer","name":"n","qty":"x"})", f).error().Text() ==
                "json: cannot unmarshal string into field Flat.qty of type int64");
    EXPECT_EQ(f.count, 3);
    EXPECT_EQ(f.kind, "k");
    EXPECT_EQ(f.label, "outer");
    EXPECT_EQ(f.Base::label, "");
    EXPECT_EQ(f.item.name, "n");
    // Gives the hidden label a value of its own, so the output below proves that it is left out
    // and not merely empty. The qty is 0 because the refused string left it unchanged.
    f.Base::label = "inner";
    EXPECT_EQ(Marshal(f), R"({"kind":"k","count":3,"label":"outer","name":"n","qty":0})");
}

}  // namespace
}  // namespace kvirn::json
