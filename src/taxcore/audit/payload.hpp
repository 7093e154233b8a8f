// The audit package's plain content and its encryption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/records.hpp"

namespace kvirn::taxcore::audit {

// Compact JSON {"request", "result"} with the response time in UTC, pruned.
Result<std::string> Encode(const model::InvoiceRequest& request, const model::InvoiceResponse& response);

// Drops null object members at every depth and nulls a present "verificationQRCode";
// array elements stay. Text that is not an object or array comes back unchanged.
Result<std::string> Prune(std::string_view bytes);

// PKCS#7 padding to a whole number of 16-byte blocks (1 to 16 bytes added).
std::vector<uint8_t> Pad(std::span<const uint8_t> data);

// AES-256-CBC of the payload under a fresh random key and IV, each wrapped with RSA
// PKCS#1 v1.5 under pub; the three parts in standard Base64.
Result<model::AuditPackage> Seal(EVP_PKEY* pub, std::string_view payload);

}  // namespace kvirn::taxcore::audit
