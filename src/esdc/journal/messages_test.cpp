/*
 * Tests the journal texts from three sides: the built-in bundles, a locale folder laid over them,
 * and the first load shared between threads. Tests that need folder files write them to a TempDir
 * before the first lookup, because Messages reads the folder only once. Those that care about
 * warnings also start a logging::Capture before that lookup, as the records are written during
 * loading and not by the constructor.
 */
#include "esdc/journal/messages.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "esdc/journal/formatter.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/capture.hpp"

namespace kvirn::esdc::journal {
namespace {

// Both locales differ only in the variant, which is the third field here but the middle part of
// the tag.
const Locale kCyrl = DefaultLocale();
const Locale kLatin{"sr", "RS", "Latin"};

// A folder of its own for one test, removed with its content when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, which is why it gets the string's own
        // writable buffer and the result is read from t.
        std::string t = (std::filesystem::temp_directory_path() / "journal-XXXXXX").string();
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempDir() {
        // The error_code overload reports a failure instead of throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    void Write(const std::string& name, std::string_view content) const {
        // ASSERT_TRUE needs a function returning void. A failure marks the test as failed but
        // returns only from Write, so the calling test goes on.
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({path_, name}), content));
    }

private:
    std::string path_;
};

// Every key of the built-in texts.
const std::vector<std::string> kKeys = {
    "fiscal-invoice", "non-fiscal-invoice", "NSX", "NRX", "CSX", "CRX", "ASX", "ARX", "PSX", "PRX", "TSX", "TRX",
    "ПП", "ПР", "КП", "КР", "АП", "АР", "РП", "РР", "ОП", "ОР", "Other", "Cash", "Card", "Check", "WireTransfer",
    "Voucher", "MobileMoney", "end-of-fiscal-invoice", "daily-report", "overview-report", "periodic-report", "uid",
    "tin", "company", "store", "address", "district", "cashier-id", "buyer-id", "buyer-cost-center",
    "pos-invoice-number", "pos-time", "ref-doc-number", "ref-doc-dt", "items", "item-gtin", "item-name",
    "item-price", "item-qty", "item-amount", "total-amount", "to-pay", "total-refund", "payment", "refund",
    "paid-in-advance", "advance-tax", "remaining", "total-payment", "tax", "tax-label", "tax-name", "tax-rate",
    "tax-amount", "total-tax", "sdc-time", "sdc-invoice-number", "sdc-invoice-counter", "customer-signature",
    "summary", "per-transaction-type", "report-number", "period", "included-reports", "invoice-count"};

std::vector<std::string> Langs(const Messages& m) { return m.SupportedLanguages(); }

TEST(Messages, BuiltInTextsAreCompleteInBothLanguages) {
    // Ties the list to a known size, so a key dropped from it by mistake is noticed.
    ASSERT_EQ(kKeys.size(), 77u);
    Messages m("");
    EXPECT_EQ(Langs(m), (std::vector<std::string>{"sr-Cyrl-RS", "sr-Latin-RS"}));
    // The default is the empty text, so a missing key and a key with an empty text both fail.
    for (const auto& key : kKeys) {
        EXPECT_NE(m.Get(kCyrl, key, ""), "") << key;
        EXPECT_NE(m.Get(kLatin, key, ""), "") << key;
    }
}

