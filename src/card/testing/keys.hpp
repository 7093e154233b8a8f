// An OpenSSL RSA key's public part in the form the card exports TaxCore's key.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "card/types.hpp"

namespace kvirn::card::testing {

inline RSAPublicKey PublicKeyOf(EVP_PKEY* key) {
    auto param = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        Bytes out(BN_num_bytes(bn));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    };
    return RSAPublicKey{param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E)};
}

}  // namespace kvirn::card::testing
