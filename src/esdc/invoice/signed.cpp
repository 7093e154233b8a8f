// Keeping what the card signs: the room check before signing, the record written before
// anything else of the invoice, and the store of an invoice that had to wait.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "esdc/invoice/in_progress.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/invoice/space.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "lib/codec/codec.hpp"
#include "esdc/store/store.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "logging/log.hpp"
#include "model/audit_records.hpp"
#include "model/report.hpp"
#include "qrcode/qrcode.hpp"
#include "sdcerr/catalogue.hpp"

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

// The total counter of an invoice number ("UID-UID-57"); 0 when it has none.
int64_t CounterOf(std::string_view number) {
    const size_t dash = number.rfind('-');
    int64_t n = 0;
    if (dash == std::string_view::npos) return 0;
    auto [p, ec] = std::from_chars(number.data() + dash + 1, number.data() + number.size(), n);
    return ec == std::errc() && p == number.data() + number.size() ? n : 0;
}

// Whether the invoice's package exists, or its audit data is kept as audited.
bool Packaged(const store::Store& in, const std::string& number) {
    for (auto folder : {store::PendingDir, store::UnapprovedDir, store::RejectedDir, store::ApprovedDir})
        if (in.Exists(folder, number).value_or(false)) return true;
    return false;
}

// The card's last invoice "Finalize" recorded; without a record, the highest counter its
// audit folders hold.
int64_t Finalized(const store::Store& in) {
    model::LastInvoiceInfo last;
    if (in.Retrieve(nullptr, "last.json", last)) return CounterOf(last.Number.value_or(""));
    int64_t most = 0;
    for (auto folder : {store::AuditDataDir, store::PendingDir, store::UnapprovedDir, store::RejectedDir,
                        store::ApprovedDir}) {
        auto files = in.Files(folder);
        if (!files) continue;
        for (const auto& f : *files) most = std::max(most, CounterOf(std::string_view(f.Name).substr(0, f.Name.rfind('.'))));
    }
    return most;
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
    auto whole = into ? storeWhole(s, *into, false) : Result<bool>(Fail(into.error()));
    if (whole) return *into;
    // Kept until it is stored; meanwhile the log holds it whole too, all that its record
    // holds, for a run that finds no record.
    logging::LogWhole(logging::Level::Error, kNotStored,
                      {{"err", whole.error()},
                       {"invoice", number},
                       {"response", json::Marshal(s.Response)},
                       {std::string(kKeptRecord), line ? codec::Base64URL(std::span(reinterpret_cast<const uint8_t*>(line->data()), line->size())) : std::string()}});
    wait(RecordOf(s));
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
    // as approved it was audited: never packaged twice.
    if (!again || !Packaged(*into, number)) {
        TRY(d_.Audit->Create(s.Request, s.Response, *into));
        wrote = true;
    }
    if (!s.Key.empty()) {
        auto path = TRY(into->Path(store::PosResponseDir, s.Key));
        // Both files hold the same bytes: encoded once.
        auto data = TRY(store::EncodeJSON(path, s.Response));
        for (const std::string& p : {path, d_.Store->RootPath(lastResponseFile)}) {
            if (again && Holds(p, s.Response)) continue;
            TRY(store::WriteFile(p, data));
            wrote = true;
        }
    }
    // The copy and the record's mark together: no closing removes the copy of an invoice
    // whose record is still open, so a copy missing then was never made.
    auto done = [&] { records_.Done(number); };
    if (s.Copy && d_.Reports) {
        const bool copied = TRY(d_.Reports->SaveInvoice(*s.Copy, s.Response, done));
        wrote = wrote || copied;
    } else {
        done();
    }
    return wrote;
}

void Service::stored(const SignedParts& s, const std::shared_ptr<store::Store>& into, bool late, bool wrote) {
    if (late) logging::Info("Signed invoice stored", {{"invoice", s.Number()}});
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

bool Service::storeWaiting() {
    // The card in: what its folders show beyond its last stored invoice is taken up first.
    if (auto root = d_.Store->Root(); root) (void)lastStored(fsx::Base(*root), *d_.Store);
    if (waiting_.empty()) return true;
    std::vector<SignedInvoice> left;
    for (auto& w : waiting_) {
        const SignedParts s = PartsOf(w);
        auto into = storeOf(s.UID());
        Result<bool> whole;
        {
            InProgressScope busy(inProgress_);
            whole = into ? storeWhole(s, *into, true) : Result<bool>(Fail(into.error()));
        }
        if (!whole) {
            logging::Debug("Signed invoice still not stored", {{"invoice", s.Number()}, {"err", whole.error()}});
            left.push_back(std::move(w));
            continue;
        }
        stored(s, *into, true, *whole);
    }
    waiting_ = std::move(left);
    waitingFlag_ = !waiting_.empty();
    return waiting_.empty();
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
            if (!in || s->Counter() <= Finalized(**in)) continue;
            wait(std::move(*s));
        }
    }
    for (const auto& w : waiting_) logging::Warn("A signed invoice waits to be stored", {{"invoice", w.Number()}});
}

int64_t Service::lastStored(const std::string& uid, const store::Store& in) {
    if (auto it = last_.find(uid); it != last_.end()) return it->second;
    int64_t last = Finalized(in);
    // Stored beyond "last.json" ("Finalize" had not run): its files tell. Audit data without
    // its package was never packaged.
    for (;; ++last) {
        const std::string number = fmt::format("{}-{}-{}", uid, uid, last + 1);
        const bool data = in.Exists(store::AuditDataDir, number).value_or(false);
        if (Packaged(in, number)) continue;
        if (!data) break;
        model::AuditData a;
        if (auto r = in.Retrieve(store::AuditDataDir, number, a); !r || !a.Request || !a.Result) {
            logging::Error("Audit data of a signed invoice unreadable", {{"invoice", number}, {"err", r ? Error::New("incomplete") : r.error()}});
            continue;
        }
        logging::Warn("A signed invoice without its audit package: packaged from its audit data", {{"invoice", number}});
        wait(SignedInvoice{"", std::nullopt, std::move(a.Request), std::nullopt, std::move(a.Result)});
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
    if (counter > last + 1) {
        const std::string missing =
            counter == last + 2 ? std::to_string(last + 1) : fmt::format("{}-{}", last + 1, counter - 1);
        logging::LogWhole(logging::Level::Error, "Signed invoices missing from the store",
                          {{"uid", uid}, {"counters", missing}});
    }
    last_[uid] = std::max(last, counter);
}

}  // namespace kvirn::esdc::invoice
