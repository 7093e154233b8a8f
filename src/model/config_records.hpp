// What TaxCore configures (tax groups and rates, environment, audit parameters), who the
// taxpayer is, and what the E-SDC reports about itself (status, amount status, last invoice).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "decimal/decimal.hpp"
#include "lib/json/json.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::model {

using decimal::Decimal;

// On reading, a present label is upper-cased.
struct TaxRate {
    int64_t RateID = 0;
    Decimal Rate;
    std::optional<std::string> Label;

    static const json::RecordTable& JsonTable();
};

struct TaxCategory {
    int64_t CategoryID = 0;
    std::optional<std::string> Name;
    TaxCategoryType CategoryType = TaxCategoryType::TaxOnNet;
    int64_t OrderID = 0;
    List<TaxRate> TaxRates;

    static const json::RecordTable& JsonTable();
};

// A set of tax rates in force from a moment.
struct TaxGroup {
    LocalDateTime ValidFrom;
    int64_t GroupID = 0;
    List<TaxCategory> TaxCategories;

    static const json::RecordTable& JsonTable();
};

struct EnvEndpoints {
    std::string TaxpayerAdminPortal;
    std::string TaxCoreAPI;
    std::string VSDC;
    std::string Root;

    static const json::RecordTable& JsonTable();
};

// TaxCore's description of its environment.
struct Environment {
    std::string OrganizationName;
    std::string ServerTimeZone;
    std::string Street;
    std::string City;
    std::string Country;
    std::string EnvironmentName;
    std::string Logo;
    std::string NTPServer;
    EnvEndpoints Endpoints;
    List<std::string> SupportedLanguages;

    static const json::RecordTable& JsonTable();
};

// TaxCore's audit parameters.
struct AuditParams {
    int64_t AuditInterval = 0;  // minutes
    int64_t SubmitAtOnce = 0;

    // AuditInterval minutes: 20 for 0 or less, at least 5.
    std::chrono::minutes Interval() const;
    // SubmitAtOnce when above 0, else 30.
    int64_t BatchSize() const;

    static const json::RecordTable& JsonTable();
};

// The taxpayer data of the card certificate.
struct Subject {
    std::optional<std::string> BusinessName;
    std::optional<std::string> TIN;
    std::optional<std::string> LocationName;
    std::optional<std::string> Address;
    std::optional<std::string> District;
    std::optional<std::string> City;
    std::optional<std::string> Email;
    std::optional<std::string> Country;
    std::optional<std::string> State;
    std::optional<std::string> SerialNumber;

    // The serial number, or the empty text.
    std::string UID() const { return SerialNumber.value_or(""); }

    static const json::RecordTable& JsonTable();
};

struct SubjectResponse {
    std::optional<std::string> UID;
    std::optional<std::string> TIN;
    std::optional<std::string> BusinessName;
    std::optional<std::string> LocationName;
    std::optional<std::string> Address;
    std::optional<std::string> City;
    std::optional<std::string> Country;
    std::optional<std::string> District;

    static const json::RecordTable& JsonTable();
};

// uid from the serial number, every other field from the field of the same name.
SubjectResponse SubjectResponseOf(const Subject& s);

struct StatusResponse {
    std::optional<bool> IsPinRequired;
    std::optional<bool> AuditRequired;
    LocalDateTime SdcDateTime;
    std::optional<std::string> LastInvoiceNumber;
    std::optional<std::string> ProtocolVersion;
    std::optional<std::string> SecureElementVersion;
    std::optional<std::string> HardwareVersion;
    std::optional<std::string> SoftwareVersion;
    std::optional<std::string> DeviceSerialNumber;
    std::optional<std::string> Make;
    std::optional<std::string> Model;
    List<std::string> MSSC;
    List<std::string> GSC;
    List<std::string> SupportedLanguages;
    std::optional<std::string> UID;
    std::optional<std::string> TaxCoreAPI;
    std::optional<TaxGroup> CurrentTaxRates;
    List<TaxGroup> AllTaxRates;

    static const json::RecordTable& JsonTable();
};

// The secure element's amount status in units of 1/10,000. No JSON form of its own.
struct AmountStatus {
    int64_t Sum = 0;
    int64_t Limit = 0;

    Decimal SumDecimal() const { return decimal::New(Sum, 4); }
    Decimal LimitDecimal() const { return decimal::New(Limit, 4); }
    // [sum = 12.3400, limit = 1000000.0000]
    std::string String() const;
};

// The card's last-invoice record.
struct LastInvoiceInfo {
    std::optional<std::string> Pos;
    std::optional<std::string> Number;
    std::optional<std::string> Counter;
    std::optional<Decimal> Amount;
    Instant Timestamp;

    static const json::RecordTable& JsonTable();
};

}  // namespace kvirn::model
