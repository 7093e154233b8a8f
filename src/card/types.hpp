// The byte and key types that the card's users share without needing the card service.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "lib/error/error.hpp"

namespace kvirn::card {

using Bytes = std::vector<uint8_t>;

// TaxCore's RSA public key as the card holds it.
struct RSAPublicKey {
    Bytes Modulus;   // unsigned big-endian
    Bytes Exponent;  // unsigned big-endian
    // The key as an OpenSSL key.
    Result<std::shared_ptr<EVP_PKEY>> EVP() const;
};

}  // namespace kvirn::card
