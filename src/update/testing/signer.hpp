// A fresh Ed25519 key pair for tests, and release tokens signed with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/codec/codec.hpp"
#include "update/release.hpp"

namespace kvirn::update::testing {

// Each instance makes its own key pair, so a token verifies only against Public() of the same
// Signer.
class Signer {
public:
    Signer() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &k);
        key_.reset(k);
        // The buffer size going in and the bytes written coming out; a raw Ed25519 public key is
        // exactly 32 bytes.
        size_t len = 32;
        pub_.resize(32);
        EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len);
    }
    const Key& Public() const { return pub_; }
    std::string PublicText() const { return codec::Base64(pub_); }

    codec::Bytes Sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest stays null because Ed25519 hashes the message itself; OpenSSL signs with it
        // only through the one-shot EVP_DigestSign, not through update calls.
        EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
        size_t len = 64;
        codec::Bytes sig(64);
        EVP_DigestSign(md.get(), sig.data(), &len, codec::AsBytes(data).data(), data.size());
        return sig;
    }
    // payload "." signature, both URL-safe Base64 without padding.
    std::string Token(std::string_view payload) const {
        // The signature covers the raw payload, not its Base64 text, so a verifier must decode the
        // first part before checking.
        return codec::Base64URL(codec::AsBytes(payload)) + "." + codec::Base64URL(Sign(payload));
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
    Key pub_;
};

}  // namespace kvirn::update::testing
