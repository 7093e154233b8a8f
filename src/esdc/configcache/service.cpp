/*
 * Keeps what the store holds for the card in memory and hands it out only while a card is present.
 * Init loads just the serial number; the four configuration items stay empty until Refresh reads
 * them, and Clear empties them again. Both publish Configured after releasing mu_. That lock
 * guards the cached items and the serial number, while a second one, taken before it, keeps whole
 * serial loads apart. Audit parameters bypass the cache and come from disk at each call.
 */
#include "esdc/configcache/service.hpp"

#include <sys/random.h>

#include <ctime>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::configcache {

namespace {

constexpr std::string_view serialFile = "serial.json";
constexpr std::string_view auditParamsFile = "audit-params.json";

// "audit-params.json": the record with the two switches earlier installations wrote.
struct auditParamsRecord {
    // These defaults stand when the file is absent.
    int64_t AuditInterval = 20;
    int64_t SubmitAtOnce = 30;
    // Optional, so that a switch that was never written differs from one set to false and causes
    // no warning.
    std::optional<bool> KeepUnapproved;
    std::optional<bool> AuditDisabled;

    static const json::RecordTable& JsonTable() {
        using R = auditParamsRecord;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::AuditInterval>("auditInterval"),
            json::Field<R, &R::SubmitAtOnce>("submitAtOnce"),
            json::Field<R, &R::KeepUnapproved>("keepUnapproved"),
            json::Field<R, &R::AuditDisabled>("auditDisabled"),
        };
        static const json::RecordTable t{"model.AuditParams", f};
        return t;
    }
};

}  // namespace

