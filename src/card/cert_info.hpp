// What the card certificate tells: TaxCore's address, the taxpayer and the environment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "card/commands.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::card {

extern const Error ErrCertificateNotYetValid;
extern const Error ErrCertificateExpired;

// A parsed X.509 certificate with its DER bytes and validity period.
struct Certificate {
    Bytes Raw;
    model::Instant NotBefore;
    model::Instant NotAfter;
    std::shared_ptr<X509> X509Cert;
};

struct CertificateInfo {
    std::string BaseURI;
    model::Subject Subject;
    bool Production = false;
    card::Certificate Certificate;

    // ErrCertificateNotYetValid before the start, ErrCertificateExpired after the end.
    Result<void> Validate(const model::Instant& t) const;
    model::Instant EndDate() const { return Certificate.NotAfter; }
    // Both present and their subjects' serial numbers equal.
    bool Same(const CertificateInfo* other) const;
    // CertificateInfo [production=%t, baseUri=%s, uid=%s]
    std::string String() const;
};

Result<CertificateInfo> ParseCertificateInfo(std::span<const uint8_t> der);
Result<CertificateInfo> FromCertificate(std::shared_ptr<X509> cert);

// Hand-written matchers of the certificate's text patterns (exposed for tests).
namespace certmatch {
// ^1\.3\.6\.1\.4\.1\.49952\.(\d+)\.(\d+)\.<last>$ ; on a match the two numbers.
bool TaxCoreOID(std::string_view oid, std::string_view last, std::string* n1, std::string* n2);
// (?i)https?://.*\S.* over code points; the first match.
std::optional<std::u32string> FindURL(std::u32string_view s);
// [A-Za-z0-9_]+ ; the first match.
std::optional<std::u32string> FindWord(std::u32string_view s);
// The distinguished-name rendering of one attribute value.
std::string AVAValue(std::string_view v);
}  // namespace certmatch

}  // namespace kvirn::card
