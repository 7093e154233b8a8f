/*
 * Answers the invoice, status, PIN and report routes of the device's HTTP API. Register ties each
 * route to a method and a lane; a method reads its headers and body, asks one or two of the
 * services in Deps, and hands the value to Respond, which turns it into JSON. Errors meet in Fail,
 * which picks the status, the log line and the notification by the kind of error; those of reading
 * a body pass through DecodeFailed or BadRequest first. Bodies beyond a certain size need a grant
 * from a shared budget before they are read in full. The notification route differs: it starts a
 * stream and returns.
 */
#include "esdc/api/server.hpp"

#include <algorithm>
#include <chrono>

#include "esdc/invoice/turns.hpp"
#include "esdc/invoice/validation_error.hpp"
#include "lib/error/deps.hpp"
#include "lib/http/forwards.hpp"
#include "lib/http/peer.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/rfc3339.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::api {

namespace {

namespace log = kvirn::logging;

constexpr std::string_view kPlainUTF8 = "text/plain;charset=UTF-8";

// Bounds the text of the entries in one log line; the client's answer is not cut by it.
constexpr size_t kLoggedErrors = 2048;

// Appends body bytes to out until it holds limit bytes or the body ends: into the room
// reserved ahead while there is some, so a body of known length is copied once and its end
// found without growing the text.
Result<void> ReadUpTo(http::Body& body, std::string& out, size_t limit) {
    // Used only while the text has no spare room, so that its storage grows by what was read and
    // not by a guess.
    char spill[16384];
    while (out.size() < limit) {
        const size_t have = out.size();
        if (have < out.capacity()) {
            // Growing within the capacity does not move the text, and the resize after the read
            // cuts off the part that was not filled. When the read fails, the bytes read before it
            // stay in out.
            out.resize(std::min(limit, out.capacity()));
            auto n = body.Read(out.data() + have, out.size() - have);
            out.resize(have + (n ? *n : 0));
            if (!n) return Fail(n.error());
            if (*n == 0) break;
            continue;
        }
        // Asks for no more than is missing up to the limit, so out never goes past it. A read of
        // no bytes means the body has ended.
        const size_t n = TRY(body.Read(spill, std::min(sizeof spill, limit - have)));
        if (n == 0) break;
        out.append(spill, n);
    }
    // Reaching the limit is no error. A caller that must know whether there was more passes a
    // limit one higher and looks at the size.
    return {};
}

// The compact JSON of a validation failure's first entries, within kLoggedErrors bytes, and
// how many entries it leaves out: a line of the log holds a few KiB, not the whole answer.
std::pair<std::string, size_t> FirstErrors(const model::ModelErrors& body) {
    // Without a list there is nothing to shorten, and the whole body is returned.
    if (!body.ModelState) return {json::Marshal(body), 0};
    const auto& all = *body.ModelState;
    model::ModelErrors first{body.Message, std::vector<model::ModelError>{}};
    size_t size = json::Marshal(first).size();
    size_t n = 0;
    for (; n < all.size(); ++n) {
        // Adds up the JSON without building it, counting one comma before each entry but the
        // first. If the frame takes 48 bytes and each entry 1000, the first gives 1048 and the
        // second 2049, one over 2048, so of three entries one is kept and two are counted as left
        // out. If even the first does not fit, the list stays empty and all are counted.
        size += json::Marshal(all[n]).size() + (n > 0);
        if (size > kLoggedErrors) break;
    }
    if (n == all.size()) return {json::Marshal(body), 0};
    first.ModelState->assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    return {json::Marshal(first), all.size() - n};
}

// Digits between quotes become the PIN; anything else is passed on as trimmed.
std::string StripPIN(std::string_view body) {
    // For example, "1234" in quotes, with spaces around it, gives 1234, and so does 1234 without
    // quotes. "12a4" in quotes keeps its quotes, as it is not all digits, and a pair of quotes
    // with nothing between them stays as it is.
    std::string_view s = text::TrimSpace(body);
    std::string_view inner = s;
    // Two characters at least, so that a single quote mark is not taken for both the opening and
    // the closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
        while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
    }
    bool digits = !inner.empty();
    for (char c : inner) digits = digits && c >= '0' && c <= '9';
    return std::string(digits ? inner : s);
}

std::string FirstHeader(const http::Request& r, std::string_view name) { return r.Header.Get(name); }

