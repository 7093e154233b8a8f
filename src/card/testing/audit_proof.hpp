// TaxCore's proof of audit as the card simulator checks it, for tests that play TaxCore.
#pragma once

#include <cstdint>
#include <vector>

namespace kvirn::card::testing {

// The proof for a Start Audit answer: "KVP1", the answer's audit id, UID and counter (its
// bytes 4 to 31), then the HMAC-SHA256 of those 32 bytes under the shared proof key.
std::vector<uint8_t> AuditProof(const std::vector<uint8_t>& startAuditAnswer, const std::vector<uint8_t>& key);

}  // namespace kvirn::card::testing
