/*
 * Turns an invoice request into a signed and stored response, and hands stored responses back by
 * request ID. CreateInvoice waits for its turn at the card, takes the service's lock, runs the
 * checks that can refuse, and calls sign. That computes taxes, has the card sign, fills the
 * response step by step, and stores it before answering. Once the card has signed, the invoice
 * exists, so a failing URL, QR code or journal is logged and the response goes on without it.
 * finalize records the last invoice, and checkTime compares the clock with that record before the
 * next signing.
 */
#include "esdc/invoice/service.hpp"

#include <filesystem>
#include <optional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "esdc/invoice/check.hpp"
#include "esdc/invoice/in_progress.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/invoice/validation_error.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "esdc/journal/spec.hpp"
#include "esdc/tax/tax.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "qrcode/qrcode.hpp"
#include "sdcerr/catalogue.hpp"
#include "sysinfo/sysinfo.hpp"

namespace kvirn::esdc::invoice {

namespace {

// Written by finalize and read by checkTime. LastRecorded spells the same name itself, so the two
// must change together.
constexpr std::string_view lastFile = "last.json";
constexpr int64_t minFreeMB = 5;

// Whether the chain carries a failure that the API answers by itself.
bool Answerable(const kvirn::Error& e) {
    // CreateInvoice passes these on unchanged and wraps other failures of sign as
    // InvoiceProcessingFailed.
    return e.As<ValidationError>() || e.As<sdcerr::Error>() || e.Is(ErrClientGone());
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so two Cyrillic letters,
// four bytes long, count as 2.
size_t CodePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The span points into the request, which must outlive it.
std::span<const model::InvoiceItem> Items(const model::InvoiceRequest& r) {
    if (!r.Items) return {};
    return *r.Items;
}

// The tax items of the request; an undefined label is answered like a field error.
Result<std::vector<model::InvoiceTaxItem>> Taxes(const model::InvoiceRequest& request, const model::TaxGroup& group) {
    // A bad first label on the third item is answered as "items[2].labels[0]", counted from 0.
    // Other failures pass through as they are.
    auto taxItems = tax::CalculateTaxes(Items(request), group);
    if (!taxItems) {
        if (const auto* le = taxItems.error().As<tax::LabelError>())
            return Fail(ValidationError::Single("Request validation failed",
                                                fmt::format("items[{}].labels[{}]", le->Item, le->Index),
                                                sdcerr::code::InvalidTaxLabels)
                            .ToError());
    }
    return taxItems;
}

}  // namespace

const kvirn::Error& ErrClientGone() {
    static const kvirn::Error e = kvirn::Error::Sentinel("invoice: not signed: the client has gone");
    return e;
}

// The digest makes a file name of fixed length, 32 upper-case hex digits, from whatever the client
// sent. GetInvoice finds stored answers by it, so another digest or letter case would lose those
// already on disk.
std::string HashRequestID(const std::optional<std::string>& id) {
    if (!id) return "null";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(id->data(), id->size(), md, &len, EVP_md5(), nullptr);
    return codec::HexUpper(std::span<const uint8_t>(md, len));
}

Result<std::string> newUUID() {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) return Fail(Error::New("invoice: the random source failed"));
    // Version 4 goes into the high half of byte 6 (0xAB becomes 0x4B), and the next line sets the
    // top two bits of byte 8 to the variant 10 (0xFF becomes 0xBF).
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string h = codec::HexLower(b);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                       h.substr(20));
}

std::string transactionTypeExt(const journal::Messages& messages, model::InvoiceType invoiceType,
                               model::TransactionType transactionType, const journal::Locale& locale) {
    std::string code;
    code += model::Name(invoiceType).substr(0, 1);
    code += model::Name(transactionType).substr(0, 1);
    // Names that begin with N and S give the code "NS", looked up as "NSX". A text found is used
    // if it is exactly two characters long; otherwise, also when there is none, the code itself
    // serves.
    std::string found = messages.Get(locale, code + "X", "");
    return CodePoints(found) == 2 ? found : code;
}

