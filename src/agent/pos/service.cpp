#include "agent/pos/service.hpp"

#include <charconv>
#include <exception>

#include "config/receipt_limits.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/spec.hpp"
#include "lib/error/deps.hpp"
#include "lib/httpclient/httpclient.hpp"
#include "lib/http/server.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::agent {

namespace log = kvirn::logging;
using esdc::journal::Locale;

namespace {

constexpr std::string_view kPrefix = "/pos/v3";
constexpr size_t kProxyBodyLimit = 1 << 20;
constexpr int kDefaultFontSize = 20;
constexpr int kDefaultLineSpacing = 0;
// What an invoice request and its copy written out again hold per byte of the copy.
constexpr size_t kCopyCost = 2;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// A whole decimal number, signed or not, after trimming; otherwise the default.
int intHeader(const http::Request& r, std::string_view name, int def) {
    const std::string raw = r.Header.Get(name);
    std::string_view v = text::TrimSpace(raw);
    if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
    int n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return def;
    return n;
}

bool blank(std::string_view body) { return text::TrimSpace(body).empty(); }

// "/api" and the slashes after it, wherever it stands in the base.
std::string withoutAPI(std::string base) {
    std::string out;
    out.reserve(base.size());
    for (size_t i = 0; i < base.size();) {
        if (base.compare(i, 4, "/api") == 0) {
            i += 4;
            while (i < base.size() && base[i] == '/') ++i;
            continue;
        }
        out += base[i++];
    }
    return out;
}

// The status and body as the E-SDC API gave them.
void passOn(http::ResponseWriter& w, int status, const std::string& body) {
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
}

// When the E-SDC API said to come back later, the POS is told the same.
void keepRetryAfter(http::ResponseWriter& w, const http::Header& from) {
    if (std::string after = from.Get("Retry-After"); !after.empty()) w.Header().Set("Retry-After", after);
}

}  // namespace

std::string EscapeSegment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<std::unique_ptr<Service>> Service::New(Deps d) {
    TRY(RequireDeps("pos", {{"Settings", d.Settings != nullptr},
                            {"Store", d.Store != nullptr},
                            {"Reports", d.Reports != nullptr},
                            {"Messages", d.Messages != nullptr},
                            {"Renderer", d.Renderer != nullptr},
                            {"API", d.API != nullptr}}));
    return std::make_unique<Service>(std::move(d));
}

Service::Service(Deps deps) : d_(std::move(deps)), client_(d_.Timeout) {}

Result<void> Service::Register(http::Mux& mux) {
    using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;
    auto bind = [this](void (Service::*fn)(http::ResponseWriter&, http::Request&)) -> Handler {
        return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
    };
    auto proxyTo = [this](std::string method, std::string path, bool normal = false) -> Handler {
        return [this, method = std::move(method), path = std::move(path), normal](http::ResponseWriter& w,
                                                                                 http::Request& r) {
            proxy(w, r, method, path, normal);
        };
    };
    using enum http::Lane;
    const http::RouteEntry<Handler, std::string> routes[] = {
        {"POST /invoices", bind(&Service::createInvoice), Fiscal},
        {"GET /invoices/", bind(&Service::getInvoice), Normal},
        {"GET /attention", proxyTo("GET", "/api/v3/attention"), Status},
        {"GET /status", proxyTo("GET", "/api/v3/status"), Status},
        {"POST /pin", proxyTo("POST", "/api/v3/pin"), Fiscal},
        {"GET /environment-parameters", proxyTo("GET", "/api/v3/environment-parameters", true), Normal},
        {"GET /subject", proxyTo("GET", "/extension/v3/subject", true), Normal},
        {"GET /receipts/", bind(&Service::receipt), Slow},
        {"GET /reports/daily", [this](http::ResponseWriter& w, http::Request& r) { report(w, r, true); }, Slow},
        {"GET /reports/periodic", [this](http::ResponseWriter& w, http::Request& r) { report(w, r, false); }, Slow},
        {"POST /print-text", bind(&Service::printText), Normal},
        {"POST /open-drawer", bind(&Service::openDrawer), Normal},
    };
    for (const auto& [piece, h, lane] : routes) {
        auto sp = piece.find(' ');
        TRY(mux.Handle(piece.substr(0, sp) + " " + std::string(kPrefix) + piece.substr(sp + 1), h, lane));
    }
    return {};
}

