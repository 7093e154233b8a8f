// The verification URL of a signed invoice: the prefix followed by the escaped Base64 of
// the packed invoice identity, counters, amount, time, buyer and the card's signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/sign.hpp"
#include "lib/error/error.hpp"

namespace kvirn::esdc::invoice {

// The URL for prefix, the card's UID (at most 8 bytes), the trimmed buyer id (at most 127
// characters) and the card's sign response. Errors: "baseUri is empty",
// "requestedBy.length > 8", "buyerId.length > 127".
Result<std::string> VerificationURL(std::string_view prefix, std::string_view uid,
                                    const std::optional<std::string>& buyerId, const card::SignResponse& response);

// The binary payload (version 3) ending in its MD5, before Base64 and escaping.
Result<std::vector<uint8_t>> VerificationPayload(std::string_view uid, const std::optional<std::string>& buyerId,
                                                 const card::SignResponse& response);

// s escaped as a URL query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" with upper-case digits.
std::string QueryEscape(std::string_view s);

}  // namespace kvirn::esdc::invoice
