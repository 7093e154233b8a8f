/*
 * Tests the tax calculation and the choice of tax group against hand-worked amounts, a second
 * implementation in Python and moments around the groups' start dates. Small builders turn decimal
 * text into categories, items and groups, so that a test row reads as its figures. Group()
 * supplies the rates of the worked examples and of the generated items; the Python script holds
 * its own copy of the rates it uses, so the two must change together. Expected amounts are
 * compared as text, scale included, except against Python, where both sides are first brought to
 * one scale.
 */
#include "esdc/tax/tax.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdcerr/sdcerr.hpp"

namespace kvirn::esdc::tax {
namespace {

using decimal::Decimal;
using decimal::MustParse;
using model::InvoiceItem;
using model::LocalDateTime;
using model::TaxCategoryType;
using model::TaxGroup;

// A rate as the tests write it. The text keeps its scale, so "20.00" is expected back as "20.00"
// and not "20"; a nullopt label stands for a rate that has none.
struct Rate {
    std::optional<std::string> label;
    const char* rate;
};

// Rates get the ids 1, 2, 3 in list order. The category id is ten times the order id, so a tax
// item that carried the wrong one would show 20 where 2 is expected.
model::TaxCategory Category(TaxCategoryType type, std::optional<std::string> name, int64_t order, std::vector<Rate> rates) {
    model::TaxCategory c;
    c.CategoryType = type;
    c.Name = name;
    c.OrderID = order;
    c.CategoryID = order * 10;
    std::vector<model::TaxRate> out;
    for (const Rate& r : rates) out.push_back(model::TaxRate{static_cast<int64_t>(out.size()) + 1, MustParse(r.rate), r.label});
    c.TaxRates = out;
    return c;
}

// N1 10%, N2 20% and NZ 0% on net; T1 10% and T2 10.005% on total; Q1 10 and Q2 0.25 per unit.
TaxGroup Group() {
    TaxGroup g;
    g.GroupID = 3;
    g.ValidFrom = LocalDateTime::Of(2024, 1, 1);
    // The last category has an unset type and no name. Its label U is defined, so using it is no
    // error, yet it must neither earn tax nor enter a divisor: 120 with U and N2 gives N2 = 120 *
    // 20 / 120 = 20, where counting U's 5 would give 120 * 20 / 125 = 19.2.
    g.TaxCategories = std::vector<model::TaxCategory>{
        Category(TaxCategoryType::TaxOnNet, "PDV", 1, {{"N1", "10"}, {"N2", "20.00"}, {"NZ", "0"}}),
        Category(TaxCategoryType::TaxOnTotal, "Promet", 2, {{"T1", "10"}, {"T2", "10.005"}}),
        Category(TaxCategoryType::AmountPerQty, "Akciza", 3, {{"Q1", "10"}, {"Q2", "0.25"}}),
        Category(TaxCategoryType::Unset, std::nullopt, 4, {{"U", "5"}}),
    };
    return g;
}

// The unit price is set to the total whatever the quantity, so the expected amounts hold only when
// the tax is worked out from TotalAmount: Item("3", "330", ...) stands for 330 in all, not 990.
InvoiceItem Item(const char* quantity, const char* total, std::vector<std::string> labels) {
    InvoiceItem i;
    i.Name = "item";
    i.Quantity = MustParse(quantity);
    i.UnitPrice = MustParse(total);
    i.TotalAmount = MustParse(total);
    i.Labels = std::move(labels);
    return i;
}

// label=amount pairs in result order.
std::string Amounts(const std::vector<model::InvoiceTaxItem>& taxes) {
    // String() keeps trailing zeros, so the joined text also pins the scale: a rounded amount
    // reads 20.0000, an unrounded per-unit amount reads 30.
    std::string out;
    for (const auto& t : taxes) out += fmt::format("{}{}={}", out.empty() ? "" : " ", t.Label, t.Amount.String());
    return out;
}

// The base is the total less the per-unit amounts. Without an on-total label, a net label gets
// base * rate / (100 + sum of the net rates), rounded once: 130 with N1 and N2 gives N1 = 130 * 10
// / 130 = 10. With an on-total label, the net is first taken out as base / (1 + sum of the total
// rates / 100), and each label's fraction is rounded to four places before it multiplies that net.
TEST(CalculateTaxes, WorkedExamples) {
    struct Row {
        const char* name;
        std::vector<InvoiceItem> items;
        const char* want;
    };
    // 132 with N2 and T1 has the net 132 / 1.1 = 120; N2's fraction 20 / 120 becomes 0.1667, hence
    // 20.0040 and not 20. 110.01 with T2 turns 0.10005 into 0.1001, so the net is 110.01 / 1.1001
    // = 100 and the tax 10.0100. 0.0003 with N2 is exactly 0.00005 and goes to 0.0001, while
    // 0.00029 falls to zero. Each item is rounded before the sum: N2 on 120 and 60 is 20 + 9.2308.
    // Quantity times rate is not rounded: 1.001 * 0.25 = 0.25025.
    const Row rows[] = {
        {"on net", {Item("1", "120", {"N2"})}, "N2=20.0000"},
        {"two on net", {Item("1", "130", {"N1", "N2"})}, "N1=10.0000 N2=20.0000"},
        {"on total only", {Item("1", "110", {"T1"})}, "T1=10.0000"},
        {"on total before on net", {Item("1", "132", {"N2", "T1"})}, "N2=20.0040 T1=12.0000"},
        {"per quantity and on net", {Item("3", "330", {"Q1", "N2"})}, "Q1=30 N2=50.0000"},
        {"per quantity is exact", {Item("1.001", "10", {"Q2", "N2"})}, "Q2=0.25025 N2=1.6250"},
        {"per quantity, on total and on net", {Item("2", "152", {"Q1", "T1", "N2"})}, "Q1=20 T1=12.0000 N2=20.0040"},
        {"same label on two items is summed", {Item("1", "120", {"N2"}), Item("1", "60", {"N2", "N1"})},
         "N2=29.2308 N1=4.6154"},
        {"first use order, not group order", {Item("1", "110", {"N1"}), Item("1", "120", {"N2"})},
         "N1=10.0000 N2=20.0000"},
        {"first use order reversed", {Item("1", "120", {"N2"}), Item("1", "110", {"N1"})}, "N2=20.0000 N1=10.0000"},
        {"rate fraction rounded first", {Item("1", "110.01", {"T2"})}, "T2=10.0100"},
        {"half rounds away from zero", {Item("1", "0.0003", {"N2"})}, "N2=0.0001"},
        {"negative half rounds away from zero", {Item("1", "-0.0003", {"N2"})}, "N2=-0.0001"},
        {"below half rounds down", {Item("1", "0.00029", {"N2"})}, "N2=0.0000"},
        {"zero rate", {Item("1", "100", {"NZ", "N2"})}, "NZ=0.0000 N2=16.6667"},
        {"refund amounts like a sale", {Item("2", "240", {"N2"}), Item("1", "99.99", {"N1"})}, "N2=40.0000 N1=9.0900"},
        {"unknown category type stays zero", {Item("1", "120", {"U", "N2"})}, "U=0 N2=20.0000"},
    };
    for (const Row& row : rows) {
        auto taxes = CalculateTaxes(row.items, Group());
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(taxes) << row.name << ": " << taxes.error().Text();
        EXPECT_EQ(Amounts(*taxes), row.want) << row.name;
    }
}

TEST(CalculateTaxes, TaxItemCarriesCategoryAndRate) {
    // T1 comes first on the item, so its tax item is at index 0 although its category stands
    // second in the group.
    auto taxes = CalculateTaxes(std::vector{Item("1", "132", {"T1", "N2"})}, Group());
    ASSERT_TRUE(taxes);
    ASSERT_EQ(taxes->size(), 2u);
    const auto& t = (*taxes)[0];
    EXPECT_EQ(t.CategoryType, TaxCategoryType::TaxOnTotal);
    EXPECT_EQ(t.CategoryName, "Promet");
    EXPECT_EQ(t.CategoryOrderID, 2);
    EXPECT_EQ(t.Rate.String(), "10");
    EXPECT_EQ((*taxes)[1].Rate.String(), "20.00");
    EXPECT_EQ((*taxes)[1].CategoryName, "PDV");
}

TEST(CalculateTaxes, LabelResolution) {
    // The duplicate goes in after the group's own categories, with another type, rate and name, so
    // that picking it for N2 would be visible in the category name.
    TaxGroup g = Group();
    // A second category that defines N2 again, and a rate without label.
    g.TaxCategories->push_back(Category(TaxCategoryType::TaxOnTotal, "Dup", 9, {{"N2", "50"}, {std::nullopt, "1"}}));

    auto taxes = CalculateTaxes(std::vector{Item("1", "120", {"N2"})}, g);
    ASSERT_TRUE(taxes);
    EXPECT_EQ((*taxes)[0].CategoryName, "PDV");  // the first rate in group order

    // The rate without a label is 1 on total, so 101 gives the net 101 / 1.01 = 100 and the tax
    // 1.0000. The result text starts with "=" because the label before it is empty.
    taxes = CalculateTaxes(std::vector{Item("1", "101", {""})}, g);
    ASSERT_TRUE(taxes);
    EXPECT_EQ(Amounts(*taxes), "=1.0000");  // an absent rate label is the empty label

    taxes = CalculateTaxes(std::vector{Item("1", "120", {"n2"})}, g);
    ASSERT_FALSE(taxes);  // labels match exactly; the typed request has upper-cased them
}

// The error must name the first undefined label in reading order, item by item and label by label,
// with both positions counted from zero. A defined label ahead of it, such as N2 before X, still
// counts towards the index.
TEST(CalculateTaxes, UndefinedLabel) {
    struct Row {
        const char* name;
        TaxGroup group;
        std::vector<InvoiceItem> items;
        LabelError want;
    };
    TaxGroup empty;
    Row rows[] = {
        {"second label of the second item", Group(), {Item("1", "1", {"N1"}), Item("1", "1", {"N2", "X"})}, {"X", 1, 1}},
        {"first undefined stops", Group(), {Item("1", "1", {"Y", "N1"}), Item("1", "1", {"X"})}, {"Y", 0, 0}},
        {"empty group", empty, {Item("1", "1", {"N1"})}, {"N1", 0, 0}},
        {"group without categories list", TaxGroup{}, {Item("1", "1", {"A"})}, {"A", 0, 0}},
    };
    // Gives the third row a list that is present but empty, while the fourth keeps no list at all.
    // Both must report the label as undefined. The change is made on the row's own copy of the
    // group, which is why the rows are not const.
    rows[2].group.TaxCategories = std::vector<model::TaxCategory>{};
    for (const Row& row : rows) {
        auto taxes = CalculateTaxes(row.items, row.group);
        ASSERT_FALSE(taxes) << row.name;
        const auto* le = taxes.error().As<LabelError>();
        // A null pointer here would mean that the error does not carry a LabelError; the test must
        // stop before the fields are read.
        ASSERT_NE(le, nullptr) << row.name;
        EXPECT_EQ(le->Label, row.want.Label) << row.name;
        EXPECT_EQ(le->Item, row.want.Item) << row.name;
        EXPECT_EQ(le->Index, row.want.Index) << row.name;
        EXPECT_EQ(taxes.error().Text(), "tax label not defined: " + row.want.Label) << row.name;
        // An undefined label has no status code of its own at this level; the code reads as empty.
        EXPECT_EQ(sdcerr::Code(taxes.error()), "") << row.name;
    }
}

// A rate of -100 makes the divisor zero in both formulas: 100 + (-100) for a net label, 1 + (-100
// / 100) for an on-total label. The call must return a failure rather than divide.
TEST(CalculateTaxes, ZeroDivisorIsAnErrorNotACrash) {
    TaxGroup g;
    g.TaxCategories = std::vector<model::TaxCategory>{
        Category(TaxCategoryType::TaxOnNet, "N", 1, {{"N", "-100"}}),
        Category(TaxCategoryType::TaxOnTotal, "T", 2, {{"T", "-100"}}),
    };
    EXPECT_FALSE(CalculateTaxes(std::vector{Item("1", "10", {"N"})}, g));
    EXPECT_FALSE(CalculateTaxes(std::vector{Item("1", "10", {"T"})}, g));
}

TEST(CalculateTaxes, NoItemsNoTaxes) {
    auto taxes = CalculateTaxes({}, Group());
    ASSERT_TRUE(taxes);
    EXPECT_TRUE(taxes->empty());
}

// The formulas evaluated independently by Python's decimal module (ROUND_HALF_UP is half
// away from zero there) over generated items.
TEST(CalculateTaxes, AgreesWithPythonDecimal) {
    // The check needs an interpreter at this fixed path; without one the test is skipped, not
    // failed.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // Each label here must also be in the script's rates table, or the script ends with a KeyError
    // and a non-zero status. That is why U is left out. The sets cover each formula alone and
    // combined.
    const char* labelsets[] = {"N2", "N1 N2", "T1", "T2", "N2 T1", "N1 T2", "Q1 N2", "Q2 T1 N1", "Q1 Q2 T2 N1 N2", "NZ"};
    // A fixed seed and a plain linear generator give the same items on each run, so a mismatch can
    // be reproduced. The low 33 bits are dropped because they vary least in such a generator.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed](uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    std::vector<InvoiceItem> items;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // Adding 1 keeps the quantity above zero. At the top of the range the fraction is written
        // with four digits: 1000 gives "5.1000", which is simply 5.1.
        const std::string qty = fmt::format("{}.{:03}", next(20), next(1000) + 1);
        // Totals are drawn independently of the quantity, so with Q1 the base can turn negative:
        // quantity 10 and total 50 leave 50 - 100 = -50. That exercises rounding away from zero on
        // the negative side too.
        const std::string total = fmt::format("{}.{:02}", next(100000), next(100));
        const std::string labels = labelsets[next(std::size(labelsets))];
        std::vector<std::string> split;
        // Splits at single spaces. The last word ends at the string's size, which moves p to size
        // + 1 and ends the loop.
        for (size_t p = 0, q; p <= labels.size(); p = q + 1) {
            q = labels.find(' ', p);
            if (q == std::string::npos) q = labels.size();
            split.push_back(labels.substr(p, q - p));
        }
        items.push_back(Item(qty.c_str(), total.c_str(), split));
        // The script reads the same decimal text as Item() was given, so neither side passes
        // through binary floating point.
        input += qty + ";" + total + ";" + labels + "\n";
    }
    auto taxes = CalculateTaxes(items, Group());
    ASSERT_TRUE(taxes);

