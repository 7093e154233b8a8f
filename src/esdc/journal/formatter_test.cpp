/*
 * Checks formatter output character by character, mostly with tables of inputs and expected
 * strings. The tests start with the symbols, pattern errors and layout helpers that the methods
 * build on, go on to each group of methods, and then run the function table through real
 * templates. Make builds a formatter with a row of 40 unless told otherwise, and Ptr boxes a value
 * to exercise the unboxing. The last test checks row lengths in two scripts at several widths.
 */
#include "esdc/journal/formatter.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "esdc/journal/layout.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::journal {
namespace {

using decimal::MustParse;
using tmpl::Value;

// The two locales differ in their symbols: amounts print as "1.234,50" under the first and
// "1,234.50" under the second.
const Locale kCyrl = DefaultLocale();
const Locale kEnglish{"en", "", "US"};

Formatter Make(int row = 40, Locale locale = kCyrl, std::string dateTime = "dd.MM.yyyy. HH:mm:ss",
               std::string qty = "") {
    // The values follow the field order of FormatSpec: row, price, quantity, amount, date-time,
    // locale. Price and amount share one pattern, and an empty quantity selects the default.
    auto f = NewFormatter({row, "#,##0.00", qty, "#,##0.00", dateTime, locale});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the test goes on with a zero formatter.
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : Formatter();
}

// Repeats the whole text n times, unlike repeatTo, whose number is a length in characters.
std::string Rep(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A pointer, as a template sees one.
template <class T>
Value Ptr(T v) {
    // The optional is what makes the value boxed; passing v directly would skip the path under
    // test.
    return Value(std::optional<T>(std::move(v)));
}

TEST(Symbols, ByLanguage) {
    struct Row {
        Locale locale;
        char32_t decimal, group;
    } rows[] = {
        {{"sr", "RS", "Cyrl"}, U',', U'.'},
        {{"SR", "", ""}, U',', U'.'},
        {{"de", "DE", ""}, U',', U'.'},
        {{"Tr", "", ""}, U',', U'.'},
        {{"bs", "", ""}, U',', U'.'},
        {{"en", "", "US"}, U'.', U','},
        {{"srp", "", ""}, U'.', U','},
        {{"fr", "", ""}, U'.', U','},
        {{"", "", ""}, U'.', U','},
    };
    // Mixed-case codes must match, while "srp", which merely starts with "sr", must not.
    for (const auto& r : rows) {
        auto s = SymbolsFor(r.locale);
        EXPECT_EQ(s.Decimal, r.decimal) << r.locale.Tag();
        EXPECT_EQ(s.Group, r.group) << r.locale.Tag();
    }
}

TEST(NewFormatter, FirstPatternErrorWins) {
    struct Row {
        // The rows with several bad patterns fix the parsing order. With quantity "z", amount "y"
        // and date "EEE" all bad, "y" is reported, although the quantity field comes before the
        // amount in the struct.
        FormatSpec spec;
        const char* want;  // "" = valid
    } rows[] = {
        {{40, "#,##0.00", "", "#,##0.00", "", kCyrl}, ""},
        {{40, "", "", "#,##0.00", "", kCyrl}, "invalid number pattern \"\""},
        {{40, "#,##0.00", "", "", "", kCyrl}, "invalid number pattern \"\""},
        {{40, "x", "", "y", "EEE", kCyrl}, "invalid number pattern \"x\""},
        {{40, "#,##0.00", "z", "y", "EEE", kCyrl}, "invalid number pattern \"y\""},
        {{40, "#,##0.00", "z", "#,##0.00", "EEE", kCyrl}, "invalid number pattern \"z\""},
        {{40, "#,##0.00", "", "#,##0.00", "EEE", kCyrl}, "invalid date pattern \"EEE\": unsupported letter 'E'"},
    };
    for (const auto& r : rows) {
        auto f = NewFormatter(r.spec);
        if (std::string_view(r.want).empty()) {
            EXPECT_TRUE(f) << f.error().Text();
            continue;
        }
        ASSERT_FALSE(f);
        // rfind from position 0 compares only the start, so the message may carry further detail
        // after the expected text.
        EXPECT_EQ(f.error().Text().rfind(r.want, 0), 0u) << f.error().Text();
    }
    auto f = NewFormatter({40, "#,##0.00", "", "#,##0.00", "", kCyrl});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->RowLength(), 40);
    // The fraction is rounded to at most three digits, 1234.568, and then written with the comma
    // and point of the locale.
    EXPECT_EQ(f->Qty(MustParse("1234.5678")), "1.234,568");  // the default quantity pattern
    EXPECT_EQ(f->DateTime(model::LocalDateTime::Of(2025, 3, 7, 9, 5, 4)), "");
}

TEST(Layout, CenterPadAndFill) {
    struct Row {
        std::string text;
        long width;
        std::string fill;
        std::string want;
    } rows[] = {
        {"abc", 8, " ", "  abc   "},
        {"abcdefgh", 8, " ", "abcdefgh"},
        {"abcdefghij", 8, " ", "abcdefghij"},
        {"abc", 0, " ", "abc"},
        {"", 7, "=-", "=-==-=-"},
        {"", 3, "", "   "},
        {"ПФР", 8, " ", "  ПФР   "},
        {"ab", 6, "ђа", "ђаabђа"},
    };
    // An odd remainder goes to the right: "abc" in 8 leaves 5 blanks, 2 before and 3 after. The
    // fill starts afresh on each side, so "=-" over 7 gives "=-=" and then "=-=-". An empty fill
    // counts as blanks.
    for (const auto& r : rows) EXPECT_EQ(center(r.text, r.width, r.fill), r.want) << r.text << "/" << r.width;

    // Four letters but eight bytes: three blanks show that characters are counted.
    EXPECT_EQ(padLeft("Цена", 7), "   Цена");
    EXPECT_EQ(padRight("Цена", 7, "-"), "Цена---");
    EXPECT_EQ(padLeft("Цена", 3), "Цена");
    EXPECT_EQ(padLeft("\xff", 3), "  \xff");  // an invalid byte is one character
    // The last repetition is cut to reach exactly the requested length.
    EXPECT_EQ(repeatTo("abc", 7), "abcabca");
    EXPECT_EQ(repeatTo("abc", 0), "");
}

TEST(Layout, WordWrap) {
    struct Row {
        std::string text;
        long width;
        std::vector<std::string> want;
    } rows[] = {
        {"", 5, {""}},
        {"abc", 5, {"abc"}},
        {"abcde", 5, {"abcde"}},
        {"abc def", 5, {"abc", "def"}},
        {"  abc", 5, {"  abc"}},              // the last line keeps its leading blanks
        {"   abcdef", 5, {"abcde", "f"}},     // blanks at a line start are dropped
        {"ab  cdefg", 5, {"ab ", "cdefg"}},   // a blank before the break blank stays
        {"abc ", 3, {"abc", ""}},
        {"abc", 0, {"a", "b", "c"}},
        {"a\nbcdefg", 5, {"a\nbcd", "efg"}},  // only U+0020 breaks
        {"a\tb c", 3, {"a\tb", "c"}},
        {"Ђорђе Вук", 5, {"Ђорђе", "Вук"}},
        {"\xff\xfe abc", 2, {"\uFFFD\uFFFD", "ab", "c"}},
    };
    // Other edges in the table: width 0 still advances one character per line, a blank that ends a
    // full line leaves an empty last line, and a line feed counts towards the width, so "a\nbcd"
    // fills 5.
    for (const auto& r : rows) EXPECT_EQ(wordWrapLines(r.text, r.width), r.want) << r.text << "/" << r.width;
    EXPECT_EQ(wordWrap("abc def", 5), "abc\r\ndef");
}

TEST(Layout, SplitLinesAndCapitalize) {
    struct Row {
        std::string text;
        std::vector<std::string> want;
    } rows[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"a\n\n", {"a"}},
        {"\n\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb", {"a\rb"}},
    };
    // Empty lines at the end are dropped but one line always remains, empty lines in the middle
    // stay, and a carriage return alone does not end a line.
    for (const auto& r : rows) EXPECT_EQ(splitLines(r.text), r.want) << r.text;

