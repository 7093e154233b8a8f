/*
 * Carries out the commands TaxCore sends, one Executor for each command type. Configuration
 * commands parse their payload and store it as a file, the Secure Element command goes to the
 * card, and the public key command triggers a reload. End Audit does the most: under the fiscal
 * lock it hands the proof to the card and, once that is accepted, clears the audited packages and
 * writes the records, then tells listeners after the lock is released. The factories at the end
 * check the required dependencies, so the executors use them without further checks.
 */
#include "taxcore/commands/executors.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/audit_records.hpp"
#include "esdc/store/marks.hpp"
#include "taxcore/audit/cleanup.hpp"
#include "taxcore/audit/records.hpp"

namespace kvirn::taxcore::commands {

namespace store = esdc::store;
using model::Command;
using model::CommandType;

namespace {

// One configuration file written from a command's payload.
template <class T>
class ConfigExecutor final : public Executor {
public:
    using Parse = Result<T> (*)(std::string_view payload);

    ConfigExecutor(std::string_view typ, std::string_view file, std::shared_ptr<store::Store> st, Parse parse)
        : typ_{std::string(typ)}, file_(file), store_(std::move(st)), parse_(parse) {}

    Result<bool> Execute(const Command& c) override {
        // A missing payload is parsed as empty text. Parsing comes before Persist, so a payload
        // that does not parse leaves the stored file as it was.
        auto value = parse_(c.Payload.value_or(""));
        if (!value) return Fail(Wrapf(value.error(), "couldn't parse {} payload", typ_.Name()));
        TRY(store_->Persist(store::ConfigDir, file_, *value));
        return true;
    }
    bool Initialized() override {
        auto exists = store_->Exists(store::ConfigDir, file_);
        // A failed look-up counts as not initialized, the same as a missing file.
        return exists && *exists;
    }
    bool RefreshConfiguration() override { return true; }
    CommandType Type() const override { return typ_; }

private:
    const CommandType typ_;
    const std::string file_;
    const std::shared_ptr<store::Store> store_;
    const Parse parse_;
};

template <class T>
Result<T> DecodeJSON(std::string_view payload) {
    // Decoding starts from a fresh value and not from the stored one, so nothing of the previous
    // configuration carries over into the new file.
    T v{};
    TRY(json::Unmarshal(payload, v));
    return v;
}

// A time server or verification URL: the text itself, refused when blank so a broken command
// cannot take the stored address away.
Result<std::string> NonBlankText(std::string_view payload) {
    if (text::TrimSpace(payload).empty()) return Fail(Error::New("empty payload"));
    // Blanks are trimmed for the check only; the text is stored exactly as it came.
    return std::string(payload);
}

class SecureElement final : public Executor {
public:
    explicit SecureElement(std::shared_ptr<commands::Card> card) : card_(std::move(card)) {}

    Result<bool> Execute(const Command& c) override {
        // Bad Base64 ends the command here, before the card is touched.
        auto data = TRY(codec::DecodeBase64(c.Payload.value_or("")));
        if (auto r = card_->ExecuteSECommand(data); !r)
            return Fail(Wrap(r.error(), "Error while executing Secure Element command"));
        return true;
    }
    // No file records that this command ran, so there is no state that could count as initialized.
    bool Initialized() override { return false; }
    bool RefreshConfiguration() override { return false; }
    CommandType Type() const override { return {std::string(CommandType::SecureElementCommand)}; }

private:
    std::shared_ptr<commands::Card> card_;
};

class TaxCorePublicKey final : public Executor {
public:
    explicit TaxCorePublicKey(std::function<void()> reload) : reload_(std::move(reload)) {}

    // The payload is ignored: the command is only a signal to run `reload_`, and it reports
    // success once that returns.
    Result<bool> Execute(const Command&) override {
        reload_();
        return true;
    }
    bool Initialized() override { return false; }
    bool RefreshConfiguration() override { return false; }
    CommandType Type() const override { return {std::string(CommandType::TaxCorePublicKey)}; }

private:
    std::function<void()> reload_;
};

using audit::kEndAuditRecord;
using audit::kProofWaitRecord;
using audit::kStartAuditRecord;

// Ends an audit cycle with the proof from TaxCore. Execute holds the lock and publishes; close
// talks to the card and writes the records; removePackages clears what the cycle covered.
class EndAudit final : public Executor {
public:
    explicit EndAudit(EndAuditDeps d) : d_(std::move(d)) {}