std::string Service::sdcURL(const std::string& path) const {
    auto cfg = d_.Settings->Get();
    std::string base = cfg->Agent.SDCURL;
    if (base.empty()) base = "http://localhost:" + std::to_string(cfg->Server.Port) + "/api";
    return withoutAPI(std::move(base)) + path;
}

bool Service::sdcIsOwn() const {
    auto cfg = d_.Settings->Get();
    if (cfg->Agent.SDCURL.empty()) return true;
    auto u = httpclient::ParseURL(cfg->Agent.SDCURL);
    if (!u || u->Scheme != "http") return false;
    return (u->Port.empty() ? "80" : u->Port) == std::to_string(cfg->Server.Port) && httpclient::IsLoopback(httpclient::HostOf(cfg->Agent.SDCURL));
}

std::optional<http::Forwards::Ticket> Service::ticketFor(const http::Request& r) const {
    if (!d_.Forwards || !sdcIsOwn()) return std::nullopt;
    // The forward's client has gone when r's has: the E-SDC API sees it at once.
    return d_.Forwards->Issue(r.RemoteAddr, [state = r.state] { return state->Gone(); });
}

Result<Service::Exchange> Service::exchange(const std::optional<http::Forwards::Ticket>& ticket,
                                            const std::string& method, const std::string& path,
                                            const std::string& body,
                                            const std::vector<std::pair<std::string, std::string>>& extra,
                                            const Locale& loc, std::stop_token stop,
                                            std::function<bool()> hangup) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Accept-Language", loc.Language + "-" + loc.Variant + "-" + loc.Country},
    };
    if (ticket) headers.emplace_back(http::kForwardHeader, ticket->ID());
    for (const auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& h : headers)
            if (text::AsciiEqualFold(h.first, name)) {
                h.second = value;
                replaced = true;
            }
        if (!replaced) headers.emplace_back(name, value);
    }
    http::Waiting waiting;
    auto a = TRY(client_.Do(method, sdcURL(path), body, headers, std::move(stop), std::move(hangup)));
    return Exchange{a.Status, std::move(a.Body), std::move(a.Header)};
}

Result<Service::Exchange> Service::placedGet(const http::Request& r, const std::string& path, Place& place) {
    const std::stop_token stop = r.Done();
    http::Waiting waiting;
    if (d_.Forwards && sdcIsOwn()) {
        place = d_.Forwards->Take(r.RemoteAddr, stop);
        if (!place && stop.stop_requested()) return Fail(Error::New("pos: the client has gone"));
        if (!place) {
            Exchange busy{503, "", {}};
            busy.Header.Set("Retry-After", "1");
            return busy;
        }
    }
    return exchange(place, "GET", path, "", {}, locale(r), stop);
}

void Service::failUnlessGone(http::ResponseWriter& w, const http::Request& r, const Error& err) const {
    // A read given up because its client has gone is nobody's failure.
    if (r.Done().stop_requested()) return;
    d_.API->Fail(w, r, err);
}

Locale Service::locale(const http::Request& r) const {
    auto l = d_.API->Locale(r);
    return l ? *l : esdc::journal::DefaultLocale();
}

std::string Service::requestIDFrom(const http::Request& r, std::string_view segment) {
    std::string path = r.Url.EscapedPath();
    std::string marker = "/v3/" + std::string(segment);
    auto at = path.find(marker);
    if (at == std::string::npos) return {};
    std::string tail = path.substr(at + marker.size());
    // Decoded as the E-SDC API decodes its own path, so "+" stays "+" and both find one id.
    auto un = http::PathUnescape(tail);
    return un ? *un : tail;
}