// Each random byte picks a character by its remainder modulo 36: 200 leaves 20, which is U, and 30
// leaves 30, which is 4.
std::string NewSerial() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char b[12];
    // An error and a short read both end in the fallback to the clock.
    if (::getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
        std::string out;
        for (unsigned char c : b) out += alphabet[c % alphabet.size()];
        return out;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

Result<std::unique_ptr<Service>> New(Service::Deps deps) {
    // Names the first unset member in this order: with Store and Bus both unset the error says
    // Store. An empty CardPresence would otherwise throw only later, when check calls it.
    const char* unset = !deps.Settings       ? "Settings"
                        : !deps.Store        ? "Store"
                        : !deps.Bus          ? "Bus"
                        : !deps.CardPresence ? "CardPresence"
                                             : nullptr;
    if (unset) return Fail(Errorf("configcache: missing {}", unset));
    return std::unique_ptr<Service>(new Service(std::move(deps)));
}

Service::Service(Deps deps) : d_(std::move(deps)) {}

void Service::Init() { loadSerial(); }

// Must be called without mu_, which it takes itself, and only for the assignments, so readers
// don't wait for the disk. A file that is unreadable or holds an empty serial is treated like a
// missing one: a new number replaces it, and MRC() changes with it.
void Service::loadSerial() {
    std::lock_guard load(serialLoadMu_);
    if (d_.Store->ExistsRoot(serialFile)) {
        std::optional<std::string> s;
        auto r = d_.Store->RetrieveRoot(serialFile, s);
        // An empty serial would make the registration code change at every answer.
        if (r && s && !s->empty()) {
            std::unique_lock lock(mu_);
            serial_ = std::move(*s);
            return;
        }
        // A read that worked but gave no usable number has no error to log.
        if (r) logging::Warn("Failed to read serial number");
        else logging::Warn("Failed to read serial number", {{"err", r.error()}});
    }
    std::string fresh = NewSerial();
    {
        std::unique_lock lock(mu_);
        serial_ = fresh;
    }
    // When storing fails the new number stays in use in memory, but a later load won't find it on
    // disk.
    if (auto r = d_.Store->PersistRoot(serialFile, fresh); !r)
        logging::Warn("Failed to store serial number", {{"err", r.error()}});
}

void Service::Refresh() {
    logging::Debug("Refreshing configuration");
    checkParameters();
    {
        // Held across all four reads, so a reader gets the old set or the new one and never a
        // half-filled cache. Items are independent: one that can't be read stays empty, and the
        // others are still loaded.
        std::unique_lock lock(mu_);
        environment_.reset();
        taxGroups_.reset();
        verificationURL_.reset();
        ntp_.reset();

        auto warn = [](const Error& e) { logging::Warn(e.Text()); };
        std::optional<std::string> ntp;
        if (auto r = d_.Store->Retrieve(store::ConfigDir, "ntp.json", ntp); !r) warn(r.error());
        else ntp_ = std::move(ntp);

        // Unlike the other three this is not optional: a read without error always counts as
        // present.
        model::Environment env;
        if (auto r = d_.Store->Retrieve(store::ConfigDir, "environment.json", env); !r) warn(r.error());
        else environment_ = std::make_shared<const model::Environment>(std::move(env));

        // A read can succeed and still give no list; taxGroups_ then stays empty and TaxGroups()
        // refuses.
        std::optional<std::vector<model::TaxGroup>> groups;
        if (auto r = d_.Store->Retrieve(store::ConfigDir, "tax-groups.json", groups); !r) warn(r.error());
        else if (groups) taxGroups_ = std::make_shared<const std::vector<model::TaxGroup>>(std::move(*groups));

        std::optional<std::string> url;
        if (auto r = d_.Store->Retrieve(store::ConfigDir, "verification-url.json", url); !r) warn(r.error());
        else verificationURL_ = std::move(url);
    }
    // From here mu_ must be free: loadSerial locks it, and so do the getters behind Initialized().
    loadSerial();
    d_.Bus->Publish(events::Configured{Initialized()});
}

// Logged only; neither stops a refresh.
void Service::checkParameters() const {
    if (auto p = d_.Settings->PKCS11Paths(); !p) logging::Error("PKCS#11 provider library doesn't exist", {{"err", p.error()}});
    std::string tmpl = d_.Settings->Path(d_.Settings->Get()->Journal.Template);
    // An empty path is not reported.
    if (!tmpl.empty() && !fsx::Exists(tmpl)) logging::Error("Template does not exist", {{"path", tmpl}});
}

void Service::Clear() {
    {
        std::unique_lock lock(mu_);
        environment_.reset();
        taxGroups_.reset();
        verificationURL_.reset();
        ntp_.reset();
    }
    // Published after the lock is released, so a subscriber can call the getters.
    d_.Bus->Publish(events::Configured{false});
    logging::Debug("Clear", {{"service", "config"}});
}

// Called under the read lock: the card service's lock comes after this one.
Error Service::check(bool present) const {
    // The card comes first: with the environment loaded but the card pulled out, the caller gets
    // the card's error and not the cached data. An empty Error means the item may be handed out.
    if (auto r = d_.CardPresence(); !r) return sdcerr::ConfigurationMissing(r.error());
    if (present) return {};
    return sdcerr::ConfigurationMissing();
}

Result<std::shared_ptr<const model::Environment>> Service::Environment() const {
    // The lock spans both the check and the copy of the pointer, so the item can't vanish in
    // between. The caller's copy keeps its record alive after a Refresh or Clear.
    std::shared_lock lock(mu_);
    if (Error e = check(environment_ != nullptr)) return Fail(e);
    return environment_;
}

Result<std::shared_ptr<const std::vector<model::TaxGroup>>> Service::TaxGroups() const {
    std::shared_lock lock(mu_);
    if (Error e = check(taxGroups_ != nullptr)) return Fail(e);
    return taxGroups_;
}

Result<std::string> Service::VerificationURL() const {
    std::shared_lock lock(mu_);
    if (Error e = check(verificationURL_.has_value())) return Fail(e);
    // Copied while the lock is held, as a Refresh replaces the string.
    return *verificationURL_;
}

Result<std::string> Service::NTP() const {
    std::shared_lock lock(mu_);
    if (Error e = check(ntp_.has_value())) return Fail(e);
    return *ntp_;
}

Result<void> Service::Check() const {
    // Each getter locks and asks for the card by itself, so mu_ must not be held here, and a
    // Refresh may fall between two of them. The first error ends the check.
    TRY(Environment());
    TRY(TaxGroups());
    TRY(NTP());
    TRY(VerificationURL());
    return {};
}

bool Service::Initialized() const { return Check().has_value(); }

std::string Service::MRC() const {
    std::string serial;
    {
        std::shared_lock lock(mu_);
        serial = serial_;
    }
    // Before a serial has been loaded each call makes up a number that is not kept, so two calls
    // give different codes. Run Init first.
    if (serial.empty()) serial = NewSerial();
    return d_.Settings->RegistrationCode() + "-" + serial;
}

model::AuditParams Service::AuditParams() {
    auditParamsRecord rec;
    // Without a card root the file counts as absent.
    if (auto exists = d_.Store->Exists(store::ConfigDir, auditParamsFile); exists && *exists) {
        if (auto r = d_.Store->Retrieve(store::ConfigDir, auditParamsFile, rec); !r) {
            logging::Error("Failed to read configuration", {{"err", r.error()}});
            // A failed read may have filled part of rec, so the defaults are given afresh.
            return model::AuditParams{20, 30};
        }
    }
    if (rec.KeepUnapproved && !*rec.KeepUnapproved) {
        // The file is read at each call, but this warning appears once in the life of the service.
        std::call_once(keepUnapprovedOnce_, [] {
            logging::Warn(
                "keepUnapproved=false in audit-params.json is ignored: audit packages are kept until a proof of audit "
                "covers them");
        });
    }
    if (rec.AuditDisabled && *rec.AuditDisabled) {
        std::call_once(auditDisabledOnce_, [] {
            logging::Warn("auditDisabled=true in audit-params.json is ignored: the proof of audit is always requested");
        });
    }
    if (rec.AuditInterval >= 1 && rec.AuditInterval <= 4) {
        std::call_once(intervalOnce_, [&] {
            logging::Warn(fmt::format("auditInterval={} in {} is below the minimum; using {} minutes", rec.AuditInterval,
                                      auditParamsFile, 5));
        });
    }
    return model::AuditParams{rec.AuditInterval, rec.SubmitAtOnce};
}

}  // namespace kvirn::esdc::configcache
