// Keeping what the card signs: the room check before signing, the record written before
// anything else of the invoice, and the store of an invoice that had to wait.
#include <cerrno>
#include <cstdio>
#include <limits>

#include "esdc/invoice/in_progress.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/invoice/space.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "lib/codec/codec.hpp"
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

std::string Number(const model::InvoiceResponse& resp) { return resp.InvoiceNumber.value_or(""); }

}  // namespace

uint64_t Service::qrBytes(const std::string& url, int size, int scale) {
    const auto key = std::make_tuple(url.size(), size, scale);
    if (auto it = qr_.find(key); it != qr_.end()) return it->second;
    // Another text of this length gives a symbol of the same size; its image packs a little
    // differently.
    auto gif = qrcode::VerificationGIF(url, size, scale);
    const uint64_t n = gif ? (gif->size() + 2) / 3 * 4 : 0;
    return qr_[key] = n + n / 4 + 256;
}

Result<void> Service::checkRoom(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                                const card::SignRequest& sr, const model::Subject& subject,
                                const model::TaxGroup& group, const std::string& key, bool saved, bool reports,
                                const journal::Locale& locale) {
    auto room = RoomOf(d_.Store->DataDir());
    if (!room) return {};  // unreadable: taken as enough, as the floor's check does
    if (room->Free < kFloorBytes) return Fail(sdcerr::DiskFull());

    const card::SignResponse longest = LongestReply(sr);
    model::InvoiceResponse draft = response(longest, subject, group, sr.TaxItems, locale);
    if (auto prefix = d_.Config->VerificationURL(); prefix) {
        if (auto url = VerificationURL(*prefix, draft.RequestedBy.value_or(""), request.BuyerID, longest); url) {
            const bool omit = request.Options && request.Options->OmitQRCodeGen.Valid &&
                              request.Options->OmitQRCodeGen.S == "1";
            if (!omit) {
                const config::QRCode qr = d_.Settings->Get()->Verification.QRCode;
                draft.VerificationQRCode =
                    std::string(qrBytes(*url, static_cast<int>(qr.Size), static_cast<int>(qr.ModuleScale)), 'A');
            }
            draft.VerificationURL = std::move(*url);
        }
    }
    const bool omitJournal = request.Options && request.Options->OmitTextualRepresentation.Valid &&
                             request.Options->OmitTextualRepresentation.S == "1";
    if (!omitJournal) {
        auto text = Journal(journalInvoice(request, subject, longest, draft), locale);
        draft.Journal = text ? std::move(*text) : std::string();
    }

    uint64_t record = 0, payload = 0, data = 0, resp = 0, copy = 0, pos = 0;
    try {
        // The record holds the request and the response compact, as the package's payload
        // does, which leaves out the QR code.
        payload = json::Marshal(request).size() + json::Marshal(draft).size();
        record = payload + key.size() + 256;
        if (reports) record += json::Marshal(dto).size();
        payload -= std::min<uint64_t>(payload, draft.VerificationQRCode.value_or("").size());
        data = json::MarshalIndent(model::AuditData{request, draft}).size();
        resp = json::MarshalIndent(draft).size();
        if (reports) copy = json::MarshalIndent(model::InvoiceComplete{dto.Normalized(), draft}).size();
        if (saved) pos = std::min<uint64_t>(json::MarshalIndent(dto).size(), kSavedRequestBytes);
    } catch (const std::exception& e) {
        return Fail(sdcerr::InvoiceProcessingFailed(Errorf("invoice: couldn't size the invoice: {}", e.what())));
    }
    const uint64_t need = Needed({record, data, PackageBytes(payload), resp, resp, copy, pos}, room->Block);
    if (room->Free >= need) return {};
    logging::Warn("Invoice refused before signing: not enough free space to store it",
                  {{"need", static_cast<int64_t>(need)}, {"free", static_cast<int64_t>(room->Free)}});
    return Fail(sdcerr::DiskFull());
}

Result<void> Service::persist(const std::string& key, const std::optional<std::string>& pos,
                              const model::InvoiceRequest& request, const model::InvoiceRequestDTO* copy,
                              const model::InvoiceResponse& resp) {
    auto record = WriteSignedInvoice(d_.Store->RootPath(kUnstoredFile), key, pos, request, copy, resp);
    if (!record)
        logging::Warn("Couldn't record the signed invoice before storing it",
                      {{"invoice", Number(resp)}, {"err", record.error()}});
    auto whole = storeWhole(key, request, resp, false);
    if (whole) return {};
    // Kept until it is stored; meanwhile the log holds it too.
    logging::LogWhole(logging::Level::Error, "Signed invoice not stored",
                      {{"err", whole.error()}, {"response", json::Marshal(resp)}});
    waiting_ = SignedInvoice{key, pos, request,
                             copy ? std::optional<model::InvoiceRequestDTO>(*copy) : std::nullopt, resp};
    recorded_ = bool(record);
    waitingFlag_ = true;
    return Fail(whole.error());
}