    EXPECT_EQ(capitalize(""), "");
    EXPECT_EQ(capitalize("дан"), "Дан");
    // The digraph has a title-case form distinct from its upper-case one, and the title-case form
    // is expected.
    EXPECT_EQ(capitalize("ǆak"), "ǅak");
    // The literal is split because a hex escape would otherwise take in the letters a and b as
    // further hex digits.
    EXPECT_EQ(capitalize("\xff" "ab"), "\xff" "ab");
    EXPECT_EQ(capitalize("1a"), "1a");
}

TEST(Formatter, TitleLineCenterSeparator) {
    Formatter f = Make();
    // The text has 14 characters, 16 with its blanks, which leaves 24 for the fill, 12 on each
    // side.
    EXPECT_EQ(f.Title("ФИСКАЛНИ РАЧУН"), Rep("=", 12) + " ФИСКАЛНИ РАЧУН " + Rep("=", 12));
    EXPECT_EQ(f.Title("ab", "-"), Rep("-", 18) + " ab " + Rep("-", 18));
    EXPECT_EQ(f.Title("ab", ""), Rep(" ", 18) + " ab " + Rep(" ", 18));
    // With the two blanks this is exactly 40 characters, so no fill remains.
    const std::string t38(38, 'x');
    EXPECT_EQ(f.Title(t38), " " + t38 + " ");
    // An absent value still brings both surrounding blanks, leaving 38 for the fill.
    EXPECT_EQ(f.Title(Value()), Rep("=", 19) + "  " + Rep("=", 19));

    EXPECT_EQ(f.Line("abc"), Rep(" ", 18) + "abc" + Rep(" ", 19));
    const std::string long50(50, 'y');
    EXPECT_EQ(f.Line(long50), long50);

    Formatter f8 = Make(8);
    EXPECT_EQ(f8.Center("abc"), "  abc   ");
    EXPECT_EQ(f8.Center("abcdefgh"), "abcdefgh");
    // Each wrapped line is centred by itself: "defghij" has one spare blank, which goes right, and
    // "x" has seven, 3 before and 4 after.
    EXPECT_EQ(f8.Center("abc defghij x"), "  abc   \r\ndefghij \r\n   x    ");
    EXPECT_EQ(f8.Center(MustParse("1.50")), "  1.50  ");  // text of a decimal, not formatted

    EXPECT_EQ(f.Separator("-"), Rep("-", 40));
    EXPECT_EQ(f.Separator(""), Rep(" ", 40));
    EXPECT_EQ(Make(7).Separator("=-"), "=-==-=-");
}

