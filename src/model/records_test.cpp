/*
 * Pins the JSON form of the invoice, report, audit and configuration records, together with the
 * rules for values that are odd, missing or malformed. Sample texts are read into a record and
 * written back, and the result must match byte for byte, so key order, number scale and escaping
 * are all covered. The later tests feed single members through the same read and write calls and
 * look at the value, the error text and what was already filled in when a read stopped. The large
 * samples are shared constants, also embedded in the composite records, so a change to one of them
 * reaches several checks.
 */
#include "model/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/audit_records.hpp"
#include "model/config_records.hpp"
#include "model/report.hpp"

namespace kvirn::model {
namespace {

// Reads the text, writes it back byte for byte, and does the same through the stored-file
// form.
template <class T>
void ExpectRoundTrip(const std::string& compact) {
    // Puts the sample into each failure message, since many samples go through this one helper.
    SCOPED_TRACE(compact);
    T v;
    auto r = json::Unmarshal(compact, v);
    // A fatal failure leaves this helper but not the calling test, so the remaining samples still
    // run.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Marshal(v), compact);
    // The stored form ends with a newline, which the compact form lacks. Reading it back must give
    // the same compact text, so the layout carries no data.
    const std::string indented = MarshalIndent(v);
    EXPECT_EQ(indented.back(), '\n');
    // A fresh record, so that a member lost from the indented text cannot be hidden by a value
    // left from the first read.
    T back;
    ASSERT_TRUE(json::Unmarshal(indented, back));
    EXPECT_EQ(Marshal(back), compact);
}

const std::string kRequestDTO =
    R"({"dateAndTimeOfIssue":"2024-03-05T10:20:30","cashier":"Petar","buyerId":null,"buyerCostCenterId":null,)"
    R"("invoiceType":"Normal","transactionType":"0","invoiceNumber":"POS-1","referentDocumentNumber":null,)"
    R"("referentDocumentDT":null,"items":[{"gtin":"12345678","name":"Хлеб \u003c1kg\u003e \u0026 so",)"
    R"("quantity":"1.000","unitPrice":"120.00","totalAmount":"120.00","labels":["Ђ","A"]}],)"
    R"("payment":[{"amount":120.00,"paymentType":"Cash"},{"amount":null,"paymentType":null}],)"
    R"("options":{"omitQRCodeGen":"1","omitTextualRepresentation":null}})";

// The typed request: enumerations are written as numbers and decimals without quotes, keeping
// their scale, as in 1.000. Plain strings leave < and > unescaped, unlike the text members above.
const std::string kRequest =
    R"({"dateAndTimeOfIssue":"2024-03-05T10:20:30.5","cashier":"Petar","buyerId":null,"buyerCostCenterId":null,)"
    R"("invoiceType":0,"invoiceNumber":"POS-1","referentDocumentNumber":null,"referentDocumentDT":null,)"
    R"("transactionType":1,"payment":[{"amount":120.00,"paymentType":1}],"options":null,)"
    R"("items":[{"gtin":null,"name":"Hleb <1kg>","quantity":1.000,"labels":["Ђ"],"unitPrice":120.00,)"
    R"("totalAmount":120.00}]})";

// The second tax item covers the extremes: a category type of null, an empty label, an amount of 0
// with no decimals, and a rate that must keep its exponent form 1E-7.
const std::string kResponse =
    R"({"requestedBy":"AB12CD34","signedBy":"AB12CD34","sdcDateTime":"2024-03-05T10:20:30.123+01:00",)"
    R"("invoiceCounter":"5/10ПП","invoiceCounterExtension":"ПП","invoiceNumber":"AB12CD34-AB12CD34-10",)"
    R"("verificationUrl":null,"verificationQRCode":null,"journal":"a<b & c","totalCounter":10,)"
    R"("transactionTypeCounter":5,"totalAmount":120.00,"encryptedInternalData":"AAEC","signature":"AwQF",)"
    R"("taxGroupRevision":3,"businessName":"Firma","tin":"123456789","locationName":"Prodavnica",)"
    R"("address":"Ulica 1","district":"Beograd","mrc":"01-0001-XY","messages":"Success",)"
    R"("taxItems":[{"categoryType":0,"label":"Ђ","amount":20.0000,"rate":20.00,"categoryName":"VAT"},)"
    R"({"categoryType":null,"label":"","amount":0,"rate":1E-7,"categoryName":null}]})";

// What a response with nothing set looks like. A zero time is written as null too. The tax items
// must stay the last key, because the round-trip test cuts the text at its end.
const std::string kEmptyResponse =
    R"({"requestedBy":null,"signedBy":null,"sdcDateTime":null,"invoiceCounter":null,)"
    R"("invoiceCounterExtension":null,"invoiceNumber":null,"verificationUrl":null,"verificationQRCode":null,)"
    R"("journal":null,"totalCounter":null,"transactionTypeCounter":null,"totalAmount":null,)"
    R"("encryptedInternalData":null,"signature":null,"taxGroupRevision":null,"businessName":null,"tin":null,)"
    R"("locationName":null,"address":null,"district":null,"mrc":null,"messages":null,"taxItems":null})";

TEST(Records, RoundTripByteForByte) {
    ExpectRoundTrip<InvoiceRequestDTO>(kRequestDTO);
    ExpectRoundTrip<InvoiceRequest>(kRequest);
    ExpectRoundTrip<InvoiceResponse>(kResponse);
    ExpectRoundTrip<InvoiceResponse>(kEmptyResponse);
    // Cuts the final null} and appends []}, giving an empty list of tax items. It must come back
    // as [] and not turn into null.
    ExpectRoundTrip<InvoiceResponse>(
        kEmptyResponse.substr(0, kEmptyResponse.size() - std::string_view("null}").size()) + "[]}");
    ExpectRoundTrip<ModelErrors>(
        R"({"message":"Invalid request","modelState":[{"property":"cashier","errors":["2803","2805"]},)"
        R"({"property":null,"errors":null}]})");
    ExpectRoundTrip<StatusCode>(R"("2100")");
    // The outer record is assembled from the shared samples, which shows that nested records are
    // written exactly as they are alone.
    ExpectRoundTrip<InvoiceComplete>(R"({"request":)" + kRequestDTO + R"(,"response":)" + kResponse + "}");
    ExpectRoundTrip<InvoiceComplete>(R"({"request":null,"response":null})");

    // Reports leave absent fields out.
    ExpectRoundTrip<Report>(R"({"dateTime":null})");
    ExpectRoundTrip<Report>(R"({"dateTime":"2024-03-05T00:00:00","uid":"AB12CD34","tin":"123"})");
    // Absent members are dropped from a report, but inside a transaction summary both null and []
    // are written and must stay distinct. The \r\n in the journal is a JSON escape, since a raw
    // literal leaves backslashes alone.
    ExpectRoundTrip<Report>(
        R"({"number":12,"dateTime":"2024-03-05T23:59:59","total":{"invoiceCount":2,)"
        R"("payments":[{"paymentType":1,"amount":10.00}],"taxItems":[{"amount":1.6667,"total":10.00,)"
        R"("categoryName":"VAT","categoryOrderId":1,"categoryType":0,"label":"Ђ","rate":20.00}]},)"
        R"("perTransactionType":[{"invoiceType":0,"transactionType":0,"invoiceCount":2,"payments":null,)"
        R"("taxItems":[]},{"invoiceType":4,"transactionType":1,"invoiceCount":0,"payments":[],"taxItems":null}],)"
        R"("uid":"AB12CD34","tin":"1","businessName":"B","locationName":"L","address":"A","district":"D",)"
        R"("journal":"===\r\n"})");

    // Rates keep the scale they came with: 20.00 stays 20.00 and 10 stays 10. A category without
    // rates may hold null or an empty list.
    ExpectRoundTrip<TaxGroup>(
        R"({"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[{"categoryId":1,"name":"VAT",)"
        R"("categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20.00,"label":"Ђ"},)"
        R"({"rateId":2,"rate":10,"label":null}]},{"categoryId":2,"name":null,"categoryType":null,"orderId":2,)"
        R"("taxRates":null},{"categoryId":3,"name":"Fixed","categoryType":2,"orderId":3,"taxRates":[]}]})");
    ExpectRoundTrip<Environment>(
        R"({"organizationName":"TaxCore","serverTimeZone":"Central Europe Standard Time","street":"",)"
        R"("city":"Beograd","country":"RS","environmentName":"Sandbox","logo":"","ntpServer":"",)"
        R"("endpoints":{"taxpayerAdminPortal":"https://tap.test/","taxCoreApi":"https://api.test/",)"
        R"("vsdc":"https://vsdc.test/","root":""},"supportedLanguages":["sr-Cyrl-RS","en-US"]})");
    ExpectRoundTrip<AuditParams>(R"({"auditInterval":45,"submitAtOnce":0})");
    ExpectRoundTrip<Subject>(
        R"({"businessName":"Firma","tin":"123","locationName":"L","address":"A","district":"D","city":"Beograd",)"
        R"("email":null,"country":"RS","state":null,"serialNumber":"AB12CD34"})");
    ExpectRoundTrip<SubjectResponse>(
        R"({"uid":"AB12CD34","tin":"123","businessName":null,"locationName":"L","address":"A","city":"C",)"
        R"("country":"RS","district":"D"})");
    // The time in this record has no offset, while the one in the signed response does. The last
    // tax group has neither a start date nor categories.
    ExpectRoundTrip<StatusResponse>(
        R"({"isPinRequired":true,"auditRequired":false,"sdcDateTime":"2024-03-05T10:20:30.5",)"
        R"("lastInvoiceNumber":null,"protocolVersion":"3.0","secureElementVersion":"3.2.1",)"
        R"("hardwareVersion":null,"softwareVersion":"1.0","deviceSerialNumber":"01-0001-XY","make":"M",)"
        R"("model":"X","mssc":[],"gsc":["0210","1300"],"supportedLanguages":null,"uid":"AB12CD34",)"
        R"("taxCoreApi":null,"currentTaxRates":{"validFrom":"2024-01-01T00:00:00","groupId":3,)"
        R"("taxCategories":[]},"allTaxRates":[{"validFrom":null,"groupId":0,"taxCategories":null}]})");
    ExpectRoundTrip<LastInvoiceInfo>(
        R"({"pos":null,"number":"AB-1","counter":"5/10ПП","amount":null,"timestamp":"2024-07-05T10:20:30+02:00"})");
    ExpectRoundTrip<Command>(R"({"commandId":"c-1","type":"4","payload":null,"uid":"AB12CD34"})");
    // The payload is a string that happens to contain JSON, so its inner quotes stay escaped and
    // it is not parsed as an object.
    ExpectRoundTrip<Commands>(R"({"commands":[{"commandId":"c","type":"","payload":"{\"a\":1}","uid":null}]})");
    ExpectRoundTrip<Commands>(R"({"commands":null})");
    ExpectRoundTrip<CommandExecutionResult>(
        R"({"commandId":"c-1","success":true,"dateAndTime":"2024-07-05T10:20:30+02:00"})");
    // The audit data embeds the typed request, not the received one, and stores the response under
    // the key result.
    ExpectRoundTrip<AuditData>(R"({"request":)" + kRequest + R"(,"result":)" + kResponse + "}");
    ExpectRoundTrip<AuditPackage>(R"({"key":"a2V5","iv":"aXY=","payload":"cA=="})");
    ExpectRoundTrip<AuditStatus>(R"({"status":4,"commands":null})");
    ExpectRoundTrip<AuditStatus>(R"({"status":null,"commands":[]})");
    // The limit, 10000000000, does not fit in 32 bits, so a narrower integer would fail here.
    ExpectRoundTrip<ProofOfAuditRequest>(R"({"auditRequestPayload":"AAE=","sum":123400,"limit":10000000000})");
    ExpectRoundTrip<StartAudit>(R"({"startNumber":1,"endNumber":70})");
    ExpectRoundTrip<EndAuditRecord>(R"({"timestamp":"2024-03-05T10:20:30","sum":null})");
    ExpectRoundTrip<EndAuditRecord>(R"({"timestamp":null,"sum":1234.5600})");
    // Offsets are kept as given, including Z and the half-hour -05:30, and so are fractions down
    // to nanoseconds. The resent key is left out when absent, as this first sample shows.
    ExpectRoundTrip<ProofWait>(R"({"since":"2024-03-05T10:20:30.5+01:00","last":"2024-03-05T12:00:00Z"})");
    ExpectRoundTrip<ProofWait>(
        R"({"since":"2024-03-05T10:20:30.123456789+01:00","last":"2024-03-05T12:00:00-05:30",)"
        R"("resent":"2024-03-06T00:00:00+01:00"})");
    // The blank after Z is deliberate: the expiry must come back exactly as it was received.
    ExpectRoundTrip<Token>(R"({"token":"abc","expiresAt":"2024-03-05T10:20:30.000Z "})");
}

