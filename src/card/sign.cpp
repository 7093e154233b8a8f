/*
 * Packs a signing request into the card's big-endian layout and cuts the card's reply back into
 * fields. Time, two 20-byte texts, two type bytes and a 7-byte amount have the same offsets both
 * ways. Request amounts pass a range check first, so one that does not fit yields an error and no
 * bytes.
 */
#include "card/sign.hpp"

#include "lib/text/text.hpp"

namespace kvirn::card {

namespace {

constexpr int64_t kBE56Limit = int64_t{1} << 56;

// The text as one byte per character (non-ASCII as '?'), its last 20 bytes right-aligned.
void PutRightAligned(uint8_t* field, std::string_view s) {
    // Bytes left of the text are not written, so the field must already be zeroed.
    std::string b;
    for (char32_t c : text::Runes(s)) b += c <= 127 ? static_cast<char>(c) : '?';
    if (b.size() > 20) b = b.substr(b.size() - 20);
    std::copy(b.begin(), b.end(), field + 20 - b.size());
}

// Ten-thousandths, truncated toward zero; refused when beyond 56 bits.
Result<int64_t> Units(const decimal::Decimal& d) {
    auto v = d.Mul(decimal::New(10000, 0)).Int64();
    // Both bounds are excluded: 7205759403792.7936 scales to exactly 2^56 and is refused.
    if (!v || *v >= kBE56Limit || *v <= -kBE56Limit)
        return Fail(Errorf("card: amount {} out of range for the card", d.String()));
    return *v;
}

void PutBE56(uint8_t* p, int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 6; i >= 0; --i, u >>= 8) p[i] = static_cast<uint8_t>(u);
}

}  // namespace

Result<std::vector<uint8_t>> SignRequest::Bytes() const {
    // Two tax items give 58 + 16 = 74 bytes.
    std::vector<uint8_t> b(58 + 8 * TaxItems.size(), 0);
    auto ms = static_cast<uint64_t>(DateTime.UnixMilli());
    for (int i = 7; i >= 0; --i, ms >>= 8) b[i] = static_cast<uint8_t>(ms);
    PutRightAligned(&b[8], TIN);
    if (BuyerID) PutRightAligned(&b[28], *BuyerID);
    b[48] = static_cast<uint8_t>(static_cast<int>(InvoiceType));
    b[49] = static_cast<uint8_t>(static_cast<int>(TransactionType));
    PutBE56(&b[50], TRY(Units(Amount)));
    b[57] = static_cast<uint8_t>(TaxItems.size());
    for (size_t i = 0; i < TaxItems.size(); ++i) {
        b[58 + 8 * i] = static_cast<uint8_t>(TaxItems[i].CategoryOrderID);
        PutBE56(&b[59 + 8 * i], TRY(Units(TaxItems[i].Amount)));
    }
    return b;
}

Result<SignResponse> ParseSignResponse(std::span<const uint8_t> reply) {
    size_t n = reply.size();
    // The full sizes are 65 + 256 + 256 = 577 and 65 + 512 + 256 = 833. Lengths between 579 and
    // 832 fit neither.
    if (n < 577 || (n >= 579 && n <= 832)) return Fail(Errorf("card: sign response too short ({} bytes)", n));
    size_t d = n >= 833 ? 512 : 256;
    SignResponse r;
    r.Raw.assign(reply.begin(), reply.end());
    r.DateTime = model::Instant::FromUnixMilli(BE64(reply.subspan(0, 8)));
    r.TIN.assign(reply.begin() + 8, reply.begin() + 28);
    r.BuyerID.assign(reply.begin() + 28, reply.begin() + 48);
    r.InvoiceType = static_cast<model::InvoiceType>(reply[48]);
    r.TransactionType = static_cast<model::TransactionType>(reply[49]);
    // Undoes the scaling: 10000 units become 1.
    r.Amount = decimal::New(static_cast<int64_t>(BE56(reply.subspan(50, 7))), 0).Div(decimal::New(10000, 0), 4);
    r.TransactionTypeCounter = BE32(reply.subspan(57, 4));
    r.TotalCounter = BE32(reply.subspan(61, 4));
    r.EncryptedInternalData.assign(reply.begin() + 65, reply.begin() + 65 + d);
    r.DigitalSignature.assign(reply.begin() + 65 + d, reply.begin() + 65 + d + 256);
    return r;
}

}  // namespace kvirn::card
