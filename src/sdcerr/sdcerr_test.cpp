/*
 * Pins down the texts, codes and status words that fiscal errors show to callers, and the shape of
 * the status-code list. The first test builds chains by hand to check how text is composed and
 * which node Code and SW pick. The second goes through the catalogue's factories, and the third
 * checks the table's order, uniqueness and levels. The texts are compared in full, so a change of
 * wording in the catalogue has to be made here too.
 */
#include "sdcerr/sdcerr.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sdcerr/catalogue.hpp"

using namespace kvirn;

// Here Error is the general chain error, not the payload struct sdcerr::Error. The 0x6305 case
// shows that Code and SW may answer from different nodes: the outer one has a status word but no
// code, so the code 2220 comes from its cause.
TEST(Sdcerr, TextCodeAndStatusWord) {
    const Error plain = Error::New("pcsc: reader gone");
    struct Case {
        const char* name;
        Error err;
        std::string text, code;
        int sw;
    } cases[] = {
        {"coded", sdcerr::New("1300", "Smart card is not present"), "Smart card is not present [1300]", "1300", 0},
        {"context around plain", sdcerr::Wrap("", "Couldn't read card", plain),
         "Couldn't read card: pcsc: reader gone", "", 0},
        {"plain wrapper around coded", Wrap(sdcerr::New("3006", "Not enough space"), "store"),
         "store: Not enough space [3006]", "3006", 0},
        {"context around coded with SW", sdcerr::WithSW("", "Sign failed", 0x6305, sdcerr::New("2220", "Secure element error")),
         "Sign failed: Secure element error [2220]", "2220", 0x6305},
        {"outermost code wins", sdcerr::Wrap("1999", "Error while processing invoice", sdcerr::New("2310", "Invalid tax labels")),
         "Error while processing invoice [1999]: Invalid tax labels [2310]", "1999", 0},
        {"code through a join", Error::Join({plain, sdcerr::WithSW("2100", "PIN not OK", 0x6302)}),
         "pcsc: reader gone\nPIN not OK [2100]", "2100", 0x6302},
        {"no fiscal error", plain, "pcsc: reader gone", "", 0},
        {"absent", Error{}, "<nil>", "", 0},
    };
    // Each chain is read in all three ways, since a change to how nodes are searched can alter the
    // code or status word while the text stays the same.
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Text(), c.text) << c.name;
        EXPECT_EQ(sdcerr::Code(c.err), c.code) << c.name;
        EXPECT_EQ(sdcerr::SW(c.err), c.sw) << c.name;
    }
    // The arguments are formatted into the message before the code is appended in brackets.
    EXPECT_EQ(sdcerr::Newf("2806", "Invalid item {}", 3).Text(), "Invalid item 3 [2806]");
}

// One plain cause serves every wrapping factory, so a code in the result can come only from the
// factory itself. ConfigurationMissing is built three ways: alone it has 2400, around a card error
// it takes over 1300, and around the plain cause it has no code.
TEST(Catalogue, EveryErrorWithItsCodeAndText) {
    const Error cause = Error::New("pcsc: reader gone");
    struct Case {
        Error err;
        std::string text, code;
    } cases[] = {
        {sdcerr::CardNotPresent(), "Smart card is not present [1300]", "1300"},
        {sdcerr::PinRequired(), "PIN code is required [1500]", "1500"},
        {sdcerr::CertificateNotPresent(), "Certificate not present", ""},
        {sdcerr::PinEmpty(), "PIN code is empty [2806]", "2806"},
        {sdcerr::PinIllegalCharacters(), "PIN code contains illegal characters [2806]", "2806"},
        {sdcerr::SecureElementLocked(), "Secure Element is locked (sum > limit). Audit is required. [2210]", "2210"},
        {sdcerr::CertificateNotYetValid(cause), "Invalid certificate [3001]: pcsc: reader gone", "3001"},
        {sdcerr::CertificateExpired(cause), "Invalid certificate [2809]: pcsc: reader gone", "2809"},
        {sdcerr::CommandAttemptsReached(cause), "Command execution attempt count reached [2220]: pcsc: reader gone",
         "2220"},
        {sdcerr::CommandFailed("SignInvoice", cause),
         "Error while executing APDU command SignInvoice [2220]: pcsc: reader gone", "2220"},
        {sdcerr::CertificateExportFailed(cause), "Error while exporting certificate [2220]: pcsc: reader gone", "2220"},
        {sdcerr::ConfigurationMissing(), "Configuration missing [2400]", "2400"},
        {sdcerr::ConfigurationMissing(sdcerr::CardNotPresent()),
         "Configuration missing [1300]: Smart card is not present [1300]", "1300"},
        {sdcerr::ConfigurationMissing(cause), "Configuration missing: pcsc: reader gone", ""},
        {sdcerr::ApplicationUpdating(), "Application is updating [3008]", "3008"},
        {sdcerr::DiskFull(), "Disk is full [3006]", "3006"},
        {sdcerr::TimeOffsetTooBig(), "Time offset too big [3005]", "3005"},
        {sdcerr::LastInvoiceAfterNow(), "Last signed invoice time is after the current clock time [3005]", "3005"},
        {sdcerr::InvoiceProcessingFailed(cause), "Error while processing invoice [1999]: pcsc: reader gone", "1999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.Text(), c.text);
        EXPECT_EQ(sdcerr::Code(c.err), c.code) << c.text;
        // The factories pass on no status word; only WithSW called directly sets one.
        EXPECT_EQ(sdcerr::SW(c.err), 0) << c.text;
    }
}

// Collects the codes in table order, so that order and duplicates can be checked over the whole
// list after the rows have been checked one by one.
TEST(Catalogue, StatusCodeListHasEveryCodeOnceInOrder) {
    std::vector<std::string_view> codes;
    for (const auto& row : sdcerr::statusCodeTable) {
        // A row left empty by a wrong array size fails here, with length 0. Equal lengths also
        // make the string comparison below agree with numeric order.
        EXPECT_EQ(row.Code.size(), 4u) << row.Code;
        EXPECT_TRUE(row.Level == "INFO" || row.Level == "WARNING" || row.Level == "ERROR" || row.Level == "ERROR*")
            << row.Code;
        EXPECT_FALSE(row.Text.empty()) << row.Code;
        codes.push_back(row.Code);
    }
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    // Comparing neighbours finds every duplicate only because the list is sorted, as checked just
    // before.
    EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
    // The two ends are fixed, so a code added before the first or after the last has to be entered
    // here as well.
    EXPECT_EQ(codes.front(), "0000");
    EXPECT_EQ(codes.back(), "3008");
    // The notification-only code stays out of the list.
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "3000"), codes.end());
}
