// Fixed answers behind the E-SDC API for the fuzz target and the benchmark, without GoogleTest:
// a card whose PIN is "1234", a complete configuration, an invoice service that signs at once
// and knows the request id "known", a status with a UID, and empty reports.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "esdc/api/server.hpp"
#include "events/bus.hpp"
#include "notify/hub.hpp"

namespace kvirn::esdc::api::testing {

struct StubCard final : api::Card {
    Result<void> CheckPINEntered() const override { return {}; }
    Result<void> VerifyPIN(const std::string& pin) override {
        if (pin == "1234") return {};
        return kvirn::Fail(Error::New("wrong PIN"));
    }
    Result<model::Subject> Subject() const override { return model::Subject{}; }
};

struct StubConfig final : api::Config {
    Result<void> Check() const override { return {}; }
    Result<std::shared_ptr<const model::Environment>> Environment() const override {
        return std::make_shared<const model::Environment>();
    }
};

struct StubInvoices final : api::Invoices {
    explicit StubInvoices(std::string journal = "") : journal_(std::move(journal)) {}
    Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO&, const std::optional<std::string>&,
                                                 const journal::Locale&, const invoice::Caller&) override {
        model::InvoiceResponse r;
        r.InvoiceNumber = "AB12CD34-AB12CD34-7";
        if (!journal_.empty()) r.Journal = journal_;
        return r;
    }
    Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string& id, const Admit&) override {
        if (id != "known") return std::optional<model::InvoiceResponse>();
        return std::optional<model::InvoiceResponse>(model::InvoiceResponse{});
    }

private:
    const std::string journal_;
};

struct StubStatus final : api::StatusService {
    Result<model::StatusResponse> Status() const override {
        model::StatusResponse s;
        s.UID = "AB12CD34";
        return s;
    }
};

struct StubReports final : api::Reports {
    Result<model::Report> Daily(bool, int, const journal::Locale&) override { return model::Report{}; }
    Result<model::Report> Periodic(const std::string&, std::optional<model::LocalDate>,
                                   std::optional<model::LocalDate>, int, const journal::Locale&) override {
        return model::Report{};
    }
};

// The API over the stubs with the given settings; every invoice carries journal.
inline Result<std::unique_ptr<Server>> StubServer(std::shared_ptr<config::Settings> settings,
                                                  std::string journal = "") {
    return Server::New({
        .Settings = std::move(settings),
        .Config = std::make_shared<StubConfig>(),
        .Card = std::make_shared<StubCard>(),
        .Invoices = std::make_shared<StubInvoices>(std::move(journal)),
        .Status = std::make_shared<StubStatus>(),
        .Reports = std::make_shared<StubReports>(),
        .Messages = journal::NewMessages(""),
        .Hub = ui::notify::NewHub(),
        .Bus = events::NewBus(),
    });
}

}  // namespace kvirn::esdc::api::testing
