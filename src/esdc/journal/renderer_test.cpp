/*
 * Checks the journal renderer at several levels. Fixture builders produce one consistent sale as a
 * signed invoice, a POS request with its response, and reports; the golden test renders variants
 * of them at three row widths in two scripts and compares with stored files. Further tests check
 * chosen lines against strings counted out by hand, so that a wrong golden cannot confirm itself.
 * The last group works with template files on disk, covering cache reuse, error texts and template
 * preparation, and a final test renders from several threads at once.
 */
#include "esdc/journal/renderer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "esdc/journal/views.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::journal {
namespace {

using decimal::MustParse;
using model::Text;

const Locale kCyrl = ParseTag("sr-Cyrl-RS").first;
const Locale kLatin = ParseTag("sr-Latin-RS").first;

// The separators in the patterns are not the printed ones: under kCyrl 559.69 comes out as
// "559,69". The optional digits of "#,##0.###" let 2 print as "2" and 1.5 as "1,5".
FormatSpec Spec(int row, const Locale& locale) {
    return {row, "#,##0.00", "#,##0.###", "#,##0.00", "dd.MM.yyyy. HH:mm:ss", locale};
}

// One set for the whole test program, built on the first call. The threads of the concurrency test
// read it together.
Messages& Texts() {
    static auto m = NewMessages("");
    return *m;
}

// A final CR LF adds no empty entry, but an empty line in the middle does: "a\r\n\r\nb\r\n" gives
// "a", "" and "b". Text after the last CR LF is kept as a line of its own.
std::vector<std::string> Lines(const std::string& journal) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < journal.size()) {
        size_t end = journal.find("\r\n", at);
        if (end == std::string::npos) end = journal.size();
        out.push_back(journal.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Counts characters, not bytes: a Cyrillic letter takes two bytes in UTF-8, so size() would
// overstate the width.
size_t Width(std::string_view s) { return text::RuneCount(s); }

// ---- fixtures ----

model::Subject Shop() {
    model::Subject s;
    s.BusinessName = "Корвантел д.о.о.";
    s.LocationName = "Продавница Центар";
    s.Address = "Булевар ослобођења 12";
    s.City = "Нови Сад";
    return s;
}

// The taxes are contained in the item totals: 259.99 * 20 / 120 = 43.33 and 299.70 * 10 / 110 =
// 27.25. Together they make the 70.58 that the sale test expects.
std::vector<model::InvoiceTaxItem> Taxes() {
    return {{model::TaxCategoryType::TaxOnNet, "Ђ", MustParse("43.33"), MustParse("20"), "О-ПДВ", 6},
            {model::TaxCategoryType::TaxOnNet, "Е", MustParse("27.25"), MustParse("10"), "П-ПДВ", 7}};
}

// The instant is 09:20:30 UTC on 15 December 2026, so a journal that is one hour off points to the
// zone conversion.
const model::Instant kSigned = model::Instant::FromUnix(1797326430);  // 10:20:30 in the fiscal zone

Invoice Signed(model::InvoiceType type, model::TransactionType tx, std::string ext) {
    Invoice inv;
    inv.Subject = Shop();
    inv.TIN = "123456789";
    inv.InvoiceType = type;
    inv.TransactionType = tx;
    inv.TransactionTypeExt = std::move(ext);
    inv.Amount = MustParse("559.69");
    inv.SdcDateTime = kSigned;
    inv.SdcNumber = "KVRN4H2A-KVRN4H2A-1042";
    // Reads the extension back from the invoice because ext was moved from above.
    inv.SdcCounter = "1040/1042" + inv.TransactionTypeExt;
    inv.TaxItems = Taxes();
    auto& r = inv.Request;
    r.InvoiceType = type;
    r.TransactionType = tx;
    r.DateAndTimeOfIssue = model::LocalDateTime::Of(2026, 12, 15, 10, 15, 0);
    r.Cashier = "Марко";
    r.InvoiceNumber = "POS-2026-0042";
    r.Items = std::vector<model::InvoiceItem>{
        {std::nullopt, "Хлеб бели 500г", MustParse("2"), std::vector<std::string>{"Ђ"}, MustParse("65"), MustParse("130")},
        {std::nullopt, "Млеко 1л", MustParse("1"), std::vector<std::string>{"Ђ"}, MustParse("129.99"), MustParse("129.99")},
        {std::nullopt, "Сок од поморанџе са пулпом 1,5л", MustParse("1.5"), std::vector<std::string>{"Е"},
         MustParse("199.80"), MustParse("299.70")},
    };
    r.Payment = std::vector<model::InvoicePayment>{{MustParse("500"), model::PaymentType::Card},
                                                   {MustParse("59.69"), model::PaymentType::Cash}};
    return inv;
}

// What RenderAgent needs for one receipt. An empty opts is passed on as a null pointer.
struct Agent {
    model::InvoiceRequestDTO req;
    std::optional<JournalOptions> opts;
    model::InvoiceResponse resp;
    bool gtin = false;
};

// The POS side sends types, amounts and times as text, so cases can pass names in any letter case
// or numbers such as "2".
Agent PosSale(std::string_view invoiceType, std::string_view txType, std::string ext) {
    Agent a;
    auto& r = a.req;
    r.InvoiceType = Text::Of(std::string(invoiceType));
    r.TransactionType = Text::Of(std::string(txType));
    r.DateAndTimeOfIssue = Text::Of("2026-12-15T10:15:00");
    r.Cashier = Text::Of("Марко");
    r.InvoiceNumber = Text::Of("POS-2026-0042");
    // The three items cover a filled, an empty and an absent GTIN, which print differently. Two
    // labels are in lower case here, while the tax items and the expected receipt have them in
    // upper case.
    r.Items = std::vector<model::ItemDTO>{
        {Text::Of("8600123456789"), Text::Of("Хлеб бели 500г"), Text::Of("2"), Text::Of("65"), Text::Of("130"),
         std::vector{Text::Of("ђ")}},
        {Text::Of(""), Text::Of("Млеко 1л"), Text::Of("1"), Text::Of("129.99"), Text::Of("129.99"),
         std::vector{Text::Of("Ђ")}},
        {Text{}, Text::Of("Сок од поморанџе са пулпом 1,5л"), Text::Of("1.5"), Text::Of("199.80"),
         Text::Of("299.70"), std::vector{Text::Of("е")}},
    };
    // Pays 600 for 559.69, unlike the signed invoice, so that the receipt has 40.31 to return. The
    // lower-case "cash" is deliberate input variety.
    r.Payment = std::vector<model::PaymentDTO>{{MustParse("500"), Text::Of("Card")}, {MustParse("100"), Text::Of("cash")}};
    auto& s = a.resp;
    s.TIN = "123456789";
    s.BusinessName = "Корвантел д.о.о.";
    s.LocationName = "Продавница Центар";
    s.Address = "Булевар ослобођења 12";
    s.District = "Нови Сад";
    s.SdcDateTime = kSigned;
    s.InvoiceNumber = "KVRN4H2A-KVRN4H2A-1042";
    s.InvoiceCounterExtension = ext;
    s.InvoiceCounter = "1040/1042" + ext;
    s.TotalAmount = MustParse("559.69");
    s.TaxItems = Taxes();
    return a;
}

// Only the 20% row takes its amounts from the arguments; the 10% row is the same in every summary
// built here.
model::Summary Sums(int64_t count, std::string_view cash, std::string_view card, std::string_view tax20,
                    std::string_view total20) {
    model::Summary s;
    s.InvoiceCount = count;
    s.Payments = std::vector<model::SummaryPayment>{{model::PaymentType::Cash, MustParse(cash)},
                                                    {model::PaymentType::Card, MustParse(card)}};
    s.TaxItems = std::vector<model::SummaryTaxItem>{
        {MustParse(tax20), MustParse(total20), "О-ПДВ", 6, model::TaxCategoryType::TaxOnNet, "Ђ", MustParse("20")},
        {MustParse("27.25"), MustParse("299.70"), "П-ПДВ", 7, model::TaxCategoryType::TaxOnNet, "Е", MustParse("10")}};
    return s;
}

// A periodic report has dates and no number, a daily one a number and no dates. The title is
// looked up here, so a report must be built anew for each locale.
model::Report Report(bool periodic, const Locale& locale) {
    model::Report r;
    r.DateTime = model::LocalDateTime::Of(2026, 12, 15, 23, 59, 58);
    r.UID = "KVRN4H2A";
    r.TIN = "123456789";
    r.BusinessName = "Корвантел д.о.о.";
    r.LocationName = "Продавница Центар";
    r.Address = "Булевар ослобођења 12";
    r.District = "Нови Сад";
    if (periodic) {
        r.StartDate = model::LocalDate::Of(2026, 12, 1);
        r.EndDate = model::LocalDate::Of(2026, 12, 15);
        r.Title = Texts().Get(locale, "periodic-report", "");
    } else {
        r.Number = 17;
        r.Title = Texts().Get(locale, "daily-report", "");
    }
    r.Total = Sums(3, "159.69", "900", "86.66", "519.98");
    model::TransactionTypeSummary sale, refund, training;
    // Assigning through the base class fills in the sums and leaves the type fields of the derived
    // object at their defaults, which the lines below change where needed.
    static_cast<model::Summary&>(sale) = Sums(2, "159.69", "900", "86.66", "519.98");
    static_cast<model::Summary&>(refund) = Sums(1, "59.69", "0", "43.33", "259.99");
    refund.TransactionType = model::TransactionType::Refund;
    // The training entry gets no sums, so the report also has to cope with a default summary.
    training.InvoiceType = model::InvoiceType::Training;
    r.PerTransactionType = std::vector<model::TransactionTypeSummary>{sale, refund, training};
    return r;
}

// ---- goldens ----

using Render = std::function<Result<std::string>(Renderer&, const FormatSpec&)>;

// The closure owns its invoice, so the same one can be rendered at each row width after the
// builder has returned.
Render InvoiceOf(Invoice inv) {
    return [inv = std::move(inv)](Renderer& r, const FormatSpec& spec) {
        return r.RenderInvoice("", spec, Texts(), inv);
    };
}

Render AgentOf(Agent a) {
    return [a = std::move(a)](Renderer& r, const FormatSpec& spec) {
        return r.RenderAgent("", spec, Texts(), a.req, a.opts ? &*a.opts : nullptr, a.resp, a.gtin);
    };
}

// The locale is passed to make because report titles depend on it; the invoice and receipt cases
// ignore it.
struct Case {
    std::string name;
    std::function<Render(const Locale&)> make;
};

std::vector<Case> Cases() {
    using IT = model::InvoiceType;
    using TT = model::TransactionType;
    // An omitted edit is an empty std::function, and calling that would throw, hence the check
    // before the call.
    auto inv = [](IT it, TT tt, std::string ext, std::function<void(Invoice&)> edit = {}) {
        return [=](const Locale&) {
            Invoice i = Signed(it, tt, ext);
            if (edit) edit(i);
            return InvoiceOf(i);
        };
    };
    auto withRef = [](Invoice& i) {
        i.Request.BuyerID = "10:123456789";
        i.Request.ReferentDocumentNumber = "KVRN4H2A-KVRN4H2A-1041";
        i.Request.ReferentDocumentDT = model::LocalDateTime::Of(2026, 12, 14, 18, 5, 9);
    };
    // Here edit is called unchecked, so a case without changes passes an empty lambda. The type
    // names are captured as string views and must outlive the case, as literals do.
    auto agent = [](std::string_view it, std::string_view tt, std::string ext, std::function<void(Agent&)> edit) {
        return [=](const Locale&) {
            Agent a = PosSale(it, tt, ext);
            edit(a);
            return AgentOf(a);
        };
    };
    // The report is built when make runs with its locale, then copied into the closure for the
    // three widths.
    auto report = [](bool periodic) {
        return [=](const Locale& l) -> Render {
            return [rep = Report(periodic, l)](Renderer& r, const FormatSpec& spec) {
                return r.RenderReport("", spec, Texts(), rep);
            };
        };
    };
    return {
        {"sale", inv(IT::Normal, TT::Sale, "ПП")},
        {"refund", inv(IT::Normal, TT::Refund, "ПР", withRef)},
        {"copy", inv(IT::Copy, TT::Sale, "КП", withRef)},
        {"proforma", inv(IT::Proforma, TT::Sale, "РП")},
        {"training", inv(IT::Training, TT::Sale, "ОП")},
        {"advance", inv(IT::Advance, TT::Sale, "АП", [](Invoice& i) { i.Request.BuyerCostCenterID = "ЦЕНТАР-7"; })},
        {"pos-gtin", agent("Normal", "Sale", "ПП", [](Agent& a) { a.gtin = true; })},
        {"pos-advance", agent("advance", "sale", "АП",
                              [](Agent& a) {
                                  // Drops the cash payment, leaving only the 500 by card.
                                  a.req.Payment->pop_back();
                                  a.opts.emplace();
                                  a.opts->Advance = MustParse("300");
                                  // Matches the advance at the 20% rate: 300 * 20 / 120 = 50.
                                  a.opts->AdvanceTax = MustParse("50");
                                  a.opts->Preamble = "Добро дошли у нашу продавницу!";
                                  a.opts->Message = "Хвала на куповини. Видимо се ускоро!";
                              })},
        {"pos-copy-refund", agent("2", "1", "КР",
                                  [](Agent& a) {
                                      // The surrounding blanks are part of the input, so the
                                      // golden file records what becomes of them.
                                      a.req.BuyerID = Text::Of(" 10:123456789 ");
                                      a.req.ReferentDocumentNumber = Text::Of("KVRN4H2A-KVRN4H2A-1041");
                                      a.req.ReferentDocumentDT = Text::Of("2026-12-14T18:05:09");
                                  })},
        {"pos-proforma", agent("Proforma", "Sale", "РП", [](Agent&) {})},
        {"daily-report", report(false)},
        {"periodic-report", report(true)},
    };
}

// Without KVIRN_SOURCE_DIR the path is relative, so the test then has to run in the directory that
// holds testdata. The file name joins case, locale tag and row width.
std::string GoldenPath(const std::string& name, const Locale& l, int row) {
    const char* src = std::getenv("KVIRN_SOURCE_DIR");
    return fmt::format("{}testdata/{}.{}.{}.txt", src ? std::string(src) + "/src/esdc/journal/" : "", name, l.Tag(), row);
}

// Twelve cases in two locales and three widths make 72 files, all rendered by one Renderer, so a
// cached template that kept state between executions would show up as a difference.
TEST(Renderer, GoldenJournals) {
    // Only the presence of the variable counts, so even KVIRN_UPDATE_GOLDEN=0 rewrites the files.
    const bool update = std::getenv("KVIRN_UPDATE_GOLDEN") != nullptr;
    Renderer r;
    for (const auto& c : Cases()) {
        for (const auto& locale : {kCyrl, kLatin}) {
            Render render = c.make(locale);
            for (int row : {16, 40, 200}) {
                const std::string path = GoldenPath(c.name, locale, row);
                auto got = render(r, Spec(row, locale));
                ASSERT_TRUE(got) << path << ": " << got.error().Text();
                if (update) {
                    ASSERT_TRUE(fsx::WriteFileAtomic(path, *got)) << path;
                    // Update mode skips the line-end checks as well as the comparison, so run the
                    // test again without the variable after writing.
                    continue;
                }
                auto want = fsx::ReadFile(path);
                ASSERT_TRUE(want) << path << ": " << want.error().Text() << " (KVIRN_UPDATE_GOLDEN=1 writes it)";
                EXPECT_EQ(*got, *want) << path;
                // Every line ends with CR LF, also the last; no bare LF anywhere.
                EXPECT_TRUE(got->ends_with("\r\n")) << path;
                // The test at > 0 comes first so that a journal starting with LF is reported
                // instead of reading before the string.
                for (size_t at = got->find('\n'); at != std::string::npos; at = got->find('\n', at + 1))
                    ASSERT_TRUE(at > 0 && (*got)[at - 1] == '\r') << path << " at " << at;
            }
        }
    }
}

// What the goldens must show, reasoned by hand.
TEST(Renderer, SaleJournalByHand) {
    Renderer r;
    auto got = r.RenderInvoice("", Spec(40, kCyrl), Texts(), Signed(model::InvoiceType::Normal, model::TransactionType::Sale, "ПП"));
    ASSERT_TRUE(got) << got.error().Text();
    auto lines = Lines(*got);
    // Must stop the test on failure, because fixed positions in lines are read below.
    ASSERT_GT(lines.size(), 30u);
    EXPECT_EQ(lines.front(), std::string(12, '=') + " ФИСКАЛНИ РАЧУН " + std::string(12, '='));
    EXPECT_EQ(Width(lines.front()), 40u);
    EXPECT_GT(lines.front().size(), 40u);  // bytes are not characters
    // Title " КРАЈ ФИСКАЛНОГ РАЧУНА  " (24) centred: 8 left, 8 right.
    EXPECT_EQ(lines.back(), std::string(8, '=') + " КРАЈ ФИСКАЛНОГ РАЧУНА  " + std::string(8, '='));
    // Nine digits leave 31 blanks in a row of 40; the odd one goes to the right, giving 15 and 16.
    EXPECT_EQ(lines[1], std::string(15, ' ') + "123456789" + std::string(16, ' '));
    EXPECT_EQ(lines[5], std::string(16, ' ') + "Нови Сад" + std::string(16, ' '));  // the subject's city
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    // 12 + 22 blanks + 6 = 40.
    EXPECT_TRUE(has("Укупан износ" + std::string(22, ' ') + "559,69")) << *got;
    EXPECT_TRUE(has("Платна картица" + std::string(20, ' ') + "500,00"));
    EXPECT_TRUE(has("Касир" + std::string(30, ' ') + "Марко"));
    // 10 characters, 10 blanks and the 20 of the time fill the row. This is the local time from
    // the request, printed as given, while the next check covers the signing instant after zone
    // conversion.
    EXPECT_TRUE(has("ЕСИР време" + std::string(10, ' ') + "15.12.2026. 10:15:00"));
    EXPECT_TRUE(has("ПФР време" + std::string(11, ' ') + "15.12.2026. 10:20:30"));
    // Heading: "Назив", "Цена" right in 7, "Кол." right in 14, "Укупно" at the right edge.
    EXPECT_TRUE(has("Назив   Цена          Кол." + std::string(8, ' ') + "Укупно"));
    // Item rows: the name with its labels, then price in 13, quantity in 12 and the amount.
    EXPECT_TRUE(has("Хлеб бели 500г (Ђ)" + std::string(22, ' ')));
    // The price ends at column 13, the quantity 12 further on at 25, and the amount takes the
    // remaining 15: 9 blanks and 6 characters.
    EXPECT_TRUE(has("        65,00           2" + std::string(9, ' ') + "130,00"));
    EXPECT_TRUE(has("       199,80         1,5" + std::string(9, ' ') + "299,70"));
    // Tax rows: label, name right in 13, rate (number form) right in 9 and "%".
    EXPECT_TRUE(has("Ђ        О-ПДВ    20.00%" + std::string(11, ' ') + "43,33"));
    // The sum of both tax rows, 43.33 + 27.25.
    EXPECT_TRUE(has("Укупан износ пореза" + std::string(16, ' ') + "70,58"));
    // Holds because this journal has no empty or overlong lines; receipts and reports do have such
    // lines.
    for (const auto& l : lines) EXPECT_EQ(Width(l), 40u) << "[" << l << "]";
    EXPECT_EQ(got->find("{{"), std::string::npos);  // no printer markers in the E-SDC journal
}

TEST(Renderer, PosReceiptByHand) {
    Renderer r;
    // A failed rendering is recorded and returns an empty string, so the checks after it run
    // without touching a missing value.
    auto render = [&](Agent a, int row = 40) {
        auto got = r.RenderAgent("", Spec(row, kCyrl), Texts(), a.req, a.opts ? &*a.opts : nullptr, a.resp, a.gtin);
        EXPECT_TRUE(got) << got.error().Text();
        return got ? *got : std::string();
    };
    // Needles that end in "\r\n" also pin the amount to the end of its line.
    auto count = [](const std::string& s, std::string_view sub) {
        size_t n = 0;
        for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++n;
        return n;
    };

    // Proforma: the notice between markers is six characters longer than the row, the QR line
    // bare, and the refund row zero whatever the payments.
    const std::string proforma = render(PosSale("Proforma", "Sale", "РП"));
    auto lines = Lines(proforma);
    // 8 + 23 + 9 characters fill the row of 40, and the two three-character markers bring it to
    // the 46 checked below.
    const std::string notice = "!{{" + std::string(8, ' ') + "ОВО НИЈЕ ФИСКАЛНИ РАЧУН" + std::string(9, ' ') + "}}!";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), notice), 1) << proforma;
    EXPECT_EQ(Width(notice), 46u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{{qr-code}}"), 1);
    // The fixture pays 600 for 559.69, so a refund worked out from the payments would show 40,31
    // here.
    EXPECT_EQ(count(proforma, "Повраћај" + std::string(28, ' ') + "0,00\r\n"), 1u);
    EXPECT_EQ(count(proforma, "За уплату" + std::string(25, ' ') + "559,69\r\n"), 1u);

    // A sale paid 600 for 559.69 returns 40.31.
    const std::string sale = render(PosSale("Normal", "Sale", "ПП"));
    EXPECT_EQ(count(sale, "Повраћај" + std::string(27, ' ') + "40,31\r\n"), 1u) << sale;
    EXPECT_EQ(count(sale, "!{{"), 0u);
    EXPECT_EQ(count(sale, "Потпис купца"), 0u);

    // Covered by the advance: neither payment rows nor the refund row.
    Agent covered = PosSale("Advance", "Sale", "АП");
    covered.opts.emplace();
    // The extra zero checks that the advance is compared with the total by value and not by its
    // digits.
    covered.opts->Advance = MustParse("559.690");
    const std::string adv = render(covered);
    EXPECT_EQ(count(adv, "Повраћај"), 0u) << adv;
    EXPECT_EQ(count(adv, "Платна картица"), 0u);
    EXPECT_EQ(count(adv, "Преостало за плаћање" + std::string(16, ' ') + "0,00\r\n"), 1u);

    // A copy of a refund ends with the customer's signature.
    const std::string copy = render(PosSale("Copy", "Refund", "КР"));
    // The line breaks around the text are part of the check: two empty lines before the signature
    // and one after it.
    EXPECT_EQ(count(copy, "\r\n\r\n\r\nПотпис купца: ______________________\r\n\r\n"), 1u) << copy;
    EXPECT_EQ(count(copy, "-130,00\r\n"), 1u);  // refund amounts carry the sign

    // GTINs only with the switch, and an empty GTIN still counts as present.
    Agent g = PosSale("Normal", "Sale", "ПП");
    // The request carries the GTIN even here; only the switch keeps it off the receipt.
    EXPECT_EQ(count(render(g), "8600123456789"), 0u);
    g.gtin = true;
    const std::string gtin = render(g, 200);
    EXPECT_EQ(count(gtin, "8600123456789 Хлеб бели 500г (Ђ)"), 1u) << gtin;
    // The blank before the name is what the empty GTIN leaves behind. The next check shows that an
    // absent GTIN leaves none.
    EXPECT_EQ(count(gtin, "\r\n Млеко 1л (Ђ)"), 1u);
    EXPECT_EQ(count(gtin, "\r\nСок од поморанџе са пулпом 1,5л (Е)"), 1u);
}

