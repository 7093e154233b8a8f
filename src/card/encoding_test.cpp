/*
 * Pins the byte layouts and texts exchanged with the card: status words, command APDUs, short
 * replies, and the signing request and response. The expected values are written out as hex or
 * offsets instead of being computed by the code under test, so a shifted field or a changed width
 * shows up. Requests are built and then examined by offset, and responses are filled by offset and
 * then parsed. Refused inputs sit right beside accepted ones, which fixes the exact limits.
 */
#include <gtest/gtest.h>

#include "card/commands.hpp"
#include "card/sign.hpp"
#include "card/testing/certs.hpp"
#include "lib/codec/codec.hpp"
#include "sdcerr/sdcerr.hpp"

using namespace kvirn;
using namespace kvirn::card;
using kvirn::card::testing::Hex;


// Each row runs one status word through both SWText and SWCode, because the two group the words
// differently: 0x6302 and 0x6303 have different texts but share code 2100. Words with no entry of
// their own, such as 0x6A99 or 0x6701, check the fallbacks.
TEST(StatusWords, TextAndCode) {
    struct Case {
        int sw;
        std::string text, code;
    } cases[] = {
        {0x6301, "PIN verification required before executing a command", "1500"},
        {0x6302, "PIN verification failed \u2013 wrong PIN code", "2100"},
        {0x6303, "Wrong PIN size", "2100"},
        {0x6305, "Maximum amount of tax exceeded (Sign Invoice) or Audit has not been started yet (End Audit)", "2210"},
        {0x6306, "Audit has not started yet", "2210"},
        {0x6310, "The number of allowed PIN entries exceeded", "2110"},
        {0x63C2, "Non-volatile memory changed", "2100"},
        {0x6300, "Non-volatile memory changed", "2220"},
        {0x6983, "Authentication method blocked", "2110"},
        {0x6999, "Command not allowed (153)", "2220"},
        {0x6A80, "Audit Identification is not valid", "2220"},
        {0x6A81, "Function not supported ", "2220"},
        {0x6A99, "Wrong parameter(s) P1-P2", "2220"},
        {0x6B00, "Wrong parameter(s) P1-P2", "2220"},
        {0x6B01, "Unkown response (SW1: 6b SW2:1)", "2220"},
        {0x6112, "Response bytes still available: 18 bytes", "2220"},
        {0x6C08, "Wrong length (Correct length: 8)", "2220"},
        {0x6283, "Non-volatile memory unchanged (Selected file invalidated )", "2220"},
        {0x6290, "Non-volatile memory unchanged", "2220"},
        {0x6400, "Non-volatile memory unchanged", "2220"},
        {0x6581, "Memory failure", "2220"},
        {0x6700, "Data must be 256 bytes long", "2220"},
        {0x6701, "Unkown response (SW1: 67 SW2:1)", "2220"},
        {0x6883, "Functions in CLA not supported", "2220"},
        {0x9000, "No further qualification", "2220"},
        {0x0A0B, "Unkown response (SW1: a SW2:b)", "2220"},
    };
    for (const auto& c : cases) {
        // Splits the word the way it arrives: 0x6302 gives 63 and 02.
        uint8_t sw1 = c.sw >> 8, sw2 = c.sw & 0xFF;
        EXPECT_EQ(SWText(sw1, sw2), c.text) << std::hex << c.sw;
        EXPECT_EQ(SWCode(c.sw), c.code) << std::hex << c.sw;
    }
    Error e = CardErr(0x63, 0x02);
    EXPECT_EQ(sdcerr::Code(e), "2100");
    EXPECT_EQ(sdcerr::SW(e), 0x6302);
    EXPECT_EQ(e.As<sdcerr::Error>()->Msg, "PIN verification failed \u2013 wrong PIN code (63 02) ");
}