// records_ is built from d_.Store because deps has been moved from by then, so d_ must be declared
// before records_.
Service::Service(Deps deps) : d_(std::move(deps)), records_(fsx::Join({d_.Store->DataDir(), kRecordsFile})) {}

Result<std::unique_ptr<Service>> NewService(Service::Deps deps) {
    const std::pair<bool, std::string_view> required[] = {
        {!deps.Card, "Card"},     {!deps.Settings, "Settings"}, {!deps.Config, "Config"},     {!deps.Store, "Store"},
        {!deps.Clock, "Clock"},   {!deps.Audit, "Audit"},       {!deps.Runner, "Runner"},
        {!deps.Bus, "Bus"},       {!deps.Messages, "Messages"}, {!deps.Renderer, "Renderer"},
    };
    // The first one missing is named in the error. Watcher, Reports and Updating are not in the
    // list: they may be empty and are tested where they are used.
    for (const auto& [missing, name] : required)
        if (missing) return Fail(Errorf("invoice: the service needs its {}", name));
    std::unique_ptr<Service> svc(new Service(std::move(deps)));
    // Done before the checker thread starts, so that the thread does not run beside the loading.
    svc->loadWaiting();
    // The thread holds a bare pointer to the service. Destroying the jthread asks it to stop and
    // joins it, so whatever checkLoop uses must live until then.
    if (svc->d_.Watcher) svc->checker_ = std::jthread([s = svc.get()](std::stop_token stop) { s->checkLoop(stop); });
    return svc;
}

Result<model::InvoiceResponse> Service::CreateInvoice(const model::InvoiceRequestDTO& dto,
                                                      const std::optional<std::string>& requestID,
                                                      const journal::Locale& locale, const Caller& caller) {
    // The card is taken in the addresses' turns; mu_ only keeps the service's own state whole.
    auto turn = TRY(turns_.Take(caller));
    // Taken after the turn, so that a caller waiting for the card does not hold up others that
    // need mu_. On the way out the lock goes before the turn.
    std::lock_guard lock(mu_);
    // A signed invoice not yet stored goes first; while it cannot be, nothing more is signed.
    const bool waits = !storeWaiting();
    if (d_.Updating && d_.Updating()) return Fail(sdcerr::ApplicationUpdating());
    TRY(d_.Card->CheckPINEntered());
    auto groups = TRY(d_.Config->TaxGroups());
    auto request = TRY(Validate(dto, *groups, d_.Clock->Now()));
    TRY(checkTime());
    // An invoice still waiting to be stored is answered like a full disk, but after the other
    // checks, so their errors come first. 4 MB free refuses, 5 goes on, and a negative figure does
    // not refuse.
    if (int64_t mb = sysinfo::FreeMB(d_.Store->DataDir()); waits || (mb >= 0 && mb < minFreeMB))
        return Fail(sdcerr::DiskFull());

    // Drawn for every request, though used just for those without an ID, and ahead of the signing,
    // so that a failing random source cannot leave a signed invoice without a key.
    auto uuid = newUUID();
    if (!uuid) return Fail(sdcerr::InvoiceProcessingFailed(uuid.error()));
    const std::string key = requestID ? HashRequestID(requestID) : *uuid;
    auto start = std::chrono::steady_clock::now();
    // An ID that is present but empty still gets a hashed key, yet counts as not given for the
    // saved flag.
    auto r = sign(dto, request, *groups, key, requestID && !requestID->empty(), locale, caller);
    logging::Debug("Create Invoice execution time",
                   {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count()}});
    if (!r && !Answerable(r.error()))
        return Fail(sdcerr::InvoiceProcessingFailed(r.error()));
    return r;
}

