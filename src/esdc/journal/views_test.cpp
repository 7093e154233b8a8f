/*
 * Checks the journal views on records built in memory: the advance arithmetic, the lenient reading
 * of POS text, the sums of a signed invoice and the JSON form of the journal options. The template
 * test runs a report view through ValueOf and real template text, so it covers the getter names as
 * well. Records are declared before their views and outlive them, because the views keep pointers.
 */
#include "esdc/journal/views.hpp"

#include <gtest/gtest.h>

#include "lib/tmpl/tmpl.hpp"

namespace kvirn::esdc::journal {
namespace {

using decimal::MustParse;
using model::Text;

// Keeps an absent value distinct from "0", which the rows without a total or an advance depend on.
std::optional<Decimal> Dec(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    return MustParse(*s);
}

// A POS sale of the given total, paid with the amounts, and an optional advance.
struct Pos {
    // An AgentView points into these three members, so the Pos has to stay in scope as long as the
    // view.
    model::InvoiceRequestDTO req;
    model::InvoiceResponse resp;
    JournalOptions opts;
};

Pos Sale(std::optional<std::string_view> total, std::vector<std::string_view> paid,
         std::optional<std::string_view> advance) {
    Pos p;
    p.resp.TotalAmount = Dec(total);
    // The list is created even when nothing was paid, so those rows test an empty list, not a
    // missing one.
    p.req.Payment.emplace();
    for (auto a : paid) p.req.Payment->push_back({MustParse(a), Text::Of("Cash")});
    p.opts.Advance = Dec(advance);
    return p;
}

// In "part advance", 50 + 30 + 20 equals the total of 100, so refund and remainder are both 0, yet
// the advance alone doesn't cover it. In "advance above total", 120 - 100 gives a refund of 20
// with nothing paid.
TEST(AgentView, AdvanceArithmetic) {
    struct Row {
        std::string_view name;
        std::optional<std::string_view> total;
        std::vector<std::string_view> paid;
        std::optional<std::string_view> advance;
        std::string_view refund, remaining;
        bool covered;
    } rows[] = {
        {"part advance", "100", {"50", "30"}, "20", "0", "0", false},
        {"advance covers", "100", {}, "100", "0", "0", true},
        {"scales differ", "100", {}, "100.00", "0", "0", true},
        {"change without advance", "80.50", {"100"}, std::nullopt, "19.50", "0", false},
        {"advance above total", "100", {}, "120", "20", "0", false},
        {"advance below total", "100", {"10"}, "60", "0", "30", false},
        {"no total", std::nullopt, {"5"}, std::nullopt, "5", "0", false},
    };
    for (const auto& r : rows) {
        Pos p = Sale(r.total, r.paid, r.advance);
        AgentView v(p.req, &p.opts, p.resp);
        // Compared with Cmp and not as text, so a different number of decimals doesn't fail the
        // row.
        EXPECT_EQ(v.PaymentRefund().Cmp(MustParse(r.refund)), 0) << r.name << ": " << v.PaymentRefund().String();
        EXPECT_EQ(v.Remaining().Cmp(MustParse(r.remaining)), 0) << r.name << ": " << v.Remaining().String();
        EXPECT_EQ(v.IsCoveredByAdvance(), r.covered) << r.name;
    }
    // Without options there is no advance at all.
    Pos p = Sale("100", {"100"}, std::nullopt);
    // The rows above pass options whose advance may be absent; here the options pointer itself is
    // null.
    AgentView v(p.req, nullptr, p.resp);
    EXPECT_FALSE(v.Advance());
    EXPECT_FALSE(v.IsCoveredByAdvance());
    EXPECT_TRUE(v.PaymentRefund().IsZero());
}

// Names are accepted in any of the letter cases tried, and numbers as text: "3" is Training and
// "1" is Refund. "9", "x" and the empty string match nothing and end at Normal and Sale, just like
// missing fields.
TEST(AgentView, EnumerationsParsedLeniently) {
    struct Row {
        std::optional<std::string_view> invoiceType, transactionType;
        std::string_view wantInvoice, wantTx;
        bool fiscal;
        std::string_view sign;
    } rows[] = {
        {"proforma", "refund", "Proforma", "Refund", false, "-"},
        {"3", "1", "Training", "Refund", false, "-"},
        {"ADVANCE", "Sale", "Advance", "Sale", true, ""},
        {"9", "7", "Normal", "Sale", true, ""},
        {"x", "", "Normal", "Sale", true, ""},
        {std::nullopt, std::nullopt, "Normal", "Sale", true, ""},
        {"Copy", "0", "Copy", "Sale", false, ""},
    };
    for (const auto& r : rows) {
        model::InvoiceRequestDTO req;
        // An absent row value leaves the request field null, which is a different input from the
        // empty string in the row before it.
        if (r.invoiceType) req.InvoiceType = Text::Of(std::string(*r.invoiceType));
        if (r.transactionType) req.TransactionType = Text::Of(std::string(*r.transactionType));
        model::InvoiceResponse resp;
        AgentView v(req, nullptr, resp);
        EXPECT_EQ(v.InvoiceType(), r.wantInvoice);
        EXPECT_EQ(v.TransactionType(), r.wantTx);
        EXPECT_EQ(v.IsFiscalInvoice(), r.fiscal);
        EXPECT_EQ(v.Sign(), r.sign);
    }
}

TEST(AgentView, OptionalTextsAndItems) {
    model::InvoiceRequestDTO req;
    // Blanks only, to show that trimming comes before the test for emptiness.
    req.BuyerID = Text::Of("   ");
    req.BuyerCostCenterID = Text::Of(" 12 ");
    req.Cashier = Text::Of("");
    req.InvoiceNumber = Text{};
    req.DateAndTimeOfIssue = Text::Of("not a time");
    req.ReferentDocumentDT = Text::Of("2026-12-14T08:09:10");
    req.Payment.emplace();
    req.Payment->push_back({std::nullopt, Text::Of("card")});
    // The payment type is given by number here and by lower-case name in the line above; both must
    // resolve.
    req.Payment->push_back({MustParse("2.5"), Text::Of("6")});
    req.Items.emplace();
    // Packs the odd inputs into one item: an empty GTIN, a null name, an unreadable quantity, a
    // missing amount and lower-case labels. The second item has no labels at all.
    req.Items->push_back({Text::Of(""), Text{}, Text::Of("abc"), Text::Of("1.20"), Text{}, std::vector{Text::Of("ђ"), Text::Of("a")}});
    req.Items->push_back({Text{}, Text::Of("Хлеб"), Text::Of("2"), Text::Of("3"), Text::Of("6"), std::nullopt});
    model::InvoiceResponse resp;
    AgentView v(req, nullptr, resp);

    EXPECT_FALSE(v.BuyerID());
    EXPECT_EQ(v.BuyerCostCenterID(), "12");
    ASSERT_TRUE(v.Cashier());  // present though empty
    EXPECT_EQ(*v.Cashier(), "");
    EXPECT_FALSE(v.PosNumber());
    EXPECT_FALSE(v.PosDateTime());
    ASSERT_TRUE(v.ReferentDocumentDT());
    EXPECT_EQ(v.ReferentDocumentDT()->String(), "2026-12-14T08:09:10");

    auto pays = v.Payments();
    ASSERT_EQ(pays.size(), 2u);
    EXPECT_EQ(pays[0].Type(), "Card");
    EXPECT_FALSE(pays[0].Amount());
    EXPECT_EQ(pays[1].Type(), "MobileMoney");
    EXPECT_EQ(v.TotalPayments().String(), "2.5");  // the absent amount skipped

    auto items = v.Items();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].GTIN());  // present though empty
    EXPECT_FALSE(items[0].Name());
    EXPECT_TRUE(items[0].Quantity().IsZero());  // "abc"
    EXPECT_EQ(items[0].Price().String(), "1.20");
    EXPECT_TRUE(items[0].Amount().IsZero());     // missing
    // Normalizing changes the letter case but keeps the order sent.
    EXPECT_EQ(items[0].Labels(), (std::vector<std::string>{"Ђ", "A"}));
    EXPECT_FALSE(items[1].GTIN());
    EXPECT_TRUE(items[1].Labels().empty());
}

