/*
 * Turns a digest and its signing options into one raw RSA operation on the token. Sign picks the
 * mechanism and builds the input: for PKCS#1 v1.5 a DigestInfo prefix from a table followed by the
 * digest, for PSS the bare digest plus a parameter block marshalled in the module's layout. The
 * raw signer is then called under a mutex, and a short signature is widened to the modulus length
 * of the public key. Unsupported hashes, and digests whose length does not fit a named hash, are
 * refused before the token is called.
 */
#include "card/pkcs11/signer.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace kvirn::card::pkcs11 {
namespace {

// DER prefixes of the DigestInfo for PKCS#1 v1.5 signatures.
struct Prefix {
    Hash hash;
    std::array<uint8_t, 19> bytes;
    // Bytes in use: the SHA-1 prefix has 15, so the array's last four entries are zero filler that
    // must not reach the token.
    size_t len;
};
constexpr Prefix kPrefixes[] = {
    {Hash::SHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {Hash::SHA224,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c},
     19},
    {Hash::SHA256,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     19},
    {Hash::SHA384,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     19},
    {Hash::SHA512,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     19},
};

struct PSSParams {
    Hash hash;
    uint64_t mechanism;
    uint64_t mgf;
};
// The mask generation function uses the same hash as the digest; a hash without a row is refused
// for PSS.
constexpr PSSParams kPSS[] = {
    {Hash::SHA1, ckm::kSha1, ckg::kMgf1Sha1},       {Hash::SHA224, ckm::kSha224, ckg::kMgf1Sha224},
    {Hash::SHA256, ckm::kSha256, ckg::kMgf1Sha256}, {Hash::SHA384, ckm::kSha384, ckg::kMgf1Sha384},
    {Hash::SHA512, ckm::kSha512, ckg::kMgf1Sha512},
};

size_t DigestSize(Hash h) {
    switch (h) {
        case Hash::MD4: return 16;
        case Hash::MD5: return 16;
        case Hash::SHA1: return 20;
        case Hash::SHA224: return 28;
        case Hash::SHA256: return 32;
        case Hash::SHA384: return 48;
        case Hash::SHA512: return 64;
        // An MD5 digest followed by a SHA-1 digest: 16 + 20 bytes.
        case Hash::MD5SHA1: return 36;
        case Hash::SHA3_256: return 32;
        case Hash::None: return 0;
    }
    return 0;
}

kvirn::Error LengthMismatch(size_t got, Hash h) {
    return Errorf("pkcs11: digest length {} does not match {}", got, HashName(h));
}

}  // namespace

std::string HashName(Hash h) {
    switch (h) {
        case Hash::None: return "unknown hash value 0";
        case Hash::MD4: return "MD4";
        case Hash::MD5: return "MD5";
        case Hash::SHA1: return "SHA-1";
        case Hash::SHA224: return "SHA-224";
        case Hash::SHA256: return "SHA-256";
        case Hash::SHA384: return "SHA-384";
        case Hash::SHA512: return "SHA-512";
        case Hash::MD5SHA1: return "MD5+SHA1";
        case Hash::SHA3_256: return "SHA3-256";
    }
    return "unknown hash";
}

tokenSigner::tokenSigner(std::shared_ptr<rawSigner> raw, ObjectHandle key, EVP_PKEY* pub, const layout& l)
    : rawSigner_(std::move(raw)), key_(key), layout_(l) {
    // Takes its own reference, so the caller may free the certificate that pub came from. With a
    // null pub, pub_ stays empty and Sign skips the padding.
    if (pub != nullptr && EVP_PKEY_up_ref(pub) == 1) pub_.reset(pub);
}

Result<Bytes> tokenSigner::Sign(std::span<const uint8_t> digest, const SignerOpts* opts) {
    if (opts == nullptr) return Fail(kvirn::Error::New("pkcs11: nil SignerOpts"));
    const Hash h = opts->hash;
    MechanismType mechanism;
    Bytes parameter;
    Bytes data;
    if (opts->pss) {
        const PSSParams* p = nullptr;
        for (const PSSParams& e : kPSS)
            if (e.hash == h) p = &e;
        if (p == nullptr) return Fail(Errorf("pkcs11: unsupported hash {} for RSA-PSS", HashName(h)));
        if (digest.size() != DigestSize(h)) return Fail(LengthMismatch(digest.size(), h));
        int64_t salt = opts->saltLength;
        // Both special values (0 and -1) become the digest length, e.g. 32 for SHA-256, so a
        // zero-length salt cannot be asked for; -2 and below are refused.
        if (salt == kPSSSaltLengthAuto || salt == kPSSSaltLengthEqualsHash)
            salt = static_cast<int64_t>(DigestSize(h));
        else if (salt < 0)
            return Fail(Errorf("pkcs11: invalid PSS salt length {}", salt));
        mechanism = MechanismType{ckm::kRsaPkcsPss};
        parameter = layout_.marshalPSSParams(p->mechanism, p->mgf, static_cast<uint64_t>(salt));
        data.assign(digest.begin(), digest.end());
    } else {
        if (h == Hash::None) {
            // Without a hash the input goes to the token as it is, with no prefix and no length
            // check.
            data.assign(digest.begin(), digest.end());
        } else if (h == Hash::MD5SHA1) {
            if (digest.size() != DigestSize(h)) return Fail(LengthMismatch(digest.size(), h));
            data.assign(digest.begin(), digest.end());
        } else {
            const Prefix* p = nullptr;
            for (const Prefix& e : kPrefixes)
                if (e.hash == h) p = &e;
            if (p == nullptr) return Fail(Errorf("pkcs11: unsupported hash {} for PKCS#1 v1.5", HashName(h)));
            if (digest.size() != DigestSize(h)) return Fail(LengthMismatch(digest.size(), h));
            // Copies len bytes and not the whole array; SHA-256 then gives 19 + 32 = 51 bytes of
            // input.
            data.assign(p->bytes.begin(), p->bytes.begin() + static_cast<ptrdiff_t>(p->len));
            data.insert(data.end(), digest.begin(), digest.end());
        }
        mechanism = MechanismType{ckm::kRsaPkcs};
    }

    Bytes sig;
    {
        // One signature at a time through this signer; the scope frees the mutex before the
        // padding, and also when TRY returns early.
        std::lock_guard lock(mu_);
        sig = TRY(rawSigner_->Sign(mechanism, parameter, key_, data));
    }
    const int bits = pub_ ? EVP_PKEY_get_bits(pub_.get()) : 0;
    // Rounds up to whole bytes: 2048 bits give k = 256, so a 255-byte signature gets one leading
    // zero. Without a public key k is 0 and nothing is added.
    const size_t k = bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
    if (sig.size() < k) sig.insert(sig.begin(), k - sig.size(), 0);
    return sig;
}

std::shared_ptr<tokenSigner> NewSigner(std::shared_ptr<Session> session, ObjectHandle key, EVP_PKEY* pub) {
    // Copied before the next statement moves session away; session must not be null.
    const layout l = session->ModuleLayout();
    return std::make_shared<tokenSigner>(std::move(session), key, pub, l);
}

}  // namespace kvirn::card::pkcs11