TEST(Formatter, Emp) {
    Formatter f = Make();
    struct Row {
        Value v;
        std::string want;
    } rows[] = {
        {"ab c", "A b   c"},
        {"дневни", "Д н е в н и"},
        {"ДНЕВНИ ИЗВЕШТАЈ", "Д Н Е В Н И   И З В Е Ш Т А Ј"},
        {"", ""},
        {Value(), ""},
        {"\xff" "a", "\xff a"},
        {int64_t{12}, "1 2"},
    };
    // Only the first letter is capitalised, a blank in the text ends up as three, and an invalid
    // byte counts as one character.
    for (const auto& r : rows) EXPECT_EQ(f.Emp(r.v), r.want) << tmpl::ToText(r.v);
}

TEST(Formatter, RightAndLeft) {
    Formatter cyrl = Make(40, kCyrl);
    Formatter en = Make(40, kEnglish);
    // "1,234.50" takes 8 of the 40 characters. Both locales and the boxed value must give this
    // same row.
    const std::string want = Rep(" ", 32) + "1,234.50";
    EXPECT_EQ(cyrl.Right(MustParse("1234.5")), want);
    EXPECT_EQ(en.Right(MustParse("1234.5")), want);
    EXPECT_EQ(cyrl.Right(Ptr(MustParse("1234.5"))), want);
    // An integer gets the two fraction digits as well, so "7.00" needs only two blanks to reach 6.
    EXPECT_EQ(cyrl.Right(int64_t{7}, 6), "  7.00");
    EXPECT_EQ(cyrl.Right("Цена", 7), "   Цена");
    EXPECT_EQ(cyrl.Right("Количина", 4), "Количина");
    EXPECT_EQ(cyrl.Right(Value(), 3), "   ");
    // Left keeps the plain text of the decimal, with neither grouping nor a second fraction digit.
    EXPECT_EQ(cyrl.Left(MustParse("1234.5"), 8), "1234.5  ");
    EXPECT_EQ(cyrl.Left("Ђ", 3), "Ђ  ");
    EXPECT_EQ(cyrl.Left("x"), "x" + Rep(" ", 39));
}

