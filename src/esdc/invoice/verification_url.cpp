/*
 * Packs a signed invoice into a byte string and turns that into a link. VerificationURL refuses an
 * empty prefix, lets VerificationPayload lay out the fields and append the digest, then encodes
 * the result. Fields carry no tags, so a reader finds them by position: order, widths and byte
 * order must stay as they are.
 */
#include "esdc/invoice/verification_url.hpp"

#include <openssl/evp.h>

#include "lib/codec/codec.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::invoice {

namespace {

constexpr uint8_t kVersion = 3;
constexpr size_t kUIDSize = 8;
constexpr size_t kMaxBuyerID = 127;

// Least significant byte first: 258 in four bytes becomes 02 01 00 00.
void PutLE(std::vector<uint8_t>& out, uint64_t v, int size) {
    for (int i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutBE(std::vector<uint8_t>& out, uint64_t v, int size) {
    for (int i = size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The digest covers what out holds at the call, so this has to be the last append.
Result<void> AppendMD5(std::vector<uint8_t>& out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(out.data(), out.size(), md, &n, EVP_md5(), nullptr) != 1 || n != 16)
        return Fail(Error::New("md5 failed"));
    out.insert(out.end(), md, md + n);
    return {};
}

}  // namespace

std::string QueryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    // unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside hex.
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

Result<std::vector<uint8_t>> VerificationPayload(std::string_view uid, const std::optional<std::string>& buyerId,
                                                 const card::SignResponse& response) {
    // Also keeps kUIDSize - uid.size() below from wrapping around.
    if (uid.size() > kUIDSize) return Fail(Error::New("requestedBy.length > 8"));
    std::u32string buyer = text::Runes(buyerId.value_or(""));
    if (buyer.size() > kMaxBuyerID) return Fail(Error::New("buyerId.length > 127"));
    // The amount is stored in ten-thousandths: 123.45 becomes 1234500. Further decimals are cut
    // toward zero.
    auto amount = response.Amount.Mul(decimal::New(10000, 0)).Int64();
    if (!amount) return Fail(Error::New("totalAmount out of range"));

    std::vector<uint8_t> out;
    // The fixed part is 60 bytes: 1 version, 16 UID, 8 counters, 8 amount, 8 time, 3 single bytes
    // and 16 digest.
    out.reserve(60 + buyer.size() + response.EncryptedInternalData.size() + response.DigitalSignature.size());
    out.push_back(kVersion);
    for (int twice = 0; twice < 2; twice++) {
        out.insert(out.end(), uid.begin(), uid.end());
        out.insert(out.end(), kUIDSize - uid.size(), 0);
    }
    PutLE(out, static_cast<uint32_t>(response.TotalCounter), 4);
    PutLE(out, static_cast<uint32_t>(response.TransactionTypeCounter), 4);
    PutLE(out, static_cast<uint64_t>(*amount), 8);
    // The time is big-endian, unlike the counters and amount.
    PutBE(out, static_cast<uint64_t>(response.DateTime.UnixMilli()), 8);
    out.push_back(static_cast<uint8_t>(response.InvoiceType));
    out.push_back(static_cast<uint8_t>(response.TransactionType));
    out.push_back(static_cast<uint8_t>(buyer.size()));
    // One byte per character keeps the count written just before it correct.
    for (char32_t cp : buyer) out.push_back(cp <= 127 ? static_cast<uint8_t>(cp) : '?');
    out.insert(out.end(), response.EncryptedInternalData.begin(), response.EncryptedInternalData.end());
    out.insert(out.end(), response.DigitalSignature.begin(), response.DigitalSignature.end());
    TRY(AppendMD5(out));
    return out;
}

Result<std::string> VerificationURL(std::string_view prefix, std::string_view uid,
                                    const std::optional<std::string>& buyerId, const card::SignResponse& response) {
    if (prefix.empty()) return Fail(Error::New("baseUri is empty"));
    auto payload = TRY(VerificationPayload(uid, buyerId, response));
    // Base64 may contain "+", which a query reader would take for a blank if left unescaped.
    return std::string(prefix) + QueryEscape(codec::Base64(payload));
}

}  // namespace kvirn::esdc::invoice
