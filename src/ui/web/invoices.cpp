// The stored-invoice browser: pages newest first per card UID, a search by number, and the
// detail of one invoice.
#include <algorithm>

#include "lib/codec/codec.hpp"
#include "lib/http/mux.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "qrcode/qrcode.hpp"
#include "notify/notify.hpp"
#include "ui/web/format.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
namespace log = kvirn::logging;

// What the detail of a stored invoice holds per byte of its file: the file read, the invoice
// decoded, and its text.
constexpr size_t kDetailCost = 3;

// One invoice as display text, already formatted; the list and the detail are both filled from it.
struct InvoiceRow {
    std::string Number, Counter, DateTime, Type;
    bool Refund = false;
    std::string Total, PosNumber;
};

// What a stored invoice holds, or empty parts: read in place, not copied.
const model::InvoiceRequest& RequestOf(const esdc::history::Invoice& inv) {
    // Static because a reference is returned. In the other case the reference points into inv,
    // which must outlive it.
    static const model::InvoiceRequest none;
    return inv.Request ? *inv.Request : none;
}
const model::InvoiceResponse& ResultOf(const esdc::history::Invoice& inv) {
    static const model::InvoiceResponse none;
    return inv.Result ? *inv.Result : none;
}

InvoiceRow RowOf(const config::Config& c, const esdc::history::Invoice& inv) {
    const model::InvoiceRequest& req = RequestOf(inv);
    const model::InvoiceResponse& res = ResultOf(inv);
    InvoiceRow row;
    row.Number = res.InvoiceNumber.value_or("");
    row.Counter = res.InvoiceCounter.value_or("");
    row.DateTime = formatDateTime(c, res.SdcDateTime.Local().Fields());
    // The enum's text completes the message key, so a new invoice or transaction type needs its
    // own message under the same prefix.
    row.Type = notify::Text("invoices.type." + model::String(req.InvoiceType)) + " - " +
               notify::Text("invoices.transaction." + model::String(req.TransactionType));
    row.Refund = req.TransactionType == model::TransactionType::Refund;
    // An absent total stays empty instead of showing as zero, and the detail then drops its row.
    if (res.TotalAmount) row.Total = formatAmount(c, *res.TotalAmount);
    row.PosNumber = req.InvoiceNumber.value_or("");
    return row;
}

// Writes members only: the caller must have opened the object and must close it, and may add
// further members, as Detail does.
void WriteRowFields(json::Writer& w, const InvoiceRow& r) {
    w.Key("number");
    w.String(r.Number);
    w.Key("counter");
    w.String(r.Counter);
    w.Key("dateTime");
    w.String(r.DateTime);
    w.Key("type");
    w.String(r.Type);
    w.Key("refund");
    w.Bool(r.Refund);
    w.Key("total");
    w.String(r.Total);
    w.Key("posNumber");
    w.String(r.PosNumber);
}

// The pixels a verification code drawn for the detail holds at most: the image at the scale
// and its resized copy.
size_t QRCost(const config::Config& c) {
    // The longer of the configured size and the largest code at the module scale, with 8 modules
    // added to its side. A side of 300 gives 2 * 300 * 300 = 180000.
    const auto side = static_cast<size_t>(std::max<int64_t>(c.Verification.QRCode.Size,
                                                            (qrcode::maxModules + 8) * c.Verification.QRCode.ModuleScale));
    return 2 * side * side;
}

