// The proof-of-audit request, its range and wait records, and the recovery when no proof comes.
#include <charconv>

#include <fmt/format.h>

#include "lib/codec/codec.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/audit/payload.hpp"
#include "taxcore/client/error.hpp"

namespace kvirn::taxcore::audit {

namespace store = esdc::store;
using namespace std::chrono_literals;

namespace {

// Shortest time between two proof requests from StartAudit.
constexpr auto kProofEvery = 300s;
// Serves two ends in Late: how long a wait must last to be late, and how recent the last request
// must be for the wait to still count.
constexpr auto kWaitLate = 7200s;
// Pause after a complete resend pass before a new one may begin.
constexpr auto kPassEvery = 21600s;
// Audit data must have been left unmodified this long before recreateLost looks for its package.
constexpr int64_t kDataAgeMs = 600'000;

// Accepts lower case only, so names must be lower-cased before they reach Counter.
bool AlNum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The counter of a lower-cased package file name "<uid>-<uid>-<counter>.json".
std::optional<int64_t> Counter(std::string_view name) {
    if (!name.ends_with(".json")) return std::nullopt;
    name = Stem(name);
    size_t i = 0;
    // Walks over the two uid parts, each of which must be non-empty and end in a dash.
    // "ab12-cd34-57.json" leaves "57" as the digits, while "ab12-57.json" fails in the second
    // round because no dash follows.
    for (int part = 0; part < 2; ++part) {
        const size_t from = i;
        while (i < name.size() && AlNum(name[i])) ++i;
        if (i == from || i >= name.size() || name[i] != '-') return std::nullopt;
        ++i;
    }
    const std::string_view digits = name.substr(i);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    // The characters are known to be digits by now, so the error left is a number too large for
    // int64_t, which reads as 0.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc{}) return 0;
    return v;
}

model::OffsetTime Stamp(const model::Instant& t) { return {t, t.Offset()}; }

// YYYY-MM-DD hh:mm:ss at the time's own offset.
std::string Plain(const model::OffsetTime& t) {
    const auto l = model::LocalOf(t.instant.SysTime(), t.offset);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.Year(), l.Month(), l.Day(), l.Hour(), l.Minute(),
                       l.Second());
}

// True when the wait has lasted two hours or more and the last request is less than two hours old.
// With since 10:00 and last 11:58, 12:05 is late; 14:00 is not, as the last request is then too
// old for the wait to count.
bool Late(const model::Instant& since, const model::Instant& last, const model::Instant& now) {
    return now.Sub(since) >= kWaitLate && now.Sub(last) < kWaitLate;
}

}  // namespace

// Asks for the amounts before starting the audit, so Sum and Limit are those reported before the
// start command. If the status fails, the start command is not sent.
Result<model::ProofOfAuditRequest> NewProofOfAuditRequest(Starter& starter) {
    auto status = starter.AmountStatus();
    if (!status) return Fail(Wrap(status.error(), "Error while executing Start Audit command"));
    logging::Debug("AmountStatus", {{"status", status->String()}});
    auto answer = starter.StartAudit();
    if (!answer) return Fail(Wrap(answer.error(), "Error while executing Start Audit command"));
    return model::ProofOfAuditRequest{codec::Base64(std::span<const uint8_t>(*answer)), status->Sum, status->Limit};
}

Result<std::optional<model::StartAudit>> StartAuditRange(const std::function<bool()>& inProgress,
                                                         const std::vector<std::string>& folders) {
    // Zero stands for no counter seen yet. Counters 12, 7 and 30 give the range 7 to 30, across
    // all folders together.
    int64_t low = 0, high = 0;
    for (const auto& folder : folders) {
        auto entries = TRY(store::ListDir(folder));  // a missing folder lists as empty
        for (const auto& e : entries) {
            // Checked at each entry, so a long listing is given up as soon as an audit is in
            // progress. The caller gets the same empty result as when no package was found.
            if (inProgress && inProgress()) return std::optional<model::StartAudit>{};
            auto n = Counter(text::AsciiLower(e.Name));
            if (!n) continue;
            if (low == 0 || *n < low) low = *n;
            if (*n > high) high = *n;
        }
    }
    if (low == 0 && high == 0) return std::optional<model::StartAudit>{};
    return std::optional<model::StartAudit>{model::StartAudit{low, high}};
}

Result<model::ProofOfAuditRequest> Service::ProofOfAuditRequest() { return NewProofOfAuditRequest(*deps_.Card); }

// Stores the counter range of the unapproved packages. False means nothing was stored, either
// because no range was found or because an audit is in progress.
Result<bool> Service::RecordUnapproved() {
    const std::string dir = TRY(deps_.Store->DirPath(store::UnapprovedDir));
    auto range = TRY(StartAuditRange(deps_.InProgress, {dir}));
    if (!range) return false;
    TRY(deps_.Store->Persist(store::AuditDir, kStartAuditRecord, *range));
    return true;
}

