// The enumerations of the protocol records: invoice, transaction and payment types (read
// from a name in any case or a number), tax category types, and TaxCore command codes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/json/json.hpp"

namespace kvirn::model {

enum class InvoiceType : int { Normal = 0, Proforma = 1, Copy = 2, Training = 3, Advance = 4 };
enum class TransactionType : int { Sale = 0, Refund = 1 };
enum class PaymentType : int { Other = 0, Cash = 1, Card = 2, Check = 3, WireTransfer = 4, Voucher = 5, MobileMoney = 6 };

// The names by value; the empty text for a value outside the table.
std::string_view Name(InvoiceType v);
std::string_view Name(TransactionType v);
std::string_view Name(PaymentType v);
inline std::string String(InvoiceType v) { return std::string(Name(v)); }
inline std::string String(TransactionType v) { return std::string(Name(v)); }
inline std::string String(PaymentType v) { return std::string(Name(v)); }

// A name without regard to letter case, else a decimal integer within the table.
std::optional<InvoiceType> ParseInvoiceType(std::string_view s);
std::optional<TransactionType> ParseTransactionType(std::string_view s);
std::optional<PaymentType> ParsePaymentType(std::string_view s);

// Tax category types; Unset for a value that was not one of the three.
enum class TaxCategoryType : int { Unset = -1, TaxOnNet = 0, TaxOnTotal = 1, AmountPerQty = 2 };
// "TaxOnNet", "TaxOnTotal", "AmountPerQty"; the empty text for any other value.
std::string_view Name(TaxCategoryType v);
inline std::string String(TaxCategoryType v) { return std::string(Name(v)); }

// A TaxCore command code, held as text.
struct CommandType {
    std::string Code;

    static constexpr std::string_view AllTaxRates = "0";
    static constexpr std::string_view UpdateNTPServiceUrl = "1";
    static constexpr std::string_view UpdateVerificationURL = "2";
    static constexpr std::string_view TaxCorePublicKey = "4";
    static constexpr std::string_view EndProofOfAudit = "5";
    static constexpr std::string_view TaxCoreConfiguration = "7";
    static constexpr std::string_view SecureElementCommand = "8";

    // The name of a known code; the empty text for any other.
    std::string_view Name() const;

    friend bool operator==(const CommandType&, const CommandType&) = default;
    bool operator==(std::string_view code) const { return Code == code; }
};

namespace detail {
template <class E>
struct EnumTable;
template <>
struct EnumTable<InvoiceType> {
    static constexpr std::string_view key = "invoiceType";
    static constexpr std::string_view type = "model.InvoiceType";
};
template <>
struct EnumTable<TransactionType> {
    static constexpr std::string_view key = "transactionType";
    static constexpr std::string_view type = "model.TransactionType";
};
template <>
struct EnumTable<PaymentType> {
    static constexpr std::string_view key = "paymentType";
    static constexpr std::string_view type = "model.PaymentType";
};
std::optional<int> ParseEnum(std::span<const std::string_view> names, std::string_view s);
std::span<const std::string_view> Names(InvoiceType);
std::span<const std::string_view> Names(TransactionType);
std::span<const std::string_view> Names(PaymentType);
// The generic text of a JSON value: a number's shortest plain decimal text, a string's
// content, "true" or "false"; none for null, an array or an object.
std::optional<std::string> GenericText(const json::Value& v);
}  // namespace detail

}  // namespace kvirn::model

namespace kvirn::json {

// Written as an integer; read by the enumeration rule from the value's generic text. A
// refused value stops the read with "Unallowed value for '%s'" and the enumeration's key.
template <class E>
    requires requires { model::detail::EnumTable<E>::key; }
struct Codec<E> {
    static std::string TypeName() { return std::string(model::detail::EnumTable<E>::type); }
    static void Write(Writer& w, E v) { w.Int(static_cast<int>(v)); }
    static bool Read(const Value& v, E& out, Decoder& d) {
        if (auto t = model::detail::GenericText(v)) {
            if (auto n = model::detail::ParseEnum(model::detail::Names(E{}), *t)) {
                out = static_cast<E>(*n);
                return true;
            }
        }
        return d.Stop(Error::New(fmt::format("Unallowed value for '{}'", model::detail::EnumTable<E>::key)));
    }
};

// 0 to 2 as integers, anything else as null; read from any value whose generic text is
// exactly 0, 1 or 2, every other value giving Unset without an error.
template <>
struct Codec<model::TaxCategoryType> {
    static std::string TypeName() { return "model.TaxCategoryType"; }
    static void Write(Writer& w, model::TaxCategoryType v);
    static bool Read(const Value& v, model::TaxCategoryType& out, Decoder& d);
};

// Written as a string; read from any value: a string as it is, a number truncated to its
// integer part, null as the empty text, true and false as words.
template <>
struct Codec<model::CommandType> {
    static std::string TypeName() { return "model.CommandType"; }
    static void Write(Writer& w, const model::CommandType& v) { w.String(v.Code); }
    static bool Read(const Value& v, model::CommandType& out, Decoder& d);
};

}  // namespace kvirn::json

template <>
struct fmt::formatter<kvirn::model::InvoiceType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(kvirn::model::InvoiceType v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kvirn::model::Name(v), ctx);
    }
};
template <>
struct fmt::formatter<kvirn::model::TransactionType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(kvirn::model::TransactionType v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kvirn::model::Name(v), ctx);
    }
};
template <>
struct fmt::formatter<kvirn::model::PaymentType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(kvirn::model::PaymentType v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kvirn::model::Name(v), ctx);
    }
};
template <>
struct fmt::formatter<kvirn::model::TaxCategoryType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(kvirn::model::TaxCategoryType v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(kvirn::model::Name(v), ctx);
    }
};