TEST(Formatter, Numbers) {
    Formatter cyrl = Make(40, kCyrl);
    Formatter en = Make(40, kEnglish);
    struct Row {
        Value v;
        std::string number, integer, amountCyrl, amountEn, qtyCyrl, rate;
    } rows[] = {
        {MustParse("1234.5"), "1,234.50", "", "1.234,50", "1,234.50", "1.234,5", "1234.5%"},
        {MustParse("-1234567.005"), "-1,234,567.01", "", "-1.234.567,01", "-1,234,567.01", "-1.234.567,005",
         "-1234567.005%"},
        {MustParse("20.00"), "20.00", "", "20,00", "20.00", "20", "20.00%"},
        {int64_t{42}, "42.00", "42", "42,00", "42.00", "42", "42%"},
        {int64_t{-5}, "-5.00", "-5", "-5,00", "-5.00", "-5", "-5%"},
        {Ptr(int64_t{42}), "42.00", "42", "42,00", "42.00", "42", "42%"},
        {Ptr(MustParse("0.5")), "0.50", "", "0,50", "0.50", "0,5", "0.5%"},
        {"12", "", "", "", "", "", ""},
        {true, "", "", "", "", "", ""},
        {Value(), "", "", "", "", "", ""},
        {Value::Null(), "", "", "", "", "", ""},
    };
    // The row ending in .005 shows halves rounded away from zero at two digits, while the
    // three-digit quantity pattern keeps them. For 20.00 the optional quantity digits vanish but
    // Rate keeps them. The text "12" is not a number to any of these methods.
    for (const auto& r : rows) {
        const std::string in = tmpl::ToText(r.v);
        EXPECT_EQ(cyrl.Number(r.v), r.number) << in;
        EXPECT_EQ(en.Number(r.v), r.number) << in;
        EXPECT_EQ(cyrl.Integer(r.v), r.integer) << in;
        EXPECT_EQ(cyrl.Amount(r.v), r.amountCyrl) << in;
        // Compared with the amount column because Make uses the same pattern for both.
        EXPECT_EQ(cyrl.Price(r.v), r.amountCyrl) << in;
        EXPECT_EQ(en.Amount(r.v), r.amountEn) << in;
        EXPECT_EQ(cyrl.Qty(r.v), r.qtyCyrl) << in;
        EXPECT_EQ(cyrl.Rate(r.v), r.rate) << in;
    }
}

TEST(Formatter, ExtremeIntegers) {
    Formatter f = Make();
    // The magnitude of this value does not fit in int64_t, so a formatter that negated it in 64
    // bits would get the digits wrong.
    const Value min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(f.Integer(min), "-9223372036854775808");
    EXPECT_EQ(f.Number(min), "-9,223,372,036,854,775,808.00");
    EXPECT_EQ(f.Amount(min), "-9.223.372.036.854.775.808,00");
    EXPECT_EQ(f.Rate(min), "-9223372036854775808%");
}

TEST(Formatter, Dec) {
    Formatter f = Make();
    auto d = f.Dec("12.50");
    ASSERT_TRUE(d);
    // The trailing zero survives parsing, so the scale of the text is kept.
    EXPECT_EQ(d->String(), "12.50");
    auto zero = f.Dec("0");
    ASSERT_TRUE(zero);
    EXPECT_EQ(f.Amount(*zero), "0,00");
    auto bad = f.Dec("abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "decimal: invalid number \"abc\"");
    // An absent value reads as the empty text, which is not a number, so Dec fails instead of
    // giving zero.
    EXPECT_FALSE(f.Dec(Value()));
}