// Covers the signed invoice, whose fields are already typed, so nothing is parsed; what is tested
// is the handling of empty texts, the sums and the time conversion.
TEST(InvoiceView, DerivedValues) {
    Invoice inv;
    inv.Request.BuyerID = "";
    inv.Request.Cashier = "";
    inv.Request.InvoiceNumber = "POS-1";
    inv.TransactionType = model::TransactionType::Refund;
    inv.InvoiceType = model::InvoiceType::Advance;
    inv.Subject.City = "Београд";
    // Set to a different text so the District check below proves that the view reads City.
    inv.Subject.District = "unused";
    inv.Request.Payment = std::vector<model::InvoicePayment>{{MustParse("1.10"), model::PaymentType::Cash},
                                                              {std::nullopt, model::PaymentType::Card},
                                                              {MustParse("2"), model::PaymentType::Voucher}};
    inv.TaxItems = {{model::TaxCategoryType::TaxOnNet, "Ђ", MustParse("1.5"), MustParse("20"), "О-ПДВ", 6},
                    {model::TaxCategoryType::TaxOnNet, "Е", MustParse("0.25"), MustParse("10"), std::nullopt, 7}};
    // 2026-12-15T09:20:30Z is 10:20:30 in the fiscal zone.
    inv.SdcDateTime = model::Instant::FromUnix(1797326430);
    InvoiceView v(inv);

    EXPECT_TRUE(v.IsFiscalInvoice());
    EXPECT_EQ(v.Sign(), "-");
    EXPECT_EQ(v.TransactionType(), "Refund");
    EXPECT_EQ(v.InvoiceType(), "Advance");
    EXPECT_FALSE(v.BuyerID());
    // An empty cashier stays present, while the equally empty buyer is absent.
    ASSERT_TRUE(v.Cashier());
    EXPECT_EQ(v.PosNumber(), "POS-1");
    EXPECT_EQ(v.District(), "Београд");
    // The sum keeps the larger scale: 1.10 + 2 gives "3.10", with the card payment lacking an
    // amount left out.
    EXPECT_EQ(v.TotalPayments().String(), "3.10");
    EXPECT_EQ(v.TotalTax().String(), "1.75");
    EXPECT_EQ(v.SdcDateTime().String(), "2026-12-15T10:20:30");
}