// Pins an irregular width: some heading lines are one character wider than the row, and that extra
// blank must survive changes to the layout code.
TEST(Renderer, ReportHeadingsOneLonger) {
    Renderer r;
    for (int row : {16, 40, 200}) {
        auto got = r.RenderReport("", Spec(row, kCyrl), Texts(), Report(false, kCyrl));
        ASSERT_TRUE(got) << got.error().Text();
        auto lines = Lines(*got);
        // The last line of each of the three headings has the extra blank; nothing else is wider
        // than the row.
        size_t longer = 0;
        for (const auto& l : lines) {
            EXPECT_LE(Width(l), static_cast<size_t>(row) + 1) << "[" << l << "]";
            if (Width(l) != static_cast<size_t>(row) + 1) continue;
            ++longer;
            // Besides the trailing blank the line must contain a Cyrillic letter, so a filler line
            // that is one too wide does not pass as a heading.
            EXPECT_TRUE(l.ends_with(" ") && l.find("А") != std::string::npos) << "[" << l << "]";
        }
        EXPECT_EQ(longer, 3u) << *got;
        if (row == 40) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Број извештаја" + std::string(24, ' ') + "17"), 1);
            // The 29 characters of the title leave 11 blanks in 40, of which 5 go left and 6
            // right.
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 std::string(5, ' ') + "Д Н Е В Н И   И З В Е Ш Т А Ј" + std::string(6, ' ')),
                      1)
                << *got;
            // The refund entry of the fixture has 59.69 in cash and nothing by card.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Укупна рефундација" + std::string(17, ' ') + "59,69"), 1);
        }
    }
}

