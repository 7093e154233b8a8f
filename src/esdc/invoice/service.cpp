#include "esdc/invoice/service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "esdc/invoice/tax.hpp"
#include "esdc/invoice/typed.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/invoice/validation_error.hpp"
#include "esdc/invoice/verification_url.hpp"
#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "qrcode/qrcode.hpp"
#include "sdcerr/catalogue.hpp"
#include "sysinfo/sysinfo.hpp"

namespace kvirn::esdc::invoice {

namespace {

constexpr std::string_view lastFile = "last.json";
constexpr std::string_view lastResponseFile = "last-response.json";
constexpr int64_t minFreeMB = 5;

// Whether the chain carries a failure that the API answers by itself.
bool Answerable(const kvirn::Error& e) { return e.As<ValidationError>() || e.As<sdcerr::Error>(); }

std::string OptionOf(const model::InvoiceRequest& r, model::Text model::InvoiceOptions::*field) {
    if (!r.Options) return {};
    const model::Text& t = (*r.Options).*field;
    return t.Valid ? t.S : std::string();
}

size_t CodePoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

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
    std::string found = messages.Get(locale, code + "X", "");
    return CodePoints(found) == 2 ? found : code;
}

Result<model::InvoiceResponse> Service::CreateInvoice(const model::InvoiceRequestDTO& dto,
                                                      const std::optional<std::string>& requestID,
                                                      const journal::Locale& locale) {
    std::lock_guard lock(mu_);
    if (Updating && Updating()) return Fail(sdcerr::ApplicationUpdating());
    TRY(Card->CheckPINEntered());
    auto groups = TRY(Config->TaxGroups());
    TRY(Validate(dto, *groups, Clock->Now()));
    TRY(checkTime());
    if (int64_t mb = sysinfo::FreeMB(Store->DataDir()); mb >= 0 && mb < minFreeMB)
        return Fail(sdcerr::DiskFull());
    auto typed = Typed(dto);
    if (!typed)
        return Fail(
            ValidationError::Single("Request validation failed", std::nullopt, sdcerr::code::FieldInvalid).ToError());

    auto uuid = newUUID();
    if (!uuid) return Fail(sdcerr::InvoiceProcessingFailed(uuid.error()));
    auto start = std::chrono::steady_clock::now();
    auto r = sign(dto, *typed, requestID, *uuid, locale);
    inProgress_ = false;
    logging::Debug("Create Invoice execution time",
                   {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count()}});
    if (!r && !Answerable(r.error()))
        return Fail(sdcerr::InvoiceProcessingFailed(r.error()));
    return r;
}

Result<model::InvoiceResponse> Service::sign(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                                             const std::optional<std::string>& requestID, const std::string& uuid,
                                             const journal::Locale& locale) {
    auto groups = TRY(Config->TaxGroups());
    auto group = TRY(TaxGroupFor(*groups, request.ReferentDocumentNumber, request.ReferentDocumentDT, Clock->Now()));
    static const model::List<model::InvoiceItem>::value_type noItems;
    const auto& items = request.Items ? *request.Items : noItems;
    auto taxItems = CalculateTaxes(items, group);
    if (!taxItems) {
        if (const auto* le = taxItems.error().As<LabelError>())
            return Fail(ValidationError::Single("Request validation failed",
                                                fmt::format("items[{}].labels[{}]", le->Item, le->Index),
                                                sdcerr::code::InvalidTaxLabels)
                            .ToError());
        return Fail(taxItems.error());
    }
    auto cert = TRY(Card->CertificateInfo());
    const model::Subject& subject = cert.Subject;
    const std::string uid = subject.SerialNumber.value_or("");

    card::SignRequest sr;
    sr.DateTime = Clock->NowRoundedToSeconds();
    sr.TIN = subject.TIN.value_or("");
    sr.BuyerID = request.BuyerID;
    sr.InvoiceType = request.InvoiceType;
    sr.TransactionType = request.TransactionType;
    decimal::Decimal total = decimal::Zero;
    for (const auto& it : items) total = total.Add(it.TotalAmount);
    sr.Amount = total;
    sr.TaxItems = *taxItems;

    inProgress_ = true;
    Result<card::SignResponse> signedReply;
    {
        std::lock_guard fiscal(*FiscalLock);
        logging::Debug("Signing invoice", {{"time", sr.DateTime.String()}});
        auto bytes = sr.Bytes();
        if (!bytes) return Fail(bytes.error());
        signedReply = Card->SignInvoice(*bytes);
    }
    auto reply = TRY(std::move(signedReply));

    const std::string number = fmt::format("{}-{}-{}", uid, uid, reply.TotalCounter);
    const std::string tin(text::TrimCtl(reply.TIN));
    const std::string ext = transactionTypeExt(*Messages, reply.InvoiceType, reply.TransactionType, locale);
    const std::string counter = fmt::format("{}/{}{}", reply.TransactionTypeCounter, reply.TotalCounter, ext);

    model::InvoiceResponse resp;
    resp.RequestedBy = uid;
    resp.SignedBy = uid;
    resp.SdcDateTime = model::InstantOf(reply.DateTime);
    resp.InvoiceCounter = counter;
    resp.InvoiceCounterExtension = ext;
    resp.InvoiceNumber = number;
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
    resp.TIN = tin;
    resp.MRC = Config->MRC();
    resp.Messages = "Success";
    resp.TaxItems = *taxItems;

    auto prefix = Config->VerificationURL();
    Result<std::string> url = prefix ? VerificationURL(*prefix, uid, request.BuyerID, reply) : Fail(prefix.error());
    if (url) {
        resp.VerificationURL = *url;
        if (OptionOf(request, &model::InvoiceOptions::OmitQRCodeGen) != "1") {
            auto gif = qrcode::VerificationGIF(*url, static_cast<int>(Config->QRCodeSize()),
                                               static_cast<int>(Config->QRCodeModuleScale()));
            if (gif)
                resp.VerificationQRCode = codec::Base64(*gif);
            else
                logging::Error("Couldn't generate verification QR code", {{"err", gif.error()}});
        }
    } else {
        logging::Error("Couldn't generate verification URL", {{"err", url.error()}});
    }

    if (OptionOf(request, &model::InvoiceOptions::OmitTextualRepresentation) != "1") {
        journal::Invoice ji;
        ji.Request = request;
        ji.Subject = subject;
        ji.TIN = tin;
        ji.InvoiceType = reply.InvoiceType;
        ji.TransactionType = reply.TransactionType;
        ji.TransactionTypeExt = ext;
        ji.Amount = reply.Amount;
        ji.SdcDateTime = reply.DateTime;
        ji.SdcNumber = number;
        ji.SdcCounter = counter;
        ji.TaxItems = *taxItems;
        auto text = Journal(ji, locale);
        if (text) {
            resp.Journal = *text;
        } else {
            logging::Error("Couldn't generate journal", {{"err", text.error()}});
            resp.Journal = "";
        }
    }

    // Once signed the invoice must not vanish: a failure to keep it leaves it in the log.
    auto lost = [&](const Error& err) {
        logging::Error("Signed invoice not stored", {{"err", err}, {"response", json::Marshal(resp)}});
        return Fail(err);
    };
    if (auto a = Audit->Create(request, resp); !a) return lost(a.error());
    const std::string key = requestID ? HashRequestID(requestID) : uuid;
    if (auto p = Store->Persist(store::PosResponseDir, key, resp); !p) return lost(p.error());
    if (auto p = Store->PersistRoot(lastResponseFile, resp); !p) return lost(p.error());
    inProgress_ = false;

    if (Reports && Reports->Activated()) Reports->SaveInvoice(dto, resp);

    std::optional<std::string> pos;
    if (dto.InvoiceNumber.Valid) pos = std::string(text::TrimSpace(dto.InvoiceNumber.S));
    Runner->Go("Finalize", false, [this, pos, resp] { return finalize(pos, resp); });
    return resp;
}

