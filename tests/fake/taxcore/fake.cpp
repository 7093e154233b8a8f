/*
 * Runs an HTTPS server on a loopback address that plays the TaxCore service for tests. An acceptor
 * thread gives each connection its own thread, which reads requests, records them in a journal,
 * lets answer() choose the reply and writes it. Tests script faults, tokens, commands and audit
 * answers through the setters and read copies of what was recorded. A client has to fetch a token
 * first, because the other routes learn the card from it. One mutex guards the scripts and
 * records; wait() takes it itself, so it must be called without it.
 */
#include "fake/taxcore/fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"

namespace kvirn::fake {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
// which bytes above 127 would be where char is signed.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // A fault can script other codes; they get this phrase so that the status line stays
        // complete.
        default: return "Status";
    }
}

// Shifts the time and prints it as if it were UTC; the caller appends the offset text that belongs
// to the shift. 12:00 UTC with offsetMin 60 prints 13:00, and "+01:00" after it names the same
// instant.
std::string FormatTime(int64_t unix, int offsetMin, const char* fmt) {
    time_t t = static_cast<time_t>(unix + offsetMin * 60);
    tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Writes the expiry in the form the script asks for; an unknown form gets the plain UTC form
// ending in Z. Text after "raw:" goes out as it is, without JSON escaping. For "minutes", 12:00:01
// becomes 12:01 while 12:00:00 stays 12:00.
std::string Expiry(const TokenScript& s, int64_t at) {
    if (s.form.starts_with("raw:")) return s.form.substr(4);
    if (s.form == "fraction") return FormatTime(at, 0, "%Y-%m-%dT%H:%M:%S") + ".0000000";
    if (s.form == "blank-offset") return FormatTime(at, 60, "%Y-%m-%d %H:%M:%S") + "+01:00";
    if (s.form == "minus") return FormatTime(at, -300, "%Y-%m-%dT%H:%M:%S") + "-05:00";
    // Minutes round up, so the token lives at least its lifetime.
    if (s.form == "minutes") return FormatTime(at + 59, 0, "%Y-%m-%dT%H:%M");
    return FormatTime(at, 0, "%Y-%m-%dT%H:%M:%SZ");
}

// The caller owns the key.
EVP_PKEY* NewKey() { return EVP_RSA_gen(2048); }

// A server certificate for 127.0.0.1 (or only for name when given), signed by issuer.
X509* MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& san) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x3001);
    // Starts an hour in the past, so that a slightly slow clock does not find the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400 * 30);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kvirn Fake"), -1, -1,
                               0);
    // Without an issuer the certificate names itself, and below it is signed with its own key.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (ext) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

int AcceptAny(int, X509_STORE_CTX*) { return 1; }  // the verdict is read afterwards

