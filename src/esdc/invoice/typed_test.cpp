// The typed form of a request that passed the field rules.
#include <functional>

#include <gtest/gtest.h>

#include "esdc/invoice/validate.hpp"

namespace kvirn::esdc::invoice {
namespace {

using model::InvoiceRequestDTO;
using model::ItemDTO;
using model::PaymentDTO;
using model::Text;

// Makes a present text; a default Text{} serves as the absent one in these tests.
Text T(std::string s) { return Text::Of(std::move(s)); }

// The base that each test copies and then alters. The blanks around GTIN and Name and the absent
// third label are there to show what conversion keeps. The amounts agree with each other: 1.500 at
// 80.00 is 120, which is also what the card payment covers. Cashier, the buyer fields, the
// document numbers, the dates and Options are left unset, and AbsentStaysAbsent depends on that.
InvoiceRequestDTO Request() {
    InvoiceRequestDTO r;
    r.InvoiceType = T("Normal");
    r.TransactionType = T("Sale");
    ItemDTO i;
    i.GTIN = T(" 12345678 ");
    i.Name = T(" Mleko ");
    i.Quantity = T("1.500");
    i.UnitPrice = T("80.00");
    i.TotalAmount = T("120");
    i.Labels = std::vector<Text>{T("a"), T("b"), Text{}};
    r.Items = std::vector<ItemDTO>{i};
    r.Payment = std::vector<PaymentDTO>{PaymentDTO{decimal::MustParse("120.00"), T("card")}};
    return r;
}

// A fixed present, so results do not depend on the machine's clock. The readable dates used below
// all lie before it.
const model::Instant kNow = *model::ParseInstant("2024-06-01T12:00:00+02:00");

// Goes through Validate rather than the conversion declared in typed.hpp, so these tests see field
// codes on refusal and the typed form on success.
Result<model::InvoiceRequest> Typed(const InvoiceRequestDTO& r) { return Validate(r, {}, kNow); }

// The entries of a refusal, each "property=code,code", separated by blanks.
std::string Refusal(const Result<model::InvoiceRequest>& r) {
    // A pass, or an error that is not a ValidationError, comes out in angle brackets, so a failed
    // comparison shows which of them happened instead of an empty list.
    if (r) return "<passed>";
    const auto* ve = r.error().As<ValidationError>();
    if (!ve) return "<" + r.error().Text() + ">";
    std::string out;
    for (const auto& e : ve->Errors) {
        std::string codes;
        // The separator goes in front of each code but the first, so two codes read "2800,2805". A
        // property without a list of codes ends at its "=".
        for (const auto& c : e.Errors.value_or(std::vector<std::string>{})) codes += (codes.empty() ? "" : ",") + c;
        out += (out.empty() ? "" : " ") + e.Property.value_or("") + "=" + codes;
    }
    return out;
}

// Fills the optional fields that Request() leaves unset, then checks each one's typed value, above
// all which blanks survive: those of Cashier, GTIN and Name do, those around BuyerID do not.
TEST(Typed, ConvertsEveryField) {
    InvoiceRequestDTO r = Request();
    r.Cashier = T(" Ana ");
    r.BuyerID = T("\t10:123456789 ");
    r.BuyerCostCenterID = T(" \u00a0CC ");
    r.InvoiceNumber = T("  ");
    // Blanks alone trim to a text that is present but empty, which differs from the absent value
    // checked in AbsentStaysAbsent.
    r.ReferentDocumentNumber = T("AB12CD34-AB12CD34-5");
    // The fraction .5 is half a second, expected below as 500'000'000 nanoseconds. The blanks
    // around the date-time do not stop it from being read.
    r.ReferentDocumentDT = T(" 2024-05-01T10:20:30.5 ");
    r.DateAndTimeOfIssue = T("2024-05-02T08:00:00+02:00");
    r.Options = model::InvoiceOptions{T("1"), {}};

    auto typed = Typed(r);
    ASSERT_TRUE(typed) << typed.error().Text();
    EXPECT_EQ(typed->Cashier, " Ana ");
    EXPECT_EQ(typed->BuyerID, "10:123456789");
    EXPECT_EQ(typed->BuyerCostCenterID, "\u00a0CC");  // only bytes up to the blank are trimmed
    EXPECT_EQ(typed->InvoiceNumber, "");
    EXPECT_EQ(typed->ReferentDocumentNumber, "AB12CD34-AB12CD34-5");
    EXPECT_EQ(typed->ReferentDocumentDT, model::LocalDateTime::Of(2024, 5, 1, 10, 20, 30, 500'000'000));
    EXPECT_EQ(typed->DateAndTimeOfIssue, model::LocalDateTime::Of(2024, 5, 2, 8, 0, 0));
    EXPECT_EQ(typed->InvoiceType, model::InvoiceType::Normal);
    EXPECT_EQ(typed->TransactionType, model::TransactionType::Sale);
    ASSERT_TRUE(typed->Options);
    EXPECT_EQ(typed->Options->OmitQRCodeGen, T("1"));

    ASSERT_EQ(typed->Payment->size(), 1u);
    EXPECT_EQ((*typed->Payment)[0].PaymentType, model::PaymentType::Card);
    EXPECT_EQ((*typed->Payment)[0].Amount->String(), "120.00");

    ASSERT_EQ(typed->Items->size(), 1u);
    const model::InvoiceItem& item = (*typed->Items)[0];
    EXPECT_EQ(item.GTIN, " 12345678 ");
    EXPECT_EQ(item.Name, " Mleko ");
    EXPECT_EQ(item.Quantity.String(), "1.500");  // the scale as written
    EXPECT_EQ(item.UnitPrice.String(), "80.00");
    EXPECT_EQ(item.TotalAmount.String(), "120");
    // The labels come back in upper case, and the absent third one as an empty text, so the count
    // stays three.
    EXPECT_EQ(item.Labels, (std::vector<std::string>{"A", "B", ""}));
}

TEST(Typed, AbsentStaysAbsent) {
    // Of the fields checked here Request() sets only GTIN, so that one has to be cleared by hand.
    InvoiceRequestDTO r = Request();
    (*r.Items)[0].GTIN = {};
    auto typed = Typed(r);
    ASSERT_TRUE(typed);
    EXPECT_FALSE(typed->Cashier);
    EXPECT_FALSE(typed->BuyerID);
    EXPECT_FALSE(typed->BuyerCostCenterID);
    EXPECT_FALSE(typed->InvoiceNumber);
    EXPECT_FALSE(typed->ReferentDocumentNumber);
    EXPECT_FALSE(typed->ReferentDocumentDT);
    EXPECT_FALSE(typed->DateAndTimeOfIssue);
    EXPECT_FALSE(typed->Options);
    EXPECT_FALSE((*typed->Items)[0].GTIN);

    // A present date-time that cannot be read is refused, never typed as absent.
    r.DateAndTimeOfIssue = T("not a date");
    EXPECT_EQ(Refusal(Typed(r)), "dateAndTimeOfIssue=2805");
}

TEST(Typed, EnumerationReadings) {
    struct Row {
        const char* invoiceType;
        const char* transactionType;
        model::InvoiceType wantInvoice;
        model::TransactionType wantTransaction;
    };
    // Names are read whatever their case in these rows, and digits stand for values too: "2" is
    // Copy as an invoice type, "0" is Sale and "1" is Refund as transaction types.
    const Row rows[] = {
        {"copy", "refund", model::InvoiceType::Copy, model::TransactionType::Refund},
        {"2", "1", model::InvoiceType::Copy, model::TransactionType::Refund},
        {"ADVANCE", "0", model::InvoiceType::Advance, model::TransactionType::Sale},
        {"Training", "SALE", model::InvoiceType::Training, model::TransactionType::Sale},
    };
    for (const Row& row : rows) {
        InvoiceRequestDTO r = Request();
        r.InvoiceType = T(row.invoiceType);
        r.TransactionType = T(row.transactionType);
        // The same referent document goes into every row, so the rows differ only in their two
        // types.
        r.ReferentDocumentNumber = T("AB12CD34-AB12CD34-5");
        r.ReferentDocumentDT = T("2024-05-01T10:00:00");
        auto typed = Typed(r);
        // ASSERT ends the whole test, not just this row, because a refused request has no value to
        // read. The EXPECTs after it let the later rows run.
        ASSERT_TRUE(typed) << row.invoiceType << ": " << typed.error().Text();
        EXPECT_EQ(typed->InvoiceType, row.wantInvoice) << row.invoiceType;
        EXPECT_EQ(typed->TransactionType, row.wantTransaction) << row.transactionType;
    }
}

// What cannot be converted never passes the rules: each gives its field code and no typed form.
TEST(Typed, UnconvertibleFieldsAreRefused) {
    // The string in want is compared with the whole refusal, so a row also fails when a further
    // property or code is reported.
    struct Row {
        const char* name;
        std::function<void(InvoiceRequestDTO&)> change;
        const char* want;
    };
    // A present text without a reading expects 2805, an absent one 2800. Amounts are read
    // strictly: a decimal comma, as in "1,5", and a leading blank, as in " 1", are both refused.
    const Row rows[] = {
        {"invoice type before the rest",
         [](auto& r) {
             // The payment type is broken as well, yet only invoiceType is expected: its refusal
             // comes alone, without the later fields.
             r.InvoiceType = T("Bill");
             (*r.Payment)[0].PaymentType = T("x");
         },
         "invoiceType=2805"},
        {"invoice type absent", [](auto& r) { r.InvoiceType = {}; }, "invoiceType=2800"},
        {"transaction type before payments",
         [](auto& r) {
             // "2" is a valid reading for an invoice type but not for a transaction type. Again
             // the broken payment must not appear in the refusal.
             r.TransactionType = T("2");
             (*r.Payment)[0].PaymentType = T("x");
         },
         "transactionType=2805"},
        {"payment type", [](auto& r) { (*r.Payment)[0].PaymentType = T("x"); }, "payment[0].paymentType=2805"},
        {"payment type absent", [](auto& r) { (*r.Payment)[0].PaymentType = {}; }, "payment[0].paymentType=2800"},
        {"quantity", [](auto& r) { (*r.Items)[0].Quantity = T("1,5"); }, "items[0].quantity=2805"},
        {"unit price absent", [](auto& r) { (*r.Items)[0].UnitPrice = {}; }, "items[0].unitPrice=2800"},
        {"total", [](auto& r) { (*r.Items)[0].TotalAmount = T(" 1"); }, "items[0].totalAmount=2805"},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so one row's damage does not carry over to the next.
        InvoiceRequestDTO r = Request();
        row.change(r);
        EXPECT_EQ(Refusal(Typed(r)), row.want) << row.name;
    }
}

// What passes validation always converts.
TEST(Typed, ValidatedRequestConverts) {
    InvoiceRequestDTO r = Request();
    (*r.Items)[0].GTIN = T("12345678");
    (*r.Items)[0].UnitPrice = T("80");
    (*r.Items)[0].Labels = std::vector<Text>{T("a"), T("b")};
    r.TransactionType = T("Refund");
    r.ReferentDocumentNumber = T("AB12CD34-AB12CD34-5");
    r.ReferentDocumentDT = T("2024-05-01T10:00:00");
    // Validate returns the typed form itself, so this one call shows both that the rules pass and
    // that the conversion succeeds.
    auto typed = Validate(r, {}, kNow);
    ASSERT_TRUE(typed) << typed.error().Text();
    EXPECT_EQ(typed->TransactionType, model::TransactionType::Refund);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
