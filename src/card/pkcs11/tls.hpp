// The token's key and certificate as the client certificate of an OpenSSL TLS 1.2 context.
#pragma once

#include <memory>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "card/pkcs11/signer.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

// The RSA client signature schemes offered: PKCS#1 v1.5 over SHA-256, SHA-384 and SHA-512.
inline constexpr const char* kClientSigalgs = "RSA+SHA256:RSA+SHA384:RSA+SHA512";

// A private key whose RSA signatures are made by the signer; it keeps the signer alive.
Result<EVPKeyPtr> NewTokenKey(std::shared_ptr<tokenSigner> signer);

// Sets up ctx for one token connection: TLS 1.2 only, cert as the only chain element with the
// token key, the client signature schemes above, no session resumption. The security level is
// left as it is. Fits libcurl's CURLOPT_SSL_CTX_FUNCTION.
Result<void> ConfigureClientTLS(SSL_CTX* ctx, std::shared_ptr<tokenSigner> signer, X509* cert);

}  // namespace kvirn::card::pkcs11
