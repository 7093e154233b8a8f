/*
 * Renders invoices and reports into page images and checks them in three ways: pixel by pixel
 * against stored PNG pictures, by reading the QR code back from the page, and by the exact text of
 * errors. Other tests skip the drawing and look at the data records built for the templates.
 * Sample records come from the testing helpers and SampleReport; custom templates are written to a
 * temporary directory and passed by path. The stored pictures are found under the relative path
 * testdata, so the tests need a working directory that holds it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/a4/a4.hpp"
#include "agent/a4/testing/invoice.hpp"
#include "agent/a4/testing/texts.hpp"
#include "agent/escpos/testing/decode.hpp"
#include "agent/layout/layout.hpp"
#include "lib/imaging/imaging.hpp"
#include "lib/text/text.hpp"
#include "model/template_values.hpp"

namespace kvirn::agent::a4 {
namespace {

namespace fs = std::filesystem;
using model::Text;
using testing::D;
using testing::Invoice120;
using testing::kURL;
using testing::Sample;

// The process id in the name keeps test processes running side by side apart. Within one process
// each call gives the same directory, since creating one that exists is no error.
fs::path TempDir() {
    const fs::path dir = fs::temp_directory_path() / ("kvirn-a4-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

// A report with one sale section and one refund section. The period dates are set only on request,
// so that a report without them can be tested too. Its sums are checked in the Sections test:
// payments 1200.5 + 800 = 2000.5 and taxes 300 + 18.23 = 318.23.
model::Report SampleReport(bool period) {
    model::Report r;
    r.Title = "ДНЕВНИ ИЗВЕШТАЈ";
    r.BusinessName = "Продавница & Ко";
    r.TIN = "100000001";
    r.LocationName = "Продавница 1";
    r.Address = "Булевар ослобођења 1";
    r.District = "Београд";
    r.UID = "ABCD1234";
    r.Number = 7;
    r.DateTime = model::LocalDateTime::Of(2025, 3, 5, 23, 59, 0);
    if (period) {
        r.StartDate = model::LocalDate::Of(2025, 3, 1);
        r.EndDate = model::LocalDate::Of(2025, 3, 5);
    }
    model::Summary total;
    total.InvoiceCount = 12;
    total.Payments = std::vector<model::SummaryPayment>{{model::PaymentType::Cash, D("1200.5")},
                                                        {model::PaymentType::Card, D("800")}};
    model::SummaryTaxItem ta;
    ta.Label = "Ђ", ta.Rate = D("20"), ta.Total = D("1800"), ta.Amount = D("300");
    model::SummaryTaxItem tb;
    tb.Label = "Е", tb.Rate = D("10"), tb.Total = D("200.5"), tb.Amount = D("18.23");
    total.TaxItems = std::vector<model::SummaryTaxItem>{ta, tb};
    r.Total = total;
    model::TransactionTypeSummary sale;
    // Assigns only the Summary part, so the sale section gets the same figures as the total while
    // its invoice and transaction types keep their defaults.
    static_cast<model::Summary&>(sale) = total;
    model::TransactionTypeSummary refund;
    refund.TransactionType = model::TransactionType::Refund;
    refund.InvoiceCount = 1;
    // The refund gets no tax items at all, which covers a section whose tax list is unset.
    refund.Payments = std::vector<model::SummaryPayment>{{model::PaymentType::Cash, D("100")}};
    r.PerTransactionType = std::vector<model::TransactionTypeSummary>{sale, refund};
    return r;
}

// Goldens: looked at once, then compared pixel for pixel. KVIRN_UPDATE_GOLDENS=1 rewrites them.
void Golden(const imaging::Gray& got, const std::string& name) {
    const fs::path path = fs::path("testdata") / name;
    if (std::getenv("KVIRN_UPDATE_GOLDENS")) {
        fs::create_directories("testdata");
        auto png = imaging::EncodePNG(got);
        ASSERT_TRUE(png);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before it is read back below. An update run goes on into the comparison.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty, so this catches a missing picture. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(want.empty()) << "missing golden " << path;
    auto img = imaging::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
    ASSERT_TRUE(img) << name;
    // The sizes must agree first, because the loop below indexes both pictures by the pixel count
    // of the new one.
    ASSERT_EQ(img->width, got.width);
    ASSERT_EQ(img->height, got.height);
    size_t differ = 0;
    // The decoded picture has four bytes a pixel and the page one, so gray pixel i is compared
    // with the first byte of decoded pixel i. Counting the differences gives one failure instead
    // of one for each pixel.
    for (size_t i = 0; i < got.pix.size(); ++i) differ += img->pix[i * 4] != got.pix[i];
    EXPECT_EQ(differ, 0u) << name << " differs from its golden";
}

TEST(Invoice, Pages120ItemsAgainstGoldensAndQR) {
    const testing::JournalTexts texts;
    const Sample s = Invoice120();
    // A checkerboard of 20-pixel squares, transparent where the sum of the square's column and row
    // is even: (0, 0) is transparent and (20, 0) is blue. This takes transparency through the page
    // drawing as well.
    auto logo = imaging::NRGBA::New(300, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 300; ++x) logo.Set(x, y, (x / 20 + y / 20) % 2 ? imaging::Color{30, 60, 120, 255} : imaging::Transparent);
    const auto picture = imaging::Picture::Of(std::move(logo));
    auto pages = a4::Invoice("", &s.req, &s.resp, &texts, {}, &picture, "");
    ASSERT_TRUE(pages) << pages.error().Text();
    ASSERT_EQ(pages->size(), 3u);
    for (size_t i = 0; i < pages->size(); ++i) {
        // A4 at 300 dpi: 210 mm / 25.4 x 300 is about 2480 pixels, and 297 mm gives about 3508.
        EXPECT_EQ((*pages)[i].width, 2480);
        EXPECT_EQ((*pages)[i].height, 3508);
        Golden((*pages)[i], fmt::format("invoice-120.page{}.png", i + 1));
    }
    // The receipt ends with its QR code.
    EXPECT_EQ(escpos::testing::Zbar(pages->back(), TempDir() / "invoice-last.png"), kURL);
    // With 120 items the receipt runs past page one, so no code may be found there.
    EXPECT_EQ(escpos::testing::Zbar(pages->front(), TempDir() / "invoice-first.png"), "");
}

TEST(Invoice, ShortInvoiceHasItsQROnPageOne) {
    const testing::JournalTexts texts;
    const Sample s = Invoice120(5);
    auto pages = a4::Invoice("", &s.req, &s.resp, &texts, {}, nullptr, "Consolas");
    ASSERT_TRUE(pages) << pages.error().Text();
    ASSERT_EQ(pages->size(), 1u);
    EXPECT_EQ(escpos::testing::Zbar(pages->front(), TempDir() / "invoice-short.png"), kURL);
    // Without a logo the receipt starts at the top margin (56 pt = 233 px).
    int first = -1;
    // Looks for the topmost row with a dark pixel. If the first 600 rows are blank, first stays -1
    // and the lower bound below fails.
    for (int y = 0; y < 600 && first < 0; ++y)
        for (int x = 0; x < 2480; ++x)
            if ((*pages)[0].At(x, y) < 128) {
                first = y;
                break;
            }
    EXPECT_GE(first, 233);
    // The 40 pixels of slack, about 10 pt, allow for the blank space above the first printed
    // characters.
    EXPECT_LT(first, 233 + 40);
}

TEST(Report, PagesAgainstGoldens) {
    const testing::JournalTexts texts;
    const model::Report r = SampleReport(true);
    auto pages = a4::Report("", &r, "", &texts);
    ASSERT_TRUE(pages) << pages.error().Text();
    ASSERT_EQ(pages->size(), 1u);
    Golden((*pages)[0], "report.page1.png");
}

// Puts a different letter before each kind of value, so a result shows which operation formatted
// it. Msg returns an unknown key as it is, and its entries form a chain: NSX gives ПП, and ПП
// gives Promet prodaja. NRX gives ПР, which has no entry and so ends the chain.
class FakeTexts final : public Texts {
public:
    std::string Amount(const Decimal& d) const override { return "A" + d.String(); }
    std::string DateTime(const model::CivilTime& t) const override { return fmt::format("T{}-{}-{}", t.year, t.month, t.day); }
    std::string Msg(std::string_view key) const override {
        if (key == "NSX") return "ПП";
        if (key == "ПП") return "Promet prodaja";
        if (key == "NRX") return "ПР";
        return std::string(key);
    }
    std::string Price(const Decimal& d) const override { return "P" + d.String(); }
    std::string Qty(const Decimal& d) const override { return "Q" + d.String(); }
};

// Writing a name again replaces the file, which the failure cases and the reread test rely on. The
// temporary stream has closed by the time the path is returned.
fs::path WriteFile(const std::string& name, const std::string& body) {
    const fs::path p = TempDir() / name;
    std::ofstream(p) << body;
    return p;
}

TEST(Invoice, Failures) {
    const FakeTexts texts;
    Sample s = Invoice120(2);
    EXPECT_EQ(a4::Invoice("", nullptr, &s.resp, &texts, {}, nullptr, "").error().Text(),
              "a4: invoice request and response are required");
    EXPECT_EQ(a4::Invoice("", &s.req, nullptr, &texts, {}, nullptr, "").error().Text(),
              "a4: invoice request and response are required");
    EXPECT_EQ(a4::Invoice("", &s.req, &s.resp, nullptr, {}, nullptr, "").error().Text(), "a4: texts are required");
    EXPECT_EQ(a4::Report("", nullptr, "", &texts).error().Text(), "a4: report is required");
    const model::Report r = SampleReport(false);
    EXPECT_EQ(a4::Report("", &r, "", nullptr).error().Text(), "a4: texts are required");

    // A copy, so that s keeps its journal for the cases further down.
    Sample empty = s;
    empty.resp.Journal.reset();
    EXPECT_EQ(a4::Invoice("", &empty.req, &empty.resp, &texts, {}, nullptr, "").error().Text(),
              "a4: the invoice has no receipt text");
    // The same invoice without a journal is accepted with a custom template, so the missing
    // receipt text is an error of the built-in one only.
    const fs::path custom = WriteFile("custom.xml", "<page><text>[[len .Journal]] [[.Company]]</text></page>");
    auto ok = a4::Invoice(custom.string(), &empty.req, &empty.resp, &texts, {}, nullptr, "");
    EXPECT_TRUE(ok) << ok.error().Text();

    const std::string missing = (TempDir() / "none.xml").string();
    auto nf = a4::Invoice(missing, &s.req, &s.resp, &texts, {}, nullptr, "");
    ASSERT_FALSE(nf);
    // Callers must be able to tell a missing template file by the kind of error, so the test
    // checks that and not the wording.
    EXPECT_TRUE(IsNotExist(nf.error())) << nf.error().Text();

    // Bodies that fail at different stages: layout, template functions, template recursion, an
    // unknown field and template syntax. An empty want is found in every text, so the last two
    // cases check only that the call fails and that the error starts with the path.
    struct Case {
        const char* body;
        std::string want;
    } cases[] = {
        {"<page><text size='2'>x</text></page>", ": layout: <text size>: \"2\" is not a size in pt (3-200)"},
        {"<page><text>[[amount .Company]]</text></page>", "not a number: string"},
        {"<page><text>[[date .Company]]</text></page>", "not a time: string"},
        {"[[define \"x\"]][[template \"x\" .]][[end]][[template \"x\" .]]", "exceeded maximum template depth"},
        {"<page>[[.Nope]]</page>", ""},
        {"<page>[[if]]</page>", ""},
    };
    for (const auto& c : cases) {
        const fs::path p = WriteFile("bad.xml", c.body);
        auto res = a4::Invoice(p.string(), &s.req, &s.resp, &texts, {}, nullptr, "");
        ASSERT_FALSE(res) << c.body;
        EXPECT_TRUE(res.error().Text().starts_with(p.string() + ": ")) << res.error().Text();
        EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << res.error().Text();
    }
    // The blocks are left unclosed, yet the error has to be the depth bound: it must stop the
    // parser at 200 levels, before the end of the input is reached.
    std::string deep = "<page>";
    for (int i = 0; i < 1000; ++i) deep += "<block>";
    auto d = a4::Invoice(WriteFile("deep.xml", deep).string(), &s.req, &s.resp, &texts, {}, nullptr, "");
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find("nested deeper than 200 levels"), std::string::npos) << d.error().Text();
}

// The second template differs from the first by a bad color. Its error shows that the file was
// read again and that no parsed template was kept under the path.
TEST(Invoice, CustomTemplateIsReadAtEveryCall) {
    const FakeTexts texts;
    const Sample s = Invoice120(1);
    const fs::path p = WriteFile("again.xml", "<page><text>[[.Company]]</text></page>");
    ASSERT_TRUE(a4::Invoice(p.string(), &s.req, &s.resp, &texts, {}, nullptr, ""));
    WriteFile("again.xml", "<page><text bg='pink'>[[.Company]]</text></page>");
    auto r = a4::Invoice(p.string(), &s.req, &s.resp, &texts, {}, nullptr, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), p.string() + ": layout: <text bg>: \"pink\" is not a color (#rgb, #rrggbb)");
}

TEST(Invoice, DataPrintsLiterallyAndFunctions) {
    const FakeTexts texts;
    Sample s = Invoice120(2);
    // Markup characters, control bytes, a tab, a NUL and a byte that is not valid UTF-8. The NUL
    // is appended on its own because a string made from a literal ends at the first one.
    s.resp.BusinessName = std::string("A & B <page> \"q\" 'x' +1 \x01\x02tab\tnul") + std::string(1, '\0') + "\xff";
    // Not a number, so the item has no quantity; the template below still passes it to amount, and
    // the page must render.
    s.req.Items->at(0).Quantity = Text::Of("abc");
    const fs::path p = WriteFile("lit.xml",
                                 "<page><text>[[.Company]]|[[amount (index .Items 0).Quantity]]|[[qty (index .Items 1).Quantity]]"
                                 "|[[price .Total]]|[[date .SDCTime]]|[[datetime .POSTime]]|[[datetime .RefTime]]"
                                 "|[[msg .Title]]</text></page>");
    auto pages = a4::Invoice(p.string(), &s.req, &s.resp, &texts, {}, nullptr, "");
    ASSERT_TRUE(pages) << pages.error().Text();

    std::string out;
    Escape(out, s.resp.BusinessName.value());
    EXPECT_EQ(out, "A &amp; B &lt;page&gt; &#34;q&#34; &#39;x&#39; &#43;1 tab\tnul\uFFFD\uFFFD");
    // Parsing the escaped text has to give the characters back, so data cannot turn into markup.
    // Only the two dropped control bytes and the two replaced ones differ from the input.
    auto node = layout::parse("<page><text>" + out + "</text></page>");
    ASSERT_TRUE(node) << node.error().Text();
    EXPECT_EQ(node->kids[0].text, "A & B <page> \"q\" 'x' +1 tab\tnul\uFFFD\uFFFD");

    const InvoiceData d = NewInvoiceData(s.req, s.resp, texts, {}, false, "");
    // The title takes two lookups, from the type key to its code and from the code to its text.
    EXPECT_EQ(d.Title, "Promet prodaja");
    EXPECT_EQ(d.Cashier, "Радник 1");
    EXPECT_FALSE(d.Items[0].Quantity.has_value());
    EXPECT_EQ(d.Items[0].Labels, "Ђ");
    EXPECT_TRUE(d.Fiscal);
    EXPECT_FALSE(d.Refund);
    EXPECT_EQ(d.TotalTax.String(), "5000");
    ASSERT_TRUE(d.POSTime);
    EXPECT_EQ(d.POSTime->String(), "2025-03-05T10:20:30");
    EXPECT_EQ(d.SDCTime.String(), "2025-03-05T10:20:31");
    EXPECT_EQ(d.Payments.at(0).Type, "Cash");
    // An empty font name selects IBM Plex, while an unknown one falls back to Monospaced.
    EXPECT_EQ(d.ReceiptFont, "IBM Plex");
    EXPECT_EQ(NewInvoiceData(s.req, s.resp, texts, {}, false, "Nope").ReceiptFont, "Monospaced");
}

TEST(Lines, EmphasisAndQR) {
    // Seven lines go in and five come out: the two blank ones at the end are dropped.
    const auto l = Lines("a\r\n!{{BIG}}!\r\n{{ qr-code }}\r\n!{{x {{qr-code}}}}!\r\n!{{}}!\r\n\r\n\r\n");
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].Text, "a");
    EXPECT_TRUE(l[1].Emphasized);
    EXPECT_EQ(l[1].Text, "BIG");
    EXPECT_TRUE(l[2].QR);
    EXPECT_EQ(l[2].Text, "");
    EXPECT_TRUE(l[3].Emphasized);
    // Inside an emphasized line the QR mark is plain text.
    EXPECT_FALSE(l[3].QR);
    // Emphasis marks with nothing between them do not count as emphasis.
    EXPECT_FALSE(l[4].Emphasized);
}

TEST(Report, Sections) {
    const FakeTexts texts;
    model::TransactionTypeSummary e;
    // An entry with default types is titled as a normal sale.
    EXPECT_EQ(sectionTitle(e, texts), "Promet prodaja");
    e.TransactionType = model::TransactionType::Refund;
    EXPECT_EQ(sectionTitle(e, texts), "ПР");  // the code has no text of its own here
    e.InvoiceType = model::InvoiceType::Proforma;
    EXPECT_EQ(sectionTitle(e, texts), "PR");
    const model::Report r = SampleReport(false);
    const ReportData d = NewReportData(r, "NK57", texts);
    EXPECT_FALSE(d.Start);
    EXPECT_EQ(d.ReceiptFont, "NK57");
    EXPECT_EQ(d.Total.Title, "summary");
    EXPECT_EQ(d.Total.TotalPayments.String(), "2000.5");
    EXPECT_EQ(d.Total.TotalTax.String(), "318.23");
    ASSERT_EQ(d.PerType.size(), 2u);
    EXPECT_TRUE(d.PerType[1].Refund);
    EXPECT_EQ(d.PerType[1].Taxes.size(), 0u);
    // No period and no number line without them.
    model::Report bare = r;
    bare.Number.reset();
    const testing::JournalTexts jt;
    auto with = a4::Report("", &r, "", &jt);
    auto without = a4::Report("", &bare, "", &jt);
    ASSERT_TRUE(with && without);
    size_t differ = 0;
    // The two reports differ only in their number, so any differing pixel comes from the number
    // line.
    for (size_t i = 0; i < with->at(0).pix.size(); ++i) differ += with->at(0).pix[i] != without->at(0).pix[i];
    EXPECT_GT(differ, 0u);
}

}  // namespace
}  // namespace kvirn::agent::a4
