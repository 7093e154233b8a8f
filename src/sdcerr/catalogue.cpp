/*
 * Supplies the device's status-code list and a factory for each fiscal error, so that a code and
 * its wording are paired in one place. Factories without a cause go through New and those with one
 * through Wrap, which put the code and the cause's text into the error's text when it is built.
 * Nothing here attaches a card status word, so SW gives 0 for these errors. The table and the
 * factories share only the code constants: rewording a row leaves the error messages as they were,
 * and the other way round.
 */
#include "sdcerr/catalogue.hpp"

namespace kvirn::sdcerr {

namespace {
// Shared by the not-yet-valid and the expired error, whose texts therefore differ only in the
// code: "Invalid certificate [3001]: ..." against "Invalid certificate [2809]: ...".
constexpr std::string_view kInvalidCertificate = "Invalid certificate";
constexpr std::string_view kConfigurationMissing = "Configuration missing";
}  // namespace

// Rows stand in ascending code order, without duplicates, and a new one must go in its sorted
// place. The size is spelled out here and in the header: too many rows fail to compile, but too
// few leave empty rows at the end, which the catalogue test notices by their code length. 3000 is
// left out because it is raised only as a notification.
const std::array<StatusCodeRow, 31> statusCodeTable = {{
    {code::AllOK, "INFO", "All OK. Command is executed without warnings or errors"},
    {code::PinOK, "INFO", "Pin OK"},
    {code::InternetAvailable, "INFO", "Internet Available"},
    {code::InternetUnavailable, "INFO", "Internet Unavailable"},
    {code::LittleFreeSpace, "WARNING",
     "Storage used to store audit packages is 90% percent full. It is time to perform the audit."},
    {code::CardNotPresent, "WARNING", "Smart Card is not inserted in the E-SDC smart card reader"},
    {code::AuditRequired, "WARNING",
     "Total Sale and Refund amount reached 75% of the SE limit. It is time to perform the audit"},
    {code::PinRequired, "WARNING", "PIN code is required"},
    {code::Unexpected, "WARNING", "Something is wrong but specific warning is not defined for that situation"},
    {code::InvalidPin, "ERROR", "Invalid PIN code"},
    {code::PinEntriesExceeded, "ERROR", "The number of allowed PIN entries exceeded. The card is locked for use"},
    {code::SecureElementLocked, "ERROR",
     "Secure Element is locked. No additional invoices can be signed before the audit is completed"},
    {code::SecureElementError, "ERROR", "E-SDC cannot connect to the Secure Element applet"},
    {code::ProtocolNotSupported, "ERROR", "Secure Element does not support requested protocol version"},
    {code::InvalidTaxLabels, "ERROR", "Tax Labels sent by the POS are not defined"},
    {code::NotConfigured, "ERROR", "E-SDC is not fully configured for invoice signing"},
    {code::FieldMissing, "ERROR", "Mandatory field is missing"},
    {code::FieldTooLong, "ERROR", "The length of the field value is longer than expected"},
    {code::FieldTooShort, "ERROR", "The length of the field value is shorter than expected"},
    {code::FieldLengthOutOfRange, "ERROR", "The length of the field value is shorter or longer than expected"},
    {code::FieldOutOfRange, "ERROR", "Field value is out of expected range"},
    {code::FieldInvalid, "ERROR", "Field contains an invalid value"},
    {code::InvalidFormat, "ERROR", "The data format is invalid"},
    {code::ListEmpty, "ERROR",
     "The list of items or the list of tax labels in the invoice request does not contain at least one element"},
    {code::ListTooLong, "ERROR",
     "The list of items or the list of tax labels in the invoice request exceeds the maximum allowed number of "
     "elements or byte size"},
    {code::CertificateExpired, "ERROR", "The digital certificate on the smart card secure element has expired"},
    {code::CertificateNotYetValid, "ERROR*",
     "The digital certificate on the smart card secure element is not yet valid"},
    {code::InvalidTime, "ERROR*", "Last signed invoice time is after the current clock time"},
    {code::DiskFull, "ERROR*", "Disk is full"},
    {code::OutOfMemory, "ERROR*", "Not enough memory to execute task"},
    {code::UpdateInProgress, "ERROR*", "Update in progress"},
}};

kvirn::Error CardNotPresent() { return New(code::CardNotPresent, "Smart card is not present"); }
kvirn::Error PinRequired() { return New(code::PinRequired, "PIN code is required"); }
// With an empty code the text gets no brackets, and Code returns an empty string for this error,
// so callers can't recognise it by code.
kvirn::Error CertificateNotPresent() { return New("", "Certificate not present"); }
// Shares 2806 with PinIllegalCharacters; only the message tells the two apart.
kvirn::Error PinEmpty() { return New(code::InvalidFormat, "PIN code is empty"); }
kvirn::Error PinIllegalCharacters() { return New(code::InvalidFormat, "PIN code contains illegal characters"); }
kvirn::Error SecureElementLocked() {
    return New(code::SecureElementLocked, "Secure Element is locked (sum > limit). Audit is required.");
}
// The cause is taken by value and moved into the chain, so its text follows the message after a
// colon.
kvirn::Error CertificateNotYetValid(kvirn::Error cause) {
    return Wrap(code::CertificateNotYetValid, std::string(kInvalidCertificate), std::move(cause));
}
kvirn::Error CertificateExpired(kvirn::Error cause) {
    return Wrap(code::CertificateExpired, std::string(kInvalidCertificate), std::move(cause));
}
kvirn::Error CommandAttemptsReached(kvirn::Error cause) {
    return Wrap(code::SecureElementError, "Command execution attempt count reached", std::move(cause));
}
// The command name becomes part of the message: "SignInvoice" gives "Error while executing APDU
// command SignInvoice [2220]: " and then the cause's text.
kvirn::Error CommandFailed(std::string_view command, kvirn::Error cause) {
    return Wrap(code::SecureElementError, "Error while executing APDU command " + std::string(command),
                std::move(cause));
}
kvirn::Error CertificateExportFailed(kvirn::Error cause) {
    return Wrap(code::SecureElementError, "Error while exporting certificate", std::move(cause));
}

kvirn::Error ConfigurationMissing() { return New(code::NotConfigured, std::string(kConfigurationMissing)); }
kvirn::Error ConfigurationMissing(kvirn::Error cardCause) {
    // The code must be read before cardCause is moved into Wrap, hence the separate statement. A
    // CardNotPresent cause gives "Configuration missing [1300]: Smart card is not present [1300]"
    // and not 2400. A cause without a fiscal code yields an empty one, and the text then has no
    // brackets after "Configuration missing".
    std::string c = Code(cardCause);
    return Wrap(c, std::string(kConfigurationMissing), std::move(cardCause));
}
kvirn::Error ApplicationUpdating() { return New(code::UpdateInProgress, "Application is updating"); }
kvirn::Error DiskFull() { return New(code::DiskFull, "Disk is full"); }
// Same code as LastInvoiceAfterNow, so a caller that looks only at the code treats both clock
// problems alike.
kvirn::Error TimeOffsetTooBig() { return New(code::InvalidTime, "Time offset too big"); }
kvirn::Error LastInvoiceAfterNow() {
    return New(code::InvalidTime, "Last signed invoice time is after the current clock time");
}
// 1999 becomes the outermost code and hides a code in the cause: around a 2310 error, Code returns
// "1999", while the text still shows both.
kvirn::Error InvoiceProcessingFailed(kvirn::Error cause) {
    return Wrap(code::Unexpected, "Error while processing invoice", std::move(cause));
}

}  // namespace kvirn::sdcerr