// The views as templates see them, with the names custom templates use.
TEST(Views, TemplateValues) {
    model::Report r;
    // Fields not set below keep their defaults, which is why the second summary appears as a Sale.
    r.PerTransactionType = std::vector<model::TransactionTypeSummary>(3);
    (*r.PerTransactionType)[0].InvoiceType = model::InvoiceType::Training;
    (*r.PerTransactionType)[0].TransactionType = model::TransactionType::Refund;
    (*r.PerTransactionType)[1].InvoiceType = model::InvoiceType::Copy;
    (*r.PerTransactionType)[1].Payments = std::vector<model::SummaryPayment>{{model::PaymentType::Check, MustParse("4")}};
    (*r.PerTransactionType)[2].InvoiceType = model::InvoiceType::Proforma;
    (*r.PerTransactionType)[2].TransactionType = model::TransactionType::Refund;
    ReportView view(r);

    // Wraps the view anew on each run, so texts set between runs take effect. An execution error
    // is returned as text, which lets a check expect one.
    auto run = [&](std::string_view text) -> std::string {
        auto t = tmpl::Template::Parse("t", text);
        EXPECT_TRUE(t) << t.error().Text();
        auto out = t->Execute(ValueOf(view));
        if (!out) return "error: " + out.error().Text();
        return *out;
    };
    // A report without a total summary.
    EXPECT_EQ(run("[[.Total.InvoiceCount]] [[len .Total.Payments]] [[len .Total.TaxItems]] "
                  "[[.Total.TotalPayments]] [[.Total.TotalTax]]"),
              "0 0 0 0 0");
    // Without bound texts the heading key is the two initials.
    EXPECT_EQ(run("[[range .PerTransactionType]][[.TransactionTypeExt]][[.Sign]] [[end]]"), "TR- CS PR- ");
    // An enum value can be printed through Name or directly, and both give the name.
    EXPECT_EQ(run("[[range .PerTransactionType]][[.InvoiceType.Name]]/[[.TransactionType]] [[end]]"),
              "Training/Refund Copy/Sale Proforma/Refund ");
    EXPECT_EQ(run("[[range (index .PerTransactionType 1).Payments]][[.PaymentType.Name]]=[[.Amount]][[end]]"),
              "Check=4");
    // Compares just the prefix, so the wording of the message may change freely.
    EXPECT_EQ(run("[[.Nope]]").substr(0, 6), "error:");

    auto messages = NewMessages("");
    Bound cyrl = messages->For(DefaultLocale());
    // The view stores the address, so cyrl has to live until the last run that uses it.
    view.SetTexts(&cyrl);
    EXPECT_EQ(run("[[range .PerTransactionType]][[.TransactionTypeExt]] [[end]]"), "ОР КП РР ");
    // A language without these texts gives an empty heading, not the initials, which appear only
    // when no texts are bound. The angle brackets make the empty results visible.
    Bound none = messages->For(Locale{"en", "", "US"});
    view.SetTexts(&none);
    EXPECT_EQ(run("[[range .PerTransactionType]]<[[.TransactionTypeExt]]>[[end]]"), "<><><>");
}

}  // namespace
}  // namespace kvirn::esdc::journal

namespace kvirn::esdc::journal {
namespace {

TEST(JournalOptions, ReadFromJson) {
    JournalOptions o;
    // The advance is sent as a JSON string and the advance tax as a number; both must be read,
    // with the decimals kept as written.
    auto r = json::Unmarshal(R"({"print":false,"preamble":"Добро дошли","message":"Хвала","advance":"100.00",)"
                             R"("advanceTax":16.67,"a4Printer":"HP","identification":{"identifier":"123",)"
                             R"("format":"EAN13","position":"top"}})",
                             o);
    ASSERT_TRUE(r) << r.error().Text();
    // Present with the value false, which differs from being absent.
    EXPECT_EQ(o.Print, false);
    EXPECT_EQ(o.Preamble, "Добро дошли");
    EXPECT_EQ(o.Message, "Хвала");
    ASSERT_TRUE(o.Advance && o.AdvanceTax);
    EXPECT_EQ(o.Advance->String(), "100.00");
    EXPECT_EQ(o.AdvanceTax->String(), "16.67");
    EXPECT_EQ(o.A4Printer, "HP");
    ASSERT_TRUE(o.Identification);
    EXPECT_EQ(o.Identification->Identifier, "123");
    EXPECT_EQ(o.Identification->Format, "EAN13");
    EXPECT_EQ(o.Identification->Position, "top");

    // An empty object is valid input and leaves the options unset.
    JournalOptions empty;
    ASSERT_TRUE(json::Unmarshal("{}", empty));
    EXPECT_FALSE(empty.Print || empty.Advance || empty.Identification);
}

}  // namespace
}  // namespace kvirn::esdc::journal
