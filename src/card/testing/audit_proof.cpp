/*
 * Builds the byte string that a test hands back as the audit proof: a four-byte tag, 28 bytes
 * taken from the answer, and a MAC over both.
 */
#include "card/testing/audit_proof.hpp"

#include <openssl/evp.h>

#include <string_view>

namespace kvirn::card::testing {

std::vector<uint8_t> AuditProof(const std::vector<uint8_t>& answer, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> p;
    p.reserve(4 + 28 + 32);  // one allocation; also keeps g++ 12 -O2 from a false -Warray-bounds
    for (char c : std::string_view("KVP1")) p.push_back(uint8_t(c));
    // Bytes 0 to 3 are left out; a shorter answer adds nothing, so the MAC then covers the tag
    // alone.
    if (answer.size() >= 32) p.insert(p.end(), answer.begin() + 4, answer.begin() + 32);
    uint8_t mac[32];
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), p.data(), p.size(), mac, sizeof mac,
              &n);
    // For SHA-256 n is 32, so a full proof is 4 + 28 + 32 = 64 bytes.
    p.insert(p.end(), mac, mac + n);
    return p;
}

}  // namespace kvirn::card::testing
