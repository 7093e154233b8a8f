// The engine's own behaviour beyond the Go corpus: objects and their getters, errors and
// their chains, the escaping hook, limits, and renderings on several threads at once.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/tmpl/tmpl.hpp"
#include "model/template_values.hpp"

namespace kvirn::tmpl {
namespace {

// GTIN is optional so that the tests can tell a code that is absent from one that is present but
// empty.
struct Item {
    std::string name;
    decimal::Decimal price;
    std::optional<std::string> gtin;
};

struct Invoice {
    std::vector<Item> items;
    std::optional<std::string> cashier;
    int64_t type = 0;
};

struct Payload {
    int code = 0;
};

// Builds the getter table once and returns the same object on later calls. Value::As recognises an
// object's type by the address of its table, so a table built afresh per call would break that
// match.
const TypeOf<Item>& ItemType() {
    static const auto t = TypeOf<Item>("journal.ItemView")
                              .Get("Name", [](const Item& i) { return i.name; })
                              .Get("Price", [](const Item& i) { return i.price; })
                              .Get("GTIN", [](const Item& i) { return i.gtin; })
                              .Get("Broken", [](const Item&) -> Result<Value> {
                                  // The Result return type lets this getter fail without throwing,
                                  // and the payload code 7 is read back later to show that the
                                  // original error survives.
                                  return Fail(Error::WithPayload("view: broken getter", Payload{7}));
                              })
                              .Get("Throws", [](const Item&) -> Value { throw std::runtime_error("getter threw"); });
    return t;
}

const TypeOf<Invoice>& InvoiceType() {
    static const auto t = TypeOf<Invoice>("journal.InvoiceView")
                              .Get("Items",
                                   [](const Invoice& inv) {
                                       List l;
                                       // The list holds bare references into inv.items, with no
                                       // ownership. The invoice must therefore stay alive and its
                                       // items must not be reallocated while such a list is in
                                       // use.
                                       for (const Item& i : inv.items) l.push_back(Value::ObjectRef(i, ItemType()));
                                       return l;
                                   })
                              .Get("Cashier", [](const Invoice& inv) { return inv.cashier; })
                              .Get("TransactionType", [](const Invoice& inv) {
                                  // Type 1 prints as Refund and any other number as Sale, while
                                  // the number itself stays available for comparisons.
                                  return Value::Enum(inv.type, inv.type == 1 ? "Refund" : "Sale");
                              });
    return t;
}

Invoice Sample() {
    Invoice inv;
    // The first item has no GTIN and the second has an empty one. The null value is false in a
    // template, the present empty text is true, and several cases depend on that difference.
    inv.items = {{"Mleko", decimal::MustParse("120.50"), std::nullopt}, {"Hleb", decimal::MustParse("80"), ""}};
    inv.cashier = "";
    inv.type = 1;
    return inv;
}

// Parses and executes in one go with the same functions for both steps. A failure comes back as
// text with a prefix naming the step, so a test can compare output and errors with one string.
std::string Render(std::string_view text, const Value& data, const Funcs& funcs = {}, const Options& opts = {}) {
    auto t = Template::Parse("t", text, funcs);
    if (!t) return "parse error: " + t.error().Text();
    auto out = t->Execute(data, funcs, opts);
    if (!out) return "exec error: " + out.error().Text();
    return *out;
}

// The GTIN case shows how optionals behave: the first item's is null and takes the else branch,
// giving none, while the second's is a present empty text and gives <>. The enumeration case
// prints the name Refund yet equals the integer 1.
TEST(Objects, GettersChainsOptionalsAndEnumerations) {
    const Invoice inv = Sample();
    const Value data = Value::ObjectRef(inv, InvoiceType());
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"[[range .Items]][[.Name]]=[[.Price]];[[end]]", "Mleko=120.50;Hleb=80;"},
        {"[[range .Items]][[if .GTIN]]<[[.GTIN]]>[[else]]none[[end]][[end]]", "none<>"},
        {"[[if .Cashier]]cashier [[printf \"%q\" .Cashier]][[end]]", "cashier \"\""},
        {"[[.TransactionType]] [[.TransactionType.Name]] [[eq .TransactionType 1]]", "Refund Refund true"},
        {"[[(index .Items 1).Name]]", "Hleb"},
        {"[[with $i := index .Items 0]][[$i.Price]][[end]]", "120.50"},
        {"[[len .Items]]", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;
}

// Columns in execution errors count bytes from zero within the line: in x[[.Nope]] the dot is at
// offset 3, hence 1:3. For a parenthesised call the position is that of the dot after the closing
// parenthesis, offset 18 in the Broken case.
TEST(Objects, MissingMembersAndFailingGettersStopTheRendering) {
    const Invoice inv = Sample();
    const Value data = Value::ObjectRef(inv, InvoiceType());
    struct Case {
        std::string_view text, want;
    } cases[] = {
        {"x[[.Nope]]",
         "exec error: template: t:1:3: executing \"t\" at <.Nope>: can't evaluate field Nope in type journal.InvoiceView"},
        {"[[range .Items]][[.Price.Scale]][[end]]",
         "exec error: template: t:1:18: executing \"t\" at <.Price.Scale>: can't evaluate field Scale in type decimal.Decimal"},
        {"[[(index .Items 0).Broken]]",
         "exec error: template: t:1:18: executing \"t\" at <(index .Items 0).Broken>: error calling Broken: view: broken getter"},
        {"[[(index .Items 0).Throws]]",
         "exec error: template: t:1:18: executing \"t\" at <(index .Items 0).Throws>: error calling Throws: getter threw"},
        {"[[.Items 1]]", "exec error: template: t:1:2: executing \"t\" at <.Items>: wrong number of args for Items: want 0 got 1"},
        {"[[.TransactionType.Value]]",
         "exec error: template: t:1:2: executing \"t\" at <.TransactionType.Value>: can't evaluate field Value in type enum"},
    };
    for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;

    // The getter's error stays in the chain, payload included.
    auto t = Template::Parse("t", "[[(index .Items 0).Broken]]");
    ASSERT_TRUE(t.has_value());
    auto out = t->Execute(data);
    ASSERT_FALSE(out.has_value());
    // The engine wraps the getter's error with the template position, so the payload sits deeper
    // in the chain and has to be searched for by type.
    const Payload* p = out.error().As<Payload>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code, 7);
}

// After the inner block ends, the shared pointer inside data is the invoice's remaining owner. The
// item references made by the Items getter point into that invoice, so rendering them still works.
TEST(Objects, SharedOwnershipOutlivesTheSource) {
    Value data;
    {
        auto inv = std::make_shared<const Invoice>(Sample());
        data = Value::Object(inv, InvoiceType());
    }
    EXPECT_EQ(Render("[[range .Items]][[.Name]][[end]]", data), "MlekoHleb");
    const Invoice* back = data.As<Invoice>(InvoiceType());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->items.size(), 2u);
    // The types are compared by table address, so asking for an Item from an invoice value yields
    // null and not a wrongly cast pointer.
    EXPECT_EQ(data.As<Item>(ItemType()), nullptr);
}

