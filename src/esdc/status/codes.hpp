// The general status codes of the E-SDC and the table of every code with its level and text.
#pragma once

#include <array>
#include <string_view>

namespace kvirn::esdc::status {

// One row of the status-code table.
struct StatusCodeRow {
    std::string_view Code;
    std::string_view Level;
    std::string_view Text;
};

// Every status code the E-SDC reports, in the order "GET /extension/v3/status-codes" lists them.
extern const std::array<StatusCodeRow, 31> statusCodeTable;

// The general status codes the status answer carries in its gsc list.
inline constexpr std::string_view CodePinOK = "0100";
inline constexpr std::string_view CodeInternetAvailable = "0210";
inline constexpr std::string_view CodeInternetUnavailable = "0220";
inline constexpr std::string_view CodeLittleFreeSpace = "1100";
inline constexpr std::string_view CodeCardMissing = "1300";
inline constexpr std::string_view CodeAuditRequired = "1400";
inline constexpr std::string_view CodePinRequired = "1500";
inline constexpr std::string_view CodeNotConfigured = "2400";
inline constexpr std::string_view CodeCertificateExpired = "2809";
inline constexpr std::string_view CodeDiskFull = "3006";

}  // namespace kvirn::esdc::status