// The detail's text; none when the memory of a verification code to draw is refused.
std::optional<std::string> Detail(const config::Config& c, const esdc::history::Invoice& inv,
                                  const std::function<bool(size_t)>& reserve) {
    const model::InvoiceRequest& req = RequestOf(inv);
    const model::InvoiceResponse& res = ResultOf(inv);
    InvoiceRow row = RowOf(c, inv);
    // A missing time becomes empty text, which the filter on the rows below removes.
    auto dt = [&c](const std::optional<model::LocalDateTime>& t) {
        return t ? formatDateTime(c, t->Fields()) : std::string();
    };
    std::vector<Row> rows;
    // The first part of each row is a message key sent as it stands, while the values are finished
    // text. The order here is the order in the answer.
    for (Row r : std::vector<Row>{
             {"invoices.number", row.Number},
             {"invoices.counter", row.Counter},
             {"invoices.time", row.DateTime},
             {"invoices.type", row.Type},
             {"invoices.total", row.Total},
             {"invoices.pos-number", row.PosNumber},
             {"invoices.pos-time", dt(req.DateAndTimeOfIssue)},
             {"invoices.cashier", req.Cashier.value_or("")},
             {"invoices.buyer-id", req.BuyerID.value_or("")},
             {"invoices.buyer-cost-center", req.BuyerCostCenterID.value_or("")},
             {"invoices.referent-number", req.ReferentDocumentNumber.value_or("")},
             {"invoices.referent-time", dt(req.ReferentDocumentDT)},
             {"invoices.audited", notify::Text(inv.Audited ? "true" : "false")},
         }) {
        if (!r.second.empty()) rows.push_back(std::move(r));
    }
    // A named empty string lets journal and url be references in both cases, so a long journal is
    // not copied.
    static const std::string empty;
    const std::string& journal = res.Journal ? *res.Journal : empty;
    std::string qr = res.VerificationQRCode.value_or("");
    const std::string& url = res.VerificationURL ? *res.VerificationURL : empty;
    // A code stored with the invoice is used as it is; one is drawn only when there is none but a
    // verification URL exists.
    if (qr.empty() && !url.empty()) {
        // Asked before drawing, since the memory is taken by the drawing itself. The empty result
        // makes getInvoice stop without writing the detail.
        if (!reserve(QRCost(c))) return std::nullopt;
        auto gif = qrcode::VerificationGIF(url, static_cast<int>(c.Verification.QRCode.Size),
                                           static_cast<int>(c.Verification.QRCode.ModuleScale));
        // A failed drawing costs only the picture: qr stays empty and the rest of the detail is
        // still answered.
        if (gif) qr = codec::Base64(std::span<const uint8_t>(*gif));
        else log::Warn("Couldn't generate verification QR code", {{"err", gif.error()}});
    }

    json::Writer w({.indent = false, .escapeHTML = true, .newline = false});
    w.BeginObject();
    WriteRowFields(w, row);
    w.Key("rows");
    WriteRows(w, rows);
    w.Key("journal");
    w.String(journal);
    w.Key("qrCode");
    w.String(qr);
    w.Key("verificationUrl");
    w.String(url);
    w.Key("items");
    // The items are sent only when there is no journal text; otherwise the member is null. The
    // payments follow the same rule.
    if (journal.empty() && req.Items && !req.Items->empty()) {
        w.BeginArray();
        for (const auto& it : *req.Items) {
            w.BeginObject();
            w.Key("name");
            w.String(it.Name.value_or(""));
            w.Key("quantity");
            w.String(formatDecimal(c.Journal.Format.Quantity, it.Quantity));
            w.Key("price");
            w.String(formatDecimal(c.Journal.Format.Price, it.UnitPrice));
            w.Key("total");
            w.String(formatAmount(c, it.TotalAmount));
            w.Key("labels");
            w.String(it.Labels ? text::JoinStrings(*it.Labels, ", ") : std::string());
            w.EndObject();
        }
        w.EndArray();
    } else {
        w.Null();
    }
    w.Key("payments");
    if (journal.empty() && req.Payment && !req.Payment->empty()) {
        // The key is a message key built from the payment type. A payment without an amount is
        // written as a formatted zero.
        std::vector<Row> pays;
        for (const auto& p : *req.Payment)
            pays.push_back({"invoices.payment." + model::String(p.PaymentType),
                            formatAmount(c, p.Amount.value_or(decimal::Decimal{}))});
        WriteRows(w, pays);
    } else {
        w.Null();
    }
    w.EndObject();
    return w.Finish();
}
}  // namespace

