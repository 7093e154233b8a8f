// What the E-SDC API needs of the services it translates for, and adapters that present
// the real services (or anything with their operations) through these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "esdc/invoice/caller.hpp"
#include "esdc/journal/locale.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::api {

// The secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual Result<void> CheckPINEntered() const = 0;
    virtual Result<void> VerifyPIN(const std::string& pin) = 0;
    virtual Result<model::Subject> Subject() const = 0;
};

// The TaxCore configuration cache.
class Config {
public:
    virtual ~Config() = default;
    // No error when the configuration is complete.
    virtual Result<void> Check() const = 0;
    virtual Result<std::shared_ptr<const model::Environment>> Environment() const = 0;
};

// The invoice service.
class Invoices {
public:
    virtual ~Invoices() = default;
    virtual Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO& request,
                                                         const std::optional<std::string>& requestID,
                                                         const journal::Locale& locale,
                                                         const invoice::Caller& caller) = 0;
    // Asked for the bytes of a stored response before it is read; false: it is not read.
    using Admit = std::function<bool(uint64_t bytes)>;
    // None when no response is stored under the identifier, or admit declined it.
    virtual Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string& requestID,
                                                                     const Admit& admit) = 0;
};

// The status service (its operation has the class's would-be name, hence the suffix).
class StatusService {
public:
    virtual ~StatusService() = default;
    virtual Result<model::StatusResponse> Status() const = 0;
};

// The report service.
class Reports {
public:
    virtual ~Reports() = default;
    virtual Result<model::Report> Daily(bool closeDay, int rowLength, const journal::Locale& locale) = 0;
    // uid empty: the current card's.
    virtual Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                           std::optional<model::LocalDate> end, int rowLength,
                                           const journal::Locale& locale) = 0;
};

template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> CheckPINEntered() const override { return s_->CheckPINEntered(); }
    Result<void> VerifyPIN(const std::string& pin) override { return s_->VerifyPIN(pin); }
    Result<model::Subject> Subject() const override { return s_->Subject(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class ConfigOf final : public Config {
public:
    explicit ConfigOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> Check() const override { return s_->Check(); }
    Result<std::shared_ptr<const model::Environment>> Environment() const override { return s_->Environment(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class InvoicesOf final : public Invoices {
public:
    explicit InvoicesOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO& r,
                                                 const std::optional<std::string>& id,
                                                 const journal::Locale& l, const invoice::Caller& c) override {
        return s_->CreateInvoice(r, id, l, c);
    }
    Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string& id, const Admit& admit) override {
        return s_->GetInvoice(id, admit);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class StatusOf final : public StatusService {
public:
    explicit StatusOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<model::StatusResponse> Status() const override { return s_->Status(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class ReportsOf final : public Reports {
public:
    explicit ReportsOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<model::Report> Daily(bool closeDay, int rowLength, const journal::Locale& l) override {
        return s_->Daily(closeDay, rowLength, l);
    }
    Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                   std::optional<model::LocalDate> end, int rowLength,
                                   const journal::Locale& l) override {
        return s_->Periodic(uid, start, end, rowLength, l);
    }

private:
    std::shared_ptr<S> s_;
};

}  // namespace kvirn::esdc::api