// Reads the serialNumber attribute of the subject name, which is not the certificate's own serial
// number. Empty when the subject has none.
std::string UIDOf(X509* cert) {
    X509_NAME* n = X509_get_subject_name(cert);
    int i = X509_NAME_get_index_by_NID(n, NID_serialNumber, -1);
    if (i < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// Reads one request. buf belongs to the connection and is passed in again each time: bytes read
// beyond this request stay in it as the start of the next. False means the connection ended or the
// request cannot be used.
bool ReadRequest(SSL* ssl, std::string& buf, Request& r) {
    size_t end;
    char tmp[16384];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Bounds a header that does not end. The test comes before each read, so the buffer can
        // exceed it by up to one read.
        if (buf.size() > 65536) return false;
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // The target is what lies between the first and the last space: in "GET /a HTTP/1.1" these are
    // at 3 and 6, which gives "/a". A line with a single space has no version and is refused.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string v = h.substr(colon + 1);
            // A value of blanks only becomes empty, since erasing up to npos removes everything.
            v.erase(0, v.find_first_not_of(' '));
            r.headers.emplace_back(h.substr(0, colon), v);
        }
        pos = e + 2;
    }
    size_t len = 0;
    if (std::string cl = r.Header("Content-Length"); !cl.empty()) len = std::stoul(cl);
    // Refuses bodies over 64 MiB before reading them.
    if (len > (64u << 20)) return false;
    while (buf.size() < len) {
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    r.body = buf.substr(0, len);
    // Takes off only this body; whatever follows belongs to the next request.
    buf.erase(0, len);
    return true;
}

bool WriteAll(SSL* ssl, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Asks the client for a new handshake and reads until it is done or refused; the client's own
// time-out ends it first (30 s is only the bound for a client that neither answers nor leaves).
bool renegotiate(SSL* ssl, int fd) {
    // On the server side this only sends the request for a handshake; the handshake itself runs in
    // the loop below. It fails under TLS 1.3, which has no renegotiation.
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;
    int flags = fcntl(fd, F_GETFL);
    // A blocking read could outlast the time bound checked by the loop.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool done = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        char c;
        // Peeking drives the handshake while leaving application data in place for ReadRequest.
        int n = SSL_peek(ssl, &c, 1);
        // Looked at before the error code, because the peek usually still reports that it wants to
        // read when the handshake has just finished.
        if (!SSL_renegotiate_pending(ssl)) {
            done = true;
            break;
        }
        int e = SSL_get_error(ssl, n);
        // Anything but a wish to read or write means that the client refused or went away.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
    // ReadRequest and WriteAll take a result of zero or less as the end of the connection, so they
    // need the socket blocking again.
    fcntl(fd, F_SETFL, flags);
    return done;
}


using Bytes = std::vector<uint8_t>;

// PKCS#1 v1.5 decryption; an empty result means failure. The first call gives only an upper bound,
// 256 for a 2048-bit key, and the second sets the true length, such as 32 for an AES-256 key,
// hence the second resize.
Bytes RSADecrypt(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    Bytes out;
    if (c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(c, nullptr, &n, in.data(), in.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) == 1) out.resize(n);
        else out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// AES-256-CBC; OpenSSL checks every padding byte.
bool AESDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in, std::string& out) {
    // OpenSSL reads 32 key bytes and 16 iv bytes through bare pointers, so the caller must have
    // checked both sizes.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Leaves room for one block more than the input, which OpenSSL may ask for while decrypting.
    out.assign(in.size() + 16, '\0');
    int a = 0, b = 0;
    const bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &a, in.data(),
                                      static_cast<int>(in.size())) == 1 &&
                    EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + a, &b) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(a + b) : 0);
    return ok;
}

// A missing member and one that is not a string both give an empty string.
std::string TextOf(const kvirn::json::Value& v, std::string_view key) {
    auto m = v.Find(key);
    return m.Found() && m.IsString() ? std::string(m.Text()) : std::string();
}

constexpr std::string_view kRequestOrder[] = {
    "dateAndTimeOfIssue", "cashier", "buyerId", "buyerCostCenterId", "invoiceType", "invoiceNumber",
    "referentDocumentNumber", "referentDocumentDT", "transactionType", "payment", "options", "items"};
constexpr std::string_view kResultOrder[] = {
    "requestedBy", "signedBy", "sdcDateTime", "invoiceCounter", "invoiceCounterExtension", "invoiceNumber",
    "verificationUrl", "verificationQRCode", "journal", "totalCounter", "transactionTypeCounter", "totalAmount",
    "encryptedInternalData", "signature", "taxGroupRevision", "businessName", "tin", "locationName", "address",
    "district", "mrc", "messages", "taxItems"};

// The object's members must follow the order given, each at most once.
template <size_t N>
void CheckOrder(const kvirn::json::Value& v, const std::string_view (&order)[N], const std::string& what,
                std::vector<std::string>& problems) {
    if (!v.IsObject()) {
        problems.push_back(what + " is not an object");
        return;
    }
    // at is the lowest position still allowed. Reading dateAndTimeOfIssue (0), invoiceType (4),
    // cashier (1) moves it to 1 and 5, and then 1 < 5 is reported. A repeated member falls below
    // at too, so it is also reported as out of order. Members may be left out.
    size_t at = 0;
    for (auto m : v) {
        size_t i = 0;
        while (i < N && order[i] != m.Key()) ++i;
        // An unknown member leaves at unchanged, so the known ones after it are still checked
        // against each other.
        if (i == N) problems.push_back(what + ": unknown member " + std::string(m.Key()));
        else if (i < at) problems.push_back(what + ": member " + std::string(m.Key()) + " out of order");
        else at = i + 1;
    }
}

// No member holds null, at any depth, but "verificationQRCode", which holds only null.
void CheckNulls(const kvirn::json::Value& v, const std::string& path, std::vector<std::string>& problems) {
    if (v.IsArray()) {
        for (auto e : v) CheckNulls(e, path + "[]", problems);
        return;
    }
    if (!v.IsObject()) return;
    for (auto m : v) {
        // Builds a path for the message: members are joined by dots and arrays add "[]", as in
        // "result.taxItems[].name".
        const std::string at = (path.empty() ? "" : path + ".") + std::string(m.Key());
        if (m.Key() == "verificationQRCode") {
            if (!m.IsNull()) problems.push_back(at + " is not null");
            continue;
        }
        if (m.IsNull()) problems.push_back(at + " is null");
        CheckNulls(m, at, problems);
    }
}