// Records the unapproved range, gets the request from the card, sends it and notes the wait. Most
// obstacles are logged and end the run without an error; a failure while building the card's
// request is returned to the caller.
Result<void> Service::StartAudit() {
    {
        std::lock_guard lock(mu_);
        if (lastProof_ && systemNow() - *lastProof_ < kProofEvery) {
            logging::Debug(fmt::format("Proof of Audit was requested less than {} minutes ago", 5));
            return {};
        }
    }
    model::ProofOfAuditRequest request;
    {
        // Held over both the range record and the card commands, so other holders of this lock
        // cannot come between them. The block ends before the network call, which therefore does
        // not keep them waiting.
        std::lock_guard fiscal(deps_.FiscalLock);
        auto recorded = RecordUnapproved();
        if (!recorded) {
            logging::Warn("Couldn't record Audit Packages waiting for approval", {{"err", recorded.error()}});
            return {};
        }
        if (!*recorded) {
            logging::Debug("No unapproved Audit Packages found");
            return {};
        }
        request = TRY(ProofOfAuditRequest());
    }
    logging::Debug("Requesting Proof of Audit");
    {
        std::lock_guard lock(mu_);
        // Set before sending, so a request that fails on the network also uses up the five
        // minutes. Runs that stopped earlier, for want of packages or on a card error, do not.
        lastProof_ = systemNow();
    }
    if (!deps_.TaxCore) return {};
    if (auto r = deps_.TaxCore->RequestProofOfAudit(request); !r) {
        // A lost connection is left out of the error log; the run still ends without noting a
        // wait.
        if (!IsConnectionProblem(r.error())) logging::Error("Error while requesting Proof of Audit", {{"err", r.error()}});
        return {};
    }
    logging::Debug("Proof of Audit request successful");
    noteWaiting();
    return {};
}

// Returns nothing both when no record exists and when it cannot be read, so callers treat an
// unreadable record as no wait.
std::optional<model::ProofWait> Service::proofWait() const {
    auto exists = deps_.Store->Exists(store::AuditDir, kProofWaitRecord);
    if (!exists || !*exists) return std::nullopt;
    model::ProofWait wait;
    if (auto r = deps_.Store->Retrieve(store::AuditDir, kProofWaitRecord, wait); !r) {
        // The record may vanish between the existence check and the read, which is not worth a
        // warning.
        if (!IsNotExist(r.error()))
            logging::Warn("Couldn't read the Proof of Audit request record", {{"err", r.error()}});
        return std::nullopt;
    }
    return wait;
}

void Service::storeWait(const model::ProofWait& wait) const {
    if (auto r = deps_.Store->Persist(store::AuditDir, kProofWaitRecord, wait); !r)
        logging::Warn("Couldn't record the Proof of Audit request", {{"err", r.error()}});
}

void Service::noteWaiting() {
    const model::Instant t = now();
    auto wait = proofWait();
    // A new wait begins when there is none or the last request is two hours old or more; otherwise
    // Since and Resent are kept and only Last moves. Requests at 10:00, 11:30 and 13:00 share
    // Since 10:00, and one at 15:00 starts afresh.
    if (!wait || t.Sub(wait->Last.instant) >= kWaitLate) wait = model::ProofWait{Stamp(t), Stamp(t), std::nullopt};
    wait->Last = Stamp(t);
    storeWait(*wait);
}

bool Service::ProofLate() {
    auto wait = proofWait();
    return wait && Late(wait->Since.instant, wait->Last.instant, now());
}

void Service::setResendAfter(std::string cursor) {
    std::lock_guard lock(mu_);
    resendAfter_ = std::move(cursor);
}

// Acts only on a late wait, and in a fixed order: pending packages are left to go first, then lost
// packages are created again, and only when there were none are the unapproved ones resent. A
// resend may take several calls, with resendAfter_ holding the place between them.
void Service::RecoverStuck() {
    auto wait = proofWait();
    if (!wait) {
        // With no wait the place in an unfinished pass is forgotten, so the next wait resends from
        // the first package.
        setResendAfter({});
        return;
    }
    const model::Instant t = now();
    if (!Late(wait->Since.instant, wait->Last.instant, t)) return;
    if (auto n = PendingCount(); n && *n > 0) return;
    if (const size_t made = recreateLost(t); made > 0) {
        logging::Warn("No Proof of Audit since " + Plain(wait->Since) +
                          "; created missing Audit Packages again from the audit data",
                      {{"packages", made}});
        return;
    }
    std::string cursor;
    {
        // The cursor is copied out so that mu_ is not held during the resend, which goes over the
        // network.
        std::lock_guard lock(mu_);
        cursor = resendAfter_;
    }
    // The six-hour pause applies only to starting a new pass. A non-empty cursor means a pass is
    // under way, and it continues at once.
    if (cursor.empty() && wait->Resent && t.Sub(wait->Resent->instant) < kPassEvery) return;
    auto [next, complete] = resend(cursor, wait->Since);
    setResendAfter(next);
    if (!complete) return;
    // Read again because a proof request during the pass may have moved Last; storing the older
    // copy would undo that.
    auto again = proofWait();
    if (!again) again = wait;
    // Stamped only after a complete pass, with the time at which this call began.
    again->Resent = Stamp(t);
    storeWait(*again);
}

