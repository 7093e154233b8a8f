// Every fiscal status code once: its name, its row of the status-code list, and the fiscal
// errors the device raises with it. Code elsewhere names codes and builds errors from here.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "sdcerr/sdcerr.hpp"

namespace kvirn::sdcerr {

namespace code {
inline constexpr std::string_view AllOK = "0000";
inline constexpr std::string_view PinOK = "0100";
inline constexpr std::string_view InternetAvailable = "0210";
inline constexpr std::string_view InternetUnavailable = "0220";
inline constexpr std::string_view LittleFreeSpace = "1100";
inline constexpr std::string_view CardNotPresent = "1300";
inline constexpr std::string_view AuditRequired = "1400";
inline constexpr std::string_view PinRequired = "1500";
inline constexpr std::string_view Unexpected = "1999";
inline constexpr std::string_view InvalidPin = "2100";
inline constexpr std::string_view PinEntriesExceeded = "2110";
inline constexpr std::string_view SecureElementLocked = "2210";
inline constexpr std::string_view SecureElementError = "2220";
inline constexpr std::string_view ProtocolNotSupported = "2230";
inline constexpr std::string_view InvalidTaxLabels = "2310";
inline constexpr std::string_view NotConfigured = "2400";
inline constexpr std::string_view FieldMissing = "2800";
inline constexpr std::string_view FieldTooLong = "2801";
inline constexpr std::string_view FieldTooShort = "2802";
inline constexpr std::string_view FieldLengthOutOfRange = "2803";
inline constexpr std::string_view FieldOutOfRange = "2804";
inline constexpr std::string_view FieldInvalid = "2805";
inline constexpr std::string_view InvalidFormat = "2806";
inline constexpr std::string_view ListEmpty = "2807";
inline constexpr std::string_view ListTooLong = "2808";
inline constexpr std::string_view CertificateExpired = "2809";
// Raised only as a notification: the TaxCore token has expired; not in the status-code list.
inline constexpr std::string_view TaxCoreUnavailable = "3000";
inline constexpr std::string_view CertificateNotYetValid = "3001";
inline constexpr std::string_view InvalidTime = "3005";
inline constexpr std::string_view DiskFull = "3006";
inline constexpr std::string_view OutOfMemory = "3007";
inline constexpr std::string_view UpdateInProgress = "3008";
}  // namespace code

// One row of the status-code list.
struct StatusCodeRow {
    std::string_view Code;
    std::string_view Level;
    std::string_view Text;
};

// Every status code the E-SDC reports, in the order "GET /extension/v3/status-codes" lists them.
extern const std::array<StatusCodeRow, 31> statusCodeTable;

// --- the fiscal errors, each with its code and message ---------------------------------------

// "1300": no card is connected.
kvirn::Error CardNotPresent();
// "1500": the card's PIN has not been verified.
kvirn::Error PinRequired();
// No code: the card holds no certificate.
kvirn::Error CertificateNotPresent();
// "2806": a PIN that is empty, or holds anything but digits.
kvirn::Error PinEmpty();
kvirn::Error PinIllegalCharacters();
// "2210": the card's signed amount has reached its limit.
kvirn::Error SecureElementLocked();
// "3001" and "2809": the card's certificate is not valid yet, or no longer, at the signing time.
kvirn::Error CertificateNotYetValid(kvirn::Error cause);
kvirn::Error CertificateExpired(kvirn::Error cause);
// "2220": a card command failed without a status word of the card.
kvirn::Error CommandAttemptsReached(kvirn::Error cause);
kvirn::Error CommandFailed(std::string_view command, kvirn::Error cause);
kvirn::Error CertificateExportFailed(kvirn::Error cause);
// "2400": the TaxCore configuration has not been received.
kvirn::Error ConfigurationMissing();
// Context around a card's refusal, keeping the card's code.
kvirn::Error ConfigurationMissing(kvirn::Error cardCause);
// "3008": an update of the application is under way.
kvirn::Error ApplicationUpdating();
// "3006": too little free space for the data directory.
kvirn::Error DiskFull();
// "3005": the fiscal clock cannot be trusted for signing.
kvirn::Error TimeOffsetTooBig();
kvirn::Error LastInvoiceAfterNow();
// "1999": a failure of the invoice service's own making.
kvirn::Error InvoiceProcessingFailed(kvirn::Error cause);

}  // namespace kvirn::sdcerr
