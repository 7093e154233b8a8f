/*
 * Runs Validate on an invoice request that passes, spoiled in one or more places per case, and
 * compares the reported properties and codes, order included. Request builds the passing value, a
 * row's change alters it, and Check validates it at kNow and flattens the failure into Entries,
 * where an empty list stands for acceptance. The cases pin a check in two stages. Faults in
 * request fields such as the cashier, invoice type or payment list come back together; those
 * inside items, payment entries and options, and a cost center without a buyer, come after them.
 */
#include "esdc/invoice/validate.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/records.hpp"

namespace kvirn::esdc::invoice {
namespace {

using model::InvoiceRequestDTO;
using model::ItemDTO;
using model::PaymentDTO;
using model::Text;

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Text made here is present even when s is empty; a default-constructed Text{} is the absent
// value. The cases depend on that difference, since the two often get different codes.
Text T(std::string s) { return Text::Of(std::move(s)); }

// n distinct labels, then the first again when repeat is set.
std::vector<Text> DistinctLabels(size_t n, bool repeat = false) {
    std::vector<Text> out;
    for (size_t i = 0; i < n; ++i) out.push_back(T("L" + std::to_string(i)));
    // Needs n of at least 1, because front() of an empty vector is undefined. The result then has
    // n + 1 entries: DistinctLabels(500, true) gives 501.
    if (repeat) out.push_back(out.front());
    return out;
}

// n counts copies of s, not bytes. Repeat("Ж", 50) is 100 bytes but 50 characters, which lets a
// case tell a limit on characters from one on bytes.
std::string Repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Each field keeps to the item rules, so an error under items[0] comes from the change a case
// made.
ItemDTO Item() {
    ItemDTO i;
    i.Name = T("Mleko");
    i.Quantity = T("1");
    i.UnitPrice = T("120");
    i.TotalAmount = T("120");
    i.Labels = std::vector<Text>{T("A")};
    return i;
}

// Normal and Sale are chosen because a copy or a refund would also demand a referent document.
// Cashier, buyer, invoice number, options and referent fields stay unset, which shows them to be
// optional.
InvoiceRequestDTO Request() {
    InvoiceRequestDTO r;
    r.InvoiceType = T("Normal");
    r.TransactionType = T("Sale");
    r.Items = std::vector<ItemDTO>{Item()};
    // The payment amount is a parsed decimal, whereas the item amounts are Text and reach Validate
    // as written. That is why malformed amounts such as "1,5" are tried on items only.
    r.Payment = std::vector<PaymentDTO>{PaymentDTO{decimal::MustParse("120"), T("Cash")}};
    return r;
}

// The fiscal clock's time: 12:00:00.600 in Belgrade (summer time), so the latest allowed
// referent date-time is 12:00:01.
const model::Instant kNow = *model::ParseInstant("2024-06-01T12:00:00.6+02:00");

// Gives an empty list when the request passes, otherwise one pair per reported property in the
// order Validate listed them. The fixed message is checked here, so each refused case covers it as
// well.
Entries Check(const InvoiceRequestDTO& r) {
    auto res = Validate(r, {}, kNow);
    if (res) return {};
    const auto* ve = res.error().As<ValidationError>();
    // A failure with another payload becomes a marker entry. Returning an empty list here would
    // make it look like an accepted request.
    if (!ve) return {{"<not a ValidationError>", {res.error().Text()}}};
    EXPECT_EQ(ve->Message, "Invoice Request validation failed");
    Entries out;
    // The marker keeps an entry without a property apart from one whose property is an empty
    // string.
    for (const auto& e : ve->Errors) out.emplace_back(e.Property.value_or("<absent>"), e.Errors.value_or(std::vector<std::string>{}));
    return out;
}

// One table case: change is applied to a passing request and want lists the expected entries in
// order, with {} for a request that must still pass.
struct Row {
    const char* name;
    std::function<void(InvoiceRequestDTO&)> change;
    Entries want;
};

// Each row starts from a fresh Request, so changes do not add up from row to row. EXPECT_EQ lets
// the remaining rows run after a mismatch, and the row's name says which one failed.
void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        InvoiceRequestDTO r = Request();
        row.change(r);
        EXPECT_EQ(Check(r), row.want) << row.name;
    }
}

