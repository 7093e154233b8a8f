/*
 * Maps enum values to names and back, and reads loosely typed JSON into tax category and command
 * types. The name tables are indexed by the enum's number, so one table serves both directions.
 * Parsing from text reports an unknown value as absent, while the JSON readers here accept every
 * kind of value and store a fallback or a text form.
 */
#include "model/enums.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lib/text/text.hpp"

namespace kvirn::model {

namespace {

// A name's position is its enum number, so the order must follow the enum: Normal is 0 and Advance
// is 4. The same holds for the tables below.
constexpr std::array<std::string_view, 5> kInvoiceTypes = {"Normal", "Proforma", "Copy", "Training", "Advance"};
constexpr std::array<std::string_view, 2> kTransactionTypes = {"Sale", "Refund"};
constexpr std::array<std::string_view, 7> kPaymentTypes = {"Other",        "Cash",    "Card",       "Check",
                                                           "WireTransfer", "Voucher", "MobileMoney"};
constexpr std::array<std::string_view, 3> kTaxCategoryTypes = {"TaxOnNet", "TaxOnTotal", "AmountPerQty"};

template <size_t N>
std::string_view NameIn(const std::array<std::string_view, N>& names, int v) {
    // A number outside the table gives an empty name. The negative test comes first, before the
    // conversion to an unsigned index.
    if (v < 0 || static_cast<size_t>(v) >= N) return {};
    return names[static_cast<size_t>(v)];
}

}  // namespace

std::string_view Name(InvoiceType v) { return NameIn(kInvoiceTypes, static_cast<int>(v)); }
std::string_view Name(TransactionType v) { return NameIn(kTransactionTypes, static_cast<int>(v)); }
std::string_view Name(PaymentType v) { return NameIn(kPaymentTypes, static_cast<int>(v)); }
std::string_view Name(TaxCategoryType v) { return NameIn(kTaxCategoryTypes, static_cast<int>(v)); }

namespace detail {

// The argument only selects the overload by its type; its value is not used. The span points at a
// table of static lifetime, so it stays valid.
std::span<const std::string_view> Names(InvoiceType) { return kInvoiceTypes; }
std::span<const std::string_view> Names(TransactionType) { return kTransactionTypes; }
std::span<const std::string_view> Names(PaymentType) { return kPaymentTypes; }

// Tries names without regard to case, then a number within the table. For transaction types
// "refund" and "1" both give 1, while "2" gives nothing.
std::optional<int> ParseEnum(std::span<const std::string_view> names, std::string_view s) {
    for (size_t i = 0; i < names.size(); ++i)
        if (text::EqualFold(names[i], s)) return static_cast<int>(i);
    // The range is checked on the 64-bit number before it is narrowed to int, so a huge number
    // cannot wrap into a valid index.
    if (auto n = text::ParseInt(s); n && *n >= 0 && *n < static_cast<int64_t>(names.size()))
        return static_cast<int>(*n);
    return std::nullopt;
}

// Reduces a JSON scalar to text; null, arrays and objects give nothing. A number passes through a
// double, so its text is rebuilt from the value and not copied from the input.
std::optional<std::string> GenericText(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::String: return std::string(v.Text());
        case json::Kind::Bool: return std::string(v.AsBool() ? "true" : "false");
        case json::Kind::Number:
            if (auto f = text::ParseFloat(v.Text())) return text::PlainFloat(*f);
            return std::nullopt;  // beyond the range of a double
        default: return std::nullopt;
    }
}

}  // namespace detail

// The cast relies on ParseEnum returning only positions inside the table it was given, so each
// parser must pass the table of its own enum.
std::optional<InvoiceType> ParseInvoiceType(std::string_view s) {
    if (auto n = detail::ParseEnum(kInvoiceTypes, s)) return static_cast<InvoiceType>(*n);
    return std::nullopt;
}
std::optional<TransactionType> ParseTransactionType(std::string_view s) {
    if (auto n = detail::ParseEnum(kTransactionTypes, s)) return static_cast<TransactionType>(*n);
    return std::nullopt;
}
std::optional<PaymentType> ParsePaymentType(std::string_view s) {
    if (auto n = detail::ParseEnum(kPaymentTypes, s)) return static_cast<PaymentType>(*n);
    return std::nullopt;
}

// Compares the code text with each known code in turn. An unknown code gives an empty name, and
// Code itself still holds what was received.
std::string_view CommandType::Name() const {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {AllTaxRates, "AllTaxRates"},
        {UpdateNTPServiceUrl, "UpdateNTPServiceUrl"},
        {UpdateVerificationURL, "UpdateVerificationURL"},
        {TaxCorePublicKey, "TaxCorePublicKey"},
        {EndProofOfAudit, "EndProofOfAudit"},
        {TaxCoreConfiguration, "TaxCoreConfiguration"},
        {SecureElementCommand, "SecureElementCommand"},
    };
    for (const auto& [code, name] : kNames)
        if (Code == code) return name;
    return {};
}

}  // namespace kvirn::model

namespace kvirn::json {

// Written as a number, not as a name; anything outside 0 to 2 becomes null.
void Codec<model::TaxCategoryType>::Write(Writer& w, model::TaxCategoryType v) {
    const int n = static_cast<int>(v);
    if (n >= 0 && n <= 2) w.Int(n);
    else w.Null();
}

// Accepts exactly one character from 0 to 2, so the string "1" gives TaxOnTotal, while "12",
// "TaxOnTotal", true and null all leave Unset. It returns true even then, so a bad category type
// does not fail the record.
bool Codec<model::TaxCategoryType>::Read(const Value& v, model::TaxCategoryType& out, Decoder&) {
    out = model::TaxCategoryType::Unset;
    if (auto t = model::detail::GenericText(v); t && t->size() == 1 && (*t)[0] >= '0' && (*t)[0] <= '2')
        out = static_cast<model::TaxCategoryType>((*t)[0] - '0');
    return true;
}

// Each kind of JSON value is turned into a code text, so reading a command type does not fail;
// null gives the empty code.
bool Codec<model::CommandType>::Read(const Value& v, model::CommandType& out, Decoder&) {
    switch (v.kind()) {
        case Kind::Null: out.Code.clear(); break;
        case Kind::String: out.Code.assign(v.Text()); break;
        case Kind::Bool: out.Code = v.AsBool() ? "true" : "false"; break;
        case Kind::Number: {
            // Truncated toward zero and held within the 64-bit range.
            const auto f = text::ParseFloat(v.Text());
            // Taken from the text because a number beyond the range of a double leaves no value to
            // test: 1e999 ends at the largest 64-bit number, -1e999 at the smallest.
            const bool negative = v.Text().front() == '-';
            int64_t n = 0;
            constexpr double kLimit = 9223372036854775808.0;  // 2^63
            // The limits are tested before the cast, since converting a double outside the 64-bit
            // range is undefined. 2^63 itself does not fit, hence >=, but -2^63 does, hence <. In
            // range, 2.9 gives "2" and -2.9 gives "-2".
            if (!f) n = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            else if (*f >= kLimit) n = std::numeric_limits<int64_t>::max();
            else if (*f < -kLimit) n = std::numeric_limits<int64_t>::min();
            else n = static_cast<int64_t>(std::trunc(*f));
            out.Code = std::to_string(n);
            break;
        }
        case Kind::Array:
        // Arrays and objects keep their raw JSON text as the code.
        case Kind::Object: out.Code.assign(v.Raw()); break;
    }
    return true;
}

}  // namespace kvirn::json