// Checks both kinds of command: those whose header is sent as it stands, and those that get Lc and
// data appended.
TEST(Commands, TableAndAPDU) {
    const auto& t = Cmds();
    EXPECT_EQ(HexBytes(t.SelectSeApplet.APDU()), "00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65");
    EXPECT_EQ(HexBytes(t.ExportPublicKey.APDU()), "88 07 04 00 00 00 00");
    EXPECT_EQ(HexBytes(t.GetAmountStatus.APDU()), "88 14 04 00 00");
    EXPECT_EQ(HexBytes(t.SeCommand.APDU()), "88 40 04 00 00");  // Lc 00 without data
    EXPECT_EQ(HexBytes(t.PinVerify.APDU(Hex("01020304"))), "88 11 04 00 04 01 02 03 04");
    Bytes big(300, 0xAB);
    Bytes apdu = t.SignInvoice.APDU(big);
    // Four header bytes, three for the long length form and the data make 307; 300 is 0x012C,
    // hence 00 01 2C in the next check.
    ASSERT_EQ(apdu.size(), 4u + 3 + 300);
    EXPECT_EQ(HexBytes(std::span(apdu).first(7)), "88 13 04 00 00 01 2C");
    Bytes edge(255, 1);
    // 255 is the largest size that still takes a one-byte Lc.
    EXPECT_EQ(t.EndAudit.APDU(edge)[4], 0xFF);
    EXPECT_TRUE(t.SignInvoice.PinProtected);
    // SignInvoice is left out because it is the one PIN-protected command. The class byte is 88
    // except for the applet selection, which uses 00.
    for (const Command* c : {&t.SelectSeApplet, &t.SeCommand, &t.ExportCertificate, &t.ExportPublicKey,
                             &t.GetApiVersion, &t.GetAuditVersion, &t.PinVerify, &t.GetAmountStatus, &t.StartAudit,
                             &t.EndAudit, &t.ExportAuditData}) {
        EXPECT_FALSE(c->PinProtected) << c->Name;
        EXPECT_EQ(c->header[0], c == &t.SelectSeApplet ? 0x00 : 0x88) << c->Name;
    }
}

TEST(Replies, AmountStatusAndVersion) {
    // The fifteenth byte, FF, lies beyond the two 7-byte amounts and must not affect them. 0x2710
    // is 10000 and 0x989680 is 10000000.
    auto as = AmountStatusFrom(Hex("00 00 00 00 00 27 10 00 00 00 00 98 96 80 FF"));
    ASSERT_TRUE(as);
    EXPECT_EQ(as->Sum, 10000);
    EXPECT_EQ(as->Limit, 10000000);
    EXPECT_EQ(as->SumDecimal().String(), "1.0000");
    EXPECT_EQ(AmountStatusFrom(Bytes(13)).error().Text(), "card: amount status too short (13 bytes)");
    // A reply that is too short is a plain error without a fiscal code, unlike a failing status
    // word.
    EXPECT_EQ(sdcerr::Code(AmountStatusFrom(Bytes(13)).error()), "");

    // The parts of the version are signed 32-bit numbers, so four FF bytes print as -1.
    EXPECT_EQ(*APIVersionFrom(Hex("FFFFFFFF 00000003 0000000C")), "-1.3.12");
    EXPECT_EQ(APIVersionFrom(Bytes(11)).error().Text(), "card: api version too short (11 bytes)");
}

namespace {
// The amount must be valid decimal text, because the parse result is dereferenced unchecked.
model::InvoiceTaxItem Tax(int64_t order, std::string_view amount) {
    model::InvoiceTaxItem t;
    t.CategoryOrderID = order;
    t.Amount = *decimal::Parse(amount);
    return t;
}
}  // namespace

// Walks the request by offset: 8 bytes of milliseconds, TIN in 8 to 27, buyer in 28 to 47, the two
// type bytes, a 7-byte amount at 50 and the item count at 57. Each tax item then takes 8 bytes, so
// two items give 58 + 16 = 74.
TEST(SignRequest, Layout) {
    SignRequest r;
    r.DateTime = model::Instant::FromUnixMilli(0x0102030405);
    r.TIN = "123456789";
    r.BuyerID = "10:\u010Cab";
    r.InvoiceType = model::InvoiceType::Advance;
    r.TransactionType = model::TransactionType::Refund;
    r.Amount = *decimal::Parse("123.45");
    r.TaxItems = {Tax(2, "0.00009"), Tax(260, "12.3456")};
    auto b = r.Bytes();
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_EQ(b->size(), 74u);
    auto hex = [&](size_t at, size_t n) { return HexBytes(std::span(*b).subspan(at, n)); };
    EXPECT_EQ(hex(0, 8), "00 00 00 01 02 03 04 05");
    // Text fields are 20 bytes wide and right-aligned: a 9-character TIN leaves 11 zero bytes in
    // front.
    EXPECT_EQ(hex(8, 11), "00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(codec::AsString(std::span(*b).subspan(19, 9)), "123456789");
    // The buyer's six characters end at byte 47, so they start at 42. The non-ASCII letter becomes
    // a single question mark, although it takes two bytes in UTF-8.
    EXPECT_EQ(codec::AsString(std::span(*b).subspan(42, 6)), "10:?ab");
    EXPECT_EQ(hex(48, 2), "04 01");
    // 123.45 is 1234500 ten-thousandths, which is 0x12D644.
    EXPECT_EQ(hex(50, 7), "00 00 00 00 12 D6 44");
    EXPECT_EQ(hex(57, 1), "02");
    EXPECT_EQ(hex(58, 8), "02 00 00 00 00 00 00 00");  // 0.00009 is cut to zero
    EXPECT_EQ(hex(66, 8), "04 00 00 00 00 01 E2 40");  // order id's low byte, 123456 units

    SignRequest empty;
    empty.TIN = "abcdefghijklmnopqrstuvwxy";  // 25 characters: the last 20 stay
    auto e = empty.Bytes();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 58u);
    EXPECT_EQ((*e)[57], 0);
    EXPECT_EQ(codec::AsString(std::span(*e).subspan(8, 20)), "fghijklmnopqrstuvwxy");
    // An empty buyer leaves its whole field zero.
    for (int i = 28; i < 48; ++i) EXPECT_EQ((*e)[i], 0);
}

