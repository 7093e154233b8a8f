// The custom RSA_METHOD is the legacy OpenSSL interface; a key with it stays on OpenSSL's
// legacy path, whose sign call we serve from the token.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "card/pkcs11/tls.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace kvirn::card::pkcs11 {
namespace {

using SignerRef = std::shared_ptr<tokenSigner>;

// Stays -1 until Setup has run, and also when OpenSSL cannot hand out an index; NewTokenKey checks
// for both.
int gSignerIndex = -1;
// RSA objects keep a bare pointer to this method, so it has to outlive every key made with it.
RSA_METHOD* gMethod = nullptr;
std::once_flag gOnce;

// OpenSSL calls this when an RSA object is freed. It deletes the heap-held shared_ptr and so drops
// one reference to the signer; ptr is null if the RSA object is freed before a signer was
// attached, which delete accepts.
void FreeSigner(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SignerRef*>(ptr); }

std::optional<Hash> HashOfNid(int nid) {
    switch (nid) {
        case NID_md5: return Hash::MD5;
        case NID_md4: return Hash::MD4;
        case NID_sha1: return Hash::SHA1;
        case NID_sha224: return Hash::SHA224;
        case NID_sha256: return Hash::SHA256;
        case NID_sha384: return Hash::SHA384;
        case NID_sha512: return Hash::SHA512;
        case NID_md5_sha1: return Hash::MD5SHA1;
        case NID_sha3_256: return Hash::SHA3_256;
        default: return std::nullopt;
    }
}

// The sign callback of the token's RSA method: m is the bare digest and type its NID, and the
// return value is 1 for success or 0 with an entry in OpenSSL's error queue. The caller is C code,
// so no exception may leave this function, hence the catch-all at the end.
int TokenSign(int type, const unsigned char* m, unsigned int mLen, unsigned char* sigret, unsigned int* siglen,
              const RSA* rsa) {
    try {
        auto* ref = static_cast<SignerRef*>(RSA_get_ex_data(rsa, gSignerIndex));
        std::optional<Hash> h = HashOfNid(type);
        if (ref == nullptr || !h) {
            ERR_raise_data(ERR_LIB_USER, 0, "pkcs11: unsupported digest %s", OBJ_nid2sn(type));
            return 0;
        }
        // The other fields keep their defaults, so pss is false and the signer uses PKCS#1 v1.5.
        SignerOpts opts{*h};
        auto sig = (*ref)->Sign(std::span(m, mLen), &opts);
        if (!sig) {
            // Passed as an argument to %s so that a percent sign in the error text is not read as
            // a format.
            ERR_raise_data(ERR_LIB_USER, 0, "%s", sig.error().Text().c_str());
            return 0;
        }
        // OpenSSL's buffer holds exactly one modulus length.
        if (sig->size() > static_cast<size_t>(RSA_size(rsa))) {
            ERR_raise_data(ERR_LIB_USER, 0, "pkcs11: signature of %zu bytes for a %d-byte key", sig->size(),
                           RSA_size(rsa));
            return 0;
        }
        std::memcpy(sigret, sig->data(), sig->size());
        *siglen = static_cast<unsigned int>(sig->size());
        return 1;
    } catch (...) {
        ERR_raise_data(ERR_LIB_USER, 0, "pkcs11: token signature failed");
        return 0;
    }
}

// Runs once per process through gOnce. The method is a copy of OpenSSL's own with the sign call
// replaced, so public-key operations still run in software.
void Setup() {
    gSignerIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSigner);
    gMethod = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (gMethod != nullptr) {
        RSA_meth_set1_name(gMethod, "kvirn PKCS#11 token");
        RSA_meth_set_sign(gMethod, TokenSign);
    }
}

kvirn::Error OpenSSLError(std::string_view what) {
    // Reads the newest queue entry, then empties the queue, so that old entries are not taken for
    // the cause of a later TLS failure.
    unsigned long e = ERR_peek_last_error();
    std::string reason;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason = buf;
    } else {
        reason = "unknown error";
    }
    ERR_clear_error();
    return Errorf("pkcs11: {}: {}", what, reason);
}

struct RSAFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
struct BNFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

}  // namespace

Result<EVPKeyPtr> NewTokenKey(std::shared_ptr<tokenSigner> signer) {
    std::call_once(gOnce, Setup);
    if (gMethod == nullptr || gSignerIndex < 0) return Fail(OpenSSLError("cannot set up the token key"));
    EVP_PKEY* pub = signer ? signer->Public() : nullptr;
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
        return Fail(kvirn::Error::New("client certificate key is not RSA"));

    // With a null target OpenSSL allocates the number and the caller owns it, which is why both go
    // straight into owning pointers.
    BIGNUM* nRaw = nullptr;
    BIGNUM* eRaw = nullptr;
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &nRaw);
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &eRaw);
    std::unique_ptr<BIGNUM, BNFree> n(nRaw), e(eRaw);
    if (!n || !e) return Fail(OpenSSLError("cannot read the certificate's RSA key"));

    std::unique_ptr<RSA, RSAFree> rsa(RSA_new());
    if (!rsa || RSA_set_method(rsa.get(), gMethod) != 1 || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1)
        return Fail(OpenSSLError("cannot make the token key"));
    // RSA_set0_key took over both numbers when it succeeded; releasing them earlier would leak on
    // failure, keeping them would free them twice.
    n.release();
    e.release();
    // Ex data holds a plain pointer, so the shared_ptr itself lives on the heap until FreeSigner
    // deletes it.
    auto* ref = new SignerRef(std::move(signer));
    if (RSA_set_ex_data(rsa.get(), gSignerIndex, ref) != 1) {
        // The RSA object did not take ref, so FreeSigner will not see it.
        delete ref;
        return Fail(OpenSSLError("cannot make the token key"));
    }
    EVPKeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return Fail(OpenSSLError("cannot make the token key"));
    // The EVP_PKEY owns the RSA object from here on.
    rsa.release();
    return key;
}

Result<void> ConfigureClientTLS(SSL_CTX* ctx, std::shared_ptr<tokenSigner> signer, X509* cert) {
    if (ctx == nullptr || cert == nullptr) return Fail(kvirn::Error::New("pkcs11: no TLS context or certificate"));
    auto key = TRY(NewTokenKey(std::move(signer)));
    // TLS 1.3 demands RSA-PSS for RSA client signatures, while TokenSign makes PKCS#1 v1.5 ones,
    // so both bounds are set to 1.2.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
        return Fail(OpenSSLError("cannot limit TLS to version 1.2"));
    if (SSL_CTX_use_certificate(ctx, cert) != 1) return Fail(OpenSSLError("cannot use the client certificate"));
    // Comes after the certificate so that OpenSSL can check that the two belong together. The
    // context takes its own reference, so the local key may go out of scope.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Fail(OpenSSLError("cannot use the token key"));
    if (SSL_CTX_set1_client_sigalgs_list(ctx, kClientSigalgs) != 1)
        return Fail(OpenSSLError("cannot set the client signature schemes"));
    // Without this mode OpenSSL may fill up the chain from its trust store; clearing the chain
    // certificates then leaves the client certificate alone.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_clear_chain_certs(ctx);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return {};
}

}  // namespace kvirn::card::pkcs11