// A value that a template needs but the record lacks fails the whole rendering, as does a bad
// number pattern; the caller gets an error and no partial journal.
TEST(Renderer, FailuresReturnNoText) {
    Renderer r;
    Agent a = PosSale("Normal", "Sale", "ПП");
    a.resp.InvoiceNumber.reset();
    auto got = r.RenderAgent("", Spec(40, kCyrl), Texts(), a.req, nullptr, a.resp, false);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("layout: missing value"), std::string::npos) << got.error().Text();

    model::Report rep = Report(false, kCyrl);
    rep.UID.reset();
    got = r.RenderReport("", Spec(40, kCyrl), Texts(), rep);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("layout: missing value"), std::string::npos) << got.error().Text();

    FormatSpec bad = Spec(40, kCyrl);
    bad.Amount = "#,##0.00;;x";
    auto inv = Signed(model::InvoiceType::Normal, model::TransactionType::Sale, "ПП");
    got = r.RenderInvoice("", bad, Texts(), inv);
    ASSERT_FALSE(got);
    auto parsed = decimal::ParsePattern(bad.Amount);
    // Proves that the pattern is invalid before its error is used. The comparison below then
    // demands that the renderer passes that error on without adding to it.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(got.error().Text(), parsed.error().Text());

    EXPECT_TRUE(BuiltinTemplate("report.tmpl"));
    EXPECT_FALSE(BuiltinTemplate("nope.tmpl"));
}