TEST(Records, StoredFileLayout) {
    ModelErrors e;
    e.Message = "a<b";
    // The second entry's {} makes an absent list, so its errors are expected as null and not as
    // [].
    e.ModelState = std::vector<ModelError>{{"cashier", std::vector<std::string>{"2803"}}, {std::nullopt, {}}};
    // Two blanks per level, one array element per line, one blank after each colon and a newline
    // at the end. The < in the message stays as it is because the message is a plain string.
    EXPECT_EQ(MarshalIndent(e), R"({
  "message": "a<b",
  "modelState": [
    {
      "property": "cashier",
      "errors": [
        "2803"
      ]
    },
    {
      "property": null,
      "errors": null
    }
  ]
}
)");
    EXPECT_EQ(Marshal(e), R"({"message":"a<b","modelState":[{"property":"cashier","errors":["2803"]},)"
                          R"({"property":null,"errors":null}]})");
}

TEST(Records, TextValues) {
    // Each case puts the raw JSON after the cashier key, so surrounding blanks and broken input
    // can be tried as well.
    struct Case {
        std::string json;  // the value of "cashier"
        bool valid;
        std::string text;
        std::string written;  // the member as written back
    };
    // A text accepts any scalar. Numbers and booleans keep their source spelling, so 12.50 does
    // not become 12.5 and 1e3 is not expanded; they are quoted when written. Null gives an invalid
    // text with empty content, whereas "" gives a valid one.
    const std::vector<Case> cases = {
        {"null", false, "", R"("cashier":null)"},
        {" null ", false, "", R"("cashier":null)"},
        {R"("")", true, "", R"("cashier":"")"},
        {R"("Петар")", true, "Петар", R"("cashier":"Петар")"},
        {R"("a\u003cb\"")", true, "a<b\"", R"("cashier":"a\u003cb\"")"},
        {"a<b>&c", true, "", ""},  // not JSON: the whole read fails
        {R"("x<y>&z")", true, "x<y>&z", R"("cashier":"x\u003cy\u003e\u0026z")"},
        {"12", true, "12", R"("cashier":"12")"},
        {" 12.50 ", true, "12.50", R"("cashier":"12.50")"},
        {"1e3", true, "1e3", R"("cashier":"1e3")"},
        {"-0", true, "-0", R"("cashier":"-0")"},
        {"true", true, "true", R"("cashier":"true")"},
        {"false", true, "false", R"("cashier":"false")"},
        {R"("\u2028")", true, "\u2028", R"("cashier":"\u2028")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        InvoiceRequestDTO r;
        auto res = json::Unmarshal(R"({"cashier":)" + c.json + "}", r);
        // An empty expected output marks input that must be refused; there is no value to look at
        // after that.
        if (c.written.empty()) {
            EXPECT_FALSE(res);
            continue;
        }
        ASSERT_TRUE(res) << res.error().Text();
        EXPECT_EQ(r.Cashier.Valid, c.valid);
        EXPECT_EQ(r.Cashier.S, c.text);
        // Searches for the member alone, because the record writes its other keys too.
        EXPECT_NE(Marshal(r).find(c.written), std::string::npos) << Marshal(r);
        // The stored form differs by one blank after the colon. The first colon in the expected
        // text belongs to the key, so "cashier":"12" becomes "cashier": "12" before the search.
        EXPECT_NE(MarshalIndent(r).find(std::string(c.written).insert(c.written.find(':') + 1, " ")),
                  std::string::npos);
    }
    // An object or an array stops the whole read with a type error naming "object".
    for (const std::string bad : {R"({"a":1})", "[]", "[1]"}) {
        SCOPED_TRACE(bad);
        InvoiceRequestDTO r;
        // One field stands before the bad value and one after it, which shows how far the read
        // got.
        auto res = json::Unmarshal(R"({"buyerId":"x","cashier":)" + bad + R"(,"invoiceNumber":"n"})", r);
        ASSERT_FALSE(res);
        // Even for an array the message says object.
        EXPECT_EQ(res.error().Text(), "json: cannot unmarshal object into field InvoiceRequestDTO.cashier of type model.Text");
        // Nothing is rolled back: the earlier field keeps its value and the later one was not
        // reached.
        EXPECT_EQ(r.BuyerID, Text::Of("x"));
        EXPECT_TRUE(r.InvoiceNumber.IsNull());
    }
    InvoiceRequestDTO r;
    auto res = json::Unmarshal(R"({"items":[{"name":{}}]})", r);
    ASSERT_FALSE(res);
    // In a nested record the error names the innermost record, ItemDTO, but gives the key path
    // from the root, items.name.
    EXPECT_EQ(res.error().Text(), "json: cannot unmarshal object into field ItemDTO.items.name of type model.Text");
}