TEST(Values, PrintingOfEveryKind) {
    // The keys come unsorted and b comes twice. The map prints as map[a:1 b:3], which checks both
    // the ordering and that the last duplicate wins.
    const Value m = Value::MapOf({{"b", 2}, {"a", 1}, {"b", 3}});
    struct Case {
        Value v;
        std::string want;
    } cases[] = {
        {Value(), ""},
        {Value::Null(), ""},
        {Value(true), "true"},
        {Value(-12), "-12"},
        {Value("ђ"), "ђ"},
        {Value(decimal::MustParse("1.50")), "1.50"},
        {Value(decimal::MustParse("1E+3")), "1E+3"},
        {Value(model::LocalDateTime::Of(2025, 3, 7, 9, 5, 4)), "2025-03-07T09:05:04"},
        {Value(model::LocalDate::Of(2025, 3, 7)), "2025-03-07"},
        {Value(model::Instant::FromUnix(1741334704)), "2025-03-07T09:05:04+01:00"},
        {Value(model::Instant::FromUnix(1741334704).WithStyle(model::StyleUTC)), "2025-03-07T08:05:04Z"},
        {Value::Enum(2, "Card"), "Card"},
        {Value::Enum(9, ""), "9"},
        {Value(List{1, "a", Value()}), "[1 a ]"},
        {m, "map[a:1 b:3]"},
        {Value(std::optional<int>(0)), "0"},
        {Value(std::optional<int>()), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ToText(c.v), c.want) << c.want;
}

// For an optional, presence decides and the content does not, so a present 0 or empty text is
// true. A plain enumeration goes by its number even when it has a name, and a scalar such as a
// decimal zero is true because the engine has no notion of an empty scalar.
TEST(Values, PresentOptionalsAreTrue) {
    EXPECT_TRUE(Value(std::optional<std::string>("")).Truth());
    EXPECT_TRUE(Value(std::optional<int64_t>(0)).Truth());
    EXPECT_FALSE(Value(std::optional<int64_t>()).Truth());
    EXPECT_FALSE(Value("").Truth());
    EXPECT_FALSE(Value::Enum(0, "Normal").Truth());
    EXPECT_TRUE(Value(decimal::Zero).Truth());
    EXPECT_FALSE(Value(List{}).Truth());
}

TEST(Functions, DeclaredAtParseCalledAtExecution) {
    Funcs names;
    // Parsing needs just the names and argument counts, so the callables may be null here. The
    // working functions are supplied later, to Execute.
    names.Add("layout", 2, 2, nullptr).Add("msg", 1, 1, nullptr);
    EXPECT_EQ(Render("[[nope 1]]", Value(), names), "parse error: template: t:1: function \"nope\" not defined");

    auto t = Template::Parse("invoice.tmpl", "line\n[[msg \"k\"]]\n[[layout (msg \"a\") .Missing]]", names);
    ASSERT_TRUE(t.has_value()) << t.error().Text();

    Funcs bound;
    bound.Add("msg", 1, 1, [](std::span<const Value> a) -> Result<Value> { return "<" + ToText(a[0]) + ">"; });
    bound.Add("layout", 2, 2, [](std::span<const Value> a) -> Result<Value> {
        if (a[0].IsAbsent() || a[1].IsAbsent()) return Fail(Error::New("layout: missing value"));
        return ToText(a[0]) + ToText(a[1]);
    });
    // A key missing from a map evaluates to an absent value and not to an error, unlike a missing
    // getter on an object. That is why layout gets called and can report the missing value itself.
    auto out = t->Execute(Value::MapOf({}), bound);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(),
              "template: invoice.tmpl:3:2: executing \"invoice.tmpl\" at <layout (msg \"a\") .Missing>: error calling "
              "layout: layout: missing value");
    // One Unwrap removes the template's position and call text and gives back the error the
    // function returned.
    EXPECT_EQ(out.error().Unwrap().Text(), "layout: missing value");

    // A name known at parse time but missing at execution fails cleanly.
    Funcs onlyMsg;
    onlyMsg.Add("msg", 1, 1, [](std::span<const Value> a) -> Result<Value> { return a[0]; });
    auto missing = t->Execute(Value(), onlyMsg);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().Text().find("\"layout\" is not a defined function"), std::string::npos);
}