// ---- custom template files ----

class TemplateFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() / ("journal-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "receipt.tmpl").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Pass a time whenever a rewrite must be noticed or must go unnoticed. Without one the file
    // gets the current time, and two quick writes may get the same one on a coarse clock, which
    // leaves the cached template in use.
    void Write(std::string_view content, std::optional<timespec> mtime = std::nullopt) {
        ASSERT_TRUE(fsx::WriteFileAtomic(path, content));
        if (mtime) {
            // The first entry is the access time and the second the modification time, which is
            // the one the cache compares.
            timespec times[2] = {*mtime, *mtime};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
    Result<std::string> Render() { return r.RenderInvoice(path, Spec(20, kCyrl), Texts(), inv); }

    std::filesystem::path dir;
    std::string path;
    Renderer r;
    Invoice inv = Signed(model::InvoiceType::Normal, model::TransactionType::Sale, "ПП");
};

TEST_F(TemplateFile, ReparsedWhenModificationTimeChanges) {
    // t0 lies before t1, so a cache that only looked for newer files would fail the last step.
    const timespec t1{1'700'000'000, 0}, t0{1'600'000'000, 5};
    Write("A [[.Invoice.TIN]]\n", t1);
    EXPECT_EQ(Render().value_or("error"), "A 123456789\r\n");
    EXPECT_EQ(r.Parses(), 1u);
    // Same time, new text: the cached template stays.
    Write("B [[.Invoice.TIN]]\n", t1);
    EXPECT_EQ(Render().value_or("error"), "A 123456789\r\n");
    EXPECT_EQ(r.Parses(), 1u);
    // An earlier time counts as a change too.
    Write("C [[.Invoice.SdcCounter]]", t0);
    EXPECT_EQ(Render().value_or("error"), "C 1040/1042ПП");  // no line end after a last line without one
    EXPECT_EQ(r.Parses(), 2u);
}

// The fixture's file is not written here, since an empty path selects the built-ins.
TEST_F(TemplateFile, BuiltinParsedOnce) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.RenderInvoice("", Spec(40, kCyrl), Texts(), inv));
    // The locale also changes, yet the count stays at one parse per template, because formats and
    // texts are bound at execution.
    ASSERT_TRUE(r.RenderReport("", Spec(40, kLatin), Texts(), Report(true, kLatin)));
    EXPECT_EQ(r.Parses(), 2u);
}

