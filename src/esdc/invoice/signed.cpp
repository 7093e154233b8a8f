// Keeping what the card signs: the room check before signing, the record written before
// anything else of the invoice, and the store of an invoice that had to wait.
#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "esdc/invoice/check.hpp"
#include "esdc/invoice/in_progress.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/invoice/space.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "lib/codec/codec.hpp"
#include "esdc/store/marks.hpp"
#include "esdc/store/store.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "logging/log.hpp"
#include "model/audit_records.hpp"
#include "model/report.hpp"
#include "qrcode/qrcode.hpp"
#include "sdcerr/catalogue.hpp"
#include "events/events.hpp"

namespace kvirn::esdc::invoice {

namespace {

constexpr std::string_view lastResponseFile = "last-response.json";
// The POS service saves a request only up to this size.
constexpr uint64_t kSavedRequestBytes = 1 << 20;

// A card reply whose fields are as long as a card's can be, for a draft of the response.
card::SignResponse LongestReply(const card::SignRequest& sr) {
    card::SignResponse r;
    r.DateTime = sr.DateTime;
    r.TIN = sr.TIN;
    r.BuyerID = sr.BuyerID.value_or("");
    r.InvoiceType = sr.InvoiceType;
    r.TransactionType = sr.TransactionType;
    r.Amount = sr.Amount;
    r.TransactionTypeCounter = r.TotalCounter = std::numeric_limits<int32_t>::max();
    // All bits set: Base64 of them is all '/', which the URL escapes to three characters.
    r.EncryptedInternalData.assign(512, 0xFF);
    r.DigitalSignature.assign(256, 0xFF);
    return r;
}

// Whether the stored response at path is this invoice's or a later one of its card.
bool Holds(const std::string& path, const model::InvoiceResponse& resp) {
    model::InvoiceResponse have;
    if (!store::ReadJSON(path, have)) return false;
    return have.RequestedBy == resp.RequestedBy && have.TotalCounter.value_or(-1) >= resp.TotalCounter.value_or(0);
}

// The log line of an invoice the store could not take, and its attribute holding the record.
constexpr std::string_view kNotStored = "Signed invoice not stored";
constexpr std::string_view kKeptRecord = "record";

// The most a card counts.
constexpr int64_t kMaxCounter = std::numeric_limits<uint32_t>::max();

// The total counter of card uid's invoice number ("UID-UID-57"); 0 when it has none, is
// another card's or is beyond what a card counts.
int64_t CounterOf(std::string_view number, std::string_view uid) {
    const size_t dash = number.rfind('-');
    int64_t n = 0;
    if (dash == std::string_view::npos) return 0;
    const std::string_view who = number.substr(0, dash);
    if (who.size() != 2 * uid.size() + 1 || !who.starts_with(uid) || !who.ends_with(uid) || who[uid.size()] != '-')
        return 0;
    auto [p, ec] = std::from_chars(number.data() + dash + 1, number.data() + number.size(), n);
    return ec == std::errc() && p == number.data() + number.size() && n > 0 && n <= kMaxCounter ? n : 0;
}

// The card's last invoice "Finalize" recorded, or the counter its marks have proven; without
// either, the highest counter its audit folders hold.
int64_t Finalized(const store::Store& in) {
    const std::string uid = fsx::Base(in.Root().value_or(""));
    const store::Marks marks = store::ReadMarks(in);
    const int64_t proven = std::max(marks.Audited, marks.Checked);
    model::LastInvoiceInfo last;
    if (in.Retrieve(nullptr, "last.json", last))
        if (const int64_t n = CounterOf(last.Number.value_or(""), uid); n > 0) return std::max(proven, n);
    int64_t most = proven;
    for (auto folder : {store::AuditDataDir, store::PendingDir, store::UnapprovedDir, store::RejectedDir,
                        store::ApprovedDir}) {
        auto files = in.Files(folder);
        if (!files) continue;
        for (const auto& f : *files) most = std::max(most, CounterOf(std::string_view(f.Name).substr(0, f.Name.rfind('.')), uid));
    }
    return most;
}

// The path and the cause of a failed store in words a shop owner can act on.
std::string NotStoredText(const std::string& number, const std::string& folder, const Error& err) {
    std::string path = folder, cause = err.Text();
    int code = 0;
    if (auto [e, node] = err.Find<Errno>(); e) {
        code = e->code;
        // "<op> <path>: <cause>"
        const std::string& t = node.Text();
        const size_t sp = t.find(' '), colon = t.rfind(": ");
        if (sp != std::string::npos && colon != std::string::npos && colon > sp) path = t.substr(sp + 1, colon - sp - 1);
        // A rename names its temporary file, then its target: the target.
        if (const size_t last = path.rfind(' '); last != std::string::npos) path = path.substr(last + 1);
        // The temporary file of a write (".NAME.RANDOM.tmp"): the file it was for.
        const std::string base = fsx::Base(path);
        if (base.size() > 5 && base.front() == '.' && base.ends_with(".tmp")) {
            std::string name = base.substr(1, base.size() - 5);
            if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
            path = fsx::Join({fsx::Dir(path), name});
        }
        cause = ErrnoText(code);
    }
    std::string_view hint;
    switch (code) {
        case ENOSPC:
        case EDQUOT: hint = "the disk is full: free space on it"; break;
        case EISDIR:
        case ENOTDIR:
        case EEXIST: hint = "something else stands where the device keeps its file: move it out of the data folder"; break;
        case ENOENT: hint = "a folder of the device is missing: put the data folder back"; break;
        case EACCES:
        case EPERM: hint = "the device may not write there: give it back the right to write to its data folder"; break;
        case EROFS: hint = "the disk is read-only: make it writable"; break;
        case EIO: hint = "the disk failed: check or replace it"; break;
        default: hint = "check the disk and the data folder"; break;
    }
    return fmt::format("Invoice {} is signed but not stored: {}: {}; {}. Invoices are refused (3006) until it is stored.",
                       number, path, cause, hint);
}

// The ascending counters as ranges.
std::vector<store::Range> RangesOf(const std::vector<int64_t>& counters) {
    std::vector<store::Range> out;
    for (int64_t n : counters) {
        if (!out.empty() && out.back().To + 1 == n) out.back().To = n;
        else out.push_back({n, n});
    }
    return out;
}

// "3" or "5-9".
std::string RangeText(const store::Range& r) {
    return r.From == r.To ? std::to_string(r.From) : fmt::format("{}-{}", r.From, r.To);
}

std::string MissingText(const std::string& range, const std::string& uid) {
    return fmt::format("Invoices {} of card {} were signed but are not in the store.", range, uid);
}

}  // namespace

uint64_t Service::qrBytes(const std::string& url, int size, int scale) {
    // Bounded from the URL's length and the image's size; a code that cannot be made has none.
    const auto gif = qrcode::VerificationGIFBound(url.size(), size, scale);
    return gif ? (*gif + 2) / 3 * 4 : 0;
}

Result<void> Service::checkRoom(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                                const card::SignRequest& sr, const model::Subject& subject,
                                const model::TaxGroup& group, const std::string& key, bool saved, bool reports,
                                const journal::Locale& locale) {
    auto room = RoomOf(d_.Store->DataDir());
    if (!room) return {};  // unreadable: taken as enough, as the floor's check does
    if (room->Free < kFloorBytes) return Fail(sdcerr::DiskFull());

    // The response as signed with the longest reply, without its journal and QR code, which
    // are bounded from the request instead of made.
    const card::SignResponse longest = LongestReply(sr);
    model::InvoiceResponse draft = response(longest, subject, group, sr.TaxItems, locale);
    uint64_t qr = 0, text = 0;
    if (auto prefix = d_.Config->VerificationURL(); prefix) {
        if (auto url = VerificationURL(*prefix, draft.RequestedBy.value_or(""), request.BuyerID, longest); url) {
            if (OptionOf(request, &model::InvoiceOptions::OmitQRCodeGen) != "1") {
                const config::QRCode qrs = d_.Settings->Get()->Verification.QRCode;
                qr = qrBytes(*url, static_cast<int>(qrs.Size), static_cast<int>(qrs.ModuleScale));
            }
            draft.VerificationURL = std::move(*url);
        }
    }
    if (OptionOf(request, &model::InvoiceOptions::OmitTextualRepresentation) != "1") 
        text = journalBound(request, subject, longest, draft, locale);

    uint64_t record = 0, payload = 0, data = 0, resp = 0, copy = 0, pos = 0;
    try {
        const uint64_t req = json::Marshal(request).size();
        // Both strings with their keys and quotes; the package's payload leaves out the QR code.
        const uint64_t compact = json::Marshal(draft).size() + text + qr + 64;
        const uint64_t sent = reports || saved ? json::Marshal(dto).size() : 0;
        uint64_t labels = 0;  // upper-cased in the copy: at most twice their bytes
        if (dto.Items)
            for (const auto& it : *dto.Items)
                if (it.Labels)
                    for (const auto& l : *it.Labels) labels += l.S.size();
        resp = Indented(compact, ValuesOf(draft));
        record = req + compact + key.size() + 256 + (reports ? sent : 0);
        payload = req + compact - qr;
        data = Indented(req, ValuesOf(request)) + resp + 32;
        if (reports) copy = Indented(sent + labels, ValuesOf(request)) + resp + 32;
        if (saved) pos = std::min<uint64_t>(Indented(sent, ValuesOf(request)), kSavedRequestBytes);
    } catch (const std::exception& e) {
        return Fail(sdcerr::InvoiceProcessingFailed(Errorf("invoice: couldn't size the invoice: {}", e.what())));
    }
    const uint64_t need = Needed({record, data, PackageBytes(payload), resp, resp, copy, pos}, room->Block);
    if (room->Free >= need) return {};
    logging::Warn("Invoice refused before signing: not enough free space to store it",
                  {{"need", static_cast<int64_t>(need)}, {"free", static_cast<int64_t>(room->Free)}});
    return Fail(sdcerr::DiskFull());
}

uint64_t Service::journalBound(const model::InvoiceRequest& request, const model::Subject& subject,
                               const card::SignResponse& longest,
                               const model::InvoiceResponse& draft, const journal::Locale& locale) {
    const auto settings = d_.Settings->Get();
    if (!settings->Journal.Template.empty()) {
        // A template of the shop's own: only its journal shows its size.
        auto text = Journal(journalInvoice(request, subject, longest, draft), locale);
        return text ? json::QuotedSize(*text, true) : 0;
    }
    return JournalBound({request, draft, longest.Amount}, ShapeOf(settings->Journal, *d_.Messages, locale));
}

Result<std::shared_ptr<store::Store>> Service::persist(const SignedParts& s) {
    const std::string number = s.Number();
    Error unrecorded;
    auto line = EncodeSignedInvoice(s);
    if (line) {
        if (auto r = records_.Append(number, *line); !r) unrecorded = r.error();
    } else {
        unrecorded = line.error();
    }
    if (unrecorded)
        logging::Warn("Couldn't record the signed invoice before storing it", {{"invoice", number}, {"err", unrecorded}});
    noteSigned(s);
    auto into = storeOf(s.UID());
    // Without its record on the disk the invoice is not stored: it waits as any other.
    auto whole = unrecorded ? Result<bool>(Fail(Wrap(unrecorded, "invoice: the record of a signed invoice not written")))
                 : into     ? storeWhole(s, *into, false)
                            : Result<bool>(Fail(into.error()));
    if (whole) return *into;
    // Kept until it is stored; meanwhile the log holds it whole too, all that its record
    // holds, for a run that finds no record.
    logging::LogWhole(logging::Level::Error, kNotStored,
                      {{"err", whole.error()},
                       {"invoice", number},
                       {"response", json::Marshal(s.Response)},
                       {std::string(kKeptRecord), line ? codec::Base64URL(std::span(reinterpret_cast<const uint8_t*>(line->data()), line->size())) : std::string()}});
    wait(RecordOf(s));
    notStored(number, s.UID(), whole.error());
    return Fail(whole.error());
}

Result<std::shared_ptr<store::Store>> Service::storeOf(const std::string& uid) {
    if (auto root = d_.Store->Root(); root && fsx::Base(*root) == uid) return d_.Store;
    return store::Store::Of(d_.Store->DataDir(), uid);
}

Result<bool> Service::storeWhole(const SignedParts& s, const std::shared_ptr<store::Store>& into, bool again) {
    const std::string number = s.Number();
    bool wrote = false;
    // Once its package exists it may have gone to TaxCore, and once its audit data is kept
    // as approved or a proof of audit covers it, it was audited: never packaged twice.
    if (!again || !Proven(*into, s.UID(), s.Counter(), store::ReadMarks(*into))) {
        TRY(d_.Audit->Create(s.Request, s.Response, *into));
        wrote = true;
    }
    if (!s.Key.empty()) {
        auto path = TRY(into->Path(store::PosResponseDir, s.Key));
        // Both files hold the same bytes: encoded once.
        auto data = TRY(store::EncodeJSON(path, s.Response));
        for (const std::string& p : {path, d_.Store->RootPath(lastResponseFile)}) {
            if (again && Holds(p, s.Response)) continue;
            // The stored answer is the invoice's; the last response only a convenience.
            TRY(store::WriteFile(p, data, p == path ? store::Flush::Required : store::Flush::Logged));
            wrote = true;
        }
    }
    // The copy and the record's mark together: no closing removes the copy of an invoice
    // whose record is still open, so a copy missing then was never made.
    auto done = [&] { records_.Done(number); };
    if (s.Copy && d_.Reports) {
        // A copy that cannot be saved is made later; the invoice is stored.
        if (auto copied = d_.Reports->SaveInvoice(*s.Copy, s.Response, done); copied)
            wrote = wrote || *copied;
        else
            uncopied(s, copied.error());
    } else {
        done();
    }
    return wrote;
}

void Service::uncopied(const SignedParts& s, const Error& err) {
    const std::string number = s.Number();
    for (const auto& u : uncopied_)
        if (u.Number() == number) return;
    logging::Error("Report copy of a signed invoice not saved; it is made later", {{"invoice", number}, {"err", err}});
    uncopied_.push_back(RecordOf(s));
    uncopiedFlag_ = true;
}

void Service::retryCopies() {
    if (uncopied_.empty() || !d_.Reports) return;
    std::vector<SignedInvoice> left;
    for (auto& u : uncopied_) {
        const std::string number = u.Number();
        auto copied = d_.Reports->SaveInvoice(*u.Copy, *u.Response, [&] { records_.Done(number); });
        if (!copied) {
            left.push_back(std::move(u));
            continue;
        }
        logging::Info("Report copy of a signed invoice made", {{"invoice", number}});
    }
    uncopied_ = std::move(left);
    uncopiedFlag_ = !uncopied_.empty();
}

void Service::MakeCopies() {
    if (uncopiedFlag_) {
        std::lock_guard lock(mu_);
        retryCopies();
    }
    AskCheck();
}

void Service::stored(const SignedParts& s, const std::shared_ptr<store::Store>& into, bool late, bool wrote) {
    if (late && s.Key.empty() && !answered(*into).contains(s.Number())) {
        // Made from its audit data: the key of its answer is not known.
        logging::LogWhole(logging::Level::Error, "Signed invoice stored without its answer: the point of sale cannot fetch it again",
                          {{"invoice", s.Number()}});
        problem("answer " + s.Number(), fmt::format("Invoice {} was stored from its audit data; the point of sale cannot fetch its answer again.", s.Number()));
    } else if (late) {
        logging::Info("Signed invoice stored", {{"invoice", s.Number()}});
    }
    solved("store " + s.Number());
    // Stored late: the check finds its counter whole, so nothing takes it up again.
    if (late) AskCheck();
    // Found stored whole (a run stopped before marking its record): its follow-up ran then.
    if (!wrote) return;
    model::LastInvoiceInfo last;
    last.Pos = s.Pos;
    last.Number = s.Response.InvoiceNumber;
    last.Counter = s.Response.InvoiceCounter;
    last.Amount = s.Response.TotalAmount;
    const bool current = into == d_.Store;
    d_.Runner->Go("Finalize", false, [this, last = std::move(last), into, current]() mutable {
        return finalize(std::move(last), into, current);
    });
}

bool Service::StoreWaiting() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return waitingFlag_;
    return !storeWaiting();
}

