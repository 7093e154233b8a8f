/*
 * Answers status requests by asking the card, configuration, settings and data store afresh, and
 * holds the bodies of the checks that publish warnings on Bus. Status first gives a waiting
 * invoice the chance to be stored, then sets defaults, reads the card, judges disk and network,
 * and last applies the configuration, which overwrites some earlier fields. The order of those
 * steps is also the order of the codes in GSC. A failed amount status or version read fails the
 * whole answer, while a failed certificate read costs only its own field and code.
 */
#include "esdc/status/service.hpp"

#include "esdc/status/expiry.hpp"
#include "lib/error/deps.hpp"
#include "sdcerr/catalogue.hpp"
#include "esdc/store/store.hpp"
#include "esdc/tax/tax.hpp"
#include "logging/log.hpp"
#include "model/records.hpp"
#include "sdcerr/catalogue.hpp"
#include "sysinfo/sysinfo.hpp"

namespace kvirn::esdc::status {

namespace {

namespace code = sdcerr::code;

constexpr int64_t kLittleFreeMB = 20;
constexpr int64_t kDiskFullMB = 2;

// Below the limit and readable: an unreadable free space (-1) counts as enough.
bool Below(int64_t freeMB, int64_t limit) { return freeMB >= 0 && freeMB < limit; }

// The cause's code is carried over, so the caller still sees the card's own code behind the
// general message.
Error StatusFailed(const Error& cause) { return sdcerr::Wrap(sdcerr::Code(cause), "Couldn't get status", cause); }

}  // namespace

Result<std::unique_ptr<Service>> Service::New(Deps d) {
    // FreeMB, Unstored, Problems and Bus are not demanded: the constructor supplies the first and
    // the others are tested before use.
    TRY(RequireDeps("status", {{"Settings", d.Settings != nullptr},
                               {"Config", d.Config != nullptr},
                               {"Card", d.Card != nullptr},
                               {"Store", d.Store != nullptr},
                               {"Now", bool(d.Now)},
                               {"Online", bool(d.Online)},
                               {"Languages", bool(d.Languages)},
                               {"BaseURI", bool(d.BaseURI)}}));
    return std::make_unique<Service>(std::move(d));
}

Result<void> Service::CheckAmount() const {
    // TRY comes before the Bus test, so a failed card read is returned even when there is no Bus.
    if (TRY(AuditRequired()) && d_.Bus) d_.Bus->NotifyWarning(sdcerr::code::AuditRequired);
    return {};
}

Result<void> Service::CheckFreeSpace() const {
    if (LittleFreeSpace() && d_.Bus) d_.Bus->NotifyWarning(sdcerr::code::LittleFreeSpace);
    return {};
}

Result<void> Service::CheckCertificateExpiring() const {
    auto info = TRY(d_.Card->CertificateInfo());
    const int64_t days = DaysLeft(info.EndDate(), d_.Now());
    auto notice = CertificateNotices(days);
    if (!d_.Bus) return {};
    if (notice.event) d_.Bus->Publish(events::CertificateExpiring{days});
    // The event goes out before the notifications that belong to it.
    for (const auto& n : notice.notifications) d_.Bus->Publish(n);
    return {};
}

Service::Service(Deps deps) : d_(std::move(deps)) {
    // Set here rather than in New, so that a directly constructed Service can measure free space
    // too.
    if (!d_.FreeMB) d_.FreeMB = [](const std::string& p) { return sysinfo::FreeMB(p); };
}

bool CertificateExpired(const model::Instant& end, const model::Instant& now) {
    return model::DateOf(now) > model::DateOf(end);
}

Result<bool> Service::AuditRequired() const {
    auto st = d_.Card->AmountStatus();
    if (!st) {
        logging::Warn("Failed to calculate if audit is required", {{"err", st.error()}});
        return Fail(st.error());
    }
    // A limit of 0 means no audit is due, and it must leave here because the division below needs
    // a nonzero divisor.
    if (st->Limit == 0) return false;
    // The ratio is rounded to two places before the strict comparison: 7550 of 10000 gives 0.76
    // and requires an audit, 7549 gives 0.75 and does not.
    const auto ratio = st->SumDecimal().Div(st->LimitDecimal(), 2);
    return ratio.Cmp(decimal::New(75, 2)) > 0;
}

bool Service::LittleFreeSpace() const { return Below(d_.FreeMB(d_.Store->DataDir()), kLittleFreeMB); }

bool Service::DiskFull() const { return Below(d_.FreeMB(d_.Store->DataDir()), kDiskFullMB); }

// Any failure of the card's PIN check counts as PIN required, whatever its cause.
bool Service::PinRequired() const { return !d_.Card->CheckPINEntered(); }

std::string Service::lastInvoiceNumber() const {
    model::InvoiceResponse last;
    auto r = store::ReadJSON(d_.Store->DataDir() + "/last-response.json", last);
    if (!r) {
        // A missing file is the normal state before the first invoice, so only other failures are
        // logged.
        if (!IsNotExist(r.error())) logging::Warn("Couldn't get last invoice number", {{"err", r.error()}});
        return "";
    }
    return last.InvoiceNumber.value_or("");
}

Result<model::StatusResponse> Service::Status() const {
    // Read once, so the time shown, the certificate's expiry and the current tax group all refer
    // to the same moment.
    const model::Instant now = d_.Now();
    // First, so that an invoice stored now is the last one shown.
    const bool unstored = d_.Unstored && d_.Unstored();
    model::StatusResponse s;
    s.IsPinRequired = true;
    s.AuditRequired = false;
    s.SdcDateTime = now.Local();
    s.LastInvoiceNumber = lastInvoiceNumber();
    s.ProtocolVersion = "1.0.0.0";
    s.SecureElementVersion = "";
    s.HardwareVersion = "";
    s.UID = "";
    s.TaxCoreAPI = "";
    s.SoftwareVersion = d_.Settings->Version();
    s.Make = d_.Settings->Make();
    s.Model = d_.Settings->Model();
    s.DeviceSerialNumber = d_.Config->MRC();
    s.SupportedLanguages = d_.Languages ? d_.Languages() : std::vector<std::string>{};
    s.MSSC = d_.Problems ? d_.Problems() : std::vector<std::string>{};
    // An empty list is set at once, so without usable tax groups AllTaxRates is empty rather than
    // null, while CurrentTaxRates stays null.
    s.AllTaxRates.emplace();
    auto& gsc = s.GSC.emplace();
    auto add = [&](std::string_view c) { gsc.emplace_back(c); };

    const bool configured = bool(d_.Config->Check());
    if (d_.Card->IsCardPresent()) {
        auto audit = AuditRequired();
        if (!audit) return Fail(StatusFailed(audit.error()));
        auto version = d_.Card->APIVersion();
        if (!version) {
            logging::Warn("Couldn't get the secure element version", {{"err", version.error()}});
            return Fail(StatusFailed(version.error()));
        }
        s.SecureElementVersion = *version;
        auto cert = d_.Card->CertificateInfo();
        s.UID = cert ? cert->Subject.SerialNumber : std::nullopt;
        s.AuditRequired = *audit;
        if (d_.Card->CheckPINEntered()) {
            s.IsPinRequired = false;
            add(code::PinOK);
        } else {
            s.IsPinRequired = true;
            add(code::PinRequired);
        }
        // Reported only with a card present; without one, CardNotPresent stands alone for both.
        if (!configured) add(code::NotConfigured);
        if (*audit) add(code::AuditRequired);
        if (cert && CertificateExpired(cert->EndDate(), now)) add(code::CertificateExpired);
    } else {
        add(code::CardNotPresent);
    }

    // One reading serves both limits, so the two codes cannot contradict each other: 1 MiB gives
    // both, 19 only the first.
    const int64_t freeMB = d_.FreeMB(d_.Store->DataDir());
    if (Below(freeMB, kLittleFreeMB)) add(code::LittleFreeSpace);
    // One condition covers both causes, so the code appears once even when the disk is full and an
    // invoice waits.
    if (Below(freeMB, kDiskFullMB) || unstored) add(code::DiskFull);
    add(d_.Online && d_.Online() ? code::InternetAvailable : code::InternetUnavailable);

    if (configured) {
        // Both a failed read and a null pointer leave the tax rates as they were set above.
        if (auto groups = d_.Config->TaxGroups(); groups && *groups) {
            s.AllTaxRates = **groups;
            s.CurrentTaxRates = tax::CurrentTaxGroup(**groups, now);
        }
        s.IsPinRequired = PinRequired();
        s.HardwareVersion = "";
        std::string base = d_.BaseURI ? d_.BaseURI() : std::string();
        // A configured device with no known address reports null; an unconfigured one keeps the
        // empty string set above.
        s.TaxCoreAPI = base.empty() ? std::nullopt : std::optional<std::string>(std::move(base));
    }
    return s;
}

}  // namespace kvirn::esdc::status
