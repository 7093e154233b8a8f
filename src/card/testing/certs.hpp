// Helpers of the card tests: certificates made in memory, a recording publisher, a blank
// sign request.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "card/cert_info.hpp"
#include "card/service.hpp"
#include "lib/codec/codec.hpp"

namespace kvirn::card::testing {

// Hexadecimal digits, blanks ignored.
inline Bytes Hex(std::string_view s) {
    std::string c;
    for (char ch : s)
        if (ch != ' ') c += ch;
    // The decode result is used without a check, so s must hold valid hex.
    return *codec::DecodeHex(c);
}

// A certificate extension carried as a DER UTF8String.
struct Ext {
    std::string oid;
    std::string text;
    bool critical = false;
};

// What Make turns into a certificate. The defaults give a full subject and two extensions, so a
// test changes just the part it is about, with Set or Drop or directly, and then calls Make or
// Parse.
struct CertShape {
    std::vector<std::pair<std::string, std::string>> subject{
        {"C", "RS"},       {"ST", "Beograd"},   {"L", "Beograd"},          {"street", "Ulica 1"},
        {"O", "Firma d.o.o."}, {"OU", "Radnja 1"}, {"CN", "Test Kasa"}, {"serialNumber", "AB12CD34"}};
    std::vector<Ext> exts{{"1.3.6.1.4.1.49952.4.8.5", "https://127.0.0.1:8443/"},
                          {"1.3.6.1.4.1.49952.4.8.6", "123456789"}};
    // Seconds since 1970, as ASN1_TIME_set takes them.
    int64_t notBefore = 1700000000, notAfter = 1800000000;
};

// Made at the first call and shared by the whole process, so callers must not free it. Make uses
// it both as the subject key and as the signing key.
inline EVP_PKEY* Key() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

// Fills an X509 object from the shape, signs it and returns its DER bytes. OpenSSL results are not
// checked, so the shape must hold attribute names and OIDs that OpenSSL knows how to read.
inline Bytes Make(const CertShape& s) {
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    ASN1_TIME_set(X509_getm_notBefore(x), s.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x), s.notAfter);
    X509_NAME* name = X509_get_subject_name(x);
    // Position -1 and set 0 append each pair as a name component of its own, so the order of the
    // subject vector is the order in the certificate.
    for (const auto& [k, v] : s.subject)
        X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0);
    // The issuer is the subject itself. The name is copied here, so this has to follow the loop
    // that fills it.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, Key());
    for (const auto& e : s.exts) {
        // 0x0C is the DER tag for UTF8String. The length is a single byte, so the text must stay
        // below 128 bytes: "123456789" becomes 0C 09 and the nine digits.
        Bytes inner{0x0C, static_cast<uint8_t>(e.text.size())};
        inner.insert(inner.end(), e.text.begin(), e.text.end());
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, inner.data(), static_cast<int>(inner.size()));
        ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical, os);
        // The certificate takes a copy of the extension, and the extension had copied obj and os,
        // so all three are freed here.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OBJECT_free(obj);
        ASN1_OCTET_STRING_free(os);
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, Key(), EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it goes back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

inline Result<CertificateInfo> Parse(const CertShape& s) { return ParseCertificateInfo(Make(s)); }

// Changes all entries with this key; a key that is not in the subject is not added.
inline void Set(CertShape& s, const std::string& key, const std::string& value) {
    for (auto& [k, v] : s.subject)
        if (k == key) v = value;
}

inline void Drop(CertShape& s, const std::string& key) {
    std::erase_if(s.subject, [&](const auto& kv) { return kv.first == key; });
}

// Records what the service publishes, in order.
struct Recorder : Publisher {
    // Guards got, so that events can be published on one thread while the test reads on another.
    std::mutex mu;
    std::vector<std::string> got;
    void Add(std::string s) {
        std::lock_guard l(mu);
        got.push_back(std::move(s));
    }
    void Publish(const events::CardInserted&) override { Add("inserted"); }
    void Publish(const events::CardRemoved&) override { Add("removed"); }
    void Publish(const events::StateChange& e) override { Add("state " + std::string(events::String(e.State))); }
    void Publish(const events::Notification& n) override { Add("note " + n.Text); }
    // Compares the whole text, prefix included: a notification is found as "note " plus its text.
    bool Has(const std::string& what) {
        std::lock_guard l(mu);
        return std::find(got.begin(), got.end(), what) != got.end();
    }
    // Reads and empties the list under one lock, so an event arriving meanwhile lands in the next
    // Take and is not lost.
    std::vector<std::string> Take() {
        std::lock_guard l(mu);
        return std::exchange(got, {});
    }
};

// A sign request whose 58 bytes are all zero.
inline SignRequest ZeroSignRequest() {
    SignRequest r;
    r.DateTime = model::Instant::FromUnixMilli(0);
    return r;
}

}  // namespace kvirn::card::testing