// Runs with mu_ held by CreateInvoice. Taxes, certificate and room come first, because a refusal
// there leaves nothing signed.
Result<model::InvoiceResponse> Service::sign(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                                             std::span<const model::TaxGroup> groups, const std::string& key, bool saved,
                                             const journal::Locale& locale, const Caller& caller) {
    auto group =
        TRY(tax::TaxGroupFor(groups, request.ReferentDocumentNumber, request.ReferentDocumentDT, d_.Clock->Now()));
    auto taxItems = TRY(Taxes(request, group));
    auto cert = TRY(d_.Card->CertificateInfo());
    const card::SignRequest sr = signRequest(request, cert.Subject, taxItems);
    const bool reports = d_.Reports && d_.Reports->Activated();
    TRY(checkRoom(dto, request, sr, cert.Subject, group, key, saved, reports, locale));
    std::optional<std::string> pos;
    // Stays empty when the client sent no number of its own.
    if (dto.InvoiceNumber.Valid) pos = std::string(text::TrimSpace(dto.InvoiceNumber.S));

    model::InvoiceResponse resp;
    // Held in an optional so that it can end before the function does: the flag covers signing and
    // storing, is cleared ahead of stored(), and is also cleared when a TRY leaves early.
    std::optional<InProgressScope> busy(std::in_place, inProgress_);
    auto reply = TRY(signature(sr, caller));
    // Must come before the next two steps, which read the UID, TIN, number and counters from the
    // response.
    resp = response(reply, cert.Subject, group, taxItems, locale);
    verification(request, reply, resp);
    journalText(request, cert.Subject, reply, locale, resp);
    const SignedParts parts{key, pos, request, reports ? &dto : nullptr, resp};
    // The client gets its answer after this has succeeded; a failure here returns an error
    // although the card has signed.
    auto into = TRY(persist(parts));
    busy.reset();
    stored(parts, into, false, true);
    return resp;
}

card::SignRequest Service::signRequest(const model::InvoiceRequest& request, const model::Subject& subject,
                                       const std::vector<model::InvoiceTaxItem>& taxItems) {
    card::SignRequest sr;
    // The device's clock sets the signing time, not the time of issue in the request.
    sr.DateTime = d_.Clock->NowRoundedToSeconds();
    sr.TIN = subject.TIN.value_or("");
    sr.BuyerID = request.BuyerID;
    sr.InvoiceType = request.InvoiceType;
    sr.TransactionType = request.TransactionType;
    decimal::Decimal total = decimal::Zero;
    // The amount is the sum of the items' totals; the payments play no part. Without items it is
    // zero.
    for (const auto& it : Items(request)) total = total.Add(it.TotalAmount);
    sr.Amount = total;
    sr.TaxItems = taxItems;
    return sr;
}

Result<card::SignResponse> Service::signature(const card::SignRequest& request, const Caller& caller) {
    // Held from the question whether the client has left until the card has answered, so time
    // spent waiting for this lock counts before that question.
    std::lock_guard fiscal(d_.FiscalLock);
    // The last moment before the card is asked: nothing is signed for a client that has gone.
    // Once asked, the card's invoice is finished and stored whoever waits for it.
    if (caller.Left()) return Fail(ErrClientGone());
    logging::Debug("Signing invoice", {{"time", request.DateTime.String()}});
    return d_.Card->SignInvoice(request);
}

model::InvoiceResponse Service::response(const card::SignResponse& reply, const model::Subject& subject,
                                         const model::TaxGroup& group,
                                         const std::vector<model::InvoiceTaxItem>& taxItems,
                                         const journal::Locale& locale) {
    const std::string uid = subject.SerialNumber.value_or("");
    // The types are those the card returned, not those requested, so the text agrees with what was
    // signed.
    const std::string ext = transactionTypeExt(*d_.Messages, reply.InvoiceType, reply.TransactionType, locale);
    model::InvoiceResponse resp;
    resp.RequestedBy = uid;
    resp.SignedBy = uid;
    resp.SdcDateTime = model::InstantOf(reply.DateTime);
    // The 12th of its transaction type and 57th in all, with the extension NS, reads "12/57NS".
    resp.InvoiceCounter = fmt::format("{}/{}{}", reply.TransactionTypeCounter, reply.TotalCounter, ext);
    resp.InvoiceCounterExtension = ext;
    // The same shape as NumberOf gives; CounterOfFile reads the counter back out of it, so the two
    // must stay alike.
    resp.InvoiceNumber = fmt::format("{}-{}-{}", uid, uid, reply.TotalCounter);
    resp.TotalCounter = reply.TotalCounter;
    resp.TransactionTypeCounter = reply.TransactionTypeCounter;
    resp.TotalAmount = reply.Amount;
    resp.EncryptedInternalData = codec::Base64(reply.EncryptedInternalData);
    resp.Signature = codec::Base64(reply.DigitalSignature);
    resp.TaxGroupRevision = group.GroupID;
    resp.BusinessName = subject.BusinessName;
    resp.LocationName = subject.LocationName;
    resp.Address = subject.Address;
    resp.District = subject.City;
    resp.TIN = std::string(text::TrimCtl(reply.TIN));
    resp.MRC = d_.Config->MRC();
    resp.Messages = "Success";
    resp.TaxItems = taxItems;
    return resp;
}