Result<Service::Fetched> Service::fetchInvoice(const http::Request& r, const std::string& id, Place* place) {
    const std::string path = "/api/v3/invoices/" + EscapeSegment(id);
    auto ex = TRY(place ? placedGet(r, path, *place) : exchange(ticketFor(r), "GET", path, "", {}, locale(r), r.Done()));
    if (ex.Status != 200) return Fetched{ex.Status, std::nullopt, std::move(ex.Body), std::move(ex.Header)};
    if (blank(ex.Body)) return Fetched{404, std::nullopt, ""};
    model::InvoiceResponse resp;
    TRY(json::Unmarshal(ex.Body, resp));
    return Fetched{200, std::move(resp), std::move(ex.Body)};
}

Result<std::string> Service::Journal(const InvoiceRequest& request, const model::InvoiceResponse& response,
                                     const Locale& loc) const {
    auto cfg = d_.Settings->Get();
    esdc::journal::FormatSpec spec = esdc::journal::SpecOf(cfg->Journal, loc);
    spec.RowLength = static_cast<int>(cfg->Agent.RowLength);
    std::string tmpl = cfg->Agent.ReceiptTemplate.empty() ? "" : d_.Settings->Path(cfg->Agent.ReceiptTemplate);
    const model::InvoiceRequestDTO& dto = request;
    return d_.Renderer->RenderAgent(tmpl, spec, *d_.Messages, dto,
                                    request.JournalOptions ? &*request.JournalOptions : nullptr, response,
                                    cfg->Agent.GTINEnabled);
}

std::optional<std::string> Service::journalOrNil(const InvoiceRequest& request,
                                                 const model::InvoiceResponse& response, const Locale& loc) const {
    auto j = Journal(request, response, loc);
    if (!j) {
        log::Error("Failed to create journal", {{"err", j.error()}});
        return std::nullopt;
    }
    return std::move(*j);
}

void Service::print(const InvoiceRequest* request, const model::InvoiceResponse& response) const {
    if (!d_.Settings->Get()->Agent.Printer.PrintingEnabled) return;
    if (!d_.Printer) return;
    if (request && request->JournalOptions && request->JournalOptions->Print == false) return;
    if (auto p = d_.Printer->PrintInvoice(request, response); !p)
        log::Warn("Failed to print invoice", {{"err", p.error()}});
}

void Service::proxy(http::ResponseWriter& w, http::Request& r, const std::string& method, const std::string& path,
                    bool normal) {
    log::Debug("(POS) request received", {{"endpoint", path}});
    std::string body;
    if (auto b = http::ReadAtMost(r.GetBody(), kProxyBodyLimit)) body = std::move(*b);
    // A read ends with its client; a PIN is sent whole.
    Place place;
    auto ex = normal ? placedGet(r, path, place)
                     : exchange(ticketFor(r), method, path, body, {}, locale(r), method == "GET" ? r.Done() : std::stop_token());
    place.reset();
    if (!ex) return failUnlessGone(w, r, ex.error());
    if (std::string ct = ex->Header.Get("Content-Type"); !ct.empty()) w.Header().Set("Content-Type", ct);
    keepRetryAfter(w, ex->Header);
    passOn(w, ex->Status, ex->Body);
}