// Only the word true, in any case and with spaces around it, closes the day. A missing header or
// any other text leaves it open.
bool CloseDay(const http::Request& r) {
    return text::AsciiEqualFold(text::TrimSpace(FirstHeader(r, "CloseDay")), "true");
}

// Tells three cases apart: a missing or blank header gives an empty optional, a date gives its
// value, and anything else is an error that names the header.
Result<std::optional<model::LocalDate>> DateHeader(const http::Request& r, std::string_view name) {
    std::string v(text::TrimSpace(FirstHeader(r, name)));
    if (v.empty()) return std::optional<model::LocalDate>();
    auto d = model::ParseLocalDate(v);
    if (!d) return kvirn::Fail(Errorf("invalid {}", name));
    return std::optional<model::LocalDate>(*d);
}

}  // namespace

// The error carries the LocaleError itself as payload, which is how Fail gets at the tag it has to
// put into the answer.
kvirn::Error LocaleError::ToError() const { return kvirn::Error::WithPayload(Text(), *this); }

// One object for the whole run, so that Fail can recognise it by Is.
const kvirn::Error& ErrModuleNotActivated() {
    static const kvirn::Error e = kvirn::Error::Sentinel("Module not activated");
    return e;
}

// The line ends stand between the rows, so the text does not end with one.
std::string StatusCodesText() {
    std::string out;
    for (const auto& row : sdcerr::statusCodeTable) {
        if (!out.empty()) out += "\r\n";
        out += fmt::format("{}\t{}\t\t{}", row.Code, row.Level, row.Text);
    }
    return out;
}

// Refuses to build a server that lacks one of the listed services, which is why the handlers use
// them without a check. Bus is not in the list, so Notify has to test for it.
Result<std::unique_ptr<Server>> Server::New(Deps d) {
    TRY(RequireDeps("api", {{"Settings", d.Settings != nullptr},
                            {"Config", d.Config != nullptr},
                            {"Card", d.Card != nullptr},
                            {"Invoices", d.Invoices != nullptr},
                            {"Status", d.Status != nullptr},
                            {"Reports", d.Reports != nullptr},
                            {"Messages", d.Messages != nullptr},
                            {"Hub", d.Hub != nullptr}}));
    return std::make_unique<Server>(std::move(d));
}

// The handlers keep a plain pointer to this server, so it must live as long as mux may call them.
// The first pattern that mux refuses ends the loop, with the ones before it already registered.
Result<void> Server::Register(http::Mux& mux) {
    using Method = void (Server::*)(http::ResponseWriter&, http::Request&) const;
    using enum http::Lane;
    const http::RouteEntry<Method> routes[] = {
        {"POST /api/v3/invoices", &Server::CreateInvoice, Fiscal},
        {"GET /api/v3/invoices/", &Server::GetInvoice, Normal},
        {"GET /api/v3/attention", &Server::Attention, Status},
        {"GET /api/v3/status", &Server::GetStatus, Status},
        {"POST /api/v3/pin", &Server::VerifyPIN, Fiscal},
        {"GET /api/v3/environment-parameters", &Server::Environment, Normal},
        {"GET /extension/v3/status-codes", &Server::StatusCodes, Normal},
        {"GET /extension/v3/subject", &Server::Subject, Normal},
        {"GET /extension/v3/reports/daily", &Server::DailyReport, Slow},
        {"GET /extension/v3/reports/periodic", &Server::PeriodicReport, Slow},
        {"GET /extension/v3/notifications", &Server::Notifications, Normal},
    };
    for (const auto& [pattern, fn, lane] : routes) {
        TRY(mux.Handle(pattern, [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); }, lane));
    }
    return {};
}

// Tries the parts of Accept-Language between semicolons in the order sent. A part must equal a
// supported tag exactly and also parse; the first that does both is taken.
Result<journal::Locale> Server::Locale(const http::Request& r) const {
    const auto& supported = d_.Messages->SupportedLanguages();
    auto has = [&](std::string_view tag) {
        return std::find(supported.begin(), supported.end(), tag) != supported.end();
    };
    std::string header = FirstHeader(r, "Accept-Language");
    // Without the header the default language applies, but it too must be among the supported
    // ones. The error then carries an empty tag.
    if (header.empty()) {
        journal::Locale def = journal::DefaultLocale();
        if (!has(def.Tag())) return kvirn::Fail(LocaleError{""}.ToError());
        return def;
    }
    for (const auto& piece : text::Split(header, ";")) {
        if (!has(piece)) continue;
        auto [loc, ok] = journal::ParseTag(piece);
        if (ok) return loc;
    }
    // Carries the header as it was sent, since Fail shows it to the client next to the list of
    // supported languages.
    return kvirn::Fail(LocaleError{header}.ToError());
}