    Result<bool> Execute(const Command& c) override {
        // Stays empty when the card refuses the proof, and then neither the event nor the callback
        // below is fired.
        std::optional<model::AmountStatus> after;
        {
            std::lock_guard lock(d_.FiscalLock);
            // On an error TRY returns from Execute, and the guard frees the lock on the way out.
            TRY(close(c, after));
        }
        // Published once the fiscal lock is free, so a listener may sign or audit.
        if (after) d_.Bus->Publish(events::AmountStatusChange{*after});
        // The callback is optional and, like the event, runs outside the lock.
        if (after && d_.Cleared) d_.Cleared();
        return true;
    }
    bool Initialized() override { return false; }
    bool RefreshConfiguration() override { return false; }
    CommandType Type() const override { return {std::string(CommandType::EndProofOfAudit)}; }

private:
    static Error failed(const Error& e) { return Wrap(e, "Couldn't execute End Audit command"); }

    // Under the fiscal lock. `after` is set when the card accepted the proof.
    Result<void> close(const Command& c, std::optional<model::AmountStatus>& after) {
        auto proof = TRY(codec::DecodeBase64(c.Payload.value_or("")));
        // The first reading is only logged, but a card that cannot give it stops the command
        // before the proof is used.
        auto before = d_.Card->AmountStatus();
        if (!before) return Fail(failed(before.error()));
        logging::Debug("AmountStatus before End Audit", {{"status", before->String()}});

        auto accepted = d_.Card->EndAudit(proof);
        if (!accepted) return Fail(failed(accepted.error()));
        if (!*accepted) return {};  // refused: TaxCore still learns the command was processed

        // Read again because accepting the proof may change the amounts; this second reading goes
        // into the record and the event.
        auto status = d_.Card->AmountStatus();
        if (!status) return Fail(failed(status.error()));
        logging::Debug("AmountStatus after End Audit", {{"status", status->String()}});

        // An error here ends the command with `after` still unset, so no change is announced.
        TRY(removePackages());

        // From here on failures are only logged, so `after` is set even if a record could not be
        // removed or written.
        if (auto r = d_.Store->Remove(store::AuditDir, kProofWaitRecord); !r)
            logging::Warn("Error while removing the Proof of Audit request record", {{"err", r.error()}});
        model::EndAuditRecord record{model::LocalOf(d_.Now()), status->SumDecimal()};
        if (auto r = d_.Store->Persist(store::AuditDir, kEndAuditRecord, record); !r)
            logging::Error("Couldn't save EndAuditRecord", {{"err", r.error()}});
        after = *status;
        return {};
    }

    Result<void> removePackages() {
        auto exists = d_.Store->Exists(store::AuditDir, kStartAuditRecord);
        // Without a Start Audit record there is no range of numbers, so no package can be matched
        // to this cycle.
        if (!exists || !*exists) {
            logging::Debug("No unapproved Audit Packages for this Audit Cycle");
            return {};
        }
        model::StartAudit range;
        if (auto r = d_.Store->Retrieve(store::AuditDir, kStartAuditRecord, range); !r)
            return Fail(Wrap(r.error(), "Could't read Start Audit record"));
        logging::Debug("Removing audit packages", {{"from", range.StartNumber}, {"to", range.EndNumber}});
        auto subject = TRY(d_.Card->Subject());
        const std::string uid = subject.UID();
        // Without a KeepDays callback the clean-up gets 0 days.
        const audit::Cleanup cleanup{d_.Store, d_.KeepDays ? d_.KeepDays() : 0, d_.Now};

        // One listing per folder instead of a look-up per number: the fiscal lock is held.
        const std::pair<store::Folder, std::set<std::string>> folders[] = {
            {store::UnapprovedDir, packageNames(store::UnapprovedDir)}, {store::PendingDir, packageNames(store::PendingDir)}};
        // Bounds the loop, since the range comes from a stored record and the fiscal lock is held.
        // Starting at 100, `last` is at most 100 + kMaxEndAuditSpan. The sum is formed only where
        // it cannot overflow; nearer the maximum, the int64_t limit itself keeps the range shorter
        // than the span.
        int64_t last = range.EndNumber;
        if (range.StartNumber <= std::numeric_limits<int64_t>::max() - kMaxEndAuditSpan)
            last = std::min(last, range.StartNumber + kMaxEndAuditSpan);
        // Kept before the packages go: what the clean-up removes stays shown as audited.
        if (auto r = store::MarkAudited(*d_.Store, last); !r)
            logging::Error("Couldn't record the audited counters", {{"through", last}, {"err", r.error()}});
        // Both ends are included, and a range whose start lies beyond `last` runs no pass at all.
        for (int64_t n = range.StartNumber; n <= last; ++n) {
            // The UID appears twice in a package name: for AB12CD34 and counter 7 it is
            // "AB12CD34-AB12CD34-7".
            const std::string name = fmt::format("{}-{}-{}", uid, uid, n);
            for (const auto& [folder, names] : folders)
                if (names.contains(name)) cleanup.Package(folder, name);
            // Leaves before ++n could overflow when `last` is the largest int64_t; the loop
            // condition alone would never become false there.
            if (n == std::numeric_limits<int64_t>::max()) break;
        }
        // The record goes last, so an earlier return, such as an unreadable card subject, leaves
        // the range on disk for a later command.
        if (auto r = d_.Store->Remove(store::AuditDir, kStartAuditRecord); !r)
            logging::Warn("Error while removing Start Audit record", {{"err", r.error()}});
        return {};
    }