// Amounts travel in 7 bytes, so a magnitude of 2^56 units or more is refused instead of being cut.
// The same limit is checked for the total and for a tax item.
TEST(SignRequest, AmountsBeyond56BitsRefused) {
    struct Case {
        const char* amount;
        bool ok;
    } cases[] = {
        {"7205759403792.7935", true},   // 2^56 - 1 units
        {"7205759403792.7936", false},  // 2^56 units
        {"-7205759403792.7936", false},
        {"1e30", false},
        {"-1", true},
    };
    for (const auto& c : cases) {
        SignRequest r;
        r.Amount = *decimal::Parse(c.amount);
        EXPECT_EQ(r.Bytes().has_value(), c.ok) << c.amount;
        SignRequest t;
        t.TaxItems = {Tax(1, c.amount)};
        EXPECT_EQ(t.Bytes().has_value(), c.ok) << c.amount;
    }
    SignRequest neg;
    neg.Amount = *decimal::Parse("-1");
    auto nb = *neg.Bytes();
    // Negative amounts are sent in two's complement: -1 is -10000 units, whose low 56 bits end in
    // D8 F0.
    EXPECT_EQ(HexBytes(std::span(nb).subspan(50, 7)), "FF FF FF FF FF D8 F0");
}

// A response is a 65-byte head, internal data of 256 or 512 bytes, and a 256-byte signature, so
// the full sizes are 577 and 833. One byte over the short size is still accepted, while 579 to 832
// is refused; from 833 on the long form applies.
TEST(SignResponse, Parse) {
    struct Case {
        size_t len;
        bool ok;
        size_t internal;
    } cases[] = {{576, false, 0}, {577, true, 256}, {578, true, 256}, {579, false, 0}, {600, false, 0},
                 {832, false, 0}, {833, true, 512}, {900, true, 512}};
    for (const auto& c : cases) {
        Bytes reply(c.len);
        // Neighbouring bytes differ, so a slice taken one byte off would not compare equal.
        for (size_t i = 0; i < c.len; ++i) reply[i] = static_cast<uint8_t>(i * 7);
        auto r = ParseSignResponse(reply);
        ASSERT_EQ(r.has_value(), c.ok) << c.len;
        if (!c.ok) {
            EXPECT_EQ(r.error().Text(), fmt::format("card: sign response too short ({} bytes)", c.len));
            continue;
        }
        EXPECT_EQ(r->Raw, reply);
        EXPECT_EQ(r->EncryptedInternalData, Bytes(reply.begin() + 65, reply.begin() + 65 + c.internal));
        EXPECT_EQ(r->DigitalSignature, Bytes(reply.begin() + 65 + c.internal, reply.begin() + 321 + c.internal));
    }
    Bytes reply(577);
    Bytes head = Hex("0000000000000000");
    std::copy(head.begin(), head.end(), reply.begin());
    // Last byte of the TIN field; the buyer field ends at 47.
    reply[27] = '9';
    reply[47] = 'B';
    reply[48] = 1;
    reply[49] = 1;
    // Seven bytes of amount and two 4-byte counters fill 50 to 64, right up to the end of the
    // head.
    Bytes total = Hex("00 00 00 00 12 D6 44 FFFFFFFF 00000007");
    std::copy(total.begin(), total.end(), reply.begin() + 50);
    auto r = ParseSignResponse(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DateTime.String(), "1970-01-01T01:00:00+01:00");
    // The zero padding is kept in the parsed text, so the string has 20 characters.
    EXPECT_EQ(r->TIN, std::string(19, '\0') + "9");
    EXPECT_EQ(r->BuyerID, std::string(19, '\0') + "B");
    EXPECT_EQ(r->InvoiceType, model::InvoiceType::Proforma);
    EXPECT_EQ(r->TransactionType, model::TransactionType::Refund);
    EXPECT_EQ(r->Amount.String(), "123.4500");
    EXPECT_EQ(r->TransactionTypeCounter, -1);
    EXPECT_EQ(r->TotalCounter, 7);
}
