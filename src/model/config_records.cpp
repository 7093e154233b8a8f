/*
 * Binds the configuration, taxpayer and status records to their JSON keys, and derives the few
 * values that are not plain copies of a field. Each record hands out one static table pairing a
 * key with a member, built on the first call and returned by reference from then on. Tax groups
 * hold categories and categories hold rates, so a change to a rate's table concerns what is nested
 * in the other two. Fallbacks for audit parameters are applied when they are asked for, not when
 * the record is read, so the fields keep the received numbers.
 */
#include "model/config_records.hpp"

#include "lib/text/text.hpp"

namespace kvirn::model {

using json::Field;

namespace {

// An optional text read in upper case, written as it is.
struct UpperLabel {
    using Base = json::Codec<std::optional<std::string>>;
    // Reports the plain optional text's type name, so the upper-casing does not show in it.
    static std::string TypeName() { return Base::TypeName(); }
    static void Write(json::Writer& w, const std::optional<std::string>& v) { Base::Write(w, v); }
    // The ordinary reader runs first and its verdict is returned unchanged; the upper-casing
    // touches only what it left in out. An absent label stays absent, and "a" becomes "A".
    static bool Read(const json::Value& v, std::optional<std::string>& out, json::Decoder& d) {
        const bool ok = Base::Read(v, out, d);
        if (out) *out = text::ToUpper(*out);
        return ok;
    }
};

}  // namespace

// The label names UpperLabel as its codec in place of the default one for optional text. Without
// that third argument, labels would keep the case they were received in.
const json::RecordTable& TaxRate::JsonTable() {
    using R = TaxRate;
    // Static, like the table built from it, because callers get a reference that outlives this
    // call.
    static const json::FieldDesc f[] = {
        Field<R, &R::RateID>("rateId"),
        Field<R, &R::Rate>("rate"),
        Field<R, &R::Label, UpperLabel>("label"),
    };
    static const json::RecordTable t{"model.TaxRate", f};
    return t;
}

// The category type goes through its own codec, which turns an unusable value into Unset and does
// not fail the read.
const json::RecordTable& TaxCategory::JsonTable() {
    using R = TaxCategory;
    static const json::FieldDesc f[] = {
        Field<R, &R::CategoryID>("categoryId"),
        Field<R, &R::Name>("name"),
        Field<R, &R::CategoryType>("categoryType"),
        Field<R, &R::OrderID>("orderId"),
        Field<R, &R::TaxRates>("taxRates"),
    };
    static const json::RecordTable t{"model.TaxCategory", f};
    return t;
}

const json::RecordTable& TaxGroup::JsonTable() {
    using R = TaxGroup;
    static const json::FieldDesc f[] = {
        Field<R, &R::ValidFrom>("validFrom"),
        Field<R, &R::GroupID>("groupId"),
        Field<R, &R::TaxCategories>("taxCategories"),
    };
    static const json::RecordTable t{"model.TaxGroup", f};
    return t;
}

// Keys are spelled out because they do not follow from the member names by one rule: TaxCoreAPI is
// "taxCoreApi", while VSDC is "vsdc".
const json::RecordTable& EnvEndpoints::JsonTable() {
    using R = EnvEndpoints;
    static const json::FieldDesc f[] = {
        Field<R, &R::TaxpayerAdminPortal>("taxpayerAdminPortal"),
        Field<R, &R::TaxCoreAPI>("taxCoreApi"),
        Field<R, &R::VSDC>("vsdc"),
        Field<R, &R::Root>("root"),
    };
    static const json::RecordTable t{"model.EnvEndpoints", f};
    return t;
}

const json::RecordTable& Environment::JsonTable() {
    using R = Environment;
    static const json::FieldDesc f[] = {
        Field<R, &R::OrganizationName>("organizationName"),
        Field<R, &R::ServerTimeZone>("serverTimeZone"),
        Field<R, &R::Street>("street"),
        Field<R, &R::City>("city"),
        Field<R, &R::Country>("country"),
        Field<R, &R::EnvironmentName>("environmentName"),
        Field<R, &R::Logo>("logo"),
        Field<R, &R::NTPServer>("ntpServer"),
        Field<R, &R::Endpoints>("endpoints"),
        Field<R, &R::SupportedLanguages>("supportedLanguages"),
    };
    static const json::RecordTable t{"model.Environment", f};
    return t;
}

const json::RecordTable& AuditParams::JsonTable() {
    using R = AuditParams;
    static const json::FieldDesc f[] = {
        Field<R, &R::AuditInterval>("auditInterval"),
        Field<R, &R::SubmitAtOnce>("submitAtOnce"),
    };
    static const json::RecordTable t{"model.AuditParams", f};
    return t;
}

// The test for 0 or less must come before the test for under 5, or an unset interval of 0 would
// give 5 minutes and not 20. So 0 gives 20, 3 gives 5, and 60 stays 60.
std::chrono::minutes AuditParams::Interval() const {
    if (AuditInterval <= 0) return std::chrono::minutes(20);
    if (AuditInterval < 5) return std::chrono::minutes(5);
    return std::chrono::minutes(AuditInterval);
}

// There is no upper bound: any positive number is returned as it is. A result of at least 1 means
// a caller counting in batches always advances.
int64_t AuditParams::BatchSize() const { return SubmitAtOnce > 0 ? SubmitAtOnce : 30; }

const json::RecordTable& Subject::JsonTable() {
    using R = Subject;
    static const json::FieldDesc f[] = {
        Field<R, &R::BusinessName>("businessName"),
        Field<R, &R::TIN>("tin"),
        Field<R, &R::LocationName>("locationName"),
        Field<R, &R::Address>("address"),
        Field<R, &R::District>("district"),
        Field<R, &R::City>("city"),
        Field<R, &R::Email>("email"),
        Field<R, &R::Country>("country"),
        Field<R, &R::State>("state"),
        Field<R, &R::SerialNumber>("serialNumber"),
    };
    static const json::RecordTable t{"model.Subject", f};
    return t;
}

const json::RecordTable& SubjectResponse::JsonTable() {
    using R = SubjectResponse;
    static const json::FieldDesc f[] = {
        Field<R, &R::UID>("uid"),
        Field<R, &R::TIN>("tin"),
        Field<R, &R::BusinessName>("businessName"),
        Field<R, &R::LocationName>("locationName"),
        Field<R, &R::Address>("address"),
        Field<R, &R::City>("city"),
        Field<R, &R::Country>("country"),
        Field<R, &R::District>("district"),
    };
    static const json::RecordTable t{"model.SubjectResponse", f};
    return t;
}

// Email and State are not carried over. The UID is copied as an optional, so a missing serial
// number stays absent here, whereas Subject::UID() would turn it into the empty text. The
// initializers must keep the order in which SubjectResponse declares its members.
SubjectResponse SubjectResponseOf(const Subject& s) {
    return SubjectResponse{
        .UID = s.SerialNumber,
        .TIN = s.TIN,
        .BusinessName = s.BusinessName,
        .LocationName = s.LocationName,
        .Address = s.Address,
        .City = s.City,
        .Country = s.Country,
        .District = s.District,
    };
}

// CurrentTaxRates is one optional group and AllTaxRates a list of groups, so the two keys differ
// in shape as well as in content.
const json::RecordTable& StatusResponse::JsonTable() {
    using R = StatusResponse;
    static const json::FieldDesc f[] = {
        Field<R, &R::IsPinRequired>("isPinRequired"),
        Field<R, &R::AuditRequired>("auditRequired"),
        Field<R, &R::SdcDateTime>("sdcDateTime"),
        Field<R, &R::LastInvoiceNumber>("lastInvoiceNumber"),
        Field<R, &R::ProtocolVersion>("protocolVersion"),
        Field<R, &R::SecureElementVersion>("secureElementVersion"),
        Field<R, &R::HardwareVersion>("hardwareVersion"),
        Field<R, &R::SoftwareVersion>("softwareVersion"),
        Field<R, &R::DeviceSerialNumber>("deviceSerialNumber"),
        Field<R, &R::Make>("make"),
        Field<R, &R::Model>("model"),
        Field<R, &R::MSSC>("mssc"),
        Field<R, &R::GSC>("gsc"),
        Field<R, &R::SupportedLanguages>("supportedLanguages"),
        Field<R, &R::UID>("uid"),
        Field<R, &R::TaxCoreAPI>("taxCoreApi"),
        Field<R, &R::CurrentTaxRates>("currentTaxRates"),
        Field<R, &R::AllTaxRates>("allTaxRates"),
    };
    static const json::RecordTable t{"model.StatusResponse", f};
    return t;
}

// Both amounts are whole counts of 1/10,000, scaled by four decimal places before printing: a Sum
// of 123400 is 12.3400.
std::string AmountStatus::String() const {
    return fmt::format("[sum = {}, limit = {}]", SumDecimal().String(), LimitDecimal().String());
}

// Amount is a decimal here, not a count of 1/10,000 as in AmountStatus, so the two cannot be
// compared without scaling.
const json::RecordTable& LastInvoiceInfo::JsonTable() {
    using R = LastInvoiceInfo;
    static const json::FieldDesc f[] = {
        Field<R, &R::Pos>("pos"),
        Field<R, &R::Number>("number"),
        Field<R, &R::Counter>("counter"),
        Field<R, &R::Amount>("amount"),
        Field<R, &R::Timestamp>("timestamp"),
    };
    static const json::RecordTable t{"model.LastInvoiceInfo", f};
    return t;
}

}  // namespace kvirn::model