TEST(Records, TextOperations) {
    struct Case {
        Text in;
        bool isNull, empty;
        Text trimmed;
    };
    // Trimming takes blanks, tabs, line ends and the control character \x01 from the ends. It
    // stops at \x7f, so the blank before that one stays, and a no-break space counts as content.
    const std::vector<Case> cases = {
        {{}, true, true, {}},
        {Text::Of(""), false, true, Text::Of("")},
        {Text::Of(" \t\r\n "), false, false, Text::Of("")},
        {Text::Of("\x01 A1 \x7f"), false, false, Text::Of("A1 \x7f")},
        {Text::Of("\u00a0x\u00a0"), false, false, Text::Of("\u00a0x\u00a0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.S);
        EXPECT_EQ(c.in.IsNull(), c.isNull);
        EXPECT_EQ(c.in.Empty(), c.empty);
        EXPECT_EQ(c.in.Trim(), c.trimmed);
        // A present empty text still yields a value; null alone yields none.
        EXPECT_EQ(c.in.Ptr().has_value(), !c.isNull);
        EXPECT_EQ(c.in.String(), c.in.S);
        // Trimming must not turn a blank text into null, as later checks may tell a field left
        // empty from one not sent.
        EXPECT_EQ(c.in.Trim().IsNull(), c.isNull);
    }
    EXPECT_TRUE(Text::Of("   ").Trim().Empty());
    EXPECT_EQ(Text::Of("a").Ptr(), std::optional<std::string>("a"));
}

TEST(Records, NormalizedRequest) {
    InvoiceRequestDTO r;
    // Besides the trimming, this input covers a key in the wrong case, which still matches, an
    // unknown key with nested content, which is skipped, and a numeric cashier, which is read as
    // text.
    ASSERT_TRUE(json::Unmarshal(
        R"({"cashier":12,"buyerId":null,"buyerCostCenterId":"\t c \n","invoiceNumber":" A1 ",)"
        R"("referentDocumentNumber":"\u00a0R\u00a0","INVOICETYPE":"normal","unknown":[1,{}],)"
        R"("items":[{"labels":["a",null,"б","ǆß"]},{"labels":null},{"labels":[]}]})",
        r));
    const InvoiceRequestDTO n = r.Normalized();
    EXPECT_EQ(n.Cashier, Text::Of("12"));
    EXPECT_TRUE(n.BuyerID.IsNull());
    EXPECT_EQ(n.BuyerCostCenterID, Text::Of("c"));
    EXPECT_EQ(n.InvoiceNumber, Text::Of("A1"));
    // The no-break spaces around R survive, in line with the trimming rule for texts.
    EXPECT_EQ(n.ReferentDocumentNumber, Text::Of("\u00a0R\u00a0"));
    EXPECT_EQ(n.InvoiceType, Text::Of("normal"));
    ASSERT_TRUE(n.Items);
    // The null label becomes a present empty text, so positions do not shift. The digraph ǆ turns
    // into its full capital Ǆ, while ß has no one-letter capital in the mapping used and stays.
    EXPECT_EQ((*n.Items)[0].Labels,
              (std::vector<Text>{Text::Of("A"), Text::Of(""), Text::Of("Б"), Text::Of("Ǆß")}));
    // Items without labels and items with an empty list must remain distinguishable after
    // normalising.
    EXPECT_FALSE((*n.Items)[1].Labels);
    EXPECT_EQ((*n.Items)[2].Labels, std::vector<Text>{});
    // The original is untouched.
    EXPECT_EQ(r.InvoiceNumber, Text::Of(" A1 "));
    // In the source the second label is still null, although the copy holds an empty text there.
    EXPECT_EQ((*r.Items)[0].Labels->at(1), Text{});
    // A request with no items must pass through without the list being touched.
    EXPECT_FALSE(InvoiceRequestDTO{}.Normalized().Items);
    const std::string out = Marshal(n);
    EXPECT_NE(out.find(R"("cashier":"12","buyerId":null)"), std::string::npos) << out;
    // An unknown key is not remembered, so it cannot reappear in the output.
    EXPECT_EQ(out.find("unknown"), std::string::npos);
}

// A request holds at most one item, or label of an item, more than an invoice may have,
// however many it sends: the rest are read for their errors only.
TEST(Records, ItemsBeyondTheLimitAreNotKept) {
    // Builds n empty items followed by the given one, n + 1 in total, with the interesting item
    // last.
    auto items = [](size_t n, const std::string& last) {
        std::string s = R"({"items":[)";
        for (size_t i = 0; i < n; ++i) s += "{},";
        return s + last + "]}";
    };
    InvoiceRequestDTO r;
    // 10001 items are sent and 501 are kept, so the count still shows that the limit was passed.
    ASSERT_TRUE(json::Unmarshal(items(10000, R"({"name":"x"})"), r));
    ASSERT_TRUE(r.Items);
    EXPECT_EQ(r.Items->size(), kItemsRead);
    InvoiceRequestDTO few;
    // Below the cap nothing is lost: 3 + 1 gives 4 items, and the last one has its name.
    ASSERT_TRUE(json::Unmarshal(items(3, R"({"name":"x"})"), few));
    EXPECT_EQ(few.Items->size(), 4u);
    EXPECT_EQ(few.Items->back().Name, Text::Of("x"));
    InvoiceRequestDTO bad;
    // The malformed item is number 601, beyond the 501 kept. The read must fail all the same, or a
    // long list could hide bad content.
    auto e = json::Unmarshal(items(600, R"({"name":{}})"), bad);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Text().find("object"), std::string::npos) << e.error().Text();

    // The same construction one level deeper: n empty labels and a chosen last one, inside a
    // single item.
    auto labels = [](size_t n, const std::string& last) {
        std::string s = R"({"items":[{"labels":[)";
        for (size_t i = 0; i < n; ++i) s += R"("",)";
        return s + last + "]}]}";
    };
    InvoiceRequestDTO many;
    ASSERT_TRUE(json::Unmarshal(labels(10000, R"("x")"), many));
    EXPECT_EQ(many.Items->front().Labels->size(), kItemsRead);
    InvoiceRequestDTO badLabel;
    // Here the bad label is number 601, again past the part that is kept.
    e = json::Unmarshal(labels(600, "{}"), badLabel);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Text().find("object"), std::string::npos) << e.error().Text();
}