// Reads the body into memory, taking a grant first when it is large. The grant travels with the
// text in Body, so it is held as long as the text is.
Result<Server::Body> Server::ReadBody(http::Request& r, size_t cost) const {
    Body out;
    // A forward may bring a grant already taken for it, and that one is adopted. Otherwise a new
    // one is taken for the size times the cost factor, with the request's Done passed along.
    auto take = [&](size_t size) -> Result<void> {
        if (auto lent = budget_->Adopt(r.Forward)) {
            out.grant = std::move(*lent);
            return {};
        }
        out.grant = TRY(budget_->Take(size * cost, r.Done()));
        return {};
    };
    if (r.ContentLength >= 0) {
        // A declared length above the limit counts as the limit, so a header alone cannot make the
        // server reserve more. The cast is sound because negative lengths go to the other branch.
        const size_t expect = std::min<size_t>(static_cast<uint64_t>(r.ContentLength), kBodyLimit);
        if (expect > kLargeBody) TRY(take(expect));
        out.text.data.reserve(expect);
    } else {
        // Of a body of unknown length only the part up to the large size is read freely.
        TRY(ReadUpTo(r.GetBody(), out.text.data, kLargeBody + 1));
        // One byte more than the large size was asked for, so a body of exactly that size ends
        // here without a grant, and a longer one shows itself by the extra byte.
        if (out.text.data.size() <= kLargeBody) return out;
        // The real length is still unknown, so the grant covers the largest body allowed.
        TRY(take(kBodyLimit));
        out.text.data.reserve(kBodyLimit);  // only what is written of it is resident
    }
    // Goes on behind what was already read, as ReadUpTo counts its limit over the whole text. The
    // extra byte tells a body of exactly the limit from one that is too long.
    TRY(ReadUpTo(r.GetBody(), out.text.data, kBodyLimit + 1));
    // A body that is too long is cut to the limit and marked, not refused here; whoever uses the
    // text has to look at the mark.
    if (out.text.data.size() > kBodyLimit) {
        out.text.data.resize(kBodyLimit);
        out.text.over = true;
    }
    return out;
}

// Names the sender of a forward when there is one, otherwise the address of the connection without
// its port. The scope must be open before the line is written, so that the line is counted against
// this client.
void LogClientGone(const http::Request& r) {
    const std::string client = r.ForwardFor.empty() ? http::AddressPart(r.RemoteAddr) : r.ForwardFor;
    log::ClientScope scope(client);
    log::LogLimited(log::Level::Info, "Invoice not signed: the client has gone", {{"client", client}});
}