TEST_F(TemplateFile, MissingFileFailsWithoutFallBack) {
    auto got = Render();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "stat " + path + ": no such file or directory");
    // Callers can tell a missing file from other failures, so the error must keep its kind as well
    // as its text.
    EXPECT_TRUE(IsNotExist(got.error()));
    // It was there once: still no fall-back once it is gone.
    Write("x\n");
    ASSERT_TRUE(Render());
    std::filesystem::remove(path);
    // The parsed template is still in the cache, but the stat before the cache lookup fails.
    EXPECT_FALSE(Render());
}

TEST_F(TemplateFile, ErrorsNameTheTemplate) {
    // The [[if]] has no [[end]], so this fails in parsing, where the path is put in front of the
    // error.
    Write("[[if .Invoice.TIN]]\n");
    auto got = Render();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("template " + path + ": ")) << got.error().Text();

    // Distinct times make sure that this text and the next are parsed even if the one before
    // reached the cache.
    Write("[[.Invoice.Nope]]\n", timespec{1'500'000'000, 0});
    got = Render();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("Nope"), std::string::npos) << got.error().Text();

    Write("[[amount (dec \"x\")]]\n", timespec{1'400'000'000, 0});
    got = Render();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("decimal: invalid number"), std::string::npos) << got.error().Text();
}

TEST_F(TemplateFile, PreparedLikeTheBuiltins) {
    // The file starts with a byte order mark and has lines holding only a condition, a comment or
    // a loop tag; none of them may leave a trace in the output. The buyer is not set, so its line
    // is dropped too, while the plain empty line stays.
    Write("\xEF\xBB\xBF[[if .Invoice.BuyerID]]\n"
          "[[.Invoice.BuyerID]]\n"
          "[[end]]\n"
          "[[/* a comment\n"
          "   over three\n"
          "   lines */]]\n"
          "[[title \"T\" \"*\"]]\n"
          "\n"
          "[[range .Invoice.Payments]]\n"
          "[[layout (msg .Type) (amount .Amount)]]\n"
          "[[end]]\n");
    EXPECT_EQ(Render().value_or("error"),
              "******** T *********\r\n"
              "\r\n"
              "Платна картица      \r\n"  // 14 + 6 fill the row: the amount wraps
              "              500,00\r\n"
              "Готовина       59,69\r\n");
}

TEST(Renderer, ConcurrentRenderings) {
    auto shared = NewRenderer();
    Renderer& r = *shared;
    const Invoice inv = Signed(model::InvoiceType::Normal, model::TransactionType::Sale, "ПП");
    // Rendered before the threads start, so the template is already cached and the threads mainly
    // test shared execution of one parsed tree.
    const auto want = r.RenderInvoice("", Spec(40, kLatin), Texts(), inv);
    ASSERT_TRUE(want);
    std::vector<std::thread> threads;
    // The threads count mismatches here, and the main thread makes the only assertion after the
    // joins.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto got = r.RenderInvoice("", Spec(40, kLatin), Texts(), inv);
                if (!got || *got != *want) ++bad;
            }
        });
    // The threads hold references to locals of this test, so they must end before it returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kvirn::esdc::journal