TEST(Records, Enumerations) {
    struct Case {
        std::string json;
        std::optional<int> value;  // none: refused
    };
    // Names match in any case, and quoted digits are read as a whole number, so "+0" and "00" pass
    // while " 0" does not. Bare numbers need a whole value, so 0.0 and 1e0 pass and 1.5 fails.
    // Null is refused too, unlike in most other members.
    const std::vector<Case> invoiceTypes = {
        {R"("normal")", 0}, {R"("NORMAL")", 0},   {R"("0")", 0},         {R"("+0")", 0},     {"0", 0},
        {"0.0", 0},         {"4", 4},             {R"("advance")", 4},   {"1e0", 1},         {"-0", 0},
        {R"("5")", {}},     {"5", {}},            {"1.5", {}},           {R"(" 0")", {}},    {"true", {}},
        {"null", {}},       {R"("-1")", {}},      {R"("")", {}},         {"[0]", {}},        {"{}", {}},
        {"1e400", {}},      {R"("Normal ")", {}}, {R"("00")", 0},
    };
    for (const auto& c : invoiceTypes) {
        SCOPED_TRACE(c.json);
        InvoiceRequest r;
        // Starts from a value other than Normal, so a read that left the field alone would not
        // pass as 0.
        r.InvoiceType = InvoiceType::Copy;
        // The cashier comes after the tested member, so whether it is filled tells if the read
        // went on.
        auto res = json::Unmarshal(R"({"invoiceType":)" + c.json + R"(,"cashier":"after"})", r);
        if (c.value) {
            ASSERT_TRUE(res) << res.error().Text();
            EXPECT_EQ(static_cast<int>(r.InvoiceType), *c.value);
            EXPECT_EQ(r.Cashier, "after");
        } else {
            ASSERT_FALSE(res);
            // The message carries just the key, with neither the record's name nor the refused
            // value.
            EXPECT_EQ(res.error().Text(), "Unallowed value for 'invoiceType'");
            EXPECT_FALSE(r.Cashier);  // the read stopped
        }
    }
    // The key names the enumeration, whatever field holds it.
    InvoicePayment p;
    EXPECT_EQ(json::Unmarshal(R"({"paymentType":"Gold"})", p).error().Text(), "Unallowed value for 'paymentType'");
    ASSERT_TRUE(json::Unmarshal(R"({"paymentType":"wiretransfer"})", p));
    EXPECT_EQ(p.PaymentType, PaymentType::WireTransfer);
    // Case folding follows Unicode and not just ASCII, so the three-byte Kelvin sign matches the k
    // in Check.
    ASSERT_TRUE(json::Unmarshal("{\"paymentType\":\"chec\xE2\x84\xAA\"}", p));  // Kelvin sign folds to k
    EXPECT_EQ(p.PaymentType, PaymentType::Check);
    TransactionTypeSummary s;
    EXPECT_EQ(json::Unmarshal(R"({"transactionType":2})", s).error().Text(), "Unallowed value for 'transactionType'");
    // The literal is split because a hex escape takes every hex digit after it, and the a of ale
    // is one.
    ASSERT_TRUE(json::Unmarshal("{\"transactionType\":\"\xC5\xBF" "ale\"}", s));  // long s folds to s
    EXPECT_EQ(s.TransactionType, TransactionType::Sale);

    EXPECT_EQ(ParseInvoiceType("TRAINING"), InvoiceType::Training);
    EXPECT_EQ(ParseInvoiceType("3"), InvoiceType::Training);
    // The parse functions work on text, where a fraction is not accepted: "3" gives Training but
    // "3.0" gives nothing. A bare 3.0 in JSON follows the looser number rule.
    EXPECT_EQ(ParseInvoiceType("3.0"), std::nullopt);
    EXPECT_EQ(ParseTransactionType("refund"), TransactionType::Refund);
    EXPECT_EQ(ParsePaymentType("mobilemoney"), PaymentType::MobileMoney);
    EXPECT_EQ(ParsePaymentType("7"), std::nullopt);
    EXPECT_EQ(Name(PaymentType::MobileMoney), "MobileMoney");
    EXPECT_EQ(String(InvoiceType::Proforma), "Proforma");
    // Formatting through fmt must give the name, not the number.
    EXPECT_EQ(fmt::format("{}", TransactionType::Refund), "Refund");
}

