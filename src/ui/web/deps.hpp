// What the web control panel needs of the services it shows, and one adapter per interface
// that presents the real service (or anything with its operations) through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/cert_info.hpp"
#include "config/config.hpp"
#include "esdc/history/history.hpp"
#include "esdc/journal/locale.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/report.hpp"
#include "taxcore/local/service.hpp"
#include "update/service.hpp"

namespace kvirn::ui::web {

// The secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual bool IsCardPresent() const = 0;
    virtual Result<void> CheckPINEntered() const = 0;
    virtual Result<card::CertificateInfo> CertificateInfo() const = 0;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
};

// The E-SDC status answer.
class StatusService {
public:
    virtual ~StatusService() = default;
    virtual Result<model::StatusResponse> Status() const = 0;
};

// The report service.
class Reports {
public:
    virtual ~Reports() = default;
    virtual Result<void> Activate() = 0;
    virtual Result<model::Report> Daily(bool closeDay, int rowLength, const esdc::journal::Locale& locale) = 0;
    virtual Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                           std::optional<model::LocalDate> end, int rowLength,
                                           const esdc::journal::Locale& locale) = 0;
    // The card UIDs with at least one closed daily report.
    virtual std::vector<std::string> UIDs() = 0;
};

// The stored-invoice history.
class History {
public:
    virtual ~History() = default;
    virtual std::vector<std::string> UIDs() const = 0;
    virtual Result<esdc::history::Page> List(std::string_view uid, std::optional<model::LocalDate> first,
                                             std::optional<model::LocalDate> last, int64_t cursor,
                                             int size) const = 0;
    // admit is asked for the bytes of the invoice's file before it is read.
    virtual Result<esdc::history::Invoice> Find(std::string_view uid, std::string_view number,
                                                const esdc::history::Service::Admit& admit = {}) const = 0;
};

// The local audit onto a folder or a removable drive.
class LocalAudit {
public:
    virtual ~LocalAudit() = default;
    virtual taxcore::local::Result Run(const std::string& dir) = 0;
    virtual std::vector<std::string> RemovableDrives() const = 0;
};

// The print service, as the panel uses it. Error texts are shown to the operator unchanged.
class Printing {
public:
    virtual ~Printing() = default;
    // The receipt font names, in the print service's table order.
    virtual std::vector<std::string> FontNames() = 0;
    // A report on A4 pages of the named printer; document is the job's title.
    virtual Result<void> PrintReportA4(const std::string& printer, const model::Report& report,
                                       const std::string& document) = 0;
    // A report's journal text as a receipt image on the named printer.
    virtual Result<void> PrintReportReceipt(const std::string& printer, const std::string& document,
                                            const std::string& journal, const std::string& fontName,
                                            int fontSize, int marginLeft, int marginTop) = 0;
    // The test receipt on the configured receipt printer.
    virtual Result<void> PrintTest() = 0;
    // The installed printers.
    virtual Result<std::vector<std::string>> Printers() = 0;
    // The serial ports.
    virtual std::vector<std::string> SerialPorts() = 0;
    // Whether what will print of changed settings can print; its refusal is the save's.
    virtual Result<void> CheckSettings(const config::Config& changed, const config::Config& current) = 0;
};

// The updater. Its errors update::ErrManualOnly and update::ErrNoNewerBuild are answered as such.
class Updater {
public:
    virtual ~Updater() = default;
    virtual update::Snapshot Info() = 0;
    virtual Result<void> Check() = 0;
    virtual Result<void> InstallNow() = 0;
};

template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    bool IsCardPresent() const override { return s_->IsCardPresent(); }
    Result<void> CheckPINEntered() const override { return s_->CheckPINEntered(); }
    Result<card::CertificateInfo> CertificateInfo() const override { return s_->CertificateInfo(); }
    Result<model::AmountStatus> AmountStatus() override { return s_->AmountStatus(); }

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
    Result<void> Activate() override { return s_->Activate(); }
    Result<model::Report> Daily(bool closeDay, int rowLength, const esdc::journal::Locale& l) override {
        return s_->Daily(closeDay, rowLength, l);
    }
    Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                   std::optional<model::LocalDate> end, int rowLength,
                                   const esdc::journal::Locale& l) override {
        return s_->Periodic(uid, start, end, rowLength, l);
    }
    std::vector<std::string> UIDs() override { return s_->UIDs(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class HistoryOf final : public History {
public:
    explicit HistoryOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    std::vector<std::string> UIDs() const override { return s_->UIDs(); }
    Result<esdc::history::Page> List(std::string_view uid, std::optional<model::LocalDate> first,
                                     std::optional<model::LocalDate> last, int64_t cursor,
                                     int size) const override {
        return s_->List(uid, first, last, cursor, size);
    }
    Result<esdc::history::Invoice> Find(std::string_view uid, std::string_view number,
                                        const esdc::history::Service::Admit& admit = {}) const override {
        return s_->Find(uid, number, admit);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class LocalAuditOf final : public LocalAudit {
public:
    explicit LocalAuditOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    taxcore::local::Result Run(const std::string& dir) override { return s_->Run(dir); }
    std::vector<std::string> RemovableDrives() const override { return s_->RemovableDrives(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class PrintingOf final : public Printing {
public:
    explicit PrintingOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    std::vector<std::string> FontNames() override { return s_->FontNames(); }
    Result<void> PrintReportA4(const std::string& printer, const model::Report& report,
                               const std::string& document) override {
        return s_->PrintReportA4(printer, report, document);
    }
    Result<void> PrintReportReceipt(const std::string& printer, const std::string& document,
                                    const std::string& journal, const std::string& fontName, int fontSize,
                                    int marginLeft, int marginTop) override {
        return s_->PrintReportReceipt(printer, document, journal, fontName, fontSize, marginLeft, marginTop);
    }
    Result<void> PrintTest() override { return s_->PrintTest(); }
    Result<std::vector<std::string>> Printers() override { return s_->Printers(); }
    std::vector<std::string> SerialPorts() override { return s_->SerialPorts(); }
    Result<void> CheckSettings(const config::Config& changed, const config::Config& current) override {
        return s_->CheckSettings(changed, current);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class UpdaterOf final : public Updater {
public:
    explicit UpdaterOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    update::Snapshot Info() override { return s_->Info(); }
    Result<void> Check() override { return s_->Check(); }
    Result<void> InstallNow() override { return s_->InstallNow(); }

private:
    std::shared_ptr<S> s_;
};

}  // namespace kvirn::ui::web