TEST(Formatter, Times) {
    Formatter f = Make();
    Formatter empty = Make(40, kCyrl, "");
    // Single letters print without leading zeros, and SSS takes the first three digits of the
    // nanoseconds: 123456789 gives 123.
    Formatter fine = Make(40, kCyrl, "yy-M-d H:m:s.SSS");
    const auto local = model::LocalDateTime::Of(2025, 3, 7, 9, 5, 4, 123456789);
    struct Row {
        Value v;
        std::string dateTime, date, fine;
    } rows[] = {
        {local, "07.03.2025. 09:05:04", "07.03.2025.", "25-3-7 9:5:4.123"},
        {Ptr(local), "07.03.2025. 09:05:04", "07.03.2025.", "25-3-7 9:5:4.123"},
        // An instant is read in the fiscal zone, or in UTC when it is shown in UTC.
        {local.AtZone(), "07.03.2025. 09:05:04", "07.03.2025.", "25-3-7 9:5:4.123"},
        {local.AtZone().WithStyle(model::StyleUTC), "07.03.2025. 08:05:04", "07.03.2025.", "25-3-7 8:5:4.123"},
        {model::LocalDateTime::Of(2025, 7, 31, 23, 30).AtZone().WithStyle(model::StyleUTC), "31.07.2025. 21:30:00",
         "31.07.2025.", "25-7-31 21:30:0.000"},
        {model::LocalDate::Of(2005, 11, 30), "30.11.2005. 00:00:00", "30.11.2005.", "05-11-30 0:0:0.000"},
        {"2025-03-07T09:05:04", "", "", ""},
        {MustParse("1"), "", "", ""},
        {Value(), "", "", ""},
    };
    // The UTC rows are one hour behind the local time in March and two in July, so a fixed offset
    // would fail one of them.
    for (const auto& r : rows) {
        const std::string in = tmpl::ToText(r.v);
        EXPECT_EQ(f.DateTime(r.v), r.dateTime) << in;
        EXPECT_EQ(f.Date(r.v), r.date) << in;
        EXPECT_EQ(fine.DateTime(r.v), r.fine) << in;
        EXPECT_EQ(empty.DateTime(r.v), "") << in;
        // Date has its own fixed pattern and must work even when the date-time pattern is empty.
        EXPECT_EQ(empty.Date(r.v), r.date) << in;
    }
}

TEST(Formatter, List) {
    Formatter f = Make();
    EXPECT_EQ(f.List(Value()), "()");
    EXPECT_EQ(f.List(Value::Null()), "()");
    EXPECT_EQ(f.List(tmpl::List{}), "()");
    EXPECT_EQ(f.List(tmpl::List{"Ђ", "A"}), "(Ђ,A)");
    EXPECT_EQ(f.List(Ptr(tmpl::List{"Е"})), "(Е)");
    // A single text is shown like a list of one item.
    EXPECT_EQ(f.List("Ђ"), "(Ђ)");
}

TEST(Formatter, LayoutRows) {
    Formatter f = Make();
    // Together they fill the row of 40 exactly, leaving no blank between them, so this pair must
    // wrap.
    const std::string l30(30, 'a'), r10(10, 'b');
    struct Row {
        Value left, right;
        std::string want;
    } rows[] = {
        {"abcde", "123456", "abcde" + Rep(" ", 29) + "123456"},
        {"abcde", "", "abcde" + Rep(" ", 35)},
        {"", "", Rep(" ", 40)},
        {"За уплату", "1.234,50", "За уплату" + Rep(" ", 23) + "1.234,50"},
        {std::string(39, 'a'), "", std::string(39, 'a') + " "},
        {l30, r10, l30 + Rep(" ", 10) + "\r\n" + Rep(" ", 30) + r10},
        {std::string(39, 'a'), "b", std::string(39, 'a') + " \r\n" + Rep(" ", 39) + "b"},
        {"Назив артикла са дугим именом", "Укупно 123,00",
         "Назив артикла са дугим именом Укупно    \r\n" + Rep(" ", 34) + "123,00"},
        // Existing line ends split the wrapped text into lines first.
        {"a\r\nb" + std::string(40, 'c'), "x",
         "a" + Rep(" ", 39) + "\r\nb" + std::string(39, 'c') + "\r\n" + Rep(" ", 37) + "c x"},
        {MustParse("1.50"), int64_t{3}, "1.50" + Rep(" ", 35) + "3"},
        {Ptr(std::string("a")), Ptr(std::string("b")), "a" + Rep(" ", 38) + "b"},
    };
    // The right text may itself be divided: 29 and 13 characters do not fit, the break falls
    // before "123,00", and only that part is moved to the right edge of the last row.
    for (const auto& r : rows) {
        auto got = f.Layout(r.left, r.right);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, r.want) << tmpl::ToText(r.left) << " | " << tmpl::ToText(r.right);
    }
    // Covers absent and null on either side; the rows above show that an empty text is accepted.
    for (const auto& [l, r] : std::vector<std::pair<Value, Value>>{
             {"a", Value()}, {Value(), "b"}, {"a", Value::Null()}, {Value::Null(), Value::Null()}}) {
        auto got = f.Layout(l, r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), "layout: missing value");
    }
}

