// The certificate search over a small object store, and the signer's mechanisms over a
// recording raw signer.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <optional>

#include "card/pkcs11/session.hpp"
#include "card/pkcs11/signer.hpp"

namespace kvirn::card::pkcs11 {
namespace {

// The same layout goes to the code under test, so the encoded ulongs and PSS parameters agree on
// width.
constexpr layout L = kPlatformLayout;

// A self-signed EC certificate with the given common name, as DER.
Bytes MakeCert(const std::string& cn) {
    // A new key for each call makes the certificates differ in more than their names.
    EVPKeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Subject and issuer are the same name, and the key signs its own certificate. The signature
    // has to come last, because it covers the fields set before it.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    X509_sign(x.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    int n = i2d_X509(x.get(), &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string CommonName(X509* x) {
    char buf[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

// One token object. An attribute missing from attrs reads as an error, which differs from one
// present with an empty value.
struct Obj {
    ObjectHandle h;
    uint64_t cls;
    std::map<AttributeType, Bytes> attrs;  // absent: unreadable
};

// Stands in for a session in findClientCertificate. Handles come back in the order of objs_, which
// matters because the search prefers the first suitable certificate and key.
class FakeStore : public objectStore {
public:
    explicit FakeStore(std::vector<Obj> objs) : objs_(std::move(objs)) {}
    Result<std::vector<ObjectHandle>> FindObjects(const std::vector<Attribute>& tmpl, int) override {
        // Lets a test make the search itself fail, before any object is looked at.
        if (findError) return Fail(findError);
        std::vector<ObjectHandle> out;
        for (const Obj& o : objs_) {
            bool ok = true;
            // Only the class is compared; other template attributes, such as the certificate type,
            // are ignored. An empty template therefore returns all objects.
            for (const Attribute& a : tmpl)
                if (a.Type == cka::kClass && L.GetUlong(a.Value.data()) != o.cls) ok = false;
            if (ok) out.push_back(o.h);
        }
        return out;
    }
    Result<Bytes> GetAttribute(ObjectHandle h, AttributeType type) override {
        for (const Obj& o : objs_)
            if (o.h == h)
                if (auto it = o.attrs.find(type); it != o.attrs.end()) return it->second;
        // Gives the error a real token reports for an attribute the object does not have, so an
        // unknown handle and an absent attribute look alike.
        return Fail(ckErr(fn::kGetAttributeValue, ckr::kAttributeTypeInvalid));
    }
    kvirn::Error findError;

private:
    std::vector<Obj> objs_;
};

// Without an id the object has no CKA_ID at all, so reading it fails and the search keeps an empty
// id.
Obj Cert(ObjectHandle h, const Bytes& der, std::optional<Bytes> id) {
    Obj o{h, cko::kCertificate, {{cka::kValue, der}}};
    if (id) o.attrs[cka::kId] = *id;
    return o;
}
// Passing nullopt for sign leaves CKA_SIGN unreadable, which the search treats as able to sign; 0
// marks the key as unable to.
Obj Key(ObjectHandle h, std::optional<Bytes> id, std::optional<uint8_t> sign) {
    Obj o{h, cko::kPrivateKey, {}};
    if (id) o.attrs[cka::kId] = *id;
    if (sign) o.attrs[cka::kSign] = Bytes{*sign};
    return o;
}

// Covers the pairing rules and the fallback order. In "crossed ids" certificate 1 has id {1} and
// key 10 has id {2}, so the search must pass over key 10 and pick key 11, which a choice by
// position would get wrong.
TEST(FindClientCertificate, PairsByIdAndFallsBack) {
    const Bytes a = MakeCert("A"), b = MakeCert("B");
    // Does not parse as a certificate; the "bad DER" cases rely on that.
    const Bytes bad = {0x30, 0x03, 0x01, 0x01};
    const Bytes one = {1}, two = {2};
    struct Case {
        const char* name;
        std::vector<Obj> objs;
        std::string cert;  // common name, or the expected error text
        ObjectHandle key;
    };
    // In "no key signs" neither key can be paired, and the result is the first key, 10. In "key
    // with CKA_SIGN 0 is not paired" key 10 has the matching id but cannot sign, so the fallback
    // takes key 11 although its id differs.
    const Case cases[] = {
        {"crossed ids", {Cert(1, a, one), Cert(2, b, two), Key(10, two, 1), Key(11, one, 1)}, "A", 11},
        {"key without CKA_SIGN signs", {Cert(1, a, one), Key(10, two, std::nullopt), Key(11, one, std::nullopt)}, "A", 11},
        {"key with CKA_SIGN 0 is not paired", {Cert(1, a, one), Key(10, one, 0), Key(11, two, 1)}, "A", 11},
        {"no key signs: first key", {Cert(1, a, one), Key(10, two, 0), Key(11, one, 0)}, "A", 10},
        {"certificate without id is not paired", {Cert(1, a, std::nullopt), Cert(2, b, two), Key(10, two, 1)}, "B", 10},
        {"certificate without id as fallback", {Cert(1, a, std::nullopt), Key(10, one, 1)}, "A", 10},
        {"unreadable value skipped", {Obj{1, cko::kCertificate, {}}, Cert(2, b, one), Key(10, one, 1)}, "B", 10},
        {"bad DER skipped", {Cert(1, bad, one), Cert(2, b, two), Key(10, two, 1)}, "B", 10},
        {"bad DER only", {Cert(1, bad, one), Key(10, one, 1)}, "pkcs11: no X.509 certificate on token: x509: ", 0},
        {"trailing data", {Cert(1, [&] { Bytes t = a; t.push_back(0); return t; }(), one), Key(10, one, 1)},
         "pkcs11: no X.509 certificate on token: x509: trailing data", 0},
        {"no certificate", {Key(10, one, 1)}, "pkcs11: no X.509 certificate on token", 0},
        {"no private key", {Cert(1, a, one)}, "pkcs11: no private key on token (not logged in?)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store(c.objs);
        auto r = findClientCertificate(store, L);
        // Handle 0 marks a case that must fail; its cert field then holds the expected start of
        // the error text.
        if (c.key == 0) {
            ASSERT_FALSE(r);
            // Compares a prefix only, so that the reason OpenSSL appends after "x509: " is not
            // fixed by the test.
            EXPECT_EQ(r.error().Text().substr(0, c.cert.size()), c.cert);
            // The sentinel must still be found when the text carries a further reason.
            if (c.cert.starts_with("pkcs11: no X.509"))
                EXPECT_TRUE(r.error().Is(ErrNoCertificate));
            else
                EXPECT_TRUE(r.error().Is(ErrNoPrivateKey));
            continue;
        }
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(CommonName(r->cert.get()), c.cert);
        EXPECT_EQ(r->key, c.key);
    }

    FakeStore failing({Cert(1, a, one)});
    // A failed search must come back with its own text, not turned into "no certificate".
    failing.findError = ckErr(fn::kFindObjectsInit, ckr::kGeneralError);
    auto r = findClientCertificate(failing, L);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pkcs11: C_FindObjectsInit: CKR_GENERAL_ERROR");
}

// Keeps what tokenSigner hands to the token and answers with a preset reply or error. The spans
// are copied, because they need not stay valid after the call.
class RecordingSigner : public rawSigner {
public:
    Result<Bytes> Sign(MechanismType m, std::span<const uint8_t> p, ObjectHandle k,
                       std::span<const uint8_t> d) override {
        mechanism = m;
        param.assign(p.begin(), p.end());
        key = k;
        data.assign(d.begin(), d.end());
        if (fail) return Fail(fail);
        return reply;
    }
    MechanismType mechanism{};
    Bytes param, data;
    ObjectHandle key = 0;
    // 256 bytes is the signature size of a 2048-bit key, so by default the signer has nothing to
    // pad.
    Bytes reply = Bytes(256, 0x5A);
    kvirn::Error fail;
};

// Generated once and shared by the tests, since making an RSA key is slow. The static owns the
// key, so callers must not free the pointer.
EVP_PKEY* Rsa2048() {
    static EVPKeyPtr k(EVP_RSA_gen(2048));
    return k.get();
}

// Any hash not listed falls through to SHA-512, so this is meant for the five SHA-1 and SHA-2
// hashes in the cases.
Bytes DigestInfo(Hash h, const Bytes& digest) {
    // OpenSSL's own encoding of the DigestInfo, to compare the signer's prefixes with.
    int nid = h == Hash::SHA1     ? NID_sha1
              : h == Hash::SHA224 ? NID_sha224
              : h == Hash::SHA256 ? NID_sha256
              : h == Hash::SHA384 ? NID_sha384
                                  : NID_sha512;
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* os = nullptr;
    // alg and os point into sig and are released together with it.
    X509_SIG_getm(sig, &alg, &os);
    // The algorithm carries an explicit NULL parameter, which adds two bytes to the encoding the
    // signer's prefixes must match.
    X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(os, digest.data(), static_cast<int>(digest.size()));
    unsigned char* der = nullptr;
    int n = i2d_X509_SIG(sig, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

// Checks what reaches the token for each hash and padding, and that refused input does not reach
// it.
TEST(TokenSigner, MechanismsParametersAndData) {
    auto raw = std::make_shared<RecordingSigner>();
    tokenSigner s(raw, 7, Rsa2048(), L);
    struct Case {
        SignerOpts opts;
        size_t digestLen;
        std::string error;  // empty: success
        uint64_t mechanism = ckm::kRsaPkcs;
        Bytes param = {};
    };
    // For PSS, salt lengths -1 and 0 both stand for the digest length, so SHA-256 gives 32; 20 is
    // passed on as it is and -2 is refused. Without PSS, Hash::None takes a digest of any length,
    // here 7, while MD5SHA1 needs 36, the sum of 16 and 20.
    const Case cases[] = {
        {{Hash::SHA1}, 20, ""},
        {{Hash::SHA224}, 28, ""},
        {{Hash::SHA256}, 32, ""},
        {{Hash::SHA384}, 48, ""},
        {{Hash::SHA512}, 64, ""},
        {{Hash::SHA256}, 31, "pkcs11: digest length 31 does not match SHA-256"},
        {{Hash::None}, 7, ""},
        {{Hash::MD5SHA1}, 36, ""},
        {{Hash::MD5SHA1}, 35, "pkcs11: digest length 35 does not match MD5+SHA1"},
        {{Hash::MD5}, 16, "pkcs11: unsupported hash MD5 for PKCS#1 v1.5"},
        {{Hash::SHA256, true, -1}, 32, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha256, ckg::kMgf1Sha256, 32)},
        {{Hash::SHA256, true, 0}, 32, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha256, ckg::kMgf1Sha256, 32)},
        {{Hash::SHA256, true, 20}, 32, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha256, ckg::kMgf1Sha256, 20)},
        {{Hash::SHA1, true, 0}, 20, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha1, ckg::kMgf1Sha1, 20)},
        {{Hash::SHA224, true, -1}, 28, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha224, ckg::kMgf1Sha224, 28)},
        {{Hash::SHA384, true, 0}, 48, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha384, ckg::kMgf1Sha384, 48)},
        {{Hash::SHA512, true, 0}, 64, "", ckm::kRsaPkcsPss, L.marshalPSSParams(ckm::kSha512, ckg::kMgf1Sha512, 64)},
        {{Hash::SHA256, true, -2}, 32, "pkcs11: invalid PSS salt length -2"},
        {{Hash::SHA256, true, 0}, 20, "pkcs11: digest length 20 does not match SHA-256"},
        {{Hash::MD5, true, 0}, 16, "pkcs11: unsupported hash MD5 for RSA-PSS"},
        {{Hash::SHA3_256, true, 0}, 32, "pkcs11: unsupported hash SHA3-256 for RSA-PSS"},
        {{Hash::MD5SHA1, true, 0}, 36, "pkcs11: unsupported hash MD5+SHA1 for RSA-PSS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HashName(c.opts.hash) + (c.opts.pss ? " PSS " : " ") + std::to_string(c.digestLen));
        Bytes digest(c.digestLen);
        // Bytes 1, 2, 3 and so on make a shifted or reordered digest show up in the comparison.
        for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(i + 1);
        // Empties the record of the previous case; otherwise the check that the token was not
        // asked would see old data.
        raw->data.clear();
        auto sig = s.Sign(digest, &c.opts);
        if (!c.error.empty()) {
            ASSERT_FALSE(sig);
            EXPECT_EQ(sig.error().Text(), c.error);
            EXPECT_TRUE(raw->data.empty()) << "the token was asked";
            continue;
        }
        ASSERT_TRUE(sig) << sig.error().Text();
        EXPECT_EQ(static_cast<uint64_t>(raw->mechanism), c.mechanism);
        EXPECT_EQ(raw->param, c.param);
        EXPECT_EQ(raw->key, 7u);
        const Hash h = c.opts.hash;
        // PSS, Hash::None and MD5SHA1 send the digest unchanged; the other hashes send it wrapped
        // in a DigestInfo.
        if (c.opts.pss || h == Hash::None || h == Hash::MD5SHA1)
            EXPECT_EQ(raw->data, digest);
        else
            EXPECT_EQ(raw->data, DigestInfo(h, digest));
    }

    // Missing options must give an error and not be dereferenced.
    auto none = s.Sign(Bytes(32), nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "pkcs11: nil SignerOpts");
}

TEST(TokenSigner, ShortSignaturesArePaddedAndErrorsPassThrough) {
    auto raw = std::make_shared<RecordingSigner>();
    tokenSigner s(raw, 7, Rsa2048(), L);
    const SignerOpts opts{Hash::SHA256};
    const Bytes digest(32, 1);

    // One byte short of the modulus size: the signer must put a zero in front, so byte 0 is 0 and
    // the token's first byte moves to index 1.
    raw->reply = Bytes(255, 0xEE);
    auto sig = s.Sign(digest, &opts);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 256u);
    EXPECT_EQ((*sig)[0], 0);
    EXPECT_EQ((*sig)[1], 0xEE);

    // A reply longer than the modulus is neither cut nor refused.
    raw->reply = Bytes(257, 0xEE);
    EXPECT_EQ(s.Sign(digest, &opts)->size(), 257u);

    raw->fail = ckErr(fn::kSign, ckr::kGeneralError);
    auto failed = s.Sign(digest, &opts);
    ASSERT_FALSE(failed);
    // The token's error must arrive as the same value, with nothing wrapped around it.
    EXPECT_EQ(failed.error(), raw->fail);
}

}  // namespace
}  // namespace kvirn::card::pkcs11