// Pins the wording character by character. Lookups can be chained: "NSX" gives the extension "ПП",
// which is itself the key of the heading "ПРОМЕТ - ПРОДАЈА". The extensions stay Cyrillic in the
// Latin bundle too, and the Cyrillic closing title ends in a blank that belongs to the text.
TEST(Messages, FiscalTextsAreExact) {
    struct Row {
        const char* key;
        const char* cyrl;
        const char* latin;
    } rows[] = {
        {"fiscal-invoice", "ФИСКАЛНИ РАЧУН", "FISKALNI RAČUN"},
        {"non-fiscal-invoice", "ОВО НИЈЕ ФИСКАЛНИ РАЧУН", "OVO NIJE FISKALNI RAČUN"},
        {"NSX", "ПП", "ПП"},
        {"NRX", "ПР", "ПР"},
        {"CSX", "КП", "КП"},
        {"CRX", "КР", "КР"},
        {"ASX", "АП", "АП"},
        {"ARX", "АР", "АР"},
        {"PSX", "РП", "РП"},
        {"PRX", "РР", "РР"},
        {"TSX", "ОП", "ОП"},
        {"TRX", "ОР", "ОР"},
        {"ПП", "ПРОМЕТ - ПРОДАЈА", "PROMET - PRODAJA"},
        {"ПР", "ПРОМЕТ - РЕФУНДАЦИЈА", "PROMET - REFUNDACIJA"},
        {"КП", "КОПИЈА - ПРОДАЈА", "KOPIJA - PRODAJA"},
        {"КР", "КОПИЈА - РЕФУНДАЦИЈА", "KOPIJA - REFUNDACIJA"},
        {"АП", "АВАНС - ПРОДАЈА", "AVANS - PRODAJA"},
        {"АР", "АВАНС - РЕФУНДАЦИЈА", "AVANS - REFUNDACIJA"},
        {"РП", "ПРЕДРАЧУН - ПРОДАЈА", "PREDRAČUN - PRODAJA"},
        {"РР", "ПРЕДРАЧУН - РЕФУНДАЦИЈА", "PREDRAČUN - REFUNDACIJA"},
        {"ОП", "ОБУКА - ПРОДАЈА", "OBUKA - PRODAJA"},
        {"ОР", "ОБУКА - РЕФУНДАЦИЈА", "OBUKA - REFUNDACIJA"},
        {"Other", "Друго безготовинско плаћање", "Drugo bezgotovinsko plaćanje"},
        {"Cash", "Готовина", "Gotovina"},
        {"Card", "Платна картица", "Platna kartica"},
        {"Check", "Чек", "Ček"},
        {"WireTransfer", "Пренос на рачун", "Prenos na račun"},
        {"Voucher", "Ваучер", "Vaučer"},
        {"MobileMoney", "Инстант плаћање", "Instant plaćanje"},
        {"end-of-fiscal-invoice", "КРАЈ ФИСКАЛНОГ РАЧУНА ", "KRAJ FISKALNOG RAČUNA"},
        {"daily-report", "ДНЕВНИ ИЗВЕШТАЈ", "DNEVNI IZVEŠTAJ"},
        {"overview-report", "ПРЕСЕК СТАЊА", "PRESEK STANJA"},
        {"periodic-report", "ПЕРИОДИЧНИ ИЗВЕШТАЈ", "PERIODIČNI IZVEŠTAJ"},
        {"items", "Артикли", "Artikli"},
        {"to-pay", "За уплату", "Za uplatu"},
        {"sdc-time", "ПФР време", "PFR vreme"},
    };
    Messages m("");
    for (const auto& r : rows) {
        // The default "?" makes a missing key show up as a plain mismatch.
        EXPECT_EQ(m.Get(kCyrl, r.key, "?"), r.cyrl) << r.key;
        EXPECT_EQ(m.Get(kLatin, r.key, "?"), r.latin) << r.key;
    }
}

// The row is 40 wide. The Cyrillic title has 22 characters with its final blank, 24 with the
// blanks around it, leaving 16, or 8 on each side. The Latin one has 21, so 23 with blanks; the
// remaining 17 split into 8 on the left and 9 on the right.
TEST(Messages, EndOfInvoiceTitleIsCentredPerLanguage) {
    Messages m("");
    auto f = NewFormatter({40, "#,##0.00", "", "#,##0.00", "", kCyrl});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Title(m.For(kCyrl).Get("end-of-fiscal-invoice")),
              std::string(8, '=') + " КРАЈ ФИСКАЛНОГ РАЧУНА  " + std::string(8, '='));
    EXPECT_EQ(f->Title(m.For(kLatin).Get("end-of-fiscal-invoice")),
              std::string(8, '=') + " KRAJ FISKALNOG RAČUNA " + std::string(9, '='));
}

TEST(Messages, LookupHasNoFallBack) {
    Messages m("");
    EXPECT_EQ(m.Get(kCyrl, "no-such-key", "dflt"), "dflt");
    EXPECT_EQ(m.Get(Locale{"en", "", "US"}, "to-pay", "dflt"), "dflt");
    // Tags are compared exactly, case included.
    EXPECT_EQ(m.Get(Locale{"SR", "RS", "Cyrl"}, "to-pay", "dflt"), "dflt");
    // Bound passes the empty text as default, so templates cannot tell a missing key from an empty
    // text.
    EXPECT_EQ(m.For(kCyrl).Get("no-such-key"), "");
    EXPECT_EQ(m.For(kCyrl).Get(tmpl::Value()), "");
    EXPECT_EQ(m.For(kCyrl).Get("Cash"), "Готовина");
    // An optional holding a value works as a key like the plain string.
    EXPECT_EQ(m.For(kLatin).Get(tmpl::Value(std::optional<std::string>("Cash"))), "Gotovina");
    // A default-constructed Bound has no Messages and must not follow its null pointer.
    EXPECT_EQ(Bound().Get("Cash"), "");
}