// White space outside strings.
bool Compact(std::string_view s) {
    // True when there is none: {"a":"x y"} passes, {"a": 1} does not.
    bool in = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in) {
            // Skips the escaped character, so that an escaped quote does not count as the end of
            // the string.
            if (c == '\\') ++i;
            else if (c == '"') in = false;
        } else if (c == '"') {
            in = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

// Reads seven bytes, highest first: 00 00 00 00 00 01 02 gives 258. 56 bits cannot reach the sign
// bit. The caller makes sure that at + 7 lies within b.
int64_t BE56(const Bytes& b, size_t at) {
    int64_t v = 0;
    for (size_t i = 0; i < 7; ++i) v = (v << 8) | b[at + i];
    return v;
}

// Uses the default padding of the key type, for plain RSA keys PKCS#1 v1.5. An error counts as a
// signature that does not verify.
bool VerifySHA256(EVP_PKEY* key, const uint8_t* data, size_t n, const uint8_t* sig, size_t sn) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(c, sig, sn, data, n) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

}  // namespace

// Opens the package layer by layer: JSON, Base64, RSA for key and iv, AES for the payload. It
// returns at the first layer that fails, since the next needs its result; the checks on the opened
// content add their problems side by side.
Package OpenPackage(EVP_PKEY* taxcoreKey, std::string_view body) {
    Package p;
    auto doc = kvirn::json::Parse(body);
    if (!doc || !doc->Root().IsObject()) {
        p.problems.push_back("the body is not a JSON object");
        return p;
    }
    auto key = kvirn::codec::DecodeBase64(TextOf(doc->Root(), "key"));
    auto iv = kvirn::codec::DecodeBase64(TextOf(doc->Root(), "iv"));
    auto data = kvirn::codec::DecodeBase64(TextOf(doc->Root(), "payload"));
    if (!key || !iv || !data) {
        p.problems.push_back("key, iv or payload is not Base64");
        return p;
    }
    if (!taxcoreKey) {
        p.problems.push_back("no TaxCore key to open it");
        return p;
    }
    const Bytes k = RSADecrypt(taxcoreKey, *key), v = RSADecrypt(taxcoreKey, *iv);
    if (k.size() != 32 || v.size() != 16) {
        p.problems.push_back("key or iv did not decrypt to 32 and 16 bytes");
        return p;
    }
    std::string plain;
    if (!AESDecrypt(k, v, *data, plain)) {
        p.problems.push_back("the payload did not decrypt (cipher or padding)");
        return p;
    }
    // Kept before the content is checked, so a test can look at the text even when problems are
    // reported.
    p.plain = plain;
    if (!Compact(plain)) p.problems.push_back("white space between tokens");
    auto pay = kvirn::json::Parse(plain);
    if (!pay || !pay->Root().IsObject()) {
        p.problems.push_back("the payload is not a JSON object");
        return p;
    }
    std::vector<std::string> keys;
    for (auto m : pay->Root()) keys.emplace_back(m.Key());
    // Compares the whole list, so an extra, missing, repeated or swapped member fails.
    if (keys != std::vector<std::string>{"request", "result"}) {
        p.problems.push_back("members other than request, result in this order");
        return p;
    }
    const auto request = pay->Root().Find("request"), result = pay->Root().Find("result");
    CheckOrder(request, kRequestOrder, "request", p.problems);
    CheckOrder(result, kResultOrder, "result", p.problems);
    CheckNulls(pay->Root(), "", p.problems);
    if (auto t = result.Find("sdcDateTime"); !t.Found() || !t.IsString() || !t.Text().ends_with("Z"))
        p.problems.push_back("result.sdcDateTime is not in UTC");
    // Stays empty if signedBy is missing; audit() then fills in the card of the token.
    p.card = TextOf(result, "signedBy");
    return p;
}

// Names are compared without regard to case, and the first match wins. An absent header and an
// empty one both give an empty string; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (Lower(k) == Lower(std::string(name))) return v;
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return Lower(h.first) == Lower(std::string(name)); });
}