Result<bool> Service::storeWhole(const std::string& key, const model::InvoiceRequest& request,
                                 const model::InvoiceResponse& resp, bool again) {
    const std::string number = Number(resp);
    bool wrote = false;
    bool packaged = false;
    if (again) {
        // Once its package exists it may have gone to TaxCore: never made twice.
        for (auto folder : {store::PendingDir, store::UnapprovedDir, store::ApprovedDir, store::RejectedDir})
            if (auto e = d_.Store->Exists(folder, number); e && *e) packaged = true;
    }
    if (!packaged) {
        TRY(d_.Audit->Create(request, resp));
        wrote = true;
    }
    auto path = TRY(d_.Store->Path(store::PosResponseDir, key));
    // Both files hold the same bytes: encoded once.
    auto data = TRY(store::EncodeJSON(path, resp));
    for (const std::string& p : {path, d_.Store->RootPath(lastResponseFile)}) {
        if (again && Holds(p, resp)) continue;
        TRY(store::WriteFile(p, data));
        wrote = true;
    }
    return wrote;
}

void Service::stored(const model::InvoiceRequestDTO* copy, const model::InvoiceResponse& resp,
                     std::optional<std::string> pos, bool late, bool wrote) {
    if (wrote && copy && d_.Reports) d_.Reports->SaveInvoice(*copy, resp);
    if (auto r = store::RemoveFile(d_.Store->RootPath(kUnstoredFile)); !r)
        logging::Error("Couldn't remove the record of a stored invoice", {{"invoice", Number(resp)}, {"err", r.error()}});
    if (late) logging::Info("Signed invoice stored", {{"invoice", Number(resp)}});
    // Found stored whole (a run stopped before removing the record): its follow-up ran then.
    if (!wrote) return;
    model::LastInvoiceInfo last;
    last.Pos = std::move(pos);
    last.Number = resp.InvoiceNumber;
    last.Counter = resp.InvoiceCounter;
    last.Amount = resp.TotalAmount;
    d_.Runner->Go("Finalize", false, [this, last = std::move(last)]() mutable { return finalize(std::move(last)); });
}

bool Service::StoreWaiting() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return waitingFlag_;
    return !storeWaiting();
}

bool Service::storeWaiting() {
    if (!waiting_) return true;
    const SignedInvoice& w = *waiting_;
    // Only into its own card's folder.
    auto root = d_.Store->Root();
    if (!root || *root != fsx::Join({d_.Store->DataDir(), w.Response->RequestedBy.value_or("")})) return false;
    if (!recorded_) {
        auto r = WriteSignedInvoice(d_.Store->RootPath(kUnstoredFile), w.Key, w.Pos, *w.Request,
                                    w.Copy ? &*w.Copy : nullptr, *w.Response);
        recorded_ = bool(r);
    }
    Result<bool> whole;
    {
        InProgressScope busy(inProgress_);
        whole = storeWhole(w.Key, *w.Request, *w.Response, true);
    }
    if (!whole) {
        logging::Debug("Signed invoice still not stored", {{"invoice", Number(*w.Response)}, {"err", whole.error()}});
        return false;
    }
    SignedInvoice done = std::move(*waiting_);
    waiting_.reset();
    waitingFlag_ = false;
    stored(done.Copy ? &*done.Copy : nullptr, *done.Response, std::move(done.Pos), true, *whole);
    return true;
}

void Service::loadWaiting() {
    const std::string path = d_.Store->RootPath(kUnstoredFile);
    auto r = ReadSignedInvoice(path);
    if (!r) {
        // Kept aside for the operator; the next invoice's record would replace it.
        const std::string aside = path + ".bad";
        logging::Error("Record of a signed invoice unreadable; moved aside",
                       {{"err", r.error()}, {"path", aside}});
        if (::rename(path.c_str(), aside.c_str()) != 0)
            logging::Error("Couldn't move the record aside", {{"err", SysError("rename", path, errno)}});
        return;
    }
    if (!*r) return;
    waiting_ = std::move(**r);
    recorded_ = true;
    waitingFlag_ = true;
    logging::Warn("A signed invoice waits to be stored", {{"invoice", Number(*waiting_->Response)}});
}

}  // namespace kvirn::esdc::invoice