void Service::createInvoice(http::ResponseWriter& w, http::Request& r) {
    log::Debug("(POS) Create Invoice request received");
    InvoiceRequest request;
    // A forward to this device's own API is decoded under a part of this route's grant, so the
    // grant covers this route's decoding, then its copies beside the forward's decoding.
    auto ticket = ticketFor(r);
    auto grant = d_.API->Decode(r, request, ticket ? kCopyCost + esdc::api::kDecodeCost : esdc::api::kDecodeCost);
    if (!grant) return d_.API->InvoiceDecodeFailed(w, r, grant.error());
    Locale loc = locale(r);
    std::string body;
    try {
        body = model::Marshal(request);
    } catch (const std::exception& e) {
        return d_.API->Fail(w, r, Error::New(e.what()));
    }
    // The request goes on within the limit of the route it is sent to: written out again it
    // can be longer than it came (escapes), and cut there it would fail on another's path.
    if (body.size() > esdc::api::kBodyLimit) {
        log::Warn("(POS) Invoice request too large to forward", {{"bytes", body.size()}});
        return http::Error(w, http::StatusText(413), 413);
    }
    const bool large = body.size() > esdc::api::kLargeBody;
    // The forward of a large copy decodes under the part of the grant lent to it, so it never
    // waits for room that this route holds. A large request and its copy stay counted while
    // they are held; a small one needs no grant, and the route it goes to has room for its own
    // decoding.
    esdc::api::DecodeLoan loan;
    if (ticket && large) loan = d_.API->Budget().Lend(ticket->ID(), grant->Split(esdc::api::kDecodeCost * body.size()));
    grant->Shrink(large ? kCopyCost * body.size() : 0);
    std::vector<std::pair<std::string, std::string>> extra;
    std::optional<std::string> id;
    if (auto* v = r.Header.Values("RequestId"); v && !v->empty() && !v->front().empty()) {
        id = v->front();
        extra.emplace_back("RequestId", *id);
    }
    // Signed only while the terminal waits: not sent once it has gone, and when it goes while
    // the invoice waits for the card, the forward's connection ends too, so that the E-SDC API
    // does not sign it. One already at the card is answered still, and printed as always.
    if (r.Gone()) return d_.API->Fail(w, r, esdc::invoice::ErrClientGone());
    auto ex = exchange(ticket, "POST", "/api/v3/invoices", body, extra, loc, {}, [&r] { return r.Gone(); });
    loan.End();
    ticket.reset();
    // Not signed, and nobody waits: the E-SDC API has said so in the log.
    if (!ex && r.Gone()) return;
    if (!ex) return d_.API->Fail(w, r, ex.error());
    if (ex->Status == 200) {
        model::InvoiceResponse resp;
        if (auto u = json::Unmarshal(ex->Body, resp); !u) return d_.API->Fail(w, r, u.error());
        resp.Journal = journalOrNil(request, resp, loc);
        if (id) saveRequest(request, *id);
        print(&request, resp);
        return d_.API->Respond(w, r, 200, resp);
    }
    if (ex->Status == 400 || ex->Status == 423) {
        w.Header().Set("Content-Type", "application/json");
        return passOn(w, ex->Status, ex->Body);
    }
    keepRetryAfter(w, ex->Header);
    w.WriteHeader(ex->Status);
}

void Service::getInvoice(http::ResponseWriter& w, http::Request& r) {
    log::Debug("(POS) Get Last Invoice request received");
    std::string id = requestIDFrom(r, "invoices/");
    const std::string printHeader = r.Header.Get("Print");
    bool noPrint = text::AsciiEqualFold(text::TrimSpace(printHeader), "false");
    Place place;
    auto f = fetchInvoice(r, id, &place);
    if (!f) return failUnlessGone(w, r, f.error());
    if (!f->Response) {
        place.reset();
        keepRetryAfter(w, f->Header);
        return passOn(w, f->Status, f->Body);
    }
    // Admitted before it prints: once printed, the invoice is answered.
    if (!w.Reserve(esdc::api::kStoredAnswerCost * f->Body.size())) return;
    if (auto saved = loadRequest(id)) {
        f->Response->Journal = journalOrNil(*saved, *f->Response, locale(r));
        if (!noPrint) print(&*saved, *f->Response);
    }
    place.reset();  // what is left is the answer's, which waits for its client
    d_.API->Respond(w, r, 200, *f->Response);
}

