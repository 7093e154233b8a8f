/*
 * Turns an invoice request and its response into compact, pruned JSON, and encrypts such text for
 * the holder of an RSA private key. Encode marshals the pair and hands the text to Prune, which
 * parses it and writes it again through the recursive PruneValue. Seal takes finished text
 * separately: it draws a key and IV, pads and encrypts the text, then wraps key and IV with the
 * caller's public key. Failures of OpenSSL, the random source and the JSON parser come back as
 * failed Results.
 */
#include "taxcore/audit/payload.hpp"

#include <sys/random.h>

#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"

namespace kvirn::taxcore::audit {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIVSize = 16;
constexpr size_t kBlock = 16;

// Writes v to out without added whitespace, recursing through objects and arrays. For example
// {"a":null,"verificationQRCode":"x","b":[null]} becomes {"verificationQRCode":null,"b":[null]}.
void PruneValue(const json::Value& v, std::string& out) {
    if (v.IsObject()) {
        out.push_back('{');
        bool first = true;
        for (json::Value m : v) {
            // Comes before the QR code test, so a QR code that is already null is dropped like
            // other members. It also skips the comma handling, so a dropped first member leaves no
            // stray comma.
            if (m.IsNull()) continue;
            if (!first) out.push_back(',');
            first = false;
            json::AppendQuoted(out, m.Key(), false);
            out.push_back(':');
            if (m.Key() == "verificationQRCode")
                out += "null";
            else
                PruneValue(m, out);
        }
        out.push_back('}');
    } else if (v.IsArray()) {
        out.push_back('[');
        bool first = true;
        for (json::Value e : v) {
            if (!first) out.push_back(',');
            first = false;
            PruneValue(e, out);
        }
        out.push_back(']');
    } else {
        out += v.Raw();
    }
}

// Reports the oldest queued OpenSSL error and empties the rest of the thread's queue, so that
// leftovers are not blamed on a later call. An empty queue gives just the given text.
Error OpenSSLError(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error::New(std::string(what));
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Errorf("{}: {}", what, buf);
}

// Bytes from the kernel's cryptographic random source.
Result<void> Random(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from done until the span is full.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("getrandom", "", errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Encrypts data that Pad has already brought to whole blocks; with OpenSSL's own padding off, any
// other length fails in the final step.
Result<std::vector<uint8_t>> CBC(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                 std::span<const uint8_t> padded) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return Fail(OpenSSLError("aes-256-cbc"));
    std::vector<uint8_t> out(padded.size() + kBlock);
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, padded.data(), static_cast<int>(padded.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return Fail(OpenSSLError("aes-256-cbc"));
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

Result<std::vector<uint8_t>> WrapRSA(EVP_PKEY* pub, std::span<const uint8_t> data) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub, nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t n = 0;
    // The call with a null output only asks for the largest possible size; the real call below
    // sets n to the length written, and out is cut to that.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
        return Fail(OpenSSLError("rsa encrypt"));
    std::vector<uint8_t> out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, data.data(), data.size()) != 1)
        return Fail(OpenSSLError("rsa encrypt"));
    out.resize(n);
    return out;
}

}  // namespace

Result<std::string> Prune(std::string_view bytes) {
    std::string_view t = text::TrimSpace(bytes);
    // Tested on the trimmed text, but the original bytes are returned, surrounding whitespace
    // included. Text that starts like an object or array and does not parse is an error.
    if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::string(bytes);
    auto doc = TRY(json::Parse(t));
    std::string out;
    out.reserve(t.size());
    PruneValue(doc.Root(), out);
    return out;
}

Result<std::string> Encode(const model::InvoiceRequest& request, const model::InvoiceResponse& response) {
    model::AuditData data{request, response};
    data.Result->SdcDateTime = response.SdcDateTime.WithStyle(model::StyleUTC);
    // Prune writes null for the QR code image whatever it holds: no need to quote and parse it.
    if (data.Result->VerificationQRCode) data.Result->VerificationQRCode = std::string();
    std::string raw;
    // An exception from marshalling becomes a failed Result here, so callers have one way of
    // handling errors.
    try {
        raw = json::Marshal(data);
    } catch (const std::exception& e) {
        return Fail(Errorf("couldn't encode the audit data: {}", e.what()));
    }
    return Prune(raw);
}

std::vector<uint8_t> Pad(std::span<const uint8_t> data) {
    // A full block is added when the length is already a multiple of 16, so the last byte tells
    // how much to strip: 20 bytes get 12 bytes of value 12, and 32 bytes get 16 of value 16.
    const size_t n = kBlock - data.size() % kBlock;
    std::vector<uint8_t> out(data.begin(), data.end());
    out.insert(out.end(), n, static_cast<uint8_t>(n));
    return out;
}

Result<model::AuditPackage> Seal(EVP_PKEY* pub, std::string_view payload) {
    uint8_t key[kKeySize];
    uint8_t iv[kIVSize];
    TRY(Random(key));
    TRY(Random(iv));
    // These three results are kept rather than returned on failure, so that control reaches the
    // cleansing of key and iv below. Each wrap runs only if the steps before it succeeded.
    auto cipher = CBC(key, iv, Pad(codec::AsBytes(payload)));
    auto wrappedKey = cipher ? WrapRSA(pub, key) : Result<std::vector<uint8_t>>();
    auto wrappedIV = cipher && wrappedKey ? WrapRSA(pub, iv) : Result<std::vector<uint8_t>>();
    // OPENSSL_cleanse is used because a plain memset of buffers that are not read again may be
    // optimized away.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    // Checked in the order of the steps, so the first real failure is reported and not the
    // placeholder of a skipped wrap.
    if (!cipher) return Fail(cipher.error());
    if (!wrappedKey) return Fail(wrappedKey.error());
    if (!wrappedIV) return Fail(wrappedIV.error());
    return model::AuditPackage{codec::Base64(*wrappedKey), codec::Base64(*wrappedIV), codec::Base64(*cipher)};
}

}  // namespace kvirn::taxcore::audit