// Sets both halves of the reference together, because either one alone is a fault of its own: a
// number without a date gives 2800 on referentDocumentDT, a date without a number gives 2800 on
// referentDocumentNumber.
void Referent(InvoiceRequestDTO& r, std::string number, std::string dt) {
    r.ReferentDocumentNumber = T(std::move(number));
    r.ReferentDocumentDT = T(std::move(dt));
}

// The other cases build on this one: if the base request stopped passing, its own errors would mix
// into their results.
TEST(Validate, PassesAWellFormedRequest) { EXPECT_EQ(Check(Request()), Entries{}); }

// The same kind of fault has different codes per field. Too long is 2803 for the cashier and
// buyer, 2801 for the cost center and 2805 for the invoice number; an empty cashier passes while
// an empty buyer gives 2805. Cashier length is counted in UTF-16 units with a limit of 50: 25
// emoji make 50 units and pass, 26 make 52 and fail, and 50 Cyrillic letters pass although they
// take 100 bytes.
TEST(Validate, RequestFields) {
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    // The cost center rows also set a buyer, since a cost center alone is reported under buyerId.
    // The invoice type may be a name in any letter case or a number, where "4" passes and "5" does
    // not. The 501 payments are blank entries, yet only 2808 comes back, so a wrong count keeps
    // the entries from being checked. The 500-item and 500-payment rows pass although their sums
    // no longer match, so no balance between items and payments is expected.
    RunTable({
        {"issue date garbage", [](auto& r) { r.DateAndTimeOfIssue = T("yesterday"); }, {{"dateAndTimeOfIssue", {"2805"}}}},
        {"issue date with blanks", [](auto& r) { r.DateAndTimeOfIssue = T(" 2024-05-01T10:00:00 "); }, {}},
        {"issue date with offset", [](auto& r) { r.DateAndTimeOfIssue = T("2024-05-01T10:00:00+02:00"); }, {}},
        {"cashier empty", [](auto& r) { r.Cashier = T(""); }, {}},
        {"cashier 50", [](auto& r) { r.Cashier = T(std::string(50, 'c')); }, {}},
        {"cashier 51", [](auto& r) { r.Cashier = T(std::string(51, 'c')); }, {{"cashier", {"2803"}}}},
        {"cashier 25 emoji", [&](auto& r) { r.Cashier = T(Repeat(emoji, 25)); }, {}},
        {"cashier 26 emoji", [&](auto& r) { r.Cashier = T(Repeat(emoji, 26)); }, {{"cashier", {"2803"}}}},
        {"cashier 50 Cyrillic", [](auto& r) { r.Cashier = T(Repeat("Ж", 50)); }, {}},
        {"buyer empty", [](auto& r) { r.BuyerID = T(""); }, {{"buyerId", {"2805"}}}},
        {"buyer 20", [](auto& r) { r.BuyerID = T(std::string(20, '1')); }, {}},
        {"buyer 21", [](auto& r) { r.BuyerID = T(std::string(21, '1')); }, {{"buyerId", {"2803"}}}},
        {"cost center empty", [](auto& r) { r.BuyerID = T("10:123"); r.BuyerCostCenterID = T(""); },
         {{"buyerCostCenterId", {"2805"}}}},
        {"cost center 50", [](auto& r) { r.BuyerID = T("10:123"); r.BuyerCostCenterID = T(std::string(50, 'x')); }, {}},
        {"cost center 51", [](auto& r) { r.BuyerID = T("10:123"); r.BuyerCostCenterID = T(std::string(51, 'x')); },
         {{"buyerCostCenterId", {"2801"}}}},
        {"invoice type absent", [](auto& r) { r.InvoiceType = {}; }, {{"invoiceType", {"2800"}}}},
        {"invoice type unknown", [](auto& r) { r.InvoiceType = T("Bill"); }, {{"invoiceType", {"2805"}}}},
        {"invoice type lower case", [](auto& r) { r.InvoiceType = T("proforma"); }, {}},
        {"invoice type 4", [](auto& r) { r.InvoiceType = T("4"); }, {}},
        {"invoice type 5", [](auto& r) { r.InvoiceType = T("5"); }, {{"invoiceType", {"2805"}}}},
        {"invoice type empty", [](auto& r) { r.InvoiceType = T(""); }, {{"invoiceType", {"2805"}}}},
        {"transaction type absent", [](auto& r) { r.TransactionType = {}; }, {{"transactionType", {"2800"}}}},
        {"transaction type unknown", [](auto& r) { r.TransactionType = T("Return"); }, {{"transactionType", {"2805"}}}},
        {"invoice number empty", [](auto& r) { r.InvoiceNumber = T(""); }, {{"invoiceNumber", {"2805"}}}},
        {"invoice number 60", [](auto& r) { r.InvoiceNumber = T(std::string(60, 'n')); }, {}},
        {"invoice number 61", [](auto& r) { r.InvoiceNumber = T(std::string(61, 'n')); }, {{"invoiceNumber", {"2805"}}}},
        {"items absent", [](auto& r) { r.Items = std::nullopt; }, {{"items", {"2800"}}}},
        {"items empty", [](auto& r) { r.Items = std::vector<ItemDTO>{}; }, {{"items", {"2807"}}}},
        {"500 items", [](auto& r) { r.Items = std::vector<ItemDTO>(500, Item()); }, {}},
        {"501 items", [](auto& r) { r.Items = std::vector<ItemDTO>(501, Item()); }, {{"items", {"2808"}}}},
        {"payment absent", [](auto& r) { r.Payment = std::nullopt; }, {{"payment", {"2800"}}}},
        {"payment empty", [](auto& r) { r.Payment = std::vector<PaymentDTO>{}; }, {{"payment", {"2807"}}}},
        {"500 payments", [](auto& r) { r.Payment = std::vector<PaymentDTO>(500, (*r.Payment)[0]); }, {}},
        {"501 payments", [](auto& r) { r.Payment = std::vector<PaymentDTO>(501, PaymentDTO{}); },
         {{"payment", {"2808"}}}},
    });
}