// Cuts the query and reduces leading slashes to one, as a base URI ending in a slash may be joined
// to a path starting with one: GET "//api/v3/sdc/token?x=1" is "token". A known path with another
// method gives an empty route, which is answered with 404.
std::string TaxCore::RouteOf(const std::string& method, const std::string& target) {
    std::string p = target.substr(0, target.find('?'));
    while (p.starts_with("//")) p.erase(0, 1);
    if (p == "/api/v3/sdc/token" && method == "GET") return "token";
    if (p == "/api/v3/sdc/commands" && method == "GET") return "commands";
    if (p == "/api/v3/sdc/status" && method == "PUT") return "status";
    if (p.starts_with("/api/v3/sdc/commands/") && method == "PUT") return "result";
    if (p == "/api/v3/sdc/audit-proof" && method == "POST") return "audit-proof";
    if (p == "/api/v3/sdc/audit" && method == "POST") return "audit";
    return "";
}

std::unique_ptr<TaxCore> TaxCore::Start(const Options& o, std::string* why) {
    // A peer that goes away mid-answer must not end the process (the program ignores it too).
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<TaxCore> t(new TaxCore());
    t->o_ = o;
    // Sets the reason, if asked for, and yields the null result that Start returns.
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return nullptr;
    };

    // One loader for both types: the flag decides which one the void pointer holds, and the
    // caller's cast must match it.
    auto load = [](const std::string& path, bool key) -> void* {
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return nullptr;
        void* v = key ? static_cast<void*>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
                      : static_cast<void*>(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
        return v;
    };
    X509* cert = static_cast<X509*>(load(o.cert, false));
    EVP_PKEY* key = static_cast<EVP_PKEY*>(load(o.key, true));
    if (!cert || !key) return fail("cannot read the server certificate or key");
    X509* root = o.rootCert.empty() ? nullptr : static_cast<X509*>(load(o.rootCert, false));
    EVP_PKEY* rootKey = o.rootKey.empty() ? nullptr : static_cast<EVP_PKEY*>(load(o.rootKey, true));

    // A second key for the certificates that a client is meant to refuse.
    EVP_PKEY* other = NewKey();
    X509* selfSigned = MakeCert(other, nullptr, nullptr, "IP:127.0.0.1,IP:::1,DNS:localhost");
    X509* wrongName = root && rootKey ? MakeCert(other, root, rootKey, "DNS:wrong.invalid") : nullptr;

    // All contexts are made up front, so that SetTLS only has to switch a name.
    for (const std::string mode : {"lenient", "tls13-only", "untrusted", "wrong-san", "renegotiate", "renegotiate-twice"}) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        X509* c = cert;
        EVP_PKEY* k = key;
        if (mode == "untrusted") c = selfSigned, k = other;
        if (mode == "wrong-san") {
            // Without the root's certificate and key this mode is not registered, and SetTLS
            // returns false for it.
            if (!wrongName) continue;
            c = wrongName, k = other;
        }
        SSL_CTX_use_certificate(ctx, c);
        SSL_CTX_use_PrivateKey(ctx, k);
        SSL_CTX_set_min_proto_version(ctx, mode == "tls13-only" ? TLS1_3_VERSION : TLS1_2_VERSION);
        // TLS 1.3 has no renegotiation, so these modes must not negotiate it.
        if (mode.starts_with("renegotiate")) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx, o.clientCA.c_str(), nullptr);
        // Tells the client which issuers are accepted. The context takes ownership of the list.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.clientCA.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
        // Asks for a client certificate without insisting on one. Since AcceptAny lets the
        // handshake finish, a bad certificate can be answered with a 401; serve() reads the stored
        // verdict.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny);
        // A server that asks for client certificates needs this for session resumption; without it
        // OpenSSL fails resumed handshakes. 10 is the length of the text.
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("kvirn-fake"), 10);
        t->ctx_[mode] = ctx;
    }
    // The contexts hold their own references, so these can go. The free functions accept null for
    // those not loaded.
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(root);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(other);
    X509_free(selfSigned);
    X509_free(wrongName);
    if (!o.taxcoreKey.empty() && !(t->taxcoreKey_ = static_cast<EVP_PKEY*>(load(o.taxcoreKey, true))))
        return fail("cannot read the TaxCore key");
    if (!o.proofKey.empty()) {
        FILE* f = fopen(o.proofKey.c_str(), "rb");
        if (!f) return fail("cannot read the proof key");
        // The key is the file's raw bytes, up to 64 of them.
        uint8_t b[64];
        const size_t n = fread(b, 1, sizeof b, f);
        fclose(f);
        t->proofKey_.assign(b, b + n);
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port);
    // Takes only a numeric IPv4 address, so "localhost" is refused as well. The shift leaves the
    // first octet, 127 for the loopback network.
    if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
        close(fd);
        return fail("the fake listens on 127.0.0.0/8 only");
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return fail(std::string("bind: ") + strerror(errno));
    }
    socklen_t len = sizeof a;
    // With port 0 the system picks a free port; this reads back the real one for BaseURI.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    t->listen_ = fd;
    t->port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the contexts and the socket. The bare pointer holds
    // because the destructor joins the thread.
    t->acceptor_ = std::thread([p = t.get()] { p->acceptLoop(); });
    return t;
}

