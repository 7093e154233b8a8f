/*
 * Turns an X.509 certificate into the service address, taxpayer subject, environment flag and
 * validity period. ParseCertificateInfo decodes the DER bytes and hands the result to
 * FromCertificate, which searches two private extensions, reads the subject name and checks the
 * UID before it copies bytes and dates. A missing extension, a missing URL or an unfit UID fails
 * the whole call, so no half-filled result gets out. The matchers in certmatch do by hand what the
 * patterns in their header comments describe.
 */
#include "card/cert_info.hpp"

#include <ctime>
#include <map>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/text/text.hpp"

namespace kvirn::card {

const Error ErrCertificateNotYetValid = Error::Sentinel("certificate not yet valid");
const Error ErrCertificateExpired = Error::Sentinel("certificate expired");

namespace {

// The two patterns appear only in error messages. TaxCoreOID does the matching, so a change there
// must be repeated here.
constexpr std::string_view kAPIPattern = R"(^1\.3\.6\.1\.4\.1\.49952\.(\d+)\.(\d+)\.5$)";
constexpr std::string_view kTINPattern = R"(^1\.3\.6\.1\.4\.1\.49952\.(\d+)\.(\d+)\.6$)";

// Takes the oldest queued error and clears the rest, so that leftovers do not show up in a later,
// unrelated message.
std::string OpenSSLText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string UTF8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::AppendRune(out, c);
    return out;
}

bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsWordChar(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Vertical tab is not included, unlike in isspace.
bool IsRESpace(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char32_t Lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A UID is used as a folder name: letters, digits, '-', '_', '.', not starting with '.', at most 64.
bool SafeName(std::string_view s) {
    // The limit is in bytes. With no slash allowed and no leading dot, neither a path nor ".." can
    // become a folder name.
    if (s.empty() || s.size() > 64 || s[0] == '.') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// A missing or unreadable time gives a default Instant. The fields are in UTC, hence timegm;
// mktime would shift them by the local time zone.
model::Instant TimeOf(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return model::Instant::FromUnix(timegm(&tm));
}

struct ExtValue {
    std::u32string text;
    std::string n1, n2;
};

// The first non-critical extension whose identifier matches; the numbers of the last match.
Result<ExtValue> ExtensionValue(X509* cert, std::string_view last, std::string_view pattern) {
    ExtValue v;
    bool found = false;
    int count = X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (!ext || X509_EXTENSION_get_critical(ext)) continue;
        char oid[128];
        // The last argument asks for dotted numbers instead of a name. The return value is the
        // full length, so 128 or more means the text was cut off, and the extension is skipped.
        int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
        if (n <= 0 || n >= static_cast<int>(sizeof oid)) continue;
        std::string n1, n2;
        if (!certmatch::TaxCoreOID(oid, last, &n1, &n2)) continue;
        v.n1 = n1;
        v.n2 = n2;
        // The numbers are already stored at this point, so with two matches the text comes from
        // the first and the numbers from the second.
        if (found) continue;
        found = true;
        unsigned char* der = nullptr;
        // This encodes the whole OCTET STRING, so the text starts with its tag and length: 10
        // bytes of content come after 04 0A. Each byte becomes one code point, without UTF-8
        // decoding.
        int len = i2d_ASN1_OCTET_STRING(X509_EXTENSION_get_data(ext), &der);
        for (int k = 0; k < len; ++k) v.text += static_cast<char32_t>(der[k]);
        OPENSSL_free(der);
    }
    if (!found) return Fail(Errorf("Couldn't find any certificate value for OID pattern: {}", pattern));
    return v;
}

std::string StripQuotes(std::string s) {
    // The length check keeps a single quote character from being taken as both the opening and the
    // closing one.
    if (text::RuneCount(s) >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(text::TrimCtl(s));
}

bool IsTextType(int type) {
    switch (type) {
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_UTF8STRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_NUMERICSTRING: return true;
        default: return false;
    }
}

// Gathers the attributes by type and renders each through AVAValue before storing it. Types that
// are absent, repeated or not held as text leave their field empty.
model::Subject SubjectOf(X509_NAME* name) {
    struct Type {
        int nid;
        const char* key;  // nullptr: no name in the table
    };
    static constexpr Type order[] = {
        {NID_countryName, "C"},       {NID_stateOrProvinceName, "ST"},  {NID_localityName, "L"},
        {NID_streetAddress, "STREET"}, {NID_postalCode, nullptr},        {NID_organizationName, "O"},
        {NID_organizationalUnitName, "OU"}, {NID_commonName, "CN"},      {NID_serialNumber, "SERIALNUMBER"},
    };
    std::map<std::string, std::string> values;
    int count = X509_NAME_entry_count(name);
    for (const auto& t : order) {
        std::vector<X509_NAME_ENTRY*> group;
        for (int i = 0; i < count; ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
            if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == t.nid) group.push_back(e);
        }
        // Two OU entries, for example, leave LocationName unset rather than choosing one. The
        // postal code has no key, so it is skipped too.
        if (group.size() != 1 || !t.key) continue;
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(group[0]);
        if (!data || !IsTextType(ASN1_STRING_type(data))) continue;
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len < 0) continue;
        std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
        auto pieces = text::Split(std::string(t.key) + "=" + certmatch::AVAValue(value), "=");
        if (pieces.size() >= 2) values[pieces[0]] = pieces[1];
    }
    auto get = [&](const char* k) -> std::optional<std::string> {
        auto it = values.find(k);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    model::Subject s;
    s.BusinessName = get("O");
    s.LocationName = get("OU");
    // Only the address loses the quotes added by AVAValue: "Main St, 1" is quoted because of its
    // comma and stripped again here. The other fields keep them.
    if (auto a = get("STREET")) s.Address = StripQuotes(*a);
    // The locality stands in for the district when the certificate names no state.
    s.District = get("ST") ? get("ST") : get("L");
    s.City = get("L");
    s.Country = get("C");
    s.State = get("ST");
    s.SerialNumber = get("SERIALNUMBER");
    return s;
}

}  // namespace

namespace certmatch {

// The outputs are written only on a match and must not be null. With last "5",
// 1.3.6.1.4.1.49952.3.8.5 gives "3" and "8"; an empty or non-digit component fails.
bool TaxCoreOID(std::string_view oid, std::string_view last, std::string* n1, std::string* n2) {
    constexpr std::string_view prefix = "1.3.6.1.4.1.49952.";
    if (!oid.starts_with(prefix)) return false;
    auto parts = text::Split(oid.substr(prefix.size()), ".");
    if (parts.size() != 3 || !IsDigits(parts[0]) || !IsDigits(parts[1]) || parts[2] != last) return false;
    *n1 = parts[0];
    *n2 = parts[1];
    return true;
}

std::optional<std::u32string> FindURL(std::u32string_view s) {
    static constexpr std::u32string_view http = U"http";
    for (size_t i = 0; i < s.size(); ++i) {
        size_t p = i;
        bool ok = true;
        for (char32_t c : http) {
            if (p >= s.size() || Lower(s[p]) != c) {
                ok = false;
                break;
            }
            ++p;
        }
        if (!ok) continue;
        if (p < s.size() && Lower(s[p]) == 's') ++p;
        // p is at most the length of the string here, so substr cannot throw; near the end it just
        // returns fewer characters.
        if (s.substr(p, 3) != U"://") continue;
        p += 3;
        size_t end = s.find(U'\n', p);
        if (end == std::u32string_view::npos) end = s.size();
        bool nonBlank = false;
        for (size_t k = p; k < end; ++k)
            if (!IsRESpace(s[k])) nonBlank = true;
        // If only blanks follow the slashes this is no match, and the search goes on from the next
        // position.
        if (nonBlank) return std::u32string(s.substr(i, end - i));
    }
    return std::nullopt;
}

// Skips to the first word character and stops at the next other one: "--12_a b" gives "12_a".
std::optional<std::u32string> FindWord(std::u32string_view s) {
    size_t i = 0;
    while (i < s.size() && !IsWordChar(s[i])) ++i;
    if (i == s.size()) return std::nullopt;
    size_t j = i;
    while (j < s.size() && IsWordChar(s[j])) ++j;
    return std::u32string(s.substr(i, j - i));
}

// Escapes quotes and backslashes, and wraps the value in quotes if it holds a special character,
// starts or ends with a blank, or has two blanks in a row. So a"b becomes "a\"b", while a plain
// name stays as it is.
std::string AVAValue(std::string_view v) {
    std::u32string r = text::Runes(v);
    auto special = [](char32_t c) {
        return c == ',' || c == '+' || c == '=' || c == '\n' || c == '<' || c == '>' || c == '#' || c == ';' ||
               c == '\\' || c == '"';
    };
    auto relevant = [&](char32_t c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        if (std::u32string_view(U" '()+,-./:=?").find(c) != std::u32string_view::npos) return true;
        return special(c);
    };
    // A value that already has outer quotes keeps them and gets no second pair, but quotes and
    // backslashes inside are still escaped.
    bool quoted = r.size() > 1 && r.front() == '"' && r.back() == '"';
    bool quote = false, blank = false;
    std::u32string out;
    for (size_t i = 0; i < r.size(); ++i) {
        char32_t c = r[i];
        if (quoted && (i == 0 || i == r.size() - 1)) {
            out += c;
            continue;
        }
        // Characters outside the known set, such as accented letters, are copied and never cause
        // quoting by themselves; they also end a run of blanks.
        if (!relevant(c)) {
            out += c;
            blank = false;
            continue;
        }
        if (special(c) || (i == 0 && (c == ' ' || c == '\n'))) quote = true;
        if (c == ' ' || c == '\n') {
            if (blank) quote = true;
            out += c;
            blank = true;
        } else if (c == '"' || c == '\\') {
            out += U'\\';
            out += c;
            blank = false;
        } else {
            out += c;
            blank = false;
        }
    }
    // A trailing blank is known only after the loop, so it is checked here on the finished text.
    if (!out.empty() && (out.back() == ' ' || out.back() == '\n')) quote = true;
    if (quoted || !quote) return UTF8(out);
    return "\"" + UTF8(out) + "\"";
}

}  // namespace certmatch

Result<CertificateInfo> ParseCertificateInfo(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given, so it gets a local copy. The shared_ptr below takes
    // ownership and frees the certificate through X509_free.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return Fail(Wrap(Error::New("x509: " + OpenSSLText()), "card: invalid certificate"));
    return FromCertificate(std::shared_ptr<X509>(x, X509_free));
}

Result<CertificateInfo> FromCertificate(std::shared_ptr<X509> cert) {
    if (!cert) return Fail(Error::New("card: invalid certificate: no certificate"));
    CertificateInfo info;
    auto api = TRY(ExtensionValue(cert.get(), "5", kAPIPattern));
    auto url = certmatch::FindURL(api.text);
    if (!url) return Fail(Error::New("card: certificate has no TaxCore API URL"));
    info.BaseURI = UTF8(*url);
    auto tin = TRY(ExtensionValue(cert.get(), "6", kTINPattern));
    info.Subject = SubjectOf(X509_get_subject_name(cert.get()));
    // Set after SubjectOf because that call replaces the whole Subject. Unlike the URL, a missing
    // word is not an error and leaves the number empty.
    info.Subject.TIN = UTF8(certmatch::FindWord(tin.text).value_or(U""));
    // Only the pair 3 and 8 from the API extension counts as production; any other pair leaves the
    // flag false.
    info.Production = api.n1 == "3" && api.n2 == "8";
    if (!SafeName(info.Subject.UID()))
        return Fail(Errorf("card: unsafe card UID {}", text::Quote(info.Subject.UID())));

    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it must be freed with
    // OPENSSL_free. On failure Raw stays empty and the call still succeeds.
    int len = i2d_X509(cert.get(), &der);
    if (len > 0) info.Certificate.Raw.assign(der, der + len);
    OPENSSL_free(der);
    info.Certificate.NotBefore = TimeOf(X509_get0_notBefore(cert.get()));
    info.Certificate.NotAfter = TimeOf(X509_get0_notAfter(cert.get()));
    // The move comes last because the lines above still read through cert.
    info.Certificate.X509Cert = std::move(cert);
    return info;
}

// Both ends are inclusive: a time equal to NotBefore or NotAfter is valid.
Result<void> CertificateInfo::Validate(const model::Instant& t) const {
    if (t.Before(Certificate.NotBefore)) return Fail(ErrCertificateNotYetValid);
    if (t.After(Certificate.NotAfter)) return Fail(ErrCertificateExpired);
    return {};
}

bool CertificateInfo::Same(const CertificateInfo* other) const {
    return other && Subject.UID() == other->Subject.UID();
}

std::string CertificateInfo::String() const {
    return fmt::format("CertificateInfo [production={}, baseUri={}, uid={}]", Production, BaseURI, Subject.UID());
}

}  // namespace kvirn::card
