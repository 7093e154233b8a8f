/*
 * Checks the sums of Summary and the JSON of the report records. Sums are compared as decimal
 * text, so the number of fraction digits counts too, and the JSON is compared as whole strings,
 * which pins key order, nulls and omitted keys. Each test builds on one running object, so a step
 * depends on the state the earlier ones left.
 */
#include "model/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kvirn::model {
namespace {

Decimal D(std::string_view s) { return decimal::MustParse(s); }

// Category and rate are fixed, so the cases differ only in label and amount.
InvoiceTaxItem TaxItem(std::string label, std::string_view amount) {
    return InvoiceTaxItem{.CategoryType = TaxCategoryType::TaxOnTotal,
                          .Label = std::move(label),
                          .Amount = D(amount),
                          .Rate = D("20.00"),
                          .CategoryName = "VAT",
                          .CategoryOrderID = 3};
}

ItemDTO Item(std::vector<Text> labels, Text total) {
    ItemDTO i;
    i.Labels = std::move(labels);
    i.TotalAmount = std::move(total);
    return i;
}

// Follows one Summary through adding invoice tax, posting item totals and subtracting, in that
// order.
TEST(Summary, TaxItems) {
    Summary s;
    EXPECT_EQ(s.TotalTax().String(), "0");
    // The two A amounts meet in one entry, 1.20 + 0.3 = 1.50, and Б gets the second.
    s.AddInvoiceTax(TaxItem("A", "1.20"));
    s.AddInvoiceTax(TaxItem("A", "0.3"));
    s.AddInvoiceTax(TaxItem("Б", "2"));
    ASSERT_EQ(s.TaxItems->size(), 2u);
    // The amount keeps its two digits as 1.50, while the total is a plain 0 since no item has been
    // posted yet.
    EXPECT_EQ(Marshal(s.TaxItems->at(0)), R"({"amount":1.50,"total":0,"categoryName":"VAT","categoryOrderId":3,)"
                                          R"("categoryType":1,"label":"A","rate":20.00})");
    EXPECT_EQ(s.TotalTax().String(), "3.50");

    // Items add their totals to the tax item of their first label, upper-cased.
    EXPECT_TRUE(s.AddItemTotal(Item({Text::Of("a"), Text::Of("Б")}, Text::Of("10.5"))));
    // Finds Б from a lower-case б, so the upper-casing has to cover Cyrillic and not just ASCII.
    EXPECT_TRUE(s.AddItemTotal(Item({Text::Of("б")}, Text::Of("1"))));
    EXPECT_TRUE(s.AddItemTotal(Item({Text::Of("X")}, Text::Of("not a number"))));  // no tax item X
    // With an empty label list, or none at all as in the next call, the method returns before it
    // parses the total.
    EXPECT_TRUE(s.AddItemTotal(Item({}, Text::Of("bad"))));
    EXPECT_TRUE(s.AddItemTotal(ItemDTO{}));
    // Label A exists, so now the total is parsed and its error comes back. A leading blank and an
    // empty text are refused as well, not read as a number or as 0.
    auto bad = s.AddItemTotal(Item({Text::Of("A")}, Text::Of("12.5x")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), R"(decimal: invalid number "12.5x")");
    EXPECT_EQ(s.AddItemTotal(Item({Text::Of("A")}, Text::Of(" 1"))).error().Text(),
              R"(decimal: invalid number " 1")");
    EXPECT_EQ(s.AddItemTotal(Item({Text::Of("A")}, Text{})).error().Text(), "decimal: empty number");
    // Still 10.5: the three failed calls added nothing.
    EXPECT_EQ(s.TaxItems->at(0).Total.String(), "10.5");
    // Only the 1 from б; the 10.5 of the first item did not go to its second label.
    EXPECT_EQ(s.TaxItems->at(1).Total.String(), "1");

    // 1.50 - 0.50 = 1.00 and 10.5 - 0.5 = 10.0, with the trailing zeros kept.
    SummaryTaxItem sub{.Amount = D("0.50"), .Total = D("0.5"), .Label = "A"};
    s.SubtractTax(sub);
    EXPECT_EQ(s.TaxItems->at(0).Amount.String(), "1.00");
    EXPECT_EQ(s.TaxItems->at(0).Total.String(), "10.0");
    sub.Label = "Z";
    // Subtracting an unknown label must not create an entry, whereas AddTax with the same value
    // appends one.
    s.SubtractTax(sub);
    EXPECT_EQ(s.TaxItems->size(), 2u);
    s.AddTax(sub);
    ASSERT_EQ(s.TaxItems->size(), 3u);
    EXPECT_EQ(s.TaxItems->at(2).Label, "Z");
    // Adds to the copy just appended: 0.50 + 1 = 1.50 and 0.5 + 2 = 2.5.
    s.AddTax(SummaryTaxItem{.Amount = D("1"), .Total = D("2"), .Label = "Z", .Rate = D("99")});
    EXPECT_EQ(s.TaxItems->at(2).Amount.String(), "1.50");
    EXPECT_EQ(s.TaxItems->at(2).Total.String(), "2.5");
    EXPECT_EQ(s.TaxItems->at(2).Rate.String(), "0");  // the first entry's fields stay
}

TEST(Summary, PaymentsAndMerge) {
    Summary into;
    into.InvoiceCount = 1;
    // Card goes in first here but second in the other summary; the merged list has to keep the
    // order of the target.
    into.AddPayment({PaymentType::Card, D("1")});
    Summary other;
    other.InvoiceCount = 2;
    other.AddPayment({PaymentType::Cash, D("10")});
    other.AddPayment({PaymentType::Card, D("5")});
    other.AddInvoiceTax(TaxItem("A", "1"));
    into.Merge(other);
    EXPECT_EQ(Marshal(into), R"({"invoiceCount":3,"payments":[{"paymentType":2,"amount":6},)"
                             R"({"paymentType":1,"amount":10}],"taxItems":[{"amount":1,"total":0,)"
                             R"("categoryName":"VAT","categoryOrderId":3,"categoryType":1,"label":"A","rate":20.00}]})");
    EXPECT_EQ(into.TotalPayments().String(), "16");
    // There is no Voucher entry, so the list keeps its two payments.
    into.SubtractPayment({PaymentType::Voucher, D("1")});
    EXPECT_EQ(into.Payments->size(), 2u);
    // 10 - 10.50 = -0.50: the result may be negative.
    into.SubtractPayment({PaymentType::Cash, D("10.50")});
    EXPECT_EQ(into.Payments->at(1).Amount.String(), "-0.50");
    EXPECT_EQ(Summary{}.TotalPayments().String(), "0");
    EXPECT_EQ(Marshal(Summary{}), R"({"invoiceCount":0,"payments":null,"taxItems":null})");
}

TEST(Report, LeavesAbsentFieldsOut) {
    Report r;
    r.DateTime = LocalDateTime::Of(2024, 3, 5, 23, 59, 59);
    r.UID = "AB12CD34";
    // Title and StartDate are set to show that they do not reach the JSON.
    r.Title = "Dnevni izveštaj";
    r.StartDate = LocalDate::Of(2024, 3, 1);
    EXPECT_EQ(Marshal(r), R"({"dateTime":"2024-03-05T23:59:59","uid":"AB12CD34"})");
    // A list that is present but empty is left out just like an absent one.
    r.PerTransactionType.emplace();
    EXPECT_EQ(Marshal(r), R"({"dateTime":"2024-03-05T23:59:59","uid":"AB12CD34"})");
    TransactionTypeSummary t;
    t.InvoiceType = InvoiceType::Copy;
    t.TransactionType = TransactionType::Refund;
    t.InvoiceCount = 4;
    // A payment of 0 still makes an entry, so it shows up in the JSON below.
    t.AddPayment({PaymentType::Other, D("0")});
    r.PerTransactionType->push_back(t);
    // A present 0 is written, unlike an absent number.
    r.Number = 0;
    EXPECT_EQ(Marshal(r), R"({"number":0,"dateTime":"2024-03-05T23:59:59","perTransactionType":[{"invoiceType":2,)"
                          R"("transactionType":1,"invoiceCount":4,"payments":[{"paymentType":0,"amount":0}],)"
                          R"("taxItems":null}],"uid":"AB12CD34"})");
    // A flat object reads back into the same sums, keys in any case.
    TransactionTypeSummary back;
    // An enum is read from its name as well as from its number, and the empty list comes back as
    // [] while the missing payments stay null.
    ASSERT_TRUE(json::Unmarshal(R"({"INVOICECOUNT":4,"invoiceType":"copy","transactionType":1,"taxItems":[]})", back));
    EXPECT_EQ(back.InvoiceCount, 4);
    EXPECT_EQ(back.InvoiceType, InvoiceType::Copy);
    EXPECT_EQ(Marshal(back), R"({"invoiceType":2,"transactionType":1,"invoiceCount":4,"payments":null,"taxItems":[]})");
    // Memory-only fields are never read.
    Report read;
    // Keys without a table entry are skipped without failing the read, and Journal matches its key
    // despite the capital.
    ASSERT_TRUE(json::Unmarshal(R"({"title":"x","startDate":"2024-01-01","Journal":"j"})", read));
    EXPECT_EQ(read.Title, "");
    EXPECT_FALSE(read.StartDate);
    EXPECT_EQ(read.Journal, "j");
}

}  // namespace
}  // namespace kvirn::model