void Service::verification(const model::InvoiceRequest& request, const card::SignResponse& reply,
                           model::InvoiceResponse& resp) {
    auto prefix = d_.Config->VerificationURL();
    Result<std::string> url =
        prefix ? VerificationURL(*prefix, resp.RequestedBy.value_or(""), request.BuyerID, reply) : Fail(prefix.error());
    // Without a URL there is nothing to put in a QR code, so both stay unset.
    if (!url) {
        logging::Error("Couldn't generate verification URL", {{"err", url.error()}});
        return;
    }
    resp.VerificationURL = *url;
    // Leaves out the image alone; the URL is already in the response.
    if (OptionOf(request, &model::InvoiceOptions::OmitQRCodeGen) == "1") return;
    const config::QRCode qr = d_.Settings->Get()->Verification.QRCode;
    auto gif = qrcode::VerificationGIF(*url, static_cast<int>(qr.Size), static_cast<int>(qr.ModuleScale));
    if (gif)
        resp.VerificationQRCode = codec::Base64(*gif);
    else
        logging::Error("Couldn't generate verification QR code", {{"err", gif.error()}});
}

void Service::journalText(const model::InvoiceRequest& request, const model::Subject& subject,
                          const card::SignResponse& reply, const journal::Locale& locale,
                          model::InvoiceResponse& resp) {
    if (OptionOf(request, &model::InvoiceOptions::OmitTextualRepresentation) == "1") return;
    auto text = Journal(journalInvoice(request, subject, reply, resp), locale);
    if (!text) logging::Error("Couldn't generate journal", {{"err", text.error()}});
    // A failed rendering gives an empty journal, while one the client asked to omit stays unset.
    resp.Journal = text ? *text : "";
}

journal::Invoice Service::journalInvoice(const model::InvoiceRequest& request, const model::Subject& subject,
                                         const card::SignResponse& reply, const model::InvoiceResponse& resp) {
    journal::Invoice ji;
    ji.Request = request;
    ji.Subject = subject;
    // The fields read with a star here must be set, as response() does; reading an empty optional
    // is undefined.
    ji.TIN = *resp.TIN;
    ji.InvoiceType = reply.InvoiceType;
    ji.TransactionType = reply.TransactionType;
    ji.TransactionTypeExt = *resp.InvoiceCounterExtension;
    ji.Amount = reply.Amount;
    ji.SdcDateTime = reply.DateTime;
    ji.SdcNumber = *resp.InvoiceNumber;
    ji.SdcCounter = *resp.InvoiceCounter;
    ji.TaxItems = *resp.TaxItems;
    return ji;
}