void Service::receipt(http::ResponseWriter& w, http::Request& r) {
    log::Debug("(POS) Get Receipt request received");
    std::string id = requestIDFrom(r, "receipts/");
    int fontSize = intHeader(r, "FontSize", kDefaultFontSize);
    int lineSpacing = intHeader(r, "LineSpacing", kDefaultLineSpacing);
    auto f = fetchInvoice(r, id, nullptr);
    if (!f) return failUnlessGone(w, r, f.error());
    if (!f->Response) {
        keepRetryAfter(w, f->Header);
        return passOn(w, f->Status, f->Body);
    }
    auto saved = loadRequest(id);
    if (!saved || !d_.Printer) {
        w.WriteHeader(204);
        return;
    }
    f->Response->Journal = journalOrNil(*saved, *f->Response, locale(r));
    auto png = d_.Printer->ReceiptPNG(*saved, *f->Response, fontSize, lineSpacing);
    if (!png) {
        log::Warn("Failed to render receipt image", {{"err", png.error()}});
        if (png.error().Is(config::receipt::ErrImageTooLarge())) {
            // The receipt prints; only its one-piece image is beyond the bound, which the answer names.
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(422);
            (void)w.Write(png.error().Text());
            return;
        }
        w.WriteHeader(204);
        return;
    }
    w.Header().Set("Content-Type", "image/png");
    w.WriteHeader(200);
    (void)w.Write(*png);
}

void Service::report(http::ResponseWriter& w, http::Request& r, bool daily) {
    log::Debug(daily ? "(POS) Get Daily Report request received" : "(POS) Get Periodic Report request received");
    auto loc = d_.API->Locale(r);
    if (!loc) return d_.API->Fail(w, r, loc.error());
    auto cfg = d_.Settings->Get();
    if (!cfg->Reports.Enabled) return d_.API->Fail(w, r, esdc::api::ErrModuleNotActivated());
    auto args = esdc::api::Server::ReportParams(r);
    if (!args) {
        w.WriteHeader(400);
        return;
    }
    int row = static_cast<int>(cfg->Agent.RowLength);
    // Admitted before the day may be closed and the report printed: once done, it is answered.
    if (!w.Reserve(model::kReportAnswer)) return;
    auto rep = daily ? d_.Reports->Daily(args->closeDay, row, *loc)
                     : d_.Reports->Periodic("", args->start, args->end, row, *loc);
    if (!rep) return d_.API->Fail(w, r, rep.error());
    if (d_.Printer) {
        if (auto p = d_.Printer->PrintReport(*rep); !p) log::Warn("Failed to print report", {{"err", p.error()}});
    }
    d_.API->Respond(w, r, 200, *rep);
}

void Service::printText(http::ResponseWriter& w, http::Request& r) {
    log::Debug("(POS) Print Text request received");
    agent::Text t;
    if (auto d = d_.API->Decode(r, t); !d) return d_.API->DecodeFailed(w, r, d.error());
    if (!w.Reserve(0)) return;  // admitted before it prints
    auto cfg = d_.Settings->Get();
    if (cfg->Agent.Printer.PrintingEnabled && d_.Printer && t.Value) {
        auto f = esdc::journal::NewFormatter({.RowLength = static_cast<int>(cfg->Agent.RowLength),
                                              .Price = "###,##0.00",
                                              .Qty = "",
                                              .Amount = "###,##0.00",
                                              .DateTime = "dd.MM.yyyy. HH:mm:ss",
                                              .Locale = esdc::journal::DefaultLocale()});
        if (f) {
            if (auto p = d_.Printer->PrintText(f->Wrap(*t.Value)); !p)
                log::Warn("Failed to print text", {{"err", p.error()}});
        }
    }
    w.WriteHeader(200);
}

void Service::openDrawer(http::ResponseWriter& w, http::Request&) {
    log::Debug("(POS) Open Drawer request received");
    if (!w.Reserve(0)) return;  // admitted before the drawer opens
    if (d_.Settings->Get()->Agent.Printer.PrintingEnabled && d_.Printer) {
        if (auto p = d_.Printer->OpenDrawer(); !p) log::Warn("Failed to open drawer", {{"err", p.error()}});
    }
    w.WriteHeader(200);
}

}  // namespace kvirn::agent