TaxCore::~TaxCore() {
    // Comes first, so that no thread is still using the contexts and keys freed below.
    Stop();
    for (auto& [m, ctx] : ctx_) SSL_CTX_free(ctx);
    EVP_PKEY_free(taxcoreKey_);
    for (auto& [uid, k] : cardKeys_) EVP_PKEY_free(k);
}

std::string TaxCore::BaseURI() const { return "https://" + o_.host + ":" + std::to_string(port_) + "/"; }

void TaxCore::Stop() {
    // Only the first call does the work, so the destructor may follow an explicit Stop.
    if (stopping_.exchange(true)) return;
    cv_.notify_all();
    // The acceptor has to end before the connections are collected, or it could add one that is
    // not joined.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        // Makes blocked reads and writes return. Closing is left to serve(), which owns the
        // descriptor.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        conns.swap(conns_);
    }
    // Joined without mu_, because each serve() takes it once more before it ends; joining under
    // the lock would deadlock.
    for (auto& t : conns) t.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
}

// True when the full time has passed, false when Stop cut it short.
bool TaxCore::wait(int ms) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TaxCore::acceptLoop() {
    while (!stopping_) {
        pollfd p{listen_, POLLIN, 0};
        // Wakes every 100 ms to look at stopping_, since notifying the condition variable does not
        // end a poll.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The new thread takes mu_ first of all, so it cannot go on before its descriptor is
        // recorded. Finished threads stay in conns_ until Stop joins them.
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
    }
}