TEST(Records, TaxCategoryTypeValues) {
    // This enumeration never fails a read: what it does not recognise becomes -1. It is also
    // stricter about text than the invoice type is, since "01" and the name TaxOnNet are not
    // recognised, while the numbers 1.0 and 2e0 are.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0", 0},       {"1", 1},         {"2", 2},     {"1.0", 1},     {"2e0", 2},    {R"("0")", 0},
        {R"("1")", 1},  {R"("2")", 2},    {"null", -1}, {R"("01")", -1}, {"2.5", -1},  {R"("TaxOnNet")", -1},
        {"true", -1},   {"3", -1},        {"-1", -1},   {R"("x")", -1}, {"[1]", -1},   {R"({"a":1})", -1},
        {R"(" 1")", -1}, {"1e400", -1},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        TaxCategory c;
        // Starts from a set category, so unrecognised input has to replace it rather than leave it
        // standing.
        c.CategoryType = TaxCategoryType::AmountPerQty;
        ASSERT_TRUE(json::Unmarshal(R"({"categoryType":)" + in + "}", c));
        EXPECT_EQ(static_cast<int>(c.CategoryType), want);
        const std::string written = want < 0 ? "null" : std::to_string(want);
        // The comma closes the value, so an expected 1 cannot match the start of a longer number.
        // The -1 is written as null and never as a number.
        EXPECT_NE(Marshal(c).find(R"("categoryType":)" + written + ","), std::string::npos) << Marshal(c);
    }
    EXPECT_EQ(Name(TaxCategoryType::TaxOnTotal), "TaxOnTotal");
    EXPECT_EQ(Name(TaxCategoryType::Unset), "");
    // A value outside the enumeration gives an empty name.
    EXPECT_EQ(Name(static_cast<TaxCategoryType>(7)), "");
}