void Service::wait(SignedInvoice s) {
    for (const auto& w : waiting_)
        if (w.Number() == s.Number()) return;
    waiting_.push_back(std::move(s));
    waitingFlag_ = true;
}

const std::set<std::string>& Service::answered(const store::Store& in) {
    const std::string root = in.Root().value_or("");
    auto it = answered_.find(root);
    if (it == answered_.end()) it = answered_.emplace(root, AnsweredNumbers(in)).first;
    return it->second;
}

bool Service::storeWaiting() {
    // The card in: what its folders show beyond its last stored invoice is taken up first.
    if (auto root = d_.Store->Root(); root) (void)lastStored(fsx::Base(*root), *d_.Store);
    retryCopies();
    // Nothing more is signed while no record can be written.
    const bool recorded = bool(records_.Mend());
    if (waiting_.empty()) {
        waitingFlag_ = !recorded;
        return recorded;
    }
    std::vector<SignedInvoice> left;
    for (auto& w : waiting_) {
        const SignedParts s = PartsOf(w);
        auto into = storeOf(s.UID());
        // A card whose folder has gone gets its folders again.
        if (into)
            for (auto f : store::fixedDirs)
                if (auto p = (*into)->DirPath(f)) (void)fsx::MkdirAll(*p, store::kFolderMode);
        Result<bool> whole;
        {
            InProgressScope busy(inProgress_);
            whole = into ? storeWhole(s, *into, true) : Result<bool>(Fail(into.error()));
        }
        if (!whole) {
            logging::Debug("Signed invoice still not stored", {{"invoice", s.Number()}, {"err", whole.error()}});
            notStored(s.Number(), s.UID(), whole.error());
            left.push_back(std::move(w));
            continue;
        }
        stored(s, *into, true, *whole);
    }
    waiting_ = std::move(left);
    answered_.clear();
    waitingFlag_ = !waiting_.empty() || !recorded;
    return waiting_.empty() && recorded;
}

