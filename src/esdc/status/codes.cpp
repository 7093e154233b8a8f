/*
 * Defines the fixed list of status codes with their levels and texts, as constant data without any
 * logic. The header's extern declaration gives the array external linkage; without this include a
 * const array would be private to this source and other users would fail to link.
 */
#include "esdc/status/codes.hpp"

namespace kvirn::esdc::status {

// The rows ascend by code, and the first digit goes with the level: 0 is INFO, 1 WARNING, 2 ERROR
// and 3 ERROR*. The size is written here and in the header, and both must change with the rows:
// one row too many does not compile, but one too few leaves an empty row at the end. The views
// point at string literals, which last as long as the program, so rows can be copied freely.
const std::array<StatusCodeRow, 31> statusCodeTable = {{
    {"0000", "INFO", "All OK. Command is executed without warnings or errors"},
    {"0100", "INFO", "Pin OK"},
    {"0210", "INFO", "Internet Available"},
    {"0220", "INFO", "Internet Unavailable"},
    {"1100", "WARNING", "Storage used to store audit packages is 90% percent full. It is time to perform the audit."},
    {"1300", "WARNING", "Smart Card is not inserted in the E-SDC smart card reader"},
    {"1400", "WARNING", "Total Sale and Refund amount reached 75% of the SE limit. It is time to perform the audit"},
    {"1500", "WARNING", "PIN code is required"},
    {"1999", "WARNING", "Something is wrong but specific warning is not defined for that situation"},
    {"2100", "ERROR", "Invalid PIN code"},
    {"2110", "ERROR", "The number of allowed PIN entries exceeded. The card is locked for use"},
    {"2210", "ERROR", "Secure Element is locked. No additional invoices can be signed before the audit is completed"},
    {"2220", "ERROR", "E-SDC cannot connect to the Secure Element applet"},
    {"2230", "ERROR", "Secure Element does not support requested protocol version"},
    {"2310", "ERROR", "Tax Labels sent by the POS are not defined"},
    {"2400", "ERROR", "E-SDC is not fully configured for invoice signing"},
    {"2800", "ERROR", "Mandatory field is missing"},
    {"2801", "ERROR", "The length of the field value is longer than expected"},
    {"2802", "ERROR", "The length of the field value is shorter than expected"},
    {"2803", "ERROR", "The length of the field value is shorter or longer than expected"},
    {"2804", "ERROR", "Field value is out of expected range"},
    {"2805", "ERROR", "Field contains an invalid value"},
    {"2806", "ERROR", "The data format is invalid"},
    {"2807", "ERROR",
     "The list of items or the list of tax labels in the invoice request does not contain at least one element"},
    {"2808", "ERROR",
     "The list of items or the list of tax labels in the invoice request exceeds the maximum allowed number of "
     "elements or byte size"},
    {"2809", "ERROR", "The digital certificate on the smart card secure element has expired"},
    {"3001", "ERROR*", "The digital certificate on the smart card secure element is not yet valid"},
    {"3005", "ERROR*", "Last signed invoice time is after the current clock time"},
    {"3006", "ERROR*", "Disk is full"},
    {"3007", "ERROR*", "Not enough memory to execute task"},
    {"3008", "ERROR*", "Update in progress"},
}};

}  // namespace kvirn::esdc::status