// A client that leaves while its body is being read makes the read fail too. That is then treated
// as a client gone, for which Fail writes no answer, and not as a bad request.
void Server::InvoiceDecodeFailed(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const {
    if (r.Gone()) return Fail(w, r, invoice::ErrClientGone());
    DecodeFailed(w, r, err);
}

// Separates a lack of room from a fault of the client: a busy budget gives 503 and a hint to retry
// after a second, and every other error goes to BadRequest.
void Server::DecodeFailed(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const {
    if (!err.Is(ErrDecodeBusy())) return BadRequest(w, r, err);
    log::Warn("Request refused: too many large bodies at once", {{"uri", r.Url.Path}, {"remote", r.RemoteAddr}});
    w.Header().Set("Retry-After", "1");
    http::Error(w, "the server is busy, try again", 503);
}

void Server::BadRequest(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const {
    log::Warn("Bad request", {{"uri", r.Url.Path}, {"err", err}});
    // Only a body over the size limit gives 413; whatever else made the body unusable gives 400.
    const int status = err.Is(http::ErrBodyTooLarge()) ? 413 : 400;
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("error");
    jw.String(status == 413 ? "Payload Too Large" : "Bad Request");
    jw.Key("message");
    jw.String(err.Text());
    jw.Key("path");
    jw.String(r.Url.Path);
    jw.Key("status");
    jw.Int(status);
    jw.Key("timestamp");
    jw.String(model::FormatRFC3339(std::chrono::system_clock::now(), std::chrono::seconds(0)));
    jw.EndObject();
    WriteJSON(w, status, jw.Finish());
}

// The value is taken over and destroyed at the inner brace, before WriteJSON begins. This frees
// memory early only if the caller moves the response in, as CreateInvoice and GetInvoice do.
void Server::Respond(http::ResponseWriter& w, const http::Request&, int status, model::InvoiceResponse value) const {
    std::string body;
    {
        // Only the text is held while a slow client reads it.
        model::InvoiceResponse v = std::move(value);
        // Read for each answer, so the date's style follows the settings as they are at that
        // moment.
        bool offset = d_.Settings && d_.Settings->Get()->SDC.DateTimeOffset;
        v.SdcDateTime = v.SdcDateTime.WithStyle(offset ? model::StyleOffset : model::StyleLocal);
        body = json::Marshal(v);
    }
    WriteJSON(w, status, body);
}

// The result of Write is dropped, because the status has been given by then and no other answer
// can follow.
void Server::WriteJSON(http::ResponseWriter& w, int status, const std::string& body) const {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
}

// Without a bus nothing is sent, and the request goes on as usual.
void Server::Notify(const std::string& text) const {
    if (d_.Bus) d_.Bus->Publish(events::Notification{events::Level::Error, "", text, {}});
}

// Tests the special kinds of error first, as each has a status of its own: 503 or no answer, 400,
// 406 and 405. What remains is answered with 423 and a status code, so a new kind of error needs
// its test above that part.
void Server::Fail(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const {
    if (err.Is(invoice::ErrClientGone())) {
        if (r.Gone()) {
            // Nobody waits for an answer: none is written, and the front closes the connection.
            LogClientGone(r);
            return;
        }
        // Not signed as the server stops: the client may send it again.
        w.Header().Set("Retry-After", "1");
        http::Error(w, "the server is stopping, try again", 503);
        return;
    }
    if (auto* v = err.As<invoice::ValidationError>()) {
        auto body = v->Body();
        // The log line gets the shortened list, the client the full one.
        auto [first, more] = FirstErrors(body);
        if (more > 0) log::Warn("Invoice Request validation failed", {{"error", first}, {"more", more}});
        else log::Warn("Invoice Request validation failed", {{"error", first}});
        Respond(w, r, 400, body);
        return;
    }
    if (auto* l = err.As<LocaleError>()) {
        log::Warn("Request refused: language not supported", {{"uri", r.Url.Path}, {"language", l->Tag}});
        model::ModelErrors body;
        body.Message = "Language not supported. Supported languages are: " +
                       text::JoinStrings(d_.Messages->SupportedLanguages(), ", ");
        // Repeats the refused header value under the header's name, in the same form as a
        // validation failure.
        body.ModelState = std::vector<model::ModelError>{
            model::ModelError{"Accept-Language", std::vector<std::string>{l->Tag}}};
        Respond(w, r, 406, body);
        return;
    }
    if (err.Is(ErrModuleNotActivated())) {
        log::Warn("Request refused: module not activated", {{"uri", r.Url.Path}});
        w.Header().Set("Content-Type", std::string(kPlainUTF8));
        w.WriteHeader(405);
        (void)w.Write("Module not activated");
        return;
    }
    std::string code = sdcerr::Code(err);
    // An error without a code of its own is one the catalogue does not know: it is logged as
    // ERROR, and the client gets the general code. Known ones are logged as WARN and both sent and
    // notified under their code.
    if (code.empty() || code == sdcerr::code::Unexpected) {
        log::Error("Error while processing request", {{"err", err}});
        Notify("error.unexpected-error");
        code = sdcerr::code::Unexpected;
    } else {
        log::Warn(err.Text(), {{"code", code}});
        Notify(code);
    }
    Respond(w, r, 423, model::StatusCode{code});
}

// Works on the escaped path, so that an escaped slash does not look like a separator:
// /api/v3/invoices/a%2Fb gives a%2Fb, which GetInvoice then turns into a/b. Without the prefix the
// whole path is returned.
std::string Server::PathTail(const http::Request& r, std::string_view prefix) {
    std::string path = r.Url.EscapedPath();
    if (path.starts_with(prefix)) return path.substr(prefix.size());
    return path;
}

// Stops at the first date that cannot be read. A date left out is passed on as empty.
Result<ReportArgs> Server::ReportParams(const http::Request& r) {
    ReportArgs a;
    a.closeDay = CloseDay(r);
    a.start = TRY(DateHeader(r, "StartDate"));
    a.end = TRY(DateHeader(r, "EndDate"));
    return a;
}

int Server::RowLength() const { return static_cast<int>(d_.Settings->Get()->Journal.RowLength); }

void Server::CreateInvoice(http::ResponseWriter& w, http::Request& r) const {
    // The language comes before the body, so a request in an unsupported one is refused without
    // reading what it sent.
    auto locale = Locale(r);
    if (!locale) return Fail(w, r, locale.error());
    model::InvoiceRequestDTO dto;
    size_t size = 0;
    if (auto d = Decode(r, dto, kDecodeCost, &size); !d) return InvoiceDecodeFailed(w, r, d.error());
    std::optional<std::string> id;
    // A missing header leaves id empty, which differs from a header with an empty value. The id is
    // set on the answer before the invoice is made, so refusals from the service carry it as well.
    if (auto* v = r.Header.Values("RequestId"); v && !v->empty()) {
        id = v->front();
        w.Header().Set("RequestId", *id);
    }
    log::Debug("Create Invoice request received", {{"requestId", id.value_or("")}});
    // Its turn at the card is its client's: the sender's for a forward of this device's own.
    invoice::Caller caller;
    // The key is made from the host, without the port, so a client's connections share one turn.
    caller.Key = http::HostKey(r.ForwardFor.empty() ? http::AddressPart(r.RemoteAddr) : r.ForwardFor);
    caller.Cost = size;
    caller.Done = r.Done();
    // Refers to the request of this call, so it must not be called after the handler has returned.
    caller.Gone = [&r] { return r.Gone(); };
    auto resp = d_.Invoices->CreateInvoice(dto, id, *locale, caller);
    if (!resp) return Fail(w, r, resp.error());
    Respond(w, r, 200, std::move(*resp));
}

void Server::GetInvoice(http::ResponseWriter& w, http::Request& r) const {
    std::string tail = PathTail(r, "/api/v3/invoices/");
    auto un = http::PathUnescape(tail);
    // A tail that cannot be unescaped is used as it was sent.
    std::string id = un ? *un : tail;
    log::Debug("Get Last Invoice request received", {{"requestId", id}});
    // The service reports the stored size through the callback, and room for a multiple of it is
    // reserved. When Reserve says no, the refusal is the answer already, so the handler has to
    // return before it looks at resp.
    bool refused = false;
    // Read, decoded and written out again, with the record of the exchange beside.
    auto resp = d_.Invoices->GetInvoice(id, [&](uint64_t bytes) {
        refused = !w.Reserve(kStoredAnswerCost * bytes);
        return !refused;
    });
    if (refused) return;
    if (!resp) return Fail(w, r, resp.error());
    // No error and no invoice: 404 without a body.
    if (!*resp) {
        w.WriteHeader(404);
        return;
    }
    Respond(w, r, 200, std::move(**resp));
}

// The status is 200 in either case; an empty body means that both checks passed. Config is asked
// only once the PIN is in, so a missing PIN is the code reported first.
void Server::Attention(http::ResponseWriter& w, http::Request&) const {
    log::Debug("Attention request received");
    Result<void> check = d_.Card->CheckPINEntered();
    if (check) check = d_.Config->Check();
    w.WriteHeader(200);
    if (!check) (void)w.Write(sdcerr::Code(check.error()));
}

void Server::GetStatus(http::ResponseWriter& w, http::Request& r) const {
    log::Debug("Get Status request received");
    auto s = d_.Status->Status();
    if (!s) return Fail(w, r, s.error());
    Respond(w, r, 200, *s);
}

// A wrong PIN is an answer, not a failure: it gives 200 with the card's code in the body, just as
// a right one does. Only an error without a code goes to Fail.
void Server::VerifyPIN(http::ResponseWriter& w, http::Request& r) const {
    log::Debug("Verify PIN request received");
    auto body = http::ReadAtMost(r.GetBody(), kPINLimit);
    if (!body || body->empty()) return BadRequest(w, r, kvirn::Error::New("Required request body is missing"));
    auto verified = d_.Card->VerifyPIN(StripPIN(*body));
    std::string code(sdcerr::code::PinOK);
    if (!verified) {
        code = sdcerr::Code(verified.error());
        if (code.empty()) return Fail(w, r, verified.error());
        // The code also goes out as a notification; a right PIN sends none.
        Notify(code);
    }
    Respond(w, r, 200, model::StatusCode{code});
}

void Server::Environment(http::ResponseWriter& w, http::Request& r) const {
    log::Debug("Get Environment Parameters request received");
    // Without the PIN the environment is not read, and the client gets the code of the card's
    // error.
    if (auto c = d_.Card->CheckPINEntered(); !c) return Fail(w, r, c.error());
    auto env = d_.Config->Environment();
    if (!env) return Fail(w, r, env.error());
    Respond(w, r, 200, **env);
}

void Server::StatusCodes(http::ResponseWriter& w, http::Request&) const {
    w.Header().Set("Content-Type", std::string(kPlainUTF8));
    w.WriteHeader(200);
    (void)w.Write(StatusCodesText());
}

void Server::Subject(http::ResponseWriter& w, http::Request& r) const {
    auto s = d_.Card->Subject();
    if (!s) return Fail(w, r, s.error());
    Respond(w, r, 200, model::SubjectResponseOf(*s));
}

// Daily may close the day, so every refusal made here stands before that call, and a new check
// belongs there too.
void Server::DailyReport(http::ResponseWriter& w, http::Request& r) const {
    log::Debug("Get Daily Report request received");
    auto locale = Locale(r);
    if (!locale) return Fail(w, r, locale.error());
    if (!d_.Settings->Get()->Reports.Enabled) return Fail(w, r, ErrModuleNotActivated());
    // Admitted before the day may be closed: once closed, the report is answered.
    if (!w.Reserve(model::kReportAnswer)) return;
    auto report = d_.Reports->Daily(CloseDay(r), RowLength(), *locale);
    if (!report) return Fail(w, r, report.error());
    Respond(w, r, 200, *report);
}

void Server::PeriodicReport(http::ResponseWriter& w, http::Request& r) const {
    log::Debug("Get Periodic Report request received");
    auto locale = Locale(r);
    if (!locale) return Fail(w, r, locale.error());
    if (!d_.Settings->Get()->Reports.Enabled) return Fail(w, r, ErrModuleNotActivated());
    auto args = ReportParams(r);
    // A date that cannot be read gives a bare 400, without the JSON that BadRequest writes.
    if (!args) {
        w.WriteHeader(400);
        return;
    }
    if (!w.Reserve(model::kReportAnswer)) return;
    auto report = d_.Reports->Periodic("", args->start, args->end, RowLength(), *locale);
    if (!report) return Fail(w, r, report.error());
    Respond(w, r, 200, *report);
}

// Returns as soon as the stream has started; the connection then lives on without this call, so
// whatever the stream needs is held by its source.
void Server::Notifications(http::ResponseWriter& w, http::Request&) const {
    if (!w.CanFlush()) {
        http::Error(w, "streaming unsupported", 500);
        return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    // The stream waits on the server's I/O thread: messages as the hub offers them, a
    // keep-alive comment each period.
    auto sub = d_.Hub->Subscribe();
    http::StreamSource src;
    // Gives one message at a time and an empty text when the queue has none. The blank line after
    // the data ends the event for the client.
    src.Next = [q = sub.queue]() -> std::string {
        auto m = q->TryPop();
        return m ? "data:" + ui::notify::SSEData(*m) + "\n\n" : "";
    };
    src.Every = d_.KeepAlive;
    // A line that starts with a colon is a comment in an event stream, so clients ignore it.
    src.Tick = ":\n\n";
    src.Ended = sub.cancel;
    auto stream = w.StartStream(std::move(src));
    if (!stream) {
        // The subscription is ended here as no stream was started, and the header meant for the
        // stream is taken back before the error is written.
        if (sub.cancel) sub.cancel();
        log::Warn("Notification stream refused", {{"err", stream.error()}});
        w.Header().Del("Cache-Control");
        http::Error(w, "too many notification streams", 503);
        return;
    }
    // The hook holds the stream weakly because the stream's source holds the queue that keeps the
    // hook; a strong pointer would close that circle and none of them would be freed.
    sub.queue->OnPush([weak = std::weak_ptr<http::Stream>(*stream)] {
        if (auto s = weak.lock()) s->Wake();
    });
    (*stream)->Wake();  // what arrived before the hook
}

}  // namespace kvirn::esdc::api