Result<void> Service::finalize(model::LastInvoiceInfo last, std::shared_ptr<store::Store> into, bool current) {
    // The time of storing, not of signing; checkTime holds the clock against it.
    last.Timestamp = model::InstantOf(d_.Clock->Now());
    {
        // Only forward: a later invoice's record is never replaced by an earlier one's.
        std::lock_guard lock(lastMu_);
        const auto root = into->Root();
        // The store's folder is named by the card's UID, which tells whose counters to compare,
        // also when the store belongs to another card than the present one.
        const std::string uid = root ? fsx::Base(*root) : std::string();
        const std::string number = last.Number.value_or("");
        const int64_t have = LastRecorded(*into, uid), now = CounterOfFile(uid, number + ".json");
        // With 58 on record, 57 leaves it alone, while 58 again or 59 replaces it. A number that
        // does not read as this card's gives 0 and is written.
        if (now > 0 && have > now) {
            logging::Debug("A later invoice's record kept", {{"invoice", number}});
        } else if (auto r = into->Persist(nullptr, lastFile, last); !r) {
            logging::Warn("Couldn't record last signed invoice time", {{"err", r.error()}});
        }
    }
    if (!current) {
        // Another card's invoice stored late: that card's amount status is not at hand.
    } else if (auto s = d_.Card->AmountStatus(); !s) {
        logging::Error("Couldn't get Amount Status", {{"err", s.error()}});
    } else {
        d_.Bus->Publish(events::AmountStatusChange{*s});
    }
    // Asked for whether or not the record or the amount status worked out.
    d_.Runner->RunByName("SubmitPending");
    // Failures above are logged and not returned, since the invoice is already signed.
    return {};
}

Result<void> Service::checkTime() {
    auto offset = d_.Clock->Offset();
    // Exactly one hour off, either way, is already refused.
    if (offset >= std::chrono::hours(1) || offset <= -std::chrono::hours(1))
        return Fail(sdcerr::TimeOffsetTooBig());
    model::LastInvoiceInfo last;
    auto r = d_.Store->Retrieve(nullptr, lastFile, last);
    if (!r) {
        // No record yet is the normal state before the first invoice. One that cannot be read is
        // logged, and neither stops the signing.
        if (!IsNotExist(r.error()))
            logging::Warn("Error while loading last signed invoice info", {{"err", r.error()}});
        return {};
    }
    // With 10:00:05 on record and the clock at 10:00:03, the clock has gone back and signing is
    // refused; equal times pass.
    if (last.Timestamp.After(d_.Clock->Now()))
        return Fail(sdcerr::LastInvoiceAfterNow());
    return {};
}

// Takes neither a turn at the card nor mu_, so it can answer while an invoice is being signed. An
// empty result means no stored answer, one gone meanwhile, or one that admit turned down; the
// caller tells the last from its own admit.
Result<std::optional<model::InvoiceResponse>> Service::GetInvoice(const std::string& requestID, const Admit& admit) {
    if (!d_.Card->IsCardPresent()) return Fail(sdcerr::CardNotPresent());
    const std::string name = HashRequestID(requestID) + ".json";
    bool exists = TRY(d_.Store->Exists(store::PosResponseDir, name));
    if (!exists) return std::optional<model::InvoiceResponse>();
    if (admit) {
        std::error_code ec;
        const auto path = TRY(d_.Store->Path(store::PosResponseDir, name));
        // The size is taken from the file system, so that admit can decide before the answer is
        // read into memory.
        const auto bytes = std::filesystem::file_size(path, ec);
        if (ec) return std::optional<model::InvoiceResponse>();  // gone meanwhile
        if (!admit(bytes)) return std::optional<model::InvoiceResponse>();
    }
    model::InvoiceResponse resp;
    if (auto r = d_.Store->Retrieve(store::PosResponseDir, name, resp); !r)
        return Fail(sdcerr::Wrap("", "Couldn't retrieve InvoiceResponse by requestId [requestId = " + requestID + "]",
                                 r.error()));
    return std::optional<model::InvoiceResponse>(std::move(resp));
}

Result<std::string> Service::Journal(const journal::Invoice& invoice, const journal::Locale& locale) {
    // Kept for the whole call, so that the template and the layout come from the same settings
    // even if they change meanwhile.
    const auto settings = d_.Settings->Get();
    return d_.Renderer->RenderInvoice(d_.Settings->Path(settings->Journal.Template),
                                      journal::SpecOf(settings->Journal, locale), *d_.Messages, invoice);
}

}  // namespace kvirn::esdc::invoice