Result<void> Service::finalize(std::optional<std::string> pos, model::InvoiceResponse response) {
    model::LastInvoiceInfo last;
    last.Pos = std::move(pos);
    last.Number = response.InvoiceNumber;
    last.Counter = response.InvoiceCounter;
    last.Amount = response.TotalAmount;
    last.Timestamp = model::InstantOf(Clock->Now());
    if (auto r = Store->Persist(nullptr, lastFile, last); !r)
        logging::Warn("Couldn't record last signed invoice time", {{"err", r.error()}});
    if (auto s = Card->AmountStatus(); !s)
        logging::Error("Couldn't get Amount Status", {{"err", s.error()}});
    else
        Bus->Publish(events::AmountStatusChange{*s});
    Runner->RunByName("SubmitPending");
    return {};
}

Result<void> Service::checkTime() {
    auto offset = Clock->Offset();
    if (offset >= std::chrono::hours(1) || offset <= -std::chrono::hours(1))
        return Fail(sdcerr::TimeOffsetTooBig());
    model::LastInvoiceInfo last;
    auto r = Store->Retrieve(nullptr, lastFile, last);
    if (!r) {
        if (!IsNotExist(r.error()))
            logging::Warn("Error while loading last signed invoice info", {{"err", r.error()}});
        return {};
    }
    if (last.Timestamp.After(Clock->Now()))
        return Fail(sdcerr::LastInvoiceAfterNow());
    return {};
}

Result<std::optional<model::InvoiceResponse>> Service::GetInvoice(const std::string& requestID) {
    if (!Card->IsCardPresent()) return Fail(sdcerr::CardNotPresent());
    const std::string name = HashRequestID(requestID) + ".json";
    bool exists = TRY(Store->Exists(store::PosResponseDir, name));
    if (!exists) return std::optional<model::InvoiceResponse>();
    model::InvoiceResponse resp;
    if (auto r = Store->Retrieve(store::PosResponseDir, name, resp); !r)
        return Fail(sdcerr::Wrap("", "Couldn't retrieve InvoiceResponse by requestId [requestId = " + requestID + "]",
                                 r.error()));
    return std::optional<model::InvoiceResponse>(std::move(resp));
}

Result<std::string> Service::Journal(const journal::Invoice& invoice, const journal::Locale& locale) {
    journal::FormatSpec spec;
    spec.RowLength = static_cast<int>(Config->RowLength());
    spec.Price = Config->PriceFormat();
    spec.Qty = Config->QtyFormat();
    spec.Amount = Config->AmountFormat();
    spec.DateTime = Config->DateTimeFormat();
    spec.Locale = locale;
    return Renderer->RenderInvoice(Config->TemplatePath(), spec, *Messages, invoice);
}

}  // namespace kvirn::esdc::invoice