TEST(Messages, FolderFilesCompleteAndAddLanguages) {
    TempDir dir;
    // Overrides a single key of a built-in language; the loop below checks that the other keys of
    // both built-in bundles stay as they were.
    dir.Write("sr-Latin-RS.yaml", "to-pay: Ukupno za uplatu\n");
    dir.Write("de-DE.yaml", "to-pay: Zu zahlen\nCash: ' Bar '\n");
    dir.Write("en.yaml", "Cash: Cash\n");
    dir.Write("en-US.yaml", "Cash: Cash (US)\n");
    logging::Capture log;
    Messages m(dir.Path());
    Messages builtin("");

    // Byte order puts "en" before "en-US", since a prefix sorts first.
    EXPECT_EQ(Langs(m), (std::vector<std::string>{"de-DE", "en", "en-US", "sr-Cyrl-RS", "sr-Latin-RS"}));
    EXPECT_EQ(m.Get(kLatin, "to-pay", ""), "Ukupno za uplatu");
    for (const auto& key : kKeys) {
        if (key == "to-pay") continue;
        EXPECT_EQ(m.Get(kLatin, key, "?"), builtin.Get(kLatin, key, "!")) << key;
        EXPECT_EQ(m.Get(kCyrl, key, "?"), builtin.Get(kCyrl, key, "!")) << key;
    }

    Bound de = m.For(ParseTag("de-DE").first);
    EXPECT_EQ(de.Get("to-pay"), "Zu zahlen");
    EXPECT_EQ(de.Get("Cash"), " Bar ");  // quoting keeps the blanks
    // A language known only from the folder is not filled up from the built-in texts.
    EXPECT_EQ(de.Get("fiscal-invoice"), "");
    EXPECT_EQ(m.For(ParseTag("en").first).Get("Cash"), "Cash");
    EXPECT_EQ(m.For(ParseTag("en-US").first).Get("Cash"), "Cash (US)");
    EXPECT_TRUE(log.Find({"WARN"}).empty());
}

// Covers two kinds of skip. A .yaml name that is no tag, or content that is no flat mapping of
// texts, gives one warning; another suffix, another letter case or a folder gives none. The rest
// of the loading goes on in either case.
TEST(Messages, FaultyFilesAreSkippedWithAWarning) {
    TempDir dir;
    dir.Write("sr_RS.yaml", "Cash: x\n");
    dir.Write("sr-Latin-RS.yml", "Cash: x\n");
    dir.Write("notes.txt", "Cash: x\n");
    dir.Write("SR-LATIN-RS.YAML", "Cash: x\n");
    // This name matches a built-in bundle, so the test also shows that a failed file leaves the
    // built-in texts intact.
    dir.Write("sr-Cyrl-RS.yaml", "- Cash\n- Card\n");  // a list, not a mapping
    dir.Write("fr.yaml", "Cash: Espèces\nCash: Liquide\n");  // a repeated key
    dir.Write("it.yaml", "Cash: [a, b]\n");                   // a value that is not a scalar
    dir.Write("es.yaml", "Cash: 'unterminated\n");
    // The name alone would pass as a tag file; only being a folder rules it out.
    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir.Path(), "hr.yaml"})));

    logging::Capture log;
    Messages m(dir.Path());
    EXPECT_EQ(Langs(m), (std::vector<std::string>{"sr-Cyrl-RS", "sr-Latin-RS"}));
    for (const auto& key : kKeys) EXPECT_NE(m.Get(kCyrl, key, ""), "") << key;
    EXPECT_EQ(m.Get(kCyrl, "Cash", ""), "Готовина");

    const std::string sr = fsx::Join({dir.Path(), "sr_RS.yaml"});
    EXPECT_EQ(log.Count({"level=WARN", "Journal texts file is not named after a language tag (sr-Cyrl-RS.yaml)",
                         "file=" + sr}),
              1u);
    for (const char* name : {"sr-Cyrl-RS.yaml", "fr.yaml", "it.yaml", "es.yaml"}) {
        const std::string path = fsx::Join({dir.Path(), name});
        EXPECT_EQ(log.Count({"level=WARN", "Couldn't read journal texts", "file=" + path, "err="}), 1u) << name;
    }
    // The silent skips: other suffixes, other case, a folder.
    EXPECT_EQ(log.Count({"level=WARN"}), 5u);
}

TEST(Messages, MissingFolderCountsAsEmpty) {
    logging::Capture log;
    Messages m("/nonexistent/locale");
    EXPECT_EQ(Langs(m), (std::vector<std::string>{"sr-Cyrl-RS", "sr-Latin-RS"}));
    // No record of any level is expected, not just no warning.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Messages, ConcurrentFirstUseLoadsOnce) {
    TempDir dir;
    dir.Write("de-DE.yaml", "Cash: Bar\n");
    logging::Capture log;
    auto m = NewMessages(dir.Path());
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates.
    std::vector<std::string> got(8);
    {
        // std::jthread joins on destruction, so the end of this block waits for all writers before
        // got is read.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = m->Get(ParseTag("de-DE").first, "Cash", "none"); });
    }
    for (const auto& g : got) EXPECT_EQ(g, "Bar");
    // The two built-in languages and de-DE.
    EXPECT_EQ(m->SupportedLanguages().size(), 3u);
}

}  // namespace
}  // namespace kvirn::esdc::journal