// The accepted number is two groups of eight letters or digits and a counter, joined by hyphens.
// The groups take Cyrillic letters, letter numbers such as Ⅻ and Arabic digits, but no underscore
// or invalid UTF-8. The counter needs at least one digit and takes ASCII digits only. A trailing
// line feed or leading blank is refused with 2806, so the pattern must match the whole text.
TEST(Validate, ReferentDocument) {
    // Length and shape are judged separately. The prefix "AB12CD34-AB12CD34-" has 18 characters,
    // so 33 more digits make 51: a good shape that is too long, hence 2803 alone. With 51 letters
    // both rules fail and 2803 comes before 2806. An empty number gives just 2805, without the
    // shape code.
    const std::string ok = "AB12CD34-AB12CD34-5";
    // A refund or copy demands a number, and a number, even an empty one, demands a date. Entry
    // order varies: an unreadable date is listed before the number it makes necessary, and a blank
    // date demands no number. Dates must be later than 1900-01-01T00:00:00 and at most the clock
    // rounded up to a full second: with kNow at 12:00:00.600, 12:00:01 passes and 12:00:01.001
    // gives 2804.
    RunTable({
        {"well formed", [&](auto& r) { Referent(r, ok, "2024-05-01T10:00:00"); }, {}},
        {"Cyrillic, letter numbers", [](auto& r) { Referent(r, "ЉЊЏЂЋЖШЧ-ⅫⅪ١٢abcd-12", "2024-05-01T10:00:00"); }, {}},
        {"number empty", [](auto& r) { Referent(r, "", "2024-05-01T10:00:00"); }, {{"referentDocumentNumber", {"2805"}}}},
        {"number 51", [](auto& r) { Referent(r, "AB12CD34-AB12CD34-" + std::string(33, '1'), "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2803"}}}},
        {"number 51 of letters", [](auto& r) { Referent(r, std::string(51, 'x'), "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2803", "2806"}}}},
        {"final line feed", [&](auto& r) { Referent(r, ok + "\n", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"seven in front", [](auto& r) { Referent(r, "AB12CD3-AB12CD34-5", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"no counter", [](auto& r) { Referent(r, "AB12CD34-AB12CD34-", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"letter in counter", [](auto& r) { Referent(r, "AB12CD34-AB12CD34-5a", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"Arabic digit in counter", [](auto& r) { Referent(r, "AB12CD34-AB12CD34-١", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"underscore", [](auto& r) { Referent(r, "AB12CD3_-AB12CD34-5", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"invalid byte", [](auto& r) { Referent(r, "AB12CD3\xff-AB12CD34-5", "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"blanks around", [&](auto& r) { Referent(r, " " + ok, "2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2806"}}}},
        {"refund without number", [](auto& r) { r.TransactionType = T("Refund"); }, {{"referentDocumentNumber", {"2800"}}}},
        {"refund as 1 without number", [](auto& r) { r.TransactionType = T("1"); }, {{"referentDocumentNumber", {"2800"}}}},
        {"copy without number", [](auto& r) { r.InvoiceType = T("copy"); }, {{"referentDocumentNumber", {"2800"}}}},
        {"refund, bad invoice type", [](auto& r) { r.TransactionType = T("Refund"); r.InvoiceType = T("x"); },
         {{"invoiceType", {"2805"}}}},
        {"refund with number only", [&](auto& r) { r.TransactionType = T("Refund"); r.ReferentDocumentNumber = T(ok); },
         {{"referentDocumentDT", {"2800"}}}},
        {"refund complete", [&](auto& r) { r.TransactionType = T("Refund"); Referent(r, ok, "2024-05-01T10:00:00"); }, {}},
        {"empty number without date", [](auto& r) { r.ReferentDocumentNumber = T(""); },
         {{"referentDocumentNumber", {"2805"}}, {"referentDocumentDT", {"2800"}}}},
        {"date without number", [](auto& r) { r.ReferentDocumentDT = T("2024-05-01T10:00:00"); },
         {{"referentDocumentNumber", {"2800"}}}},
        {"date not a date", [&](auto& r) { Referent(r, ok, "May 1st"); }, {{"referentDocumentDT", {"2805"}}}},
        {"date empty", [&](auto& r) { Referent(r, ok, ""); }, {{"referentDocumentDT", {"2805"}}}},
        {"date blank without number", [](auto& r) { r.ReferentDocumentDT = T("  "); }, {{"referentDocumentDT", {"2805"}}}},
        {"date garbage without number", [](auto& r) { r.ReferentDocumentDT = T("x"); },
         {{"referentDocumentDT", {"2805"}}, {"referentDocumentNumber", {"2800"}}}},
        {"1900-01-01 midnight", [&](auto& r) { Referent(r, ok, "1900-01-01T00:00:00"); }, {{"referentDocumentDT", {"2804"}}}},
        {"1900-01-01 one second", [&](auto& r) { Referent(r, ok, "1900-01-01T00:00:01"); }, {}},
        {"at the clock, rounded", [&](auto& r) { Referent(r, ok, "2024-06-01T12:00:01"); }, {}},
        {"after the clock", [&](auto& r) { Referent(r, ok, "2024-06-01T12:00:01.001"); }, {{"referentDocumentDT", {"2804"}}}},
        {"one second after the clock", [&](auto& r) { Referent(r, ok, "2024-06-01T12:00:02"); },
         {{"referentDocumentDT", {"2804"}}}},
        {"future with a bad number", [&](auto& r) { Referent(r, "x", "2030-01-01T00:00:00"); },
         {{"referentDocumentNumber", {"2806"}}, {"referentDocumentDT", {"2804"}}}},
    });
}

// Wall clock of the fiscal zone, not UTC: 12:00 in Belgrade is 10:00 UTC.
TEST(Validate, ReferentDateComparedAsFiscalWallClock) {
    InvoiceRequestDTO r = Request();
    // 11:30 carries no offset. It lies before the fiscal 12:00:01 but after 10:00, the same moment
    // read as UTC, so a comparison with the UTC wall clock would refuse it as a future date.
    Referent(r, "AB12CD34-AB12CD34-5", "2024-06-01T11:30:00");
    EXPECT_EQ(Check(r), Entries{});
    // The clock is now given with a Z offset. Validate has to convert the instant to the fiscal
    // zone itself and cannot lean on the offset the instant was parsed from.
    const auto utcNow = *model::ParseInstant("2024-06-01T10:00:00Z");
    EXPECT_TRUE(Validate(r, {}, utcNow).has_value());
}

// A GTIN has 8 to 14 characters, counted as characters: eight Cyrillic letters pass in 16 bytes.
// Line breaks, including U+2028 and NEL, give 2805 followed by 2803 even when the length is in
// range, as with "1234567890\n" at 11 characters; a tab is accepted. An empty GTIN gives 2805
// alone.
TEST(Validate, ItemFields) {
    // Lifts a change of one item to a change of the request's first item. f is captured by value
    // because the returned lambda is stored in the table and outlives this call. Indexing [0]
    // relies on Request supplying an item.
    auto item = [](std::function<void(ItemDTO&)> f) {
        return [f](InvoiceRequestDTO& r) { f((*r.Items)[0]); };
    };
    // The name limit of 2048 is in UTF-16 units, so 1025 emoji, 2050 units, are too long. Labels
    // are compared without regard to case, Cyrillic included, and an absent label equals an empty
    // one. The error points at the later of the two equal labels, and only the first repeat is
    // reported: A, B, b, a gives index 2 and nothing for index 3. Above 500 labels the count is
    // reported alone, without the repeats.
    RunTable({
        {"gtin 7", item([](auto& i) { i.GTIN = T("1234567"); }), {{"items[0].gtin", {"2803"}}}},
        {"gtin 8", item([](auto& i) { i.GTIN = T("12345678"); }), {}},
        {"gtin 14", item([](auto& i) { i.GTIN = T("12345678901234"); }), {}},
        {"gtin 15", item([](auto& i) { i.GTIN = T("123456789012345"); }), {{"items[0].gtin", {"2803"}}}},
        {"gtin 8 Cyrillic (16 bytes)", item([](auto& i) { i.GTIN = T(Repeat("Ж", 8)); }), {}},
        {"gtin empty", item([](auto& i) { i.GTIN = T(""); }), {{"items[0].gtin", {"2805"}}}},
        {"gtin with line feed", item([](auto& i) { i.GTIN = T("1234567890\n"); }), {{"items[0].gtin", {"2805", "2803"}}}},
        {"gtin with U+2028", item([](auto& i) { i.GTIN = T("12345678\u2028"); }), {{"items[0].gtin", {"2805", "2803"}}}},
        {"gtin with NEL", item([](auto& i) { i.GTIN = T("12345678\u0085"); }), {{"items[0].gtin", {"2805", "2803"}}}},
        {"gtin with tab", item([](auto& i) { i.GTIN = T("12345678\t"); }), {}},
        {"name absent", item([](auto& i) { i.Name = {}; }), {{"items[0].name", {"2800"}}}},
        {"name empty", item([](auto& i) { i.Name = T(""); }), {{"items[0].name", {"2805"}}}},
        {"name 2048", item([](auto& i) { i.Name = T(std::string(2048, 'n')); }), {}},
        {"name 2049", item([](auto& i) { i.Name = T(std::string(2049, 'n')); }), {{"items[0].name", {"2804"}}}},
        {"name 1025 emoji", item([](auto& i) { i.Name = T(Repeat("\U0001F600", 1025)); }), {{"items[0].name", {"2804"}}}},
        {"labels absent", item([](auto& i) { i.Labels = std::nullopt; }), {{"items[0].labels", {"2800"}}}},
        {"labels empty", item([](auto& i) { i.Labels = std::vector<Text>{}; }), {{"items[0].labels", {"2807"}}}},
        {"labels a A", item([](auto& i) { i.Labels = std::vector<Text>{T("a"), T("A")}; }),
         {{"items[0].labels[1]", {"2805"}}}},
        {"only the first repeat", item([](auto& i) { i.Labels = std::vector<Text>{T("A"), T("B"), T("b"), T("a")}; }),
         {{"items[0].labels[2]", {"2805"}}}},
        {"absent label equals empty", item([](auto& i) { i.Labels = std::vector<Text>{Text{}, T("")}; }),
         {{"items[0].labels[1]", {"2805"}}}},
        {"distinct labels", item([](auto& i) { i.Labels = std::vector<Text>{T("A"), T("B"), T("Ђ")}; }), {}},
        {"upper case of a Cyrillic label", item([](auto& i) { i.Labels = std::vector<Text>{T("ђ"), T("Ђ")}; }),
         {{"items[0].labels[1]", {"2805"}}}},
        {"500 labels", item([](auto& i) { i.Labels = DistinctLabels(500); }), {}},
        {"500 labels and a repeat", item([](auto& i) { i.Labels = DistinctLabels(500, true); }),
         {{"items[0].labels", {"2808"}}}},
        {"501 empty labels", item([](auto& i) { i.Labels = std::vector<Text>(501, T("")); }),
         {{"items[0].labels", {"2808"}}}},
    });
}

// Tries each text as quantity, unit price and total. A quantity must be above zero with up to
// three decimals; prices and totals may be zero with up to two. Decimals are counted as written,
// so "1.500" fails as a price although "1.50" passes, and "1e-3" counts as three. 99999999999999
// passes and 100000000000000 does not, while a quantity may still add .999 to the former.
TEST(Validate, ItemAmounts) {
    // The two code columns hold the expected code, or an empty string where the text is accepted.
    // An absent text gives 2800 and a present but empty one 2805, so nullptr and "" must stay
    // separate rows.
    struct AmountRow {
        const char* text;  // nullptr: absent
        const char* quantity;
        const char* unitPrice;  // totalAmount follows the same rules
    };
    const AmountRow rows[] = {
        {nullptr, "2800", "2800"},
        {"1", "", ""},
        {"0", "2805", ""},
        {"-0", "2805", ""},
        {"+0", "2805", ""},
        {"0.000", "2805", "2805"},
        {"0.00", "2805", ""},
        {"0e3", "2805", ""},
        {"1.500", "", "2805"},
        {"1.50", "", ""},
        {"1.5000", "2805", "2805"},
        {"0.001", "", "2805"},
        {"99999999999999", "", ""},
        {"100000000000000", "2805", "2805"},
        {"99999999999999.999", "", "2805"},
        {"-1", "2805", "2805"},
        {"-1.555", "2805", "2805"},
        {"-.5", "2805", "2805"},
        {".5", "", ""},
        {"1e2", "", ""},
        {"1e-3", "", "2805"},
        {"1,5", "2805", "2805"},
        {"abc", "2805", "2805"},
        {"", "2805", "2805"},
        {" 1", "2805", "2805"},
    };
    for (const AmountRow& row : rows) {
        const Text value = row.text ? T(row.text) : Text{};
        // Translates a column into what Check returns: an empty code becomes no entries, another
        // code becomes a single entry for the property.
        auto want = [](const char* property, const char* code) {
            return *code ? Entries{{property, {code}}} : Entries{};
        };
        // The unit price and total stay at 120 while the quantity changes. A quantity of
        // 99999999999999 is still accepted, so the product is not expected to equal the total.
        InvoiceRequestDTO r = Request();
        (*r.Items)[0].Quantity = value;
        EXPECT_EQ(Check(r), want("items[0].quantity", row.quantity)) << "quantity " << (row.text ? row.text : "absent");
        // Starting over restores the valid quantity; otherwise a refused quantity would be
        // reported next to the price.
        r = Request();
        (*r.Items)[0].UnitPrice = value;
        EXPECT_EQ(Check(r), want("items[0].unitPrice", row.unitPrice)) << "price " << (row.text ? row.text : "absent");
        r = Request();
        (*r.Items)[0].TotalAmount = value;
        EXPECT_EQ(Check(r), want("items[0].totalAmount", row.unitPrice)) << "total " << (row.text ? row.text : "absent");
    }
}

// Payment amounts follow other rules than item amounts: a minus sign is allowed, up to 20 integer
// digits and two decimals pass, and a breach gives 2804 where items give 2805. "1E+3" passes
// because a positive exponent adds no decimals. Types go by name in any case or by number, with
// "6" accepted and "7" refused. Options take exactly "0" or "1" or stay absent, so " 1" and "true"
// fail.
TEST(Validate, PaymentsAndOptions) {
    auto pay = [](std::function<void(PaymentDTO&)> f) {
        return [f](InvoiceRequestDTO& r) { f((*r.Payment)[0]); };
    };
    // The first argument ends up in omitQRCodeGen and the second in omitTextualRepresentation, as
    // the expected property names show. Both are captured by value because the lambda runs later.
    auto options = [](Text qr, Text text) {
        return [qr, text](InvoiceRequestDTO& r) { r.Options = model::InvoiceOptions{qr, text}; };
    };
    RunTable({
        {"amount absent", pay([](auto& p) { p.Amount = std::nullopt; }), {{"payment[0].amount", {"2800"}}}},
        {"amount negative", pay([](auto& p) { p.Amount = decimal::MustParse("-120.50"); }), {}},
        {"amount 20 digits", pay([](auto& p) { p.Amount = decimal::MustParse("99999999999999999999.99"); }), {}},
        {"amount 21 digits", pay([](auto& p) { p.Amount = decimal::MustParse("100000000000000000000"); }),
         {{"payment[0].amount", {"2804"}}}},
        {"amount three decimals", pay([](auto& p) { p.Amount = decimal::MustParse("1.005"); }),
         {{"payment[0].amount", {"2804"}}}},
        {"amount 1E+3", pay([](auto& p) { p.Amount = decimal::MustParse("1E+3"); }), {}},
        {"type absent", pay([](auto& p) { p.PaymentType = {}; }), {{"payment[0].paymentType", {"2800"}}}},
        {"type unknown", pay([](auto& p) { p.PaymentType = T("Bitcoin"); }), {{"payment[0].paymentType", {"2805"}}}},
        {"type any case", pay([](auto& p) { p.PaymentType = T("mobilemoney"); }), {}},
        {"type 6", pay([](auto& p) { p.PaymentType = T("6"); }), {}},
        {"type 7", pay([](auto& p) { p.PaymentType = T("7"); }), {{"payment[0].paymentType", {"2805"}}}},
        {"options 1 0", options(T("1"), T("0")), {}},
        {"options absent members", options({}, {}), {}},
        {"qr true", options(T("true"), {}), {{"options.omitQRCodeGen", {"2805"}}}},
        {"text 2", options({}, T("2")), {{"options.omitTextualRepresentation", {"2805"}}}},
        {"text blank 1", options({}, T(" 1")), {{"options.omitTextualRepresentation", {"2805"}}}},
        {"cost center without buyer", [](auto& r) { r.BuyerCostCenterID = T("CC-1"); }, {{"buyerId", {"2805"}}}},
    });
}

// Three independent faults come back in a single failure, in the fixed order cashier, invoiceType,
// payment. Clients see that order, so moving a check changes the response.
TEST(Validate, FirstStageReportsTogetherInTableOrder) {
    InvoiceRequestDTO r = Request();
    r.InvoiceType = T("Bill");
    r.Cashier = T(std::string(51, 'c'));
    r.Payment = std::nullopt;
    // The parentheses around Entries are needed: the preprocessor does not treat braces as
    // grouping, so the commas inside would split the macro's arguments.
    EXPECT_EQ(Check(r), (Entries{{"cashier", {"2803"}}, {"invoiceType", {"2805"}}, {"payment", {"2800"}}}));
}

// The missing name would give 2800 on items[0].name by itself, but it stays unreported as long as
// the invoice type is wrong.
TEST(Validate, ItemRulesWaitForTheFirstStage) {
    InvoiceRequestDTO r = Request();
    r.InvoiceType = T("Bill");
    (*r.Items)[0].Name = {};
    EXPECT_EQ(Check(r), (Entries{{"invoiceType", {"2805"}}}));
}

// Spoils each group of second-stage rules at once to fix their order: buyer, items by index,
// payments by index, options. The faults of items[0] all precede those of items[1], and within an
// item gtin comes before quantity and quantity before labels.
TEST(Validate, SecondStageOrder) {
    InvoiceRequestDTO r = Request();
    r.BuyerCostCenterID = T("CC-1");
    ItemDTO second = Item();
    second.Quantity = T("0");
    second.GTIN = T("123");
    second.Labels = std::vector<Text>{T("x"), T("X")};
    (*r.Items)[0].Name = {};
    (*r.Items)[0].TotalAmount = T("-1.999");
    r.Items->push_back(second);
    // One entry with two faults reports both, amount before type. It is appended after the valid
    // payment, so the index in the property is 1.
    r.Payment->push_back(PaymentDTO{std::nullopt, T("Bitcoin")});
    r.Options = model::InvoiceOptions{T("yes"), {}};
    EXPECT_EQ(Check(r), (Entries{
                          {"buyerId", {"2805"}},
                          {"items[0].name", {"2800"}},
                          {"items[0].totalAmount", {"2805"}},
                          {"items[1].gtin", {"2803"}},
                          {"items[1].quantity", {"2805"}},
                          {"items[1].labels[1]", {"2805"}},
                          {"payment[1].amount", {"2800"}},
                          {"payment[1].paymentType", {"2805"}},
                          {"options.omitQRCodeGen", {"2805"}},
                      }));
}

TEST(Validate, ErrorTextAndBody) {
    InvoiceRequestDTO r = Request();
    r.InvoiceType = T("Bill");
    r.Cashier = T(std::string(51, 'c'));
    (*r.Items)[0].GTIN = T("1234567890\n");
    // The line feed in the GTIN is a second-stage fault, so neither the text nor the body below
    // mentions it.
    auto res = Validate(r, {}, kNow);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "Invoice Request validation failed: cashier=[2803], invoiceType=[2805]");
    EXPECT_EQ(model::Marshal(res.error().As<ValidationError>()->Body()),
              R"({"message":"Invoice Request validation failed","modelState":[)"
              R"({"property":"cashier","errors":["2803"]},{"property":"invoiceType","errors":["2805"]}]})");

    r = Request();
    (*r.Items)[0].GTIN = T("1234567890\n");
    // With the first stage clean, the GTIN fault surfaces. Its two codes share one pair of
    // brackets and are separated by a blank.
    res = Validate(r, {}, kNow);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "Invoice Request validation failed: items[0].gtin=[2805 2803]");

    // A failure without a property shows differently in the two forms: nothing before "=" in the
    // text, null in the JSON.
    const auto single = ValidationError::Single("Request validation failed", std::nullopt, "2805");
    EXPECT_EQ(single.Text(), "Request validation failed: =[2805]");
    EXPECT_EQ(model::Marshal(single.Body()),
              R"({"message":"Request validation failed","modelState":[{"property":null,"errors":["2805"]}]})");
    // As must find the value again after ToError, the same lookup Check uses to reach the entries.
    EXPECT_NE(single.ToError().As<ValidationError>(), nullptr);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
