/*
 * Turns the card's raw modulus and exponent into an OpenSSL public key through the provider
 * parameter interface.
 */
#include "card/types.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace kvirn::card {

Result<std::shared_ptr<EVP_PKEY>> RSAPublicKey::EVP() const {
    BIGNUM* n = BN_bin2bn(Modulus.data(), static_cast<int>(Modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(Exponent.data(), static_cast<int>(Exponent.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    // Each step runs only if those before it succeeded. A failure anywhere leaves key null, which
    // is the one thing tested afterwards.
    if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1)
        (void)EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    // Reached on success and failure alike; these free functions accept null. The builder refers
    // to n and e until the parameters are made, so the numbers are freed last.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (!key) return Fail(Error::New("card: invalid RSA public key"));
    // The shared pointer owns the key and frees it with its last copy.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}


}  // namespace kvirn::card