TEST(Formatter, WrapPadsEveryRow) {
    Formatter f = Make();
    struct Row {
        Value v;
        std::string want;
    } rows[] = {
        {"", Rep(" ", 40)},
        {Value(), Rep(" ", 40)},
        {std::string(50, 'x'), std::string(40, 'x') + "\r\n" + std::string(10, 'x') + Rep(" ", 30)},
        {"Ђак\r\nb\n\n", "Ђак" + Rep(" ", 37) + "\r\nb" + Rep(" ", 39)},
        {"a\n\nb", "a" + Rep(" ", 39) + "\r\n" + Rep(" ", 40) + "\r\nb" + Rep(" ", 39)},
        {"\xff", "\uFFFD" + Rep(" ", 39)},
    };
    // Even an empty or absent value gives one blank row. Line ends at the end of the text add no
    // rows, an empty line in the middle does, and an invalid byte comes out as the replacement
    // character.
    for (const auto& r : rows) EXPECT_EQ(f.Wrap(r.v), r.want) << tmpl::ToText(r.v);
}

// The function table as templates call it.
class Funcs : public ::testing::Test {
protected:
    // Parses with the zero table and executes with that of a real formatter. Failures come back as
    // marked text, so a table row can expect one like any other output.
    std::string Render(const std::string& src, const Value& data = Value(), int row = 20) {
        auto t = tmpl::Template::Parse("t", src, ParseFuncs());
        if (!t) return "<parse: " + t.error().Text() + ">";
        // The formatter is a temporary, so the table works here only because it holds its own
        // copy.
        auto out = t->Execute(data, Make(row).funcs(messages.For(DefaultLocale())));
        if (!out) return "<exec: " + out.error().Text() + ">";
        return *out;
    }
    Messages messages{""};
};

TEST_F(Funcs, TableHasEveryFunction) {
    const tmpl::Funcs& parse = ParseFuncs();
    // A new template function has to be added to this list by hand; a name absent here goes
    // unnoticed.
    for (const char* name : {"title", "center", "line", "emp", "right", "left", "number", "integer", "dec", "price",
                             "qty", "amount", "rate", "dateTime", "date", "list", "separator", "layout", "wrap", "msg",
                             "concat", "strlen"})
        EXPECT_TRUE(parse.Has(name)) << name;
    // The parse-time table works too, with zero values and no texts.
    auto t = tmpl::Template::Parse("t", R"([[msg "Cash"]]|[[separator "-"]]|[[right 5]])", parse);
    ASSERT_TRUE(t);
    auto out = t->Execute(Value(), parse);
    ASSERT_TRUE(out) << out.error().Text();
    // Without texts msg is empty, and a row of 0 leaves nothing of the separator or the padding.
    // The number still prints because Number does not use the formatter's own patterns.
    EXPECT_EQ(*out, "||5.00");
}