// Settles on a card UID, then fills the same rows either from a search by number or from one page
// of the history, and writes them with the UIDs to choose from.
void Server::listInvoices(http::ResponseWriter& w, http::Request& r) {
    auto cfg = d_.Settings->Get();
    const std::vector<std::string> uids = d_.History->UIDs();
    auto known = [&uids](const std::string& u) { return std::find(uids.begin(), uids.end(), u) != uids.end(); };
    std::string uid = queryValue(r, "uid");
    // Without a uid in the query, the current card is preferred if it has stored invoices, then
    // the first UID of the history. With no history at all the card's UID is kept, possibly empty,
    // and the list comes out empty.
    if (uid.empty()) {
        std::string card = currentUID();
        if (!card.empty() && known(card)) uid = card;
        else if (!uids.empty()) uid = uids.front();
        else uid = card;
    }

    std::vector<InvoiceRow> rows;
    int64_t next = 0;
    // A UID the history does not list is not passed on to it; the answer is then an empty list,
    // not an error.
    if (known(uid)) {
        std::string number(text::TrimSpace(queryValue(r, "number")));
        // A number takes precedence: before, limit, from and to are not even read, and next stays
        // 0.
        if (!number.empty()) {
            // At most one row results. A number that is not found falls through to an empty list,
            // while any other error is logged and answered with 500.
            auto inv = d_.History->Find(uid, number);
            if (inv) {
                rows.push_back(RowOf(*cfg, *inv));
            } else if (!inv.error().Is(esdc::history::ErrInvoiceNotFound)) {
                log::Warn("Couldn't read a stored invoice", {{"err", inv.error()}});
                fail(w, 500, "invoices.error.read", {inv.error()});
                return;
            }
        } else {
            // This is the cursor given to List; the page's own Next goes out as next in the
            // answer.
            int64_t before = atoiDefault(queryValue(r, "before"), 0);
            int64_t limit = atoiDefault(queryValue(r, "limit"), 0);
            std::optional<model::LocalDate> from, to;
            // Both bounds take the same path, each through a pointer to its variable. An empty
            // value leaves that bound open, and one that isoDate does not accept ends the request
            // with 400.
            for (auto [name, out] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
                std::string v = queryValue(r, name);
                if (v.empty()) continue;
                *out = isoDate(v);
                if (!*out) {
                    fail(w, 400, "report.periodic-report.invalid-date");
                    return;
                }
            }
            // A limit outside 1 to 200 is replaced, not clamped: 200 gives 200, but 201 and 0 both
            // give 50.
            int size = limit >= 1 && limit <= 200 ? static_cast<int>(limit) : 50;
            auto page = d_.History->List(uid, from, to, before, size);
            if (!page) {
                log::Warn("Couldn't list stored invoices", {{"err", page.error()}});
                fail(w, 500, "invoices.error.read", {page.error()});
                return;
            }
            for (const auto& inv : page->Invoices) rows.push_back(RowOf(*cfg, inv));
            next = page->Next;
        }
    }

    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("uids");
    jw.BeginArray();
    for (const auto& u : uids) jw.String(u);
    jw.EndArray();
    // The UID actually used, which may differ from the query when that named none.
    jw.Key("uid");
    jw.String(uid);
    jw.Key("keepDays");
    jw.Int(cfg->Audit.KeepDays);
    jw.Key("next");
    jw.Int(next);
    jw.Key("invoices");
    jw.BeginArray();
    for (const auto& row : rows) {
        jw.BeginObject();
        WriteRowFields(jw, row);
        jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

// Memory is reserved in steps, each before it is needed: first for the file, through the callback
// given to Find, then for a verification code if one must be drawn. A file of 100000 bytes
// reserves 300000.
void Server::getInvoice(http::ResponseWriter& w, http::Request& r) {
    std::string uid = queryValue(r, "uid");
    std::string number = http::Mux::PathValue(r, "number");
    // Only a UID of the data directory reaches the history.
    const auto uids = d_.History->UIDs();
    // An unknown UID gets the same answer as a missing invoice.
    if (uid.empty() || std::find(uids.begin(), uids.end(), uid) == uids.end()) {
        fail(w, 404, "invoices.not-found");
        return;
    }
    // Declared outside the block so that the text survives it, while the decoded invoice is
    // released at its end.
    std::string detail;
    {
        // The file read, the invoice decoded and its detail written out: counted before any of it.
        auto inv = d_.History->Find(uid, number, [&w](uint64_t bytes) { return w.Reserve(kDetailCost * bytes); });
        if (!inv) {
            if (inv.error().Is(esdc::history::ErrNotAdmitted)) return;  // refused for want of memory
            if (inv.error().Is(esdc::history::ErrInvoiceNotFound)) {
                fail(w, 404, "invoices.not-found");
            } else {
                log::Warn("Couldn't read a stored invoice", {{"err", inv.error()}});
                fail(w, 500, "invoices.error.read", {inv.error()});
            }
            return;
        }
        // Detail takes the settings by reference; what Get returns lives until the end of this
        // statement, and so through the whole call.
        auto text = Detail(*d_.Settings->Get(), *inv, [&w](size_t bytes) { return w.Reserve(bytes); });
        // The reservation for the code was refused; as with ErrNotAdmitted above, nothing more is
        // written here.
        if (!text) return;
        detail = std::move(*text);
    }
    // Only the text is held while the client reads it.
    writeJSON(w, detail);
}

}  // namespace kvirn::ui::web
