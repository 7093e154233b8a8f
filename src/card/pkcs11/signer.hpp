// The token signer: signs TLS digests with the private key that stays on the token.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "card/pkcs11/layout.hpp"
#include "card/pkcs11/session.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

enum class Hash { None, MD4, MD5, SHA1, SHA224, SHA256, SHA384, SHA512, MD5SHA1, SHA3_256 };
// "SHA-256", "MD5+SHA1" ...
std::string HashName(Hash h);

inline constexpr int kPSSSaltLengthAuto = 0;
inline constexpr int kPSSSaltLengthEqualsHash = -1;

// The signing options: the digest's hash function, and for RSA-PSS the salt length.
struct SignerOpts {
    Hash hash = Hash::None;
    bool pss = false;
    int saltLength = kPSSSaltLengthAuto;
};

struct EVPKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

class tokenSigner {
public:
    // pub is the RSA public key of the certificate (a reference is taken).
    tokenSigner(std::shared_ptr<rawSigner> raw, ObjectHandle key, EVP_PKEY* pub, const layout& l);

    EVP_PKEY* Public() const { return pub_.get(); }
    // Signs a digest; opts null is refused. A signature shorter than the modulus is left-padded
    // with zero bytes.
    Result<Bytes> Sign(std::span<const uint8_t> digest, const SignerOpts* opts);

private:
    std::mutex mu_;
    std::shared_ptr<rawSigner> rawSigner_;
    ObjectHandle key_;
    EVPKeyPtr pub_;
    layout layout_;
};

// The signer over a session, the private key's handle and the certificate's RSA public key.
std::shared_ptr<tokenSigner> NewSigner(std::shared_ptr<Session> session, ObjectHandle key, EVP_PKEY* pub);

}  // namespace kvirn::card::pkcs11
