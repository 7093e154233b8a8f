/*
 * Checks how certificates become CertificateInfo values and which ones are refused. Each case
 * starts from a default CertShape, changes its subject or extensions, hands it to Parse and
 * compares the fields or the exact error text. The tests build on one another: the default one
 * fixes the baseline values, and the table-driven ones change a single aspect of that baseline.
 * The quoting helper and the validity window are tested directly, because their edge cases are
 * easier to see there.
 */
#include "card/cert_info.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace kvirn;
using namespace kvirn::card;
using namespace std::chrono_literals;

#include "card/testing/certs.hpp"

using kvirn::card::testing::Drop;
using kvirn::card::testing::Ext;
using kvirn::card::testing::Parse;
using kvirn::card::testing::Set;
using kvirn::card::testing::CertShape;

// Fixes the baseline the other tests lean on: an unchanged shape gives a non-production
// certificate with one value for each subject field and no Email. If the defaults in CertShape
// change, the expectations here and the table defaults below must change with them.
TEST(CertificateInfo, Default) {
    auto info = Parse(CertShape{});
    // The streamed error() is evaluated only when the assertion fails, so it is not reached on a
    // result that holds a value.
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->BaseURI, "https://127.0.0.1:8443/");
    EXPECT_FALSE(info->Production);
    const auto& s = info->Subject;
    EXPECT_EQ(s.TIN, "123456789");
    EXPECT_EQ(s.BusinessName, "Firma d.o.o.");
    EXPECT_EQ(s.LocationName, "Radnja 1");
    EXPECT_EQ(s.Address, "Ulica 1");
    EXPECT_EQ(s.District, "Beograd");
    EXPECT_EQ(s.City, "Beograd");
    EXPECT_EQ(s.State, "Beograd");
    EXPECT_EQ(s.Country, "RS");
    EXPECT_EQ(s.SerialNumber, "AB12CD34");
    EXPECT_FALSE(s.Email);
    // The uid in the text is the subject's serialNumber attribute, the same value as SerialNumber
    // above.
    EXPECT_EQ(info->String(), "CertificateInfo [production=false, baseUri=https://127.0.0.1:8443/, uid=AB12CD34]");
    EXPECT_EQ(info->EndDate(), model::Instant::FromUnix(1800000000));
    EXPECT_TRUE(info->Same(&*info));
    EXPECT_FALSE(info->Same(nullptr));
}