bool Service::hasPackage(const std::string& fileName) const {
    for (auto folder : {store::PendingDir, store::UnapprovedDir, store::RejectedDir}) {
        auto e = deps_.Store->Exists(folder, fileName);
        if (e && *e) return true;
    }
    return false;
}

// Compares the stored audit data with the package folders and rebuilds what is missing, returning
// how many were created. A file that fails is logged and skipped, so one bad record does not hold
// up the others.
size_t Service::recreateLost(const model::Instant& t) {
    auto files = deps_.Store->JSONFiles(store::AuditDataDir);
    if (!files) {
        logging::Warn("Couldn't list the audit data", {{"err", files.error()}});
        return 0;
    }
    size_t made = 0;
    for (const auto& f : *files) {
        // The cheap age test comes first and spares up to three folder lookups. Recent data is
        // passed over since its package may still be on the way.
        if (f.ModTime > t.UnixMilli() - kDataAgeMs || hasPackage(f.Name)) continue;
        const std::string name(Stem(f.Name));
        model::AuditData data;
        if (auto r = store::ReadJSON(f.Path, data); !r) {
            logging::Warn("Couldn't read the audit data of a missing Audit Package", {{"package", name}, {"err", r.error()}});
            continue;
        }
        // Starts as a failure, which stands if the data lacks its request or its result.
        Result<void> created = Fail(Error::New("audit: incomplete audit data"));
        if (data.Request && data.Result) {
            auto payload = Encode(*data.Request, *data.Result);
            created = payload ? CreateFromJSON(*payload, name) : Result<void>(Fail(payload.error()));
        }
        if (!created) {
            logging::Error("Couldn't create a missing Audit Package again", {{"package", name}, {"err", created.error()}});
            continue;
        }
        logging::Warn("Audit Package was missing; created it again from the audit data", {{"package", name}});
        ++made;
    }
    return made;
}

// Sends unapproved packages again, starting after cursor, and returns the new cursor with whether
// the pass reached the end. submit_ is held throughout, so no other holder of it submits
// meanwhile.
std::pair<std::string, bool> Service::resend(std::string cursor, const model::OffsetTime& since) {
    std::lock_guard run(submit_);
    auto files = deps_.Store->JSONFiles(store::UnapprovedDir);
    if (!files) {
        logging::Warn("Couldn't list the Audit Packages waiting for the Proof of Audit", {{"err", files.error()}});
        return {cursor, false};
    }
    // An empty cursor marks the start of a pass, so the warning is not repeated when a later call
    // continues it.
    if (cursor.empty() && !files->empty())
        logging::Warn("No Proof of Audit since " + Plain(since) +
                          "; sending the Audit Packages waiting for it again",
                      {{"packages", files->size()}});
    int64_t budget = batchSize();
    for (const auto& f : *files) {
        // Needs the files in ascending name order. With cursor "b.json", "a.json" and "b.json" are
        // skipped and "c.json" is next.
        if (f.Name <= cursor) continue;
        // Stops before touching f, so the cursor still names the last package dealt with and the
        // next call resumes at f.
        if (budget <= 0 || inProgress() || !deps_.TaxCore) return {cursor, false};
        model::AuditPackage pkg;
        if (auto r = store::ReadJSON(f.Path, pkg); !r) {
            logging::Warn("Couldn't read an Audit Package waiting for the Proof of Audit",
                          {{"package", f.Name}, {"err", r.error()}});
            // Moves past an unreadable file without spending budget; otherwise each call would
            // stop at the same file.
            cursor = f.Name;
            continue;
        }
        auto answer = deps_.TaxCore->SubmitAuditPackage(pkg);
        // Leaves the cursor in place, so this same package is the first one tried next time.
        if ((!answer && IsConnectionProblem(answer.error())) || (answer && answer->Status == 1)) return {cursor, false};
        if (!answer) {
            logging::Warn("Couldn't send an Audit Package again", {{"package", f.Name}, {"err", answer.error()}});
        } else {
            if (answer->Status != 4)
                logging::Warn("TaxCore did not verify an Audit Package sent again",
                              {{"package", f.Name}, {"status", answer->String()}});
            // Commands in the answer are carried out whatever its status, as long as the pass was
            // not stopped above.
            execute(answer->Commands);
        }
        // Reached after a refused package too: it costs budget and is not tried again until the
        // next pass.
        --budget;
        cursor = f.Name;
    }
    // The empty cursor makes the next pass begin at the first package, and true lets RecoverStuck
    // stamp Resent.
    return {std::string{}, true};
}

}  // namespace kvirn::taxcore::audit