    const std::string dir = ::testing::TempDir();
    const std::string inPath = dir + "/kvirn_tax_in.txt", pyPath = dir + "/kvirn_tax.py";
    std::FILE* f = std::fopen(inPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(input.c_str(), f);
    std::fclose(f);
    f = std::fopen(pyPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script works with 200 digits, so a quotient is still practically exact when r4 rounds it
    // to four places. It keeps its own list of labels in first-use order, which puts the result
    // order under test as well as the amounts.
    std::fputs(R"PY(
import sys
from decimal import Decimal as D, ROUND_HALF_UP, getcontext
getcontext().prec = 200
rates = {'N1': ('N', D('10')), 'N2': ('N', D('20.00')), 'NZ': ('N', D('0')),
         'T1': ('T', D('10')), 'T2': ('T', D('10.005')), 'Q1': ('Q', D('10')), 'Q2': ('Q', D('0.25'))}
r4 = lambda x: x.quantize(D('0.0001'), rounding=ROUND_HALF_UP)
amount, order = {}, []
for line in open(sys.argv[1]):
    qty, total, labels = line.strip().split(';')
    qty, total, labels = D(qty), D(total), labels.split()
    for l in labels:
        if l not in amount: amount[l] = D(0); order.append(l)
    n = [l for l in labels if rates[l][0] == 'N']
    t = [l for l in labels if rates[l][0] == 'T']
    q = [l for l in labels if rates[l][0] == 'Q']
    sn = sum((rates[l][1] for l in n), D(0)); st = sum((rates[l][1] for l in t), D(0))
    base = total
    for l in q:
        amount[l] += qty * rates[l][1]; base -= qty * rates[l][1]
    if not t:
        for l in n: amount[l] += r4(base * rates[l][1] / (100 + sn))
    else:
        net = r4(base / (1 + r4(st / 100)))
        for l in t: amount[l] += r4(net * r4(rates[l][1] / 100))
        for l in n: amount[l] += r4(net * r4(rates[l][1] / (100 + sn)))
for l in order: print(l, amount[l].normalize())
)PY",
               f);
    std::fclose(f);

    FILE* p = ::popen(("/usr/bin/python3 " + pyPath + " " + inPath).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output was read to its end above, so the script cannot be stuck on a full pipe here. A
    // Python error shows up as a non-zero status.
    ASSERT_EQ(::pclose(p), 0) << out;

    // Equal by value: both sides written at scale 10.
    std::string mine;
    // Scale 10 loses nothing: a quantity has at most four decimals and a per-unit rate two, so
    // sums need at most six, and the other amounts have four.
    for (const auto& t : *taxes) mine += t.Label + " " + t.Amount.SetScale(10).PlainString() + "\n";
    std::string theirs;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = out.substr(pos, nl - pos);
        const size_t sp = line.find(' ');
        // normalize() may print an exponent, such as 1E+1 for 10, so the text is parsed and
        // written out again instead of being compared as it stands.
        theirs += line.substr(0, sp) + " " + MustParse(line.substr(sp + 1)).SetScale(10).PlainString() + "\n";
    }
    EXPECT_EQ(mine, theirs);
}

// --- tax group choice ---

TaxGroup G(int64_t id, LocalDateTime from) {
    TaxGroup g;
    g.GroupID = id;
    g.ValidFrom = from;
    return g;
}

// The text must be a valid instant, as the result is dereferenced unchecked.
model::Instant At(const char* text) { return *model::ParseInstant(text); }

// The latest group stands last, and group 9 has a larger id than 7 but an earlier start, so
// neither list position nor id alone gives the right answer. Groups 7 and 5 share a start to test
// the tie.
const std::vector<TaxGroup> kGroups = {
    G(9, LocalDateTime::Of(2023, 1, 1)),
    G(7, LocalDateTime::Of(2024, 1, 1)),
    G(5, LocalDateTime::Of(2024, 1, 1)),
    G(11, LocalDateTime::Of(2024, 6, 1)),
};

TEST(CurrentTaxGroup, StrictlyBeforeNowInTheFiscalZone) {
    struct Row {
        const char* now;
        int64_t want;  // 0: none
    };
    // Belgrade is one hour ahead of UTC in winter and two in summer, so a local midnight is 23:00Z
    // on 31 December but 22:00Z on 31 May. Exactly at the start the earlier group still applies; a
    // nanosecond later is enough to switch.
    const Row rows[] = {
        {"2022-12-31T23:00:00Z", 0},  // exactly 2023-01-01T00:00 in Belgrade
        {"2022-12-31T23:00:00.000000001Z", 9},
        {"2023-12-31T23:00:00Z", 9},
        {"2023-12-31T23:00:01Z", 7},  // two groups from the same moment: the larger id
        {"2024-05-31T22:00:00Z", 7},  // 2024-06-01T00:00 summer time
        {"2024-05-31T22:00:01Z", 11},
        {"2024-06-01T00:00:00+02:00", 7},
        {"2030-01-01T00:00:00Z", 11},
    };
    for (const Row& row : rows) {
        auto g = CurrentTaxGroup(kGroups, At(row.now));
        EXPECT_EQ(g ? g->GroupID : 0, row.want) << row.now;
    }
    EXPECT_FALSE(CurrentTaxGroup({}, At("2030-01-01T00:00:00Z")));
}

TEST(TaxGroupFor, Choice) {
    const std::optional<std::string> number = "AB12CD34-AB12CD34-5";
    // In 2030 the current group is 11, so a row that expects 9 or 7 proves that the referent date
    // was used.
    const auto now = At("2030-01-01T00:00:00Z");
    struct Row {
        const char* name;
        std::optional<std::string> number;
        std::optional<LocalDateTime> dt;
        int64_t want;
    };
    // Number and date count only together; with either one missing or the number empty, the
    // current group is taken. The comparison is strict here too: a referent at 2024-01-01T00:00
    // gets 9, one nanosecond later it gets 7.
    const Row rows[] = {
        {"no referent", std::nullopt, std::nullopt, 11},
        {"date without number", std::nullopt, LocalDateTime::Of(2023, 6, 1), 11},
        {"date with empty number", "", LocalDateTime::Of(2023, 6, 1), 11},
        {"number without date", number, std::nullopt, 11},
        {"referent in 2023", number, LocalDateTime::Of(2023, 6, 1), 9},
        {"referent at a group's start", number, LocalDateTime::Of(2024, 1, 1), 9},
        {"referent just after", number, LocalDateTime::Of(2024, 1, 1, 0, 0, 0, 1), 7},
        {"wall clocks without zone", number, LocalDateTime::Of(2024, 6, 1, 0, 0, 1), 11},
        {"referent after every group", number, LocalDateTime::Of(2029, 1, 1), 11},
    };
    for (const Row& row : rows) {
        auto g = TaxGroupFor(kGroups, row.number, row.dt, now);
        ASSERT_TRUE(g) << row.name << ": " << g.error().Text();
        EXPECT_EQ(g->GroupID, row.want) << row.name;
    }
}

TEST(TaxGroupFor, Failures) {
    const std::optional<std::string> number = "AB12CD34-AB12CD34-5";
    struct Row {
        const char* name;
        std::vector<TaxGroup> groups;
        std::optional<std::string> number;
        std::optional<LocalDateTime> dt;
        const char* now;
        const char* want;
    };
    // An empty list is reported the same way with or without a referent. The message writes the
    // referent's time without a zone and with trailing zeros of the fraction cut: 500,000,000
    // nanoseconds appear as ".5".
    const Row rows[] = {
        {"no groups", {}, std::nullopt, std::nullopt, "2030-01-01T00:00:00Z", "Couldn't find any tax groups"},
        {"no groups, referent", {}, number, LocalDateTime::Of(2024, 1, 1), "2030-01-01T00:00:00Z",
         "Couldn't find any tax groups"},
        {"referent before every group", kGroups, number, LocalDateTime::Of(2023, 1, 1), "2030-01-01T00:00:00Z",
         "Couldn't find appropriate tax group for referentDocumentDT = 2023-01-01T00:00:00"},
        {"referent with fraction", kGroups, number, LocalDateTime::Of(2020, 1, 1, 10, 0, 0, 500'000'000),
         "2030-01-01T00:00:00Z", "Couldn't find appropriate tax group for referentDocumentDT = 2020-01-01T10:00:00.5"},
        {"nothing valid yet", kGroups, std::nullopt, std::nullopt, "2020-01-01T00:00:00Z", "No tax group is valid yet"},
    };
    for (const Row& row : rows) {
        auto g = TaxGroupFor(row.groups, row.number, row.dt, At(row.now));
        ASSERT_FALSE(g) << row.name;
        EXPECT_EQ(g.error().Text(), row.want) << row.name;
        // The failure must be of the fiscal error type and still have an empty code.
        EXPECT_NE(g.error().As<sdcerr::Error>(), nullptr) << row.name;
        EXPECT_EQ(sdcerr::Code(g.error()), "") << row.name;
    }
}

}  // namespace
}  // namespace kvirn::esdc::tax