TEST_F(Funcs, Calls) {
    auto labels = Value::MapOf({{"Labels", tmpl::List{"Ђ", "Е"}}, {"Ptr", Value::Null()}});
    struct Row {
        const char* src;
        std::string want;
    } rows[] = {
        {R"([[title "ab"]])", Rep("=", 8) + " ab " + Rep("=", 8)},
        {R"([[title "ab" "-" "ignored"]])", Rep("-", 8) + " ab " + Rep("-", 8)},
        {R"([[right "x" 3 "ignored"]])", "  x"},
        {R"([[right "x" "3"]])", Rep(" ", 19) + "x"},
        {R"([[left "x" 3]])", "x  "},
        {R"([[msg "Cash"]])", "Готовина"},
        {R"([[msg "no-such-key"]])", ""},
        {R"([[msg 1]])", ""},
        {R"([[concat "a" 1 (dec "2.50") .Ptr "ђ"]])", "a12.50ђ"},
        {R"([[concat]])", ""},
        {R"([[strlen "ђак"]])", "3"},
        {R"([[if gt (strlen "ђак") 2]]long[[end]])", "long"},
        {R"([[amount (dec "1234.5")]])", "1.234,50"},
        {R"([[integer 42]])", "42"},
        {R"([[list .Labels]])", "(Ђ,Е)"},
        {R"([[layout "a" "b"]])", "a" + Rep(" ", 18) + "b"},
        {R"([["ab c" | emp]])", "A b   c"},
        {R"([[dec "x"]])", "<exec: "},
        {R"([[layout "a" .Ptr]])", "<exec: "},
    };
    // With a row of 20, the width "3" given as text is ignored and "x" is padded to the whole row.
    // Surplus arguments to title and right are accepted without effect.
    for (const auto& r : rows) {
        std::string got = Render(r.src, labels);
        if (r.want.starts_with("<exec: ")) {
            EXPECT_TRUE(got.starts_with("<exec: ")) << r.src << " -> " << got;
            continue;
        }
        EXPECT_EQ(got, r.want) << r.src;
    }
    // The table checks only that execution failed; these two lines check that the formatter's own
    // message reaches the caller.
    EXPECT_NE(Render(R"([[dec "x"]])").find("decimal: invalid number \"x\""), std::string::npos);
    EXPECT_NE(Render(R"([[layout "a" .Ptr]])", labels).find("layout: missing value"), std::string::npos);
}

}  // namespace

// Every row the formatter lays out has exactly the row's length in characters, whatever the
// script: Cyrillic takes two bytes a letter, so counting bytes shows here at once.
TEST(Formatter, RowsCountCharactersAtEveryLength) {
    // Same language as the Cyrillic locale, hence the same symbols, so one expected amount serves
    // both scripts.
    const Locale latin{"sr", "RS", "Latin"};
    struct Script {
        Locale locale;
        std::string label, text;
    } scripts[] = {
        {kCyrl, "Укупан износ", "Артикал са веома дугачким називом који не стаје у један ред рачуна"},
        {latin, "Ukupan iznos", "Artikal sa veoma dugačkim nazivom koji ne staje u jedan red računa"},
    };
    // Label and amount have 12 characters each: they wrap at 16 and share one row at 40 and 200.
    for (int row : {16, 40, 200}) {
        for (const auto& s : scripts) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " " << s.label);
            Formatter f = Make(row, s.locale);
            const std::string amount = f.Amount(MustParse("1234567.891"));
            EXPECT_EQ(amount, "1.234.567,89");
            auto checkRows = [&](const std::string& out) {
                for (const auto& line : text::Split(out, "\r\n"))
                    EXPECT_EQ(text::RuneCount(line), static_cast<size_t>(row)) << line;
            };
            auto two = f.Layout(s.label, amount);
            ASSERT_TRUE(two) << two.error().Text();
            checkRows(*two);
            // The amount contains no blank and is shorter than the narrowest row, so wrapping must
            // leave it in one piece.
            EXPECT_NE(two->find(amount), std::string::npos);
            const std::string wrapped = f.Wrap(s.text);
            checkRows(wrapped);
            // No word is lost or split when it fits a row.
            std::string words;
            // Joins the trimmed rows with single blanks; the result equals the original only if
            // each break fell on a blank. This needs sample texts whose words are all at most 16
            // characters long.
            for (const auto& line : text::Split(wrapped, "\r\n")) {
                std::string_view t = text::TrimSpace(line);
                if (!words.empty() && !t.empty()) words += ' ';
                words += t;
            }
            EXPECT_EQ(words, s.text);
            const std::string centred = f.Center(s.label);
            EXPECT_LE(text::RuneCount(centred), static_cast<size_t>(row));
            // The label fits even the narrowest row, so Center gives a single line and trimming
            // restores the label.
            EXPECT_EQ(text::TrimSpace(centred), s.label);
        }
    }
}

}  // namespace kvirn::esdc::journal