void Service::loadWaiting() {
    auto left = records_.Load();
    if (!left) {
        logging::Error("Records of signed invoices unreadable", {{"path", records_.Path()}, {"err", left.error()}});
    } else {
        if (left->unreadable > 0)
            logging::Error("Record of a signed invoice unreadable; moved aside",
                           {{"lines", static_cast<int64_t>(left->unreadable)}, {"path", records_.Path() + ".bad"}});
        if (left->failed)
            logging::Error("Couldn't move the record aside", {{"path", records_.Path()}, {"err", left->failed}});
        for (auto& s : left->open) wait(std::move(s));
    }

    // An earlier version's record: taken into the records, then removed.
    const std::string old = d_.Store->RootPath(kUnstoredFile);
    if (auto r = ReadSignedInvoice(old); !r) {
        // Kept aside for the operator; its invoice is found in its audit data or the log.
        const std::string aside = old + ".bad";
        logging::Error("Record of a signed invoice unreadable; moved aside", {{"err", r.error()}, {"path", aside}});
        if (::rename(old.c_str(), aside.c_str()) != 0)
            logging::Error("Couldn't move the record aside", {{"err", SysError("rename", old, errno)}});
    } else if (*r) {
        SignedInvoice s = std::move(**r);
        auto line = EncodeSignedInvoice(PartsOf(s));
        if (line && records_.Append(s.Number(), *line)) (void)store::RemoveFile(old);
        wait(std::move(s));
    }

    // The log keeps every invoice whose store failed; those beyond their card's last stored
    // invoice were never stored.
    if (d_.Kept) {
        for (const auto& value : d_.Kept(kNotStored, kKeptRecord)) {
            auto bytes = codec::DecodeBase64URL(value);
            if (!bytes) continue;
            auto s = DecodeSignedInvoice(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            if (!s) continue;
            auto in = store::Store::Of(d_.Store->DataDir(), s->UID());
            if (!in) continue;
            // Packaged, audited or found whole by a check: done with.
            if (s->Counter() <= Finalized(**in) || Proven(**in, s->UID(), s->Counter(), store::ReadMarks(**in))) continue;
            wait(std::move(*s));
        }
    }
    for (const auto& w : waiting_) logging::Warn("A signed invoice waits to be stored", {{"invoice", w.Number()}});
}

bool Service::waitFromData(const store::Store& in, const std::string& number) {
    model::AuditData a;
    if (auto r = in.Retrieve(store::AuditDataDir, number, a); !r || !a.Request || !a.Result) {
        logging::Error("Audit data of a signed invoice unreadable", {{"invoice", number}, {"err", r ? Error::New("incomplete") : r.error()}});
        return false;
    }
    logging::Warn("A signed invoice without its audit package: packaged from its audit data", {{"invoice", number}});
    std::optional<model::InvoiceRequestDTO> copy;
    if (d_.Reports && d_.Reports->Activated()) copy = ReceivedOf(*a.Request);
    wait(SignedInvoice{"", std::nullopt, std::move(a.Request), std::move(copy), std::move(a.Result)});
    return true;
}

int64_t Service::lastStored(const std::string& uid, const store::Store& in) {
    if (auto it = last_.find(uid); it != last_.end()) return it->second;
    int64_t last = Finalized(in);
    const store::Marks marks = store::ReadMarks(in);
    // Stored beyond "last.json" ("Finalize" had not run): its files tell. Audit data without
    // its package was never packaged.
    for (; last < kMaxCounter; ++last) {
        const std::string number = NumberOf(uid, last + 1);
        if (Proven(in, uid, last + 1, marks)) continue;
        if (!HasData(in, uid, last + 1)) break;
        (void)waitFromData(in, number);
    }
    for (const auto& w : waiting_)
        if (w.UID() == uid) last = std::max(last, w.Counter());
    last_[uid] = last;
    return last;
}

void Service::noteSigned(const SignedParts& s) {
    const std::string uid = s.UID();
    auto in = storeOf(uid);
    const int64_t last = in ? lastStored(uid, **in) : s.Counter() - 1;
    const int64_t counter = s.Counter();
    if (counter - 1 > last) told(uid, in ? in->get() : nullptr, {{last + 1, counter - 1}});
    last_[uid] = std::max(last, counter);
}

void Service::notStored(const std::string& number, const std::string& uid, const Error& err) {
    const std::string folder = store::SafeName(uid) ? fsx::Join({d_.Store->DataDir(), uid}) : d_.Store->DataDir();
    std::string text = NotStoredText(number, folder, err);
    const std::string key = "store " + number;
    {
        std::lock_guard lock(problemsMu_);
        // Told once a run; what is shown follows the latest cause.
        if (auto it = problems_.find(key); it != problems_.end()) {
            it->second = std::move(text);
            return;
        }
    }
    logging::Error("A signed invoice cannot be stored", {{"invoice", number}, {"what", text}});
    problem(key, std::move(text));
}

void Service::problem(const std::string& key, std::string text) {
    {
        std::lock_guard lock(problemsMu_);
        auto [it, added] = problems_.try_emplace(key, text);
        if (!added && it->second == text) return;
        it->second = text;
    }
    d_.Bus->Publish(events::Notification{events::Level::Error, "", "store.problem", {std::move(text)}});
}

void Service::solved(const std::string& key) {
    std::lock_guard lock(problemsMu_);
    problems_.erase(key);
}

std::vector<std::string> Service::Problems() const {
    std::lock_guard lock(problemsMu_);
    std::vector<std::string> out;
    for (const auto& [key, text] : problems_) out.push_back(text);
    return out;
}

void Service::told(const std::string& uid, const store::Store* in, const std::vector<store::Range>& ranges) {
    if (ranges.empty()) return;
    std::string missing;
    for (const auto& r : ranges) missing += (missing.empty() ? "" : ",") + RangeText(r);
    // Shown before it is logged: whoever reads the log finds it in the status too.
    for (const auto& r : ranges) problem("missing " + uid + " " + RangeText(r), MissingText(RangeText(r), uid));
    logging::LogWhole(logging::Level::Error, "Signed invoices missing from the store", {{"uid", uid}, {"counters", missing}});
    if (in)
        if (auto r = store::UpdateMarks(*in, [&](store::Marks& m) { m.Told.insert(m.Told.end(), ranges.begin(), ranges.end()); }); !r)
            logging::Warn("Couldn't record the counters told missing", {{"err", r.error()}});
}

void Service::Check() { (void)checkCard(); }

void Service::AskCheck() {
    {
        std::lock_guard lock(checkMu_);
        checkAsked_ = true;
    }
    checkCv_.notify_one();
}

bool Service::checkCard() {
    std::lock_guard run(checkRun_);
    auto root = d_.Store->Root();
    if (!root) return true;
    const std::string uid = fsx::Base(*root);
    int64_t known = 0;
    {
        std::lock_guard lock(mu_);
        if (auto it = last_.find(uid); it != last_.end()) known = it->second;
    }
    // The folders are read without the lock; what the scan finds is looked at again under it,
    // where no invoice is being stored.
    // A folder other than the one last checked (put back from a copy) is read from its first
    // counter: its marks may be older than its files.
    struct stat st {};
    if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
    auto was = checkedAt_.find(uid);
    const bool other = was != checkedAt_.end() && was->second != id;
    const CounterScan scan = ScanCounters(*d_.Store, uid, known, other);
    if (!scan.readable) return false;
    const bool first = was == checkedAt_.end();
    checkedAt_[uid] = id;
    // Told in an earlier run: shown again.
    if (first || other)
        for (const auto& r : scan.marks.Told) problem("missing " + uid + " " + RangeText(r), MissingText(RangeText(r), uid));
    std::lock_guard lock(mu_);
    // A folder put back or moved away since the scan: looked at again later.
    if (!AuditFoldersReadable(*d_.Store)) return false;
    auto open = [&](int64_t n) {
        const std::string number = NumberOf(uid, n);
        if (records_.Open(number)) return true;
        return std::any_of(waiting_.begin(), waiting_.end(), [&](const SignedInvoice& w) { return w.Number() == number; });
    };
    std::vector<int64_t> missing;
    for (int64_t n : scan.missing)
        if (!open(n) && !Proven(*d_.Store, uid, n, scan.marks) && !HasData(*d_.Store, uid, n)) missing.push_back(n);
    for (int64_t n : scan.fromData) {
        if (open(n) || Proven(*d_.Store, uid, n, scan.marks)) continue;
        // Unreadable: nothing whole shows it.
        if (!waitFromData(*d_.Store, NumberOf(uid, n))) missing.push_back(n);
    }
    std::sort(missing.begin(), missing.end());
    told(uid, d_.Store.get(), RangesOf(missing));
    (void)storeWaiting();
    // Proven up to the first counter still waiting to be stored.
    int64_t checked = scan.top;
    for (const auto& w : waiting_)
        if (w.UID() == uid) checked = std::min(checked, w.Counter() - 1);
    for (const auto& u : uncopied_)
        if (u.UID() == uid) checked = std::min(checked, u.Counter() - 1);
    if (auto r = store::UpdateMarks(*d_.Store, [&](store::Marks& m) {
            m.Audited = std::max(m.Audited, scan.marks.Audited);
            m.Checked = std::max(m.Checked, checked);
        });
        !r)
        logging::Warn("Couldn't record the checked counters", {{"err", r.error()}});
    last_[uid] = std::max(lastStored(uid, *d_.Store), scan.top);
    return true;
}

void Service::checkLoop(std::stop_token stop) {
    using namespace std::chrono_literals;
    std::shared_ptr<watch::Folder> folder;
    std::string watched;
    bool again = false;  // the folder was not there: checked once it is
    while (!stop.stop_requested()) {
        bool asked = again;
        {
            std::unique_lock lock(checkMu_);
            checkCv_.wait_for(lock, stop, 1s, [&] { return checkAsked_; });
            asked = asked || checkAsked_;
            checkAsked_ = false;
        }
        if (stop.stop_requested()) return;
        auto root = d_.Store->Root();
        if (!root) continue;
        bool changed = false;
        if (*root != watched) {
            // Another card's folder: watched from now on, then read.
            folder = d_.Watcher->Watch(d_.Store->DataDir(), *root);
            if (!folder->Arm()) folder.reset();
            watched = *root;
            changed = true;
        } else if (folder && !folder->Changes()) {
            // The folder at the path is another (put back from a copy, moved): read again.
            if (!folder->Arm()) folder.reset();
            changed = true;
        }
        again = (asked || changed) && !checkCard();
    }
}

Service::~Service() {
    checker_.request_stop();
    checkCv_.notify_all();
    if (checker_.joinable()) checker_.join();
}

}  // namespace kvirn::esdc::invoice