TEST(Records, CommandTypeValues) {
    struct Case {
        std::string json, code, name;
    };
    // Strings are kept unchanged, blanks included. Numbers are cut toward zero, so 7.9 gives 7 and
    // -0.5 gives 0, and those too large are held at the limits of a 64-bit integer. Other values
    // keep their JSON text, as [4] does, and null gives an empty code. A code without a known name
    // is still accepted.
    const std::vector<Case> cases = {
        {R"("0")", "0", "AllTaxRates"},
        {"4", "4", "TaxCorePublicKey"},
        {"7.9", "7", "TaxCoreConfiguration"},
        {"8.0", "8", "SecureElementCommand"},
        {"5e0", "5", "EndProofOfAudit"},
        {"-0.5", "0", "AllTaxRates"},
        {"-7.9", "-7", ""},
        {R"("3")", "3", ""},
        {R"(" 4")", " 4", ""},
        {"null", "", ""},
        {"true", "true", ""},
        {"false", "false", ""},
        {"1e300", "9223372036854775807", ""},
        {"-1e400", "-9223372036854775808", ""},
        {"1e-400", "0", "AllTaxRates"},
        {"[4]", "[4]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Command cmd;
        // The code starts as x, which shows that null clears it; the status code, by contrast,
        // keeps its old value on null.
        cmd.Type.Code = "x";
        auto res = json::Unmarshal(R"({"type":)" + c.json + "}", cmd);
        ASSERT_TRUE(res) << res.error().Text();
        EXPECT_EQ(cmd.Type.Code, c.code);
        EXPECT_EQ(cmd.Type.Name(), c.name);
    }
    Command cmd;
    ASSERT_TRUE(json::Unmarshal(R"({"commandId":"c1","type":4,"payload":"k"})", cmd));
    EXPECT_EQ(cmd.Type, CommandType::TaxCorePublicKey);
    // The printed form gives the command's name rather than its code, and null for an absent
    // member.
    EXPECT_EQ(cmd.String(), "[type=TaxCorePublicKey, commandId=c1, payload=k, uid=null]");
    // The type arrived as the number 4 but is written as the string "4".
    EXPECT_EQ(Marshal(cmd), R"({"commandId":"c1","type":"4","payload":"k","uid":null})");
    // Code 3 has no name, so the type prints as nothing, which differs from the null printed for
    // the payload.
    cmd.Type.Code = "3";
    cmd.Payload.reset();
    cmd.UID = "AB";
    EXPECT_EQ(cmd.String(), "[type=, commandId=c1, payload=null, uid=AB]");
}

TEST(Records, OwnDecoderErrors) {
    // The check looks at the record after the read, whether it succeeded or not; nullptr means
    // that the error text is enough.
    struct Case {
        std::string json;
        std::string err;  // "" for success
        std::function<void(const InvoiceResponse&)> check;
    };
    // Two kinds of failure are told apart. A bad decimal, or a wrong type for a time, stops the
    // read, so the mrc after it stays absent. A wrong type for a plain integer or string is
    // remembered while reading continues, so later members are filled. If both occur, the stopping
    // error is the one reported. Times without an offset are taken as local, and 10:00Z in July
    // becomes 12:00+02:00.
    const std::vector<Case> cases = {
        {R"({"totalAmount":12.50})", "", [](const InvoiceResponse& r) { EXPECT_EQ(r.TotalAmount->String(), "12.50"); }},
        {R"({"totalAmount":" 12.50 "})", "",
         [](const InvoiceResponse& r) { EXPECT_EQ(r.TotalAmount->String(), "12.50"); }},
        {R"({"totalAmount":null})", "", [](const InvoiceResponse& r) { EXPECT_FALSE(r.TotalAmount); }},
        {R"({"totalAmount":"","mrc":"m"})", "decimal: empty number",
         [](const InvoiceResponse& r) { EXPECT_FALSE(r.MRC); }},
        {R"({"totalAmount":true})", R"(decimal: invalid number "true")", nullptr},
        {R"({"totalAmount":"12.5x"})", R"(decimal: invalid number "12.5x")", nullptr},
        {R"({"totalAmount":{"a": 1}})", R"(decimal: invalid number "{\"a\": 1}")", nullptr},
        {R"({"totalCounter":"x","totalAmount":"y"})", R"(decimal: invalid number "y")", nullptr},
        {R"({"totalCounter":1.0,"mrc":"m"})", "json: cannot unmarshal number 1.0 into field InvoiceResponse.totalCounter of type int64",
         [](const InvoiceResponse& r) { EXPECT_EQ(r.MRC, "m"); }},
        {R"({"mrc":5,"tin":"t"})", "json: cannot unmarshal number into field InvoiceResponse.mrc of type string",
         [](const InvoiceResponse& r) { EXPECT_EQ(r.TIN, "t"); }},
        {R"({"sdcDateTime":null})", "", [](const InvoiceResponse& r) { EXPECT_TRUE(r.SdcDateTime.IsZero()); }},
        {R"({"sdcDateTime":"NULL"})", "", [](const InvoiceResponse& r) { EXPECT_TRUE(r.SdcDateTime.IsZero()); }},
        {R"({"sdcDateTime":"2024-07-01T12:00:00"})", "",
         [](const InvoiceResponse& r) { EXPECT_EQ(r.SdcDateTime.String(), "2024-07-01T12:00:00+02:00"); }},
        {R"({"sdcDateTime":"2024-07-01T10:00:00Z"})", "",
         [](const InvoiceResponse& r) { EXPECT_EQ(r.SdcDateTime.String(), "2024-07-01T12:00:00+02:00"); }},
        {R"({"sdcDateTime":"2024-03-05 10:20:30"})", R"(invalid date-time "2024-03-05 10:20:30")", nullptr},
        {R"({"sdcDateTime":12,"mrc":"m"})", "json: cannot unmarshal number into field InvoiceResponse.sdcDateTime of type model.Instant",
         [](const InvoiceResponse& r) { EXPECT_FALSE(r.MRC); }},
        {R"({"taxItems":[{"categoryType":"9","label":"A","amount":"1","rate":"20"}]})", "",
         [](const InvoiceResponse& r) {
             // The quoted amounts come back as bare numbers, and the unknown category type 9 comes
             // back as null without an error.
             EXPECT_EQ(Marshal(r.TaxItems->at(0)),
                       R"({"categoryType":null,"label":"A","amount":1,"rate":20,"categoryName":null})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        InvoiceResponse r;
        auto res = json::Unmarshal(c.json, r);
        if (c.err.empty()) {
            EXPECT_TRUE(res) << res.error().Text();
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().Text(), c.err);
        }
        // Runs after failed reads as well, because what was filled in before or after the error is
        // part of what is tested.
        if (c.check) c.check(r);
    }
    // A non-optional decimal reads null as 0; a local time refuses the text "null".
    InvoiceItem item;
    // Starts at 5 so that the null has something visible to replace.
    item.Quantity = decimal::New(5, 0);
    ASSERT_TRUE(json::Unmarshal(R"({"quantity":null})", item));
    EXPECT_EQ(item.Quantity.String(), "0");
    InvoiceRequest req;
    ASSERT_TRUE(json::Unmarshal(R"({"dateAndTimeOfIssue":null})", req));
    EXPECT_FALSE(req.DateAndTimeOfIssue);
    // The signed response's time accepts the text "NULL" as no time; a local time takes the JSON
    // null but not the word in quotes.
    EXPECT_EQ(json::Unmarshal(R"({"dateAndTimeOfIssue":"null"})", req).error().Text(),
              R"(invalid local date-time "null")");
    StatusCode code{"1"};
    // A status code must be quoted. The refused number leaves the old code in place, and so does
    // the null that follows, which is why the last check still finds "1".
    EXPECT_FALSE(json::Unmarshal("2100", code));
    EXPECT_TRUE(json::Unmarshal("null", code));
    EXPECT_EQ(code.Code, "1");
}

TEST(Records, ConfigurationRecords) {
    TaxRate rate;
    // The label is upper-cased while it is read, and the quoted rate becomes a decimal that is
    // written without quotes, its scale kept.
    ASSERT_TRUE(json::Unmarshal(R"({"rateId":1,"rate":"20.00","label":"ђ"})", rate));
    EXPECT_EQ(rate.Label, "Ђ");
    EXPECT_EQ(Marshal(rate), R"({"rateId":1,"rate":20.00,"label":"Ђ"})");
    // Reads into the same record again. The text names just the label, so the id and the rate keep
    // their values from the first read.
    ASSERT_TRUE(json::Unmarshal(R"({"label":null})", rate));
    EXPECT_FALSE(rate.Label);
    EXPECT_EQ(Marshal(rate), R"({"rateId":1,"rate":20.00,"label":null})");
    EXPECT_EQ(json::Unmarshal(R"({"rate":"x"})", rate).error().Text(), R"(decimal: invalid number "x")");

    // Each row holds the stored interval, the minutes expected, the stored batch setting and the
    // batch size expected. Intervals of 0 and -5 fall back to 20 minutes, 3 and 4 are raised to 5,
    // and 45 is used as it is. Batch settings of 0 and -1 give 30, while 1 and 50 are kept.
    const std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> params = {
        {0, 20, 0, 30}, {-5, 20, -1, 30}, {3, 5, 1, 1}, {4, 5, 50, 50}, {5, 5, 30, 30}, {45, 45, 7, 7},
    };
    for (const auto& [interval, minutes, submit, batch] : params) {
        const AuditParams p{interval, submit};
        EXPECT_EQ(p.Interval(), std::chrono::minutes(minutes)) << interval;
        EXPECT_EQ(p.BatchSize(), batch) << submit;
    }

    Subject s;
    // Without a serial number the UID is an empty string rather than an absent value.
    EXPECT_EQ(s.UID(), "");
    s.SerialNumber = "AB12CD34";
    s.City = "Beograd";
    s.District = "Stari grad";
    s.Email = "e@x";
    // The response takes its uid from the serial number and keeps city and district apart. The
    // email is set above to show that it is not carried over.
    const SubjectResponse sr = SubjectResponseOf(s);
    EXPECT_EQ(s.UID(), "AB12CD34");
    EXPECT_EQ(Marshal(sr), R"({"uid":"AB12CD34","tin":null,"businessName":null,"locationName":null,)"
                           R"("address":null,"city":"Beograd","country":null,"district":"Stari grad"})");

    // Sums are whole ten-thousandths, so 123400 prints as 12.3400 and 10000000000 as 1000000.0000.
    EXPECT_EQ((AmountStatus{123400, 10000000000}).String(), "[sum = 12.3400, limit = 1000000.0000]");
    // The sign must survive even though the whole part is 0: -1 is -0.0001.
    EXPECT_EQ((AmountStatus{-1, 0}).String(), "[sum = -0.0001, limit = 0.0000]");
    // The scale stays 4 for a small sum such as 5, which is 0.0005.
    EXPECT_EQ((AmountStatus{5, 0}).SumDecimal().Scale(), 4);

    EXPECT_EQ((AuditStatus{4, std::nullopt}).String(), "[status = 4]");
    EXPECT_EQ(AuditStatus{}.String(), "[status = null]");

    Environment env;
    // Null for the whole record succeeds and changes nothing. The output then shows the defaults:
    // empty strings, a nested endpoints object that is still written in full, and null for the
    // language list.
    ASSERT_TRUE(json::Unmarshal("null", env));
    EXPECT_EQ(Marshal(env), R"({"organizationName":"","serverTimeZone":"","street":"","city":"","country":"",)"
                            R"("environmentName":"","logo":"","ntpServer":"","endpoints":{"taxpayerAdminPortal":"",)"
                            R"("taxCoreApi":"","vsdc":"","root":""},"supportedLanguages":null})");

    ProofWait w;
    // Unset times in this record are written as the first instant of year 1 and not as null, while
    // the unset resent time is left out.
    EXPECT_EQ(Marshal(w), R"({"since":"0001-01-01T00:00:00Z","last":"0001-01-01T00:00:00Z"})");
    // A blank in place of the T between date and time is refused, even with a valid offset.
    EXPECT_EQ(json::Unmarshal(R"({"since":"2024-03-05 10:20:30Z"})", w).has_value(), false);
}

}  // namespace
}  // namespace kvirn::model