    // The package names (without ".json") in the folder; none when it cannot be listed.
    std::set<std::string> packageNames(store::Folder folder) const {
        std::set<std::string> out;
        auto files = d_.Store->JSONFiles(folder);
        if (!files) return out;
        // Stems are compared, so the set holds names in the form that removePackages builds.
        for (const auto& f : *files)
            if (audit::HasJSONExt(f.Name)) out.insert(std::string(audit::Stem(f.Name)));
        return out;
    }

    EndAuditDeps d_;
};

}  // namespace

std::vector<std::shared_ptr<Executor>> ConfigExecutors(std::shared_ptr<store::Store> st) {
    using model::Environment;
    using model::TaxGroup;
    // All four share one store and differ in file and parser: tax rates and environment are
    // decoded as JSON, while the two addresses are kept as plain text.
    return {
        std::make_shared<ConfigExecutor<model::List<TaxGroup>>>(CommandType::AllTaxRates, "tax-groups.json", st,
                                                                 &DecodeJSON<model::List<TaxGroup>>),
        std::make_shared<ConfigExecutor<std::string>>(CommandType::UpdateNTPServiceUrl, "ntp.json", st, &NonBlankText),
        std::make_shared<ConfigExecutor<std::string>>(CommandType::UpdateVerificationURL, "verification-url.json", st,
                                                      &NonBlankText),
        std::make_shared<ConfigExecutor<Environment>>(CommandType::TaxCoreConfiguration, "environment.json", st,
                                                      &DecodeJSON<Environment>),
    };
}

Result<std::shared_ptr<Executor>> NewSecureElement(std::shared_ptr<commands::Card> card) {
    // Refused here because Execute calls the card without a null check.
    if (!card) return Fail(Error::New("commands: SecureElement needs a Card"));
    return std::make_shared<SecureElement>(std::move(card));
}

Result<std::shared_ptr<Executor>> NewTaxCorePublicKey(std::function<void()> reload) {
    // Calling an empty std::function throws, so it is turned away before an executor exists.
    if (!reload) return Fail(Error::New("commands: TaxCorePublicKey needs Reload"));
    return std::make_shared<TaxCorePublicKey>(std::move(reload));
}

// KeepDays and Cleared are not required here; both are tested where they are used.
Result<std::shared_ptr<Executor>> NewEndAudit(EndAuditDeps d) {
    if (!d.Card) return Fail(Error::New("commands: EndAudit needs a Card"));
    if (!d.Store) return Fail(Error::New("commands: EndAudit needs a Store"));
    if (!d.Bus) return Fail(Error::New("commands: EndAudit needs a Bus"));
    if (!d.Now) return Fail(Error::New("commands: EndAudit needs Now"));
    return std::make_shared<EndAudit>(std::move(d));
}

}  // namespace kvirn::taxcore::commands