// A scalar type of the test's own: the engine knows a scalar only through its traits.
struct Version {
    int major = 0, minor = 0;
};

}  // namespace

// The specialisation has to stand in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and opened again after it. It must also come before the
// first use of Version as a Value.
template <>
struct ScalarTraits<Version> {
    static constexpr std::string_view name = "test.Version";
    static std::string Text(const Version& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }
    static int Compare(const Version& a, const Version& b) {
        // The minor number decides only when the major numbers are equal. Versions 1.2 and 1.10
        // compare as 2 - 10 = -8, so 1.2 is the smaller, although as text 1.10 would sort first.
        return a.major != b.major ? a.major - b.major : a.minor - b.minor;
    }
};

namespace {

// Scalars of one type compare through their traits, so 1.50 equals 1.5 although they print
// differently. Two different scalar types, or a scalar and an integer, give an error, while
// comparing with an absent value is simply false. With several operands, eq is true when the first
// equals one of the others.
TEST(Values, ScalarsCompareWithinTheirOwnType) {
    const Value data = Value::MapOf({
        {"V1", Version{1, 2}},
        {"V1b", Version{1, 2}},
        {"V2", Version{1, 10}},
        {"D1", decimal::MustParse("1.50")},
        {"D2", decimal::MustParse("1.5")},
        {"Day1", model::LocalDate::Of(2025, 3, 7)},
        {"Day2", model::LocalDate::Of(2025, 3, 8)},
        {"At1", model::LocalDateTime::Of(2025, 3, 7, 9, 5, 4)},
        {"Now", model::Instant::FromUnix(1741334704)},
        {"Later", model::Instant::FromUnix(1741334705)},
    });
    const std::string incompatible = "incompatible types for comparison";
    struct Case {
        const char* text;
        std::string want;  // the output, or the end of the error
    } cases[] = {
        {"[[.V1]] [[printf \"%T %v\" .V2 .V2]]", "1.2 test.Version 1.10"},
        {"[[eq .V1 .V1b]] [[lt .V1 .V2]] [[le .V2 .V1]] [[eq .V1 .V2 .V1b]]", "true true false true"},
        {"[[eq .D1 .D2]] [[lt .D2 .D1]]", "true false"},
        {"[[lt .Day1 .Day2]] [[eq .Day1 .Day1]] [[gt .Later .Now]]", "true true true"},
        {"[[printf \"%T|%T|%T\" .Day1 .At1 .Now]]", "model.LocalDate|model.LocalDateTime|model.Instant"},
        {"[[eq .V1 .D1]]", incompatible},
        {"[[lt .Day1 .At1]]", incompatible},
        {"[[eq .D1 1]]", incompatible},
        {"[[eq .V1 .Missing]]", "false"},
    };
    for (const auto& c : cases) {
        const std::string got = Render(c.text, data);
        // A case passes on the exact output, or on an execution error with the expected ending.
        // The ending is enough because the start of the message holds the position and the action
        // text, which differ from case to case.
        EXPECT_TRUE(got == c.want || (got.starts_with("exec error") && got.ends_with(c.want))) << c.text << ": " << got;
    }
    const Value v = Version{3, 4};
    ASSERT_NE(v.AsScalar<Version>(), nullptr);
    EXPECT_EQ(v.AsScalar<Version>()->minor, 4);
    // Asking for another scalar type returns null, so a caller can probe for a type without
    // catching an exception.
    EXPECT_EQ(v.AsScalar<decimal::Decimal>(), nullptr);
    EXPECT_TRUE(v.Truth());
}

// A thrown std::exception contributes its what() text. Anything else, such as the thrown int, has
// no text to read and is reported as an unknown exception.
TEST(Functions, ExceptionsBecomeErrors) {
    Funcs f;
    f.Add("bad", 0, 0, [](std::span<const Value>) -> Result<Value> { throw std::out_of_range("vector"); });
    f.Add("worse", 0, 0, [](std::span<const Value>) -> Result<Value> { throw 42; });
    EXPECT_EQ(Render("a[[bad]]", Value(), f), "exec error: template: t:1:3: executing \"t\" at <bad>: error calling bad: vector");
    EXPECT_EQ(Render("[[worse]]", Value(), f),
              "exec error: template: t:1:2: executing \"t\" at <worse>: error calling worse: unknown exception");
}

TEST(Functions, PrintfOfDecimalsAndTimes) {
    const Value d = Value::MapOf({{"D", decimal::MustParse("1234.5")}, {"T", model::LocalDate::Of(2025, 1, 2)}});
    // The text 1234.5 has six characters, so %10s adds four spaces before it and %-8v two after
    // it. A verb that does not fit its operand is described in the output and does not stop the
    // rendering.
    EXPECT_EQ(Render("[[printf \"%v|%10s|%-8v|%q|%d\" .D .D .D .T .D]]", d),
              "1234.5|    1234.5|1234.5  |\"2025-01-02\"|%!d(decimal.Decimal=1234.5)");
    // A star takes its number from the arguments: 5 is the width for 1, 4 the left-aligned width
    // for 2, and the last 2 cuts abcdef to ab.
    EXPECT_EQ(Render("[[printf \"%*d|%-*d|%.*s\" 5 1 4 2 2 \"abcdef\"]]", Value()), "    1|2   |ab");
}

TEST(Errors, ParseErrorsNameTheTemplateAndLine) {
    EXPECT_EQ(Render("a\nb\n[[if .X]]\n[[end", Value()), "parse error: template: t:4: unclosed action");
    EXPECT_EQ(Render("[[define \"x\"]][[.A | 3]][[end]]", Value()),
              "parse error: template: t:1: non executable command in pipeline stage 2");
}

TEST(Escaping, OnlyPrintedValuesAreEscaped) {
    // The explicit length of 3 is needed because a string built from the bare literal would end at
    // the embedded NUL.
    const Value data = Value::MapOf({{"Company", "Tom & Jerry <d.o.o.> \"A+B\" 'x'"}, {"Nul", std::string("a\0b", 3)}});
    Options html;
    html.escape = EscapeHTML;
    EXPECT_EQ(Render("<text>[[.Company]]</text>[[.Missing]]", data, {}, html),
              "<text>Tom &amp; Jerry &lt;d.o.o.&gt; &#34;A&#43;B&#34; &#39;x&#39;</text>");
    // A NUL becomes the UTF-8 form of U+FFFD. The literal is split because b is a hexadecimal
    // digit and would otherwise be read as part of the preceding escape.
    EXPECT_EQ(Render("[[.Nul]]", data, {}, html), "a\xEF\xBF\xBD" "b");
    // The value passes through a second template and is escaped once, at the point where it is
    // printed there. The literal b tags stay as they are.
    EXPECT_EQ(Render("[[define \"s\"]]<b>[[.]]</b>[[end]][[template \"s\" \"<&>\"]]", data, {}, html), "<b>&lt;&amp;&gt;</b>");
    EXPECT_EQ(Render("[[.Company]]", data), "Tom & Jerry <d.o.o.> \"A+B\" 'x'");
}

// The list without its first element.
Result<Value> SliceTail(std::span<const Value> a) {
    const List& l = a[0].AsList();
    return Value(List(l.begin() + 1, l.end()));
}

TEST(Limits, NestedCallsUpToTheLimit) {
    // Each level: a call inside an if, the depth counted down in a list.
    const std::string rec =
        "[[define \"r\"]][[if .]][[with $rest := slice_tail .]][[template \"r\" $rest]][[end]][[end]][[end]]"
        "[[template \"r\" .]]done";
    Funcs f;
    f.Add("slice_tail", 1, 1, SliceTail);
    auto t = Template::Parse("t", rec, f);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    // The length of the list sets the number of nested calls and its contents do not matter. Each
    // call passes on one element fewer, and the with action ends the recursion once the rest is
    // empty, so n elements give n nested calls of r.
    auto deep = [&](size_t n) { return t->Execute(Value(List(n, 1)), f); };
    auto ok = deep(kMaxCallDepth - 1);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(*ok, "done");
    auto tooDeep = deep(kMaxCallDepth + 5);
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_NE(tooDeep.error().Text().find("exceeded maximum template depth (1000)"), std::string::npos);
}

TEST(Limits, DeepestRenderingFitsAThreadStack) {
    // Four control actions around each call: the nesting bound, not the call limit, stops it.
    const std::string rec =
        "[[define \"r\"]][[if .]][[if 1]][[with 2]][[range $x := list 1]][[template \"r\" (slice_tail $)]][[end]][[end]]"
        "[[end]][[end]][[end]][[template \"r\" .]]done";
    Funcs f;
    f.Add("slice_tail", 1, 1, SliceTail);
    f.Add("list", 0, -1, [](std::span<const Value> a) -> Result<Value> { return Value(List(a.begin(), a.end())); });
    auto t = Template::Parse("t", rec, f);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    // Declared outside the thread so that the checks can run in the test body after the join,
    // where a failing ASSERT leaves the test and not just the lambda.
    Result<std::string> deepest, tooDeep;
    std::thread th([&] {
        // With four actions and one call per element, 795 elements nest 3975 levels, just under
        // the limit of 4000, and 850 nest 4250. Both stay below the 1000 calls that would trigger
        // the other limit.
        deepest = t->Execute(Value(List(795, 1)), f);
        tooDeep = t->Execute(Value(List(850, 1)), f);
    });
    th.join();
    ASSERT_TRUE(deepest.has_value()) << deepest.error().Text();
    EXPECT_EQ(*deepest, "done");
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_NE(tooDeep.error().Text().find("nesting deeper than 4000 levels"), std::string::npos) << tooDeep.error().Text();
}

// A hundred nested ifs must parse and 300 nested parentheses must not. The exact bound is not
// fixed here, so it can change between those without breaking the test.
TEST(Limits, ParseNestingIsBounded) {
    std::string ok, deep;
    for (int i = 0; i < 100; ++i) ok += "[[if 1]]";
    for (int i = 0; i < 100; ++i) ok += "[[end]]";
    EXPECT_EQ(Render(ok, Value()), "");
    deep = std::string(300, '(');
    EXPECT_NE(Render("[[" + deep + "1" + std::string(300, ')') + "]]", Value()).find("parse error"), std::string::npos);
}

TEST(Limits, OutputAndSteps) {
    // Template a runs b twice and b runs c twice, so c runs four times. Each run prints ten bytes
    // 100 * 100 times, which makes 4 * 100000 = 400000 bytes under the default limits.
    const std::string blowup =
        "[[define \"a\"]][[template \"b\" .]][[template \"b\" .]][[end]]"
        "[[define \"b\"]][[template \"c\" .]][[template \"c\" .]][[end]]"
        "[[define \"c\"]][[range .]][[range $]]xxxxxxxxxx[[end]][[end]][[end]][[template \"a\" .]]";
    const Value data(List(100, 1));
    Options small;
    small.maxOutput = 10000;
    EXPECT_NE(Render(blowup, data, {}, small).find("output longer than 10000 bytes"), std::string::npos);
    Options steps;
    steps.maxSteps = 1000;
    EXPECT_NE(Render(blowup, data, {}, steps).find("more than 1000 evaluation steps"), std::string::npos);
    EXPECT_EQ(Render(blowup, data).size(), 400000u);
    // Texts that calls build count against the steps too.
    const std::string growing =
        "[[define \"r\"]][[if lt (len .) 900000]][[template \"r\" (print . .)]][[end]][[end]][[template \"r\" \"x\"]]";
    EXPECT_NE(Render(growing, data, {}, steps).find("more than 1000 evaluation steps"), std::string::npos);
}

TEST(Templates, ExecuteByNameAndDefined) {
    // The text outside the define becomes the template named page, after the name given to Parse.
    // Row is stored beside it and prints nothing where it is defined.
    auto t = Template::Parse("page", "[[define \"row\"]]<[[.]]>[[end]]main");
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->Defined("row"));
    EXPECT_TRUE(t->Defined("page"));
    EXPECT_FALSE(t->Defined("nope"));
    // On failure value_or yields a question mark, so an error shows up as a mismatch and the
    // missing value is never read.
    EXPECT_EQ(t->ExecuteTemplate("row", Value(5)).value_or("?"), "<5>");
    EXPECT_EQ(t->Execute(Value()).value_or("?"), "main");
    EXPECT_FALSE(t->ExecuteTemplate("nope", Value()).has_value());
}

TEST(Concurrency, OneTreeManyRenderings) {
    Funcs f;
    f.Add("twice", 1, 1, [](std::span<const Value> a) -> Result<Value> { return ToText(a[0]) + ToText(a[0]); });
    // Template x is called before its define appears, which works because names are looked up when
    // the template runs.
    auto t = Template::Parse("t", "[[$n := .N]][[range .L]][[twice $n]][[end]]|[[template \"x\" .]][[define \"x\"]][[.N]][[end]]", f);
    ASSERT_TRUE(t.has_value());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The loop counter is captured by value because it changes while the threads run. The rest
        // is captured by reference and has to outlive them, which the joins below ensure.
        threads.emplace_back([&, i] {
            const Template copy = *t;
            const Value data = Value::MapOf({{"N", i}, {"L", List(3, 0)}});
            const std::string d = std::to_string(i);
            // The range runs three times and prints the number twice each time, giving six copies,
            // then x prints it once more. For thread 3 that is 333333|3, so data leaking between
            // threads would show.
            const std::string want = d + d + d + d + d + d + "|" + d;
            for (int k = 0; k < 200; ++k) {
                auto out = copy.Execute(data, f);
                if (!out || *out != want) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kvirn::tmpl
