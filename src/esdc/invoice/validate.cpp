/*
 * Turns a received invoice request into its typed form while collecting broken rules in one shared
 * Violations object. The first pass covers the request's own fields and the presence and size of
 * the two lists; the second goes into the items, payments and options. Validate asks for the
 * collected error after each pass, so the second runs on a request whose first pass found nothing,
 * with lists already bounded. The typed request is filled in alongside the checks and may hold
 * defaults where a rule failed, which is harmless because it is returned when neither pass left a
 * violation.
 */
#include "esdc/invoice/validate.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "lib/text/text.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::invoice {
namespace {

using model::Text;

constexpr std::string_view kMissing = sdcerr::code::FieldMissing;
// The cost center has a length code of its own. The general one below also stands for a text that
// is too short: a GTIN of 7 characters gets it.
constexpr std::string_view kTooLongCostCenter = sdcerr::code::FieldTooLong;
constexpr std::string_view kTooLong = sdcerr::code::FieldLengthOutOfRange;
constexpr std::string_view kOutOfRange = sdcerr::code::FieldOutOfRange;
constexpr std::string_view kInvalid = sdcerr::code::FieldInvalid;
constexpr std::string_view kNotInvoiceNumber = sdcerr::code::InvalidFormat;
constexpr std::string_view kEmptyList = sdcerr::code::ListEmpty;
constexpr std::string_view kTooMany = sdcerr::code::ListTooLong;

// The limits are inclusive: 500 entries pass, 501 are refused. Items and payments are counted in
// the first pass, before any entry is looked at; labels are counted item by item in the second.
constexpr size_t kMaxItems = 500;
constexpr size_t kMaxPayments = 500;
constexpr size_t kMaxLabels = 500;

// Properties in the order of their first code, each with its codes in the order added;
// found by name in constant time, so a request of a million payments is checked in linear time.
class Violations {
public:
    // The size before the insertion is the place the new entry is about to take. A known property
    // keeps its first place, and a code it already has is not added again: an amount of "-1.234"
    // breaks both the digit rule and the sign rule but yields one kInvalid.
    void Add(const std::string& property, std::string_view code) {
        auto [at, added] = index_.try_emplace(property, entries_.size());
        // Errors is given an empty list, not left unset, because the next line dereferences it.
        if (added) entries_.push_back(model::ModelError{property, std::vector<std::string>{}});
        auto& codes = *entries_[at->second].Errors;
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
    }
    bool Has(const std::string& property) const { return index_.contains(property); }
    bool Empty() const { return entries_.empty(); }
    // The error of every violation, which it takes along; nothing when there is none.
    Result<void> Err() {
        if (entries_.empty()) return {};
        // The places in the index mean nothing once the entries are moved out, so it is emptied
        // with them.
        index_.clear();
        return Fail(ValidationError{"Invoice Request validation failed", std::move(entries_)}.ToError());
    }

private:
    std::vector<model::ModelError> entries_;
    // Places in entries_ rather than pointers, so they hold when the vector grows and reallocates.
    std::unordered_map<std::string, size_t> index_;
};

// Length in UTF-16 units, so a character beyond U+FFFF counts as two: 26 emoji of that kind exceed
// a limit of 50. The GTIN rule counts code points instead.
size_t Len(const Text& t) { return text::UTF16Len(t.S); }

bool IsLineTerminator(char32_t c) {
    return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool HasLineTerminator(std::string_view s) {
    for (char32_t c : text::Runes(s))
        if (IsLineTerminator(c)) return true;
    return false;
}

// Letters and decimal digits of any script count, as do letter numbers such as the Roman numeral
// signs; underscores and combining marks do not.
bool IsWordRune(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_LETTER_NUMBER:
        case U_DECIMAL_DIGIT_NUMBER:
            return true;
        default:
            return false;
    }
}

// The whole text is eight letters or digits, "-", eight more, "-" and one or more ASCII
// digits. Invalid UTF-8 never matches.
bool IsInvoiceNumber(std::string_view s) {
    // Both lambdas cut what they matched off the same view, so their order in the condition below
    // is the format itself. For "ABCD1234-EFGH5678-12" the four calls leave "12". An empty rest is
    // refused separately, since all_of is true of an empty range.
    auto word8 = [&s]() {
        for (int i = 0; i < 8; ++i) {
            if (s.empty()) return false;
            text::Rune r = text::DecodeRune(s);
            if (!r.valid || !IsWordRune(r.cp)) return false;
            // Advances by the bytes of the decoded character, so a two-byte letter still counts as
            // one of the eight.
            s.remove_prefix(static_cast<size_t>(r.size));
        }
        return true;
    };
    auto dash = [&s]() {
        if (s.empty() || s.front() != '-') return false;
        s.remove_prefix(1);
        return true;
    };
    if (!word8() || !dash() || !word8() || !dash() || s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Integer digits (digits of |u| less the scale) at most maxInt, fraction digits (the
// scale, 0 when negative) at most maxFrac.
bool DigitsWithin(const decimal::Decimal& v, int64_t maxInt, int64_t maxFrac) {
    // The minus sign is removed first, or it would be counted as a digit. 123.45 is 12345 with
    // scale 2: 5 - 2 = 3 integer digits. 0.05 is 5 with scale 2, giving -1, which passes. A
    // negative scale adds digits: 5 with scale -3 is 5000, 1 + 3 = 4.
    mpz_class u = v.Unscaled();
    if (u < 0) u = -u;
    const auto n = static_cast<int64_t>(u.get_str(10).size());
    const int64_t scale = v.Scale();
    return n - scale <= maxInt && std::max<int64_t>(scale, 0) <= maxFrac;
}

// None means that no digit was found where the number should begin.
enum class Sign { None, Negative, Zero, Positive };

// The sign of an amount text read from its beginning: an optional sign character, digits
// with "," skipped, optionally "." and more digits. "+" is taken like "-" so that "+0"
// counts as zero.
Sign LeadingNumberSign(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool anyDigit = false, anyNonZero = false;
    // Stops at the first character that is not taken, without failing, so "-5x" is still Negative.
    // Commas are skipped before the point and end the reading after it. "-1,234.50" gives
    // Negative, "-0.00" gives Zero and "." gives None.
    auto run = [&](bool skipComma) {
        while (!s.empty()) {
            const char c = s.front();
            if (c >= '0' && c <= '9') {
                anyDigit = true;
                anyNonZero = anyNonZero || c != '0';
            } else if (!(skipComma && c == ',')) {
                break;
            }
            s.remove_prefix(1);
        }
    };
    run(true);
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        run(false);
    }
    if (!anyDigit) return Sign::None;
    if (!anyNonZero) return Sign::Zero;
    return negative ? Sign::Negative : Sign::Positive;
}

// The amount as read (zero when unreadable); it counts only when no rule is broken.
decimal::Decimal AmountRules(Violations& v, const std::string& property, const Text& amount, int64_t maxInt,
                             int64_t maxFrac, bool zeroRefused) {
    // An absent amount gets the missing code alone; the rules below need a text.
    if (!amount.Valid) {
        v.Add(property, kMissing);
        return {};
    }
    auto parsed = decimal::Parse(amount.S);
    if (!parsed || !DigitsWithin(*parsed, maxInt, maxFrac)) v.Add(property, kInvalid);
    // The sign comes from the text, so it is judged even when parsing failed. "-0.00" counts as
    // zero, not negative, and so breaks the sign rule only where zero is refused.
    const Sign sign = LeadingNumberSign(amount.S);
    if (sign == Sign::Negative || (zeroRefused && sign == Sign::Zero)) v.Add(property, kInvalid);
    return parsed.value_or(decimal::Decimal());
}

std::optional<model::LocalDateTime> DateTimeOf(const Text& t) {
    // Absent and unreadable both give nothing; callers look at Valid to tell them apart.
    if (!t.Valid) return std::nullopt;
    return ParseDateTime(t.S);
}

// The request's own fields and the two lists; the typed fields go into out as they are read.
void FirstStage(Violations& v, const model::InvoiceRequestDTO& r, const model::Instant& now,
                model::InvoiceRequest& out) {
    // The typed fields are trimmed, but the length and emptiness rules below look at the text as
    // received. A buyerId of 20 characters and a trailing space is therefore too long.
    out.BuyerID = r.BuyerID.Trim().Ptr();
    out.BuyerCostCenterID = r.BuyerCostCenterID.Trim().Ptr();
    out.InvoiceNumber = r.InvoiceNumber.Trim().Ptr();
    out.ReferentDocumentNumber = r.ReferentDocumentNumber.Trim().Ptr();
    out.Cashier = r.Cashier.Ptr();
    out.Options = r.Options;

    out.DateAndTimeOfIssue = DateTimeOf(r.DateAndTimeOfIssue);
    if (r.DateAndTimeOfIssue.Valid && !out.DateAndTimeOfIssue) v.Add("dateAndTimeOfIssue", kInvalid);

    if (r.Cashier.Valid && Len(r.Cashier) > 50) v.Add("cashier", kTooLong);

    if (r.BuyerID.Valid && r.BuyerID.S.empty()) v.Add("buyerId", kInvalid);
    if (r.BuyerID.Valid && Len(r.BuyerID) > 20) v.Add("buyerId", kTooLong);

    if (r.BuyerCostCenterID.Valid && r.BuyerCostCenterID.S.empty()) v.Add("buyerCostCenterId", kInvalid);
    if (r.BuyerCostCenterID.Valid && Len(r.BuyerCostCenterID) > 50) v.Add("buyerCostCenterId", kTooLongCostCenter);

    // Stays empty when the type is missing or unknown, so that the copy and refund rule further
    // down is not applied to a guess.
    std::optional<model::InvoiceType> invoiceType;
    if (!r.InvoiceType.Valid) v.Add("invoiceType", kMissing);
    else if (!(invoiceType = model::ParseInvoiceType(r.InvoiceType.S))) v.Add("invoiceType", kInvalid);

    std::optional<model::TransactionType> transactionType;
    if (!r.TransactionType.Valid) v.Add("transactionType", kMissing);
    else if (!(transactionType = model::ParseTransactionType(r.TransactionType.S))) v.Add("transactionType", kInvalid);
    if (invoiceType) out.InvoiceType = *invoiceType;
    if (transactionType) out.TransactionType = *transactionType;

    if (r.InvoiceNumber.Valid && (Len(r.InvoiceNumber) == 0 || Len(r.InvoiceNumber) > 60))
        v.Add("invoiceNumber", kInvalid);

    const Text& number = r.ReferentDocumentNumber;
    if (number.Valid && number.S.empty()) v.Add("referentDocumentNumber", kInvalid);
    if (number.Valid && Len(number) > 50) v.Add("referentDocumentNumber", kTooLong);
    // An empty number is left out here, having got kInvalid above. A long one that is also
    // misshapen gets both codes.
    if (number.Valid && !number.S.empty() && !IsInvoiceNumber(number.S))
        v.Add("referentDocumentNumber", kNotInvoiceNumber);
    if (!number.Valid && invoiceType && transactionType &&
        (*invoiceType == model::InvoiceType::Copy || *transactionType == model::TransactionType::Refund))
        v.Add("referentDocumentNumber", kMissing);

    const Text& dt = r.ReferentDocumentDT;
    const auto referentDT = DateTimeOf(dt);
    out.ReferentDocumentDT = referentDT;
    if (dt.Valid && !referentDT) v.Add("referentDocumentDT", kInvalid);
    if (dt.Valid && dt.S.empty()) v.Add("referentDocumentDT", kInvalid);
    // Any number sent, even an empty one, calls for its date.
    if (!dt.Valid && number.Valid) v.Add("referentDocumentDT", kMissing);
    if (referentDT && !dt.S.empty()) {
        static const auto earliest = model::LocalDateTime::Of(1900, 1, 1, 0, 0, 1);
        // Both ends are allowed. The upper end follows the `now` passed in, rounded to a second,
        // so it is worked out on every call, unlike the fixed lower end.
        const auto latest = model::LocalOf(now).Round(std::chrono::seconds(1));
        if (*referentDT < earliest || *referentDT > latest) v.Add("referentDocumentDT", kOutOfRange);
    }
    // A date calls for a number too. Has keeps this from adding to a number already reported: an
    // empty or blank one has failed above, and an absent one may have been reported by the copy
    // and refund rule.
    if (dt.Valid && !text::TrimSpace(dt.S).empty() && (!number.Valid || text::TrimSpace(number.S).empty()) &&
        !v.Has("referentDocumentNumber"))
        v.Add("referentDocumentNumber", kMissing);

    if (!r.Items) v.Add("items", kMissing);
    else if (r.Items->empty()) v.Add("items", kEmptyList);
    else if (r.Items->size() > kMaxItems) v.Add("items", kTooMany);

    if (!r.Payment) v.Add("payment", kMissing);
    else if (r.Payment->empty()) v.Add("payment", kEmptyList);
    // Like the items, so that no request holds or answers for more than a bounded number.
    else if (r.Payment->size() > kMaxPayments) v.Add("payment", kTooMany);
}

// The index is zero-based, so the first item's paths begin with "items[0].".
model::InvoiceItem ItemRules(Violations& v, const model::ItemDTO& item, size_t index) {
    const std::string p = fmt::format("items[{}].", index);
    model::InvoiceItem out;
    out.GTIN = item.GTIN.Ptr();
    out.Name = item.Name.Ptr();

    if (item.GTIN.Valid) {
        const bool terminator = HasLineTerminator(item.GTIN.S);
        if (item.GTIN.S.empty() || terminator) v.Add(p + "gtin", kInvalid);
        if (!item.GTIN.S.empty()) {
            const size_t n = text::RuneCount(item.GTIN.S);
            // A line terminator brings this code as well as kInvalid, even when the length fits;
            // an empty GTIN gets kInvalid alone.
            if (n < 8 || n > 14 || terminator) v.Add(p + "gtin", kTooLong);
        }
    }

    if (!item.Name.Valid) v.Add(p + "name", kMissing);
    else if (item.Name.S.empty()) v.Add(p + "name", kInvalid);
    if (Len(item.Name) > 2048) v.Add(p + "name", kOutOfRange);

    // Up to 14 integer digits throughout, with 3 fraction digits for the quantity and 2 for the
    // money amounts. A quantity of zero is refused, while a zero price or total passes.
    out.Quantity = AmountRules(v, p + "quantity", item.Quantity, 14, 3, true);
    out.UnitPrice = AmountRules(v, p + "unitPrice", item.UnitPrice, 14, 2, false);
    out.TotalAmount = AmountRules(v, p + "totalAmount", item.TotalAmount, 14, 2, false);

    if (!item.Labels) {
        v.Add(p + "labels", kMissing);
    } else if (item.Labels->empty()) {
        v.Add(p + "labels", kEmptyList);
    } else if (item.Labels->size() > kMaxLabels) {
        v.Add(p + "labels", kTooMany);
    } else {
        // Normalised one at a time, as LabelsNormalized does; the first repeat ends the look
        // and the request (so the labels after it are never needed).
        const auto& labels = *item.Labels;
        // The set holds views into these strings. Without the reserve, growth would move them, and
        // a short string keeps its characters inside the object, so its view would dangle.
        std::vector<std::string> texts;
        texts.reserve(labels.size());  // the views in seen stay valid
        std::unordered_set<std::string_view> seen;
        for (size_t j = 0; j < labels.size(); ++j) {
            texts.push_back(text::ToUpper(labels[j].S));
            // Compared in upper case: "a" followed by "A" is a repeat, reported at labels[1].
            if (!seen.insert(texts.back()).second) {
                v.Add(fmt::format("{}labels[{}]", p, j), kInvalid);
                break;
            }
        }
        out.Labels = std::move(texts);
    }
    return out;
}

model::InvoicePayment PaymentRules(Violations& v, const model::PaymentDTO& payment, size_t index) {
    const std::string p = fmt::format("payment[{}].", index);
    if (!payment.Amount) v.Add(p + "amount", kMissing);
    else if (!DigitsWithin(*payment.Amount, 20, 2)) v.Add(p + "amount", kOutOfRange);

    model::InvoicePayment out{payment.Amount};
    std::optional<model::PaymentType> type;
    if (!payment.PaymentType.Valid) v.Add(p + "paymentType", kMissing);
    else if (!(type = model::ParsePaymentType(payment.PaymentType.S))) v.Add(p + "paymentType", kInvalid);
    if (type) out.PaymentType = *type;
    return out;
}

// The buyer pair, the items, the payments and the options; the typed lists go into out.
void SecondStage(Violations& v, const model::InvoiceRequestDTO& r, model::InvoiceRequest& out) {
    // A cost center without a buyer is reported on the buyer, the field that is absent.
    if (!r.BuyerID.Valid && r.BuyerCostCenterID.Valid) v.Add("buyerId", kInvalid);

    if (r.Items) {
        std::vector<model::InvoiceItem> items;
        items.reserve(r.Items->size());
        for (size_t i = 0; i < r.Items->size(); ++i) items.push_back(ItemRules(v, (*r.Items)[i], i));
        out.Items = std::move(items);
    }
    if (r.Payment) {
        std::vector<model::InvoicePayment> payments;
        payments.reserve(r.Payment->size());
        for (size_t i = 0; i < r.Payment->size(); ++i) payments.push_back(PaymentRules(v, (*r.Payment)[i], i));
        out.Payment = std::move(payments);
    }

    if (r.Options) {
        auto flag = [&v](std::string_view name, const Text& t) {
            // An absent flag passes, but an empty text does not.
            if (t.Valid && t.S != "0" && t.S != "1") v.Add(fmt::format("options.{}", name), kInvalid);
        };
        flag("omitQRCodeGen", r.Options->OmitQRCodeGen);
        flag("omitTextualRepresentation", r.Options->OmitTextualRepresentation);
    }
}

}  // namespace

std::optional<model::LocalDateTime> ParseDateTime(std::string_view text) {
    return model::ParseLocalDateTime(text::TrimSpace(text));
}

Result<model::InvoiceRequest> Validate(const model::InvoiceRequestDTO& request, std::span<const model::TaxGroup>,
                                       const model::Instant& now) {
    Violations v;
    model::InvoiceRequest out;
    FirstStage(v, request, now, out);
    // Returns here on any first-pass violation, so errors of the two passes are not reported
    // together: with an unknown invoiceType and a nameless item, the caller hears of the type
    // first.
    TRY(v.Err());
    SecondStage(v, request, out);
    TRY(v.Err());
    return out;
}

std::string OptionOf(const model::InvoiceRequest& r, model::Text model::InvoiceOptions::*field) {
    // No options, an absent option and an empty one all give the same empty text, so a caller
    // cannot tell them apart.
    if (!r.Options) return {};
    const model::Text& t = (*r.Options).*field;
    return t.Valid ? t.S : std::string();
}

}  // namespace kvirn::esdc::invoice