// The URL and the TIN come from extensions found by OID pattern, ending in .5 and .6. Production
// follows the two numbers captured from the URL's OID: 3 and 8 give true, while 3.18 and 4.8 give
// false. Critical extensions are passed over, so a critical 3.8.5 beside a plain 4.8.5 yields the
// second URL and production=false.
TEST(CertificateInfo, Extensions) {
    // The pattern is part of the expected error text, so it must equal the parser's own pattern
    // character for character.
    const std::string api = R"(^1\.3\.6\.1\.4\.1\.49952\.(\d+)\.(\d+)\.5$)";
    const std::string tin = R"(^1\.3\.6\.1\.4\.1\.49952\.(\d+)\.(\d+)\.6$)";
    struct Case {
        const char* name;
        std::vector<Ext> exts;
        std::string err;  // empty: parses
        bool production = false;
        std::string url = "https://127.0.0.1:8443/";
        std::string tinValue = "123456789";
    } cases[] = {
        {"production", {{"1.3.6.1.4.1.49952.3.8.5", "https://a/"}, {"1.3.6.1.4.1.49952.3.8.6", "1"}}, "", true,
         "https://a/", "1"},
        {"3.18", {{"1.3.6.1.4.1.49952.3.18.5", "https://a/"}, {"1.3.6.1.4.1.49952.3.8.6", "1"}}, "", false,
         "https://a/", "1"},
        {"4.8", {{"1.3.6.1.4.1.49952.4.8.5", "HTTP://X y"}, {"1.3.6.1.4.1.49952.4.8.6", "1"}}, "", false,
         "HTTP://X y", "1"},
        {"critical only",
         {{"1.3.6.1.4.1.49952.3.8.5", "https://a/", true}, {"1.3.6.1.4.1.49952.3.8.6", "1"}},
         "Couldn't find any certificate value for OID pattern: " + api},
        {"critical skipped",
         {{"1.3.6.1.4.1.49952.3.8.5", "https://crit/", true},
          {"1.3.6.1.4.1.49952.4.8.5", "https://ok/"},
          {"1.3.6.1.4.1.49952.4.8.6", "9"}},
         "", false, "https://ok/", "9"},
        {"no url", {{"1.3.6.1.4.1.49952.4.8.5", "no address here"}, {"1.3.6.1.4.1.49952.4.8.6", "1"}},
         "card: certificate has no TaxCore API URL"},
        {"blank after scheme", {{"1.3.6.1.4.1.49952.4.8.5", "https://  "}, {"1.3.6.1.4.1.49952.4.8.6", "1"}},
         "card: certificate has no TaxCore API URL"},
        {"no tin", {{"1.3.6.1.4.1.49952.4.8.5", "https://a/"}},
         "Couldn't find any certificate value for OID pattern: " + tin},
        {"wrong tail", {{"1.3.6.1.4.1.49952.4.8.5.1", "https://a/"}, {"1.3.6.1.4.1.49952.4.8.6", "1"}},
         "Couldn't find any certificate value for OID pattern: " + api},
        {"tin without word", {{"1.3.6.1.4.1.49952.4.8.5", "https://a/"}, {"1.3.6.1.4.1.49952.4.8.6", "--"}}, "",
         false, "https://a/", ""},
    };
    for (const auto& c : cases) {
        CertShape s;
        // Replaces the whole extension list, so a case sees none of the default extensions.
        s.exts = c.exts;
        auto info = Parse(s);
        if (!c.err.empty()) {
            ASSERT_FALSE(info) << c.name;
            EXPECT_EQ(info.error().Text(), c.err) << c.name;
            // A refused certificate holds no value, so the field checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
        EXPECT_EQ(info->Production, c.production) << c.name;
        EXPECT_EQ(info->BaseURI, c.url) << c.name;
        EXPECT_EQ(info->Subject.TIN, c.tinValue) << c.name;
    }
}

// Covers the mapping from name attributes to Subject fields. District takes ST when there is one
// and falls back to L otherwise, while State stays unset without ST: L=Novi Sad alone gives
// District and City, but no State.
TEST(CertificateInfo, Subject) {
    struct Case {
        const char* name;
        std::function<void(CertShape&)> change;
        std::function<void(const model::Subject&)> check;
    } cases[] = {
        {"comma in O and street", [](CertShape& s) { Set(s, "O", "Firma, d.o.o."); Set(s, "street", "Ulica 1, sprat 2"); },
         [](const model::Subject& s) {
             // The comma forces quoting, and the quotes stay in BusinessName; the street value
             // with its comma comes back unquoted.
             EXPECT_EQ(s.BusinessName, "\"Firma, d.o.o.\"");
             EXPECT_EQ(s.Address, "Ulica 1, sprat 2");
         }},
        {"equals sign", [](CertShape& s) { Set(s, "O", "a=b"); },
         [](const model::Subject& s) { EXPECT_EQ(s.BusinessName, "\"a"); }},
        {"two OUs", [](CertShape& s) { s.subject.push_back({"OU", "Radnja 2"}); },
         [](const model::Subject& s) { EXPECT_FALSE(s.LocationName); }},
        {"email", [](CertShape& s) { s.subject.push_back({"emailAddress", "a@b.rs"}); },
         [](const model::Subject& s) { EXPECT_FALSE(s.Email); }},
        {"no ST", [](CertShape& s) { Drop(s, "ST"); Set(s, "L", "Novi Sad"); },
         [](const model::Subject& s) {
             EXPECT_EQ(s.District, "Novi Sad");
             EXPECT_FALSE(s.State);
             EXPECT_EQ(s.City, "Novi Sad");
         }},
        {"ST and L", [](CertShape& s) { Set(s, "L", "Zemun"); },
         [](const model::Subject& s) {
             EXPECT_EQ(s.District, "Beograd");
             EXPECT_EQ(s.State, "Beograd");
             EXPECT_EQ(s.City, "Zemun");
         }},
        {"non-ASCII kept", [](CertShape& s) { Set(s, "O", "\u010Ca\u010Dak"); },
         [](const model::Subject& s) { EXPECT_EQ(s.BusinessName, "\u010Ca\u010Dak"); }},
    };
    for (const auto& c : cases) {
        CertShape s;
        c.change(s);
        auto info = Parse(s);
        ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
        // The check functions do not stream the case name themselves, so this trace adds it to
        // their failures.
        SCOPED_TRACE(c.name);
        c.check(info->Subject);
    }
}

// Quoting is triggered by a leading or trailing blank, a double blank, a leading # or characters
// such as a quote or backslash, which are also escaped. Text already wrapped in quotes passes
// unchanged, and non-ASCII letters alone need no quotes.
TEST(CertificateInfo, AVAValue) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"}, {"a  b", "\"a  b\""}, {" a", "\" a\""},  {"a ", "\"a \""},
        {"x\"y", "\"x\\\"y\""},       {"a\\b", "\"a\\\\b\""}, {"\"q,\"", "\"q,\""}, {"#1", "\"#1\""},
        {"\u010C ", "\"\u010C \""},   {"\u010C\u010C", "\u010C\u010C"},
    };
    for (const auto& c : cases) EXPECT_EQ(certmatch::AVAValue(c.in), c.out) << c.in;
}

// Bytes that are no certificate fail with one error prefix, and UIDs with path parts, a leading
// dot or a blank fail with another.
TEST(CertificateInfo, Refused) {
    EXPECT_TRUE(ParseCertificateInfo(Bytes{1, 2, 3}).error().Text().starts_with("card: invalid certificate: "));
    for (const char* uid : {"../x", ".hidden", "a b", ""}) {
        CertShape s;
        Set(s, "serialNumber", uid);
        // The empty entry stands for a certificate without the attribute, so a missing UID is
        // refused like a malformed one.
        if (!*uid) Drop(s, "serialNumber");
        auto info = Parse(s);
        ASSERT_FALSE(info) << uid;
        EXPECT_TRUE(info.error().Text().starts_with("card: unsafe card UID")) << info.error().Text();
    }
}

// Both ends of the validity period are inclusive: exactly 1700000000 and exactly 1800000000 pass,
// and one nanosecond outside either end fails with its own sentinel error.
TEST(CertificateInfo, Validate) {
    auto info = Parse(CertShape{});
    ASSERT_TRUE(info);
    auto end = model::Instant::FromUnix(1800000000);
    auto start = model::Instant::FromUnix(1700000000);
    EXPECT_TRUE(info->Validate(end));
    EXPECT_TRUE(info->Validate(start));
    EXPECT_TRUE(info->Validate(end.Add(1ns)).error().Is(ErrCertificateExpired));
    EXPECT_TRUE(info->Validate(start.Add(-1ns)).error().Is(ErrCertificateNotYetValid));
    EXPECT_EQ(info->Validate(end.Add(1ns)).error().Text(), "certificate expired");
}