void TaxCore::serve(int fd) {
    SSL_CTX* ctx;
    {
        std::lock_guard lock(mu_);
        // Chosen once per connection: a later SetTLS does not touch connections already being
        // served.
        ctx = ctx_.count(mode_) ? ctx_[mode_] : ctx_["lenient"];
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool reset = false;
    if (SSL_accept(ssl) == 1) {
        std::string buf;
        // One round per request; the connection stays open between them until the client leaves or
        // an answer fails.
        for (;;) {
            Request r;
            if (!ReadRequest(ssl, buf, r)) break;
            r.tlsVersion = SSL_get_version(ssl);
            X509* peer = SSL_get1_peer_certificate(ssl);
            bool verified = peer && SSL_get_verify_result(ssl) == X509_V_OK;
            std::string uid = verified ? UIDOf(peer) : "";
            r.clientUID = uid;
            size_t at;
            {
                std::lock_guard lock(mu_);
                // The position is remembered so that the renegotiation count can be added to the
                // entry later.
                at = journal_.size();
                journal_.push_back(r);
            }
            // The public key is borrowed from peer, which therefore is freed only afterwards;
            // answer() takes its own reference if it keeps the key.
            Answer a = answer(r, verified, uid, verified ? X509_get0_pubkey(peer) : nullptr);
            X509_free(peer);
            // Each completed renegotiation is on record before the next one is asked for: a
            // client that refuses the next one cannot see its request without it.
            for (int i = 0; i < a.renegotiate; i++) {
                if (!renegotiate(ssl, fd)) break;
                r.renegotiations++;
                std::lock_guard lock(mu_);
                // Reset may have emptied the journal in the meantime.
                if (at < journal_.size()) journal_[at].renegotiations = r.renegotiations;
            }
            // A renegotiation that was not completed ends the connection without an answer, but
            // with a normal close; only a scripted reset aborts it.
            if (a.reset || r.renegotiations < a.renegotiate) {
                reset = a.reset;
                break;
            }
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
            if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
            // A 204 carries no body, so it gets no length or type either.
            if (a.status != 204)
                out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
            out += "\r\n";
            if (a.status != 204) out += a.body;
            if (!WriteAll(ssl, out)) break;
        }
    }
    ERR_clear_error();
    if (reset) {
        // Lingering for zero seconds makes close() drop the connection with a TCP reset instead of
        // an orderly end.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    // Removed under the same lock as the close, so that Stop cannot shut down a descriptor number
    // that has already been given to something else.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    close(fd);
}

// Works in a fixed order: a fault's delay, its reset, the renegotiations, its status, and only
// then the regular routes. A scripted status thus bypasses the token check and leaves queued
// commands in place.
TaxCore::Answer TaxCore::answer(Request& r, bool verified, const std::string& uid, EVP_PKEY* peerKey) {
    const std::string route = RouteOf(r.method, r.target);
    Answer a;
    std::optional<Fault> fault;
    std::string mode;
    {
        std::lock_guard lock(mu_);
        mode = mode_;
        // A positive count is used up by one per request, 0 is spent, and a negative one applies
        // without limit. The fault is copied so that it can be used after the lock is released.
        if (auto it = faults_.find(route); it != faults_.end() && it->second.count != 0) {
            fault = it->second;
            if (it->second.count > 0) it->second.count--;
        }
    }
    if (fault && fault->delayMs > 0 && !wait(fault->delayMs)) {
        a.reset = true;
        return a;
    }
    if (fault && fault->reset) {
        a.reset = true;
        return a;
    }
    // Set before a scripted status returns, so that such an answer also waits for the
    // renegotiations.
    if (route == "token" && mode.starts_with("renegotiate")) a.renegotiate = mode == "renegotiate" ? 1 : 2;
    if (fault && fault->status != 0) {
        a.status = fault->status;
        a.body = fault->body;
        a.location = fault->location;
        return a;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Held from here on; drain, audit and proof rely on it.
    std::unique_lock lock(mu_);
    if (route.empty()) {
        a.status = 404;
        return a;
    }
    if (route == "token") {
        // A client without a verified certificate, or on another TLS version, gets its refusal
        // here as an HTTP answer, not as a failed handshake.
        if (!verified || r.tlsVersion != "TLSv1.2") {
            a.status = 401;
            return a;
        }
        // Gives "tok-1-" and the UID, then "tok-2-" and so on. An empty token is sent but neither
        // counted nor stored.
        std::string tok = token_.empty ? "" : "tok-" + std::to_string(++issued_) + "-" + uid;
        int64_t at = now + token_.lifetimeS;
        if (!tok.empty()) tokens_[tok] = {at, uid};
        // Keeps the first key seen for a card, with a reference of its own that Reset or the
        // destructor releases. proof() falls back on it.
        if (peerKey && !cardKeys_.count(uid) && EVP_PKEY_up_ref(peerKey) == 1) cardKeys_[uid] = peerKey;
        a.body = "{\"token\":\"" + tok + "\",\"expiresAt\":\"" + Expiry(token_, at) + "\"}";
        return a;
    }
    // Without the header the lookup is for an empty string, which is not stored, so that is a 401
    // too. A token still counts during its expiry second.
    auto t = tokens_.find(r.Header("TaxCoreAuthenticationToken"));
    if (t == tokens_.end() || t->second.first < now) {
        a.status = 401;
        return a;
    }
    const std::string card = t->second.second;
    // Joins the queued JSON texts into an array and empties the queue, so each command is
    // delivered once. An empty queue gives "[]".
    auto drain = [&](const std::string& channel) {
        auto& q = queues_[{card, channel}];
        std::string out = "[";
        for (size_t i = 0; i < q.size(); i++) out += (i ? "," : "") + q[i];
        q.clear();
        return out + "]";
    };
    if (route == "commands") {
        a.body = drain("init");
    } else if (route == "status") {
        a.body = drain("status");
    } else if (route == "result") {
        std::string p = r.target;
        // 10 is the length of "/commands/"; the rest of the target is kept as the command's id.
        results_.push_back({p.substr(p.find("/commands/") + 10), r.body});
    } else if (route == "audit-proof") {
        proof(r, card, peerKey);
    } else if (route == "audit") {
        Answer p = audit(r, card);
        // A bare "4" is audit()'s sign for the regular answer; the commands are filled in here,
        // where the queue is at hand.
        if (p.status == 200 && p.body == "4") p.body = "{\"status\":4,\"commands\":" + drain("audit") + "}";
        if (p.status == -1) {  // held past the client's time-out, then answered to nobody
            const int ms = o_.holdMs;
            // wait() locks mu_ itself, and other connections must go on being served during the
            // hold.
            lock.unlock();
            const bool up = wait(ms);
            lock.lock();
            return up ? Answer{200, "{\"status\":4,\"commands\":[]}"} : Answer{.reset = true};
        }
        return p;
    }
    return a;
}

// Under mu_: opens the package and takes its answer from the signer's queue.
TaxCore::Answer TaxCore::audit(const Request& r, const std::string& uid) {
    Package p = OpenPackage(taxcoreKey_, r.body);
    p.uid = uid;
    if (p.card.empty()) p.card = uid;
    // A script for this very card goes first, then the one stored under the empty UID, and without
    // either the answer is "4".
    auto it = answers_.find(p.card);
    if (it == answers_.end()) it = answers_.find("");
    std::string pick = "4";
    if (it != answers_.end()) {
        auto& q = it->second.queue;
        // Queued answers are used up in order; after that the fallback repeats.
        if (!q.empty()) {
            pick = q.front();
            q.erase(q.begin());
        } else {
            pick = it->second.fallback;
        }
    }
    p.answer = pick;
    // Recorded whatever the answer is. Problems found in the package do not change the answer;
    // tests read them from Packages().
    packages_.push_back(p);
    if (pick == "4") return {200, "4"};
    if (pick == "1" || pick == "3") return {200, "{\"status\":" + pick + "}"};
    if (pick == "null") return {200, "{\"status\":null}"};
    if (pick == "{}") return {200, "{}"};
    if (pick == "empty") return {200, ""};
    if (pick == "500") return {500, "boom"};
    if (pick == "401") return {401, ""};
    // Not an HTTP status: -1 tells answer() to hold the request.
    if (pick == "timeout") return {-1, ""};
    // Other text goes out as the status value itself: "7" gives {"status":7}.
    return {200, "{\"status\":" + pick + "}"};
}

// Under mu_: checks the request against the card's signed Start Audit answer, and makes the
// proof: "KVP1", the answer's bytes 4 to 31, their HMAC-SHA256 under the proof key.
void TaxCore::proof(const Request& r, const std::string& uid, EVP_PKEY* peerKey) {
    // Each way out of this function stores q, so a test also finds the requests that failed.
    ProofRequest q;
    q.uid = uid;
    auto doc = kvirn::json::Parse(r.body);
    if (!doc || !doc->Root().IsObject()) {
        q.problems.push_back("the body is not a JSON object");
        proofs_.push_back(q);
        return;
    }
    const auto root = doc->Root();
    q.payload = TextOf(root, "auditRequestPayload");
    // -1 stands for a member that is absent or not a number.
    auto number = [&](std::string_view k) {
        auto m = root.Find(k);
        return m.Found() && m.IsNumber() ? std::stoll(std::string(m.Raw())) : -1;
    };
    q.sum = number("sum");
    q.limit = number("limit");
    auto b = kvirn::codec::DecodeBase64(q.payload);
    // 54 bytes are signed. The offsets used below follow from these lengths: the UID at 20, the
    // sum at 32, the limit at 39, and the signature from 54 on. With a 256-byte signature the
    // whole is 310 bytes.
    constexpr size_t kBody = 4 + 16 + 8 + 4 + 7 + 7 + 8;
    if (!b || b->size() < kBody + 256 || std::string_view(reinterpret_cast<const char*>(b->data()), 4) != "KVA1") {
        q.problems.push_back("the payload is not a Start Audit answer");
        proofs_.push_back(q);
        return;
    }
    std::string cardUID(reinterpret_cast<const char*>(b->data()) + 20, 8);
    // Shorter UIDs are filled up with zero bytes, which are cut here; a field of zeros only
    // becomes empty.
    cardUID.erase(cardUID.find_last_not_of('\0') + 1);
    if (cardUID != uid) q.problems.push_back("the answer is of card " + cardUID);
    if (BE56(*b, 32) != q.sum) q.problems.push_back("sum differs from the card's");
    if (BE56(*b, 39) != q.limit) q.problems.push_back("limit differs from the card's");
    // Later requests may come without a client certificate: the one seen with the token counts.
    if (auto k = cardKeys_.find(uid); !peerKey && k != cardKeys_.end()) peerKey = k->second;
    // Without a key the signature length is 0, so the size comparison below reports the problem
    // and nothing is verified.
    const size_t sigLen = peerKey ? static_cast<size_t>(EVP_PKEY_get_size(peerKey)) : 0;
    if (b->size() != kBody + sigLen)
        q.problems.push_back("the answer has " + std::to_string(b->size()) + " bytes, not " + std::to_string(kBody + sigLen));
    else if (!peerKey || !VerifySHA256(peerKey, b->data(), kBody, b->data() + kBody, sigLen))
        q.problems.push_back("the card's signature does not verify");
    // The command is made even when problems were noted above; only a missing proof key prevents
    // it.
    if (!proofKey_.empty()) {
        Bytes p = {'K', 'V', 'P', '1'};
        // Adds 28 bytes to the 4 of the marker. The HMAC is taken over all 32, marker included,
        // and its 32 bytes bring the payload to 64.
        p.insert(p.end(), b->begin() + 4, b->begin() + 32);
        uint8_t mac[32];
        size_t n = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, proofKey_.data(), proofKey_.size(), p.data(), p.size(),
                  mac, sizeof mac, &n);
        p.insert(p.end(), mac, mac + n);
        // q is stored only afterwards, so the size plus one is this request's own number, counted
        // from 1.
        q.command = "{\"commandId\":\"end-audit-" + std::to_string(proofs_.size() + 1) + "\",\"type\":5,\"payload\":\"" +
                    kvirn::codec::Base64(p) + "\",\"uid\":\"" + uid + "\"}";
        // Otherwise the command is only recorded, and the test can read it from Proofs().
        if (proof_.when == "request") queues_[{uid, proof_.channel}].push_back(q.command);
    }
    proofs_.push_back(q);
}

// Replaces the route's earlier fault together with what was left of its count. Routes go by the
// names RouteOf returns; the empty one covers requests that match no route.
void TaxCore::SetFault(const std::string& route, Fault f) {
    std::lock_guard lock(mu_);
    faults_[route] = std::move(f);
}

// Applies to tokens issued from now on; those already given out keep their expiry.
void TaxCore::SetToken(TokenScript t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
}

// False for a mode without a context, in which case the current one stays.
bool TaxCore::SetTLS(const std::string& mode) {
    std::lock_guard lock(mu_);
    if (!ctx_.count(mode)) return false;
    mode_ = mode;
    return true;
}

// The commands must be complete JSON texts, because they are pasted into the answer as they are.
// The channels delivered are "init", "status" and "audit".
void TaxCore::QueueCommands(const std::string& uid, const std::string& channel,
                            const std::vector<std::string>& commands) {
    std::lock_guard lock(mu_);
    auto& q = queues_[{uid, channel}];
    q.insert(q.end(), commands.begin(), commands.end());
}

// An empty uid sets the answers for cards without a script of their own.
void TaxCore::SetAuditAnswers(const std::string& uid, AuditAnswers a) {
    std::lock_guard lock(mu_);
    answers_[uid] = std::move(a);
}

void TaxCore::SetProof(ProofScript p) {
    std::lock_guard lock(mu_);
    proof_ = std::move(p);
}

// Returns a copy made under the lock, so the caller can read it while requests go on arriving.
std::vector<Package> TaxCore::Packages() const {
    std::lock_guard lock(mu_);
    return packages_;
}

std::vector<ProofRequest> TaxCore::Proofs() const {
    std::lock_guard lock(mu_);
    return proofs_;
}

// Clears scripts and records while the server keeps running. The token counter goes on, so a token
// from before the reset is not issued again under the same name, and its use gets a 401. Open
// connections keep the TLS context they started with.
void TaxCore::Reset() {
    std::lock_guard lock(mu_);
    // The map holds bare pointers, so the references have to be released before it is cleared.
    for (auto& [uid, k] : cardKeys_) EVP_PKEY_free(k);
    cardKeys_.clear();
    answers_.clear();
    proof_ = {};
    packages_.clear();
    proofs_.clear();
    faults_.clear();
    token_ = {};
    tokens_.clear();
    queues_.clear();
    journal_.clear();
    results_.clear();
    mode_ = "lenient";
}

std::vector<Request> TaxCore::Journal() const {
    std::lock_guard lock(mu_);
    return journal_;
}

std::vector<CommandResult> TaxCore::Results() const {
    std::lock_guard lock(mu_);
    return results_;
}

// Works out the route again from each recorded request; an empty route selects those that matched
// none.
std::vector<Request> TaxCore::Requests(const std::string& route) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const Request& r : journal_)
        if (RouteOf(r.method, r.target) == route) out.push_back(r);
    return out;
}

// Counts since the start of the server, across calls of Reset.
int TaxCore::TokensIssued() const {
    std::lock_guard lock(mu_);
    return issued_;
}

}  // namespace kvirn::fake
