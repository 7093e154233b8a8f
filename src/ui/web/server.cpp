/*
 * Builds the panel's server object, binds URL patterns to its handlers and holds the check that
 * runs in front of each of them, along with parsing and answer helpers the handlers share. New
 * tests the collaborators before it constructs anything; Register then wraps every route with
 * Guard, so a request passes the address, Host, Origin and marker tests in that order before its
 * handler runs. The wrapped handlers keep a plain pointer to the Server, which has to outlive
 * their use by the mux. JSON bodies leave through writeJSON with status 200, errors from the
 * catalogue through fail.
 */
#include "ui/web/server.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include "lib/error/deps.hpp"
#include "lib/http/forwards.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "notify/notify.hpp"
#include "ui/web/client.hpp"

namespace kvirn::ui::web {

namespace {

namespace log = kvirn::logging;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

bool IsLoopback(const config::Addr& a) {
    if (a.is4) return a.bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

// The host of a Host header value: without port and brackets and without one final ".".
std::string HostOnly(std::string_view v) {
    std::string_view h = v;
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        // In "[::1]:8080" the closing bracket is at 4, so three characters from 1 give "::1" and
        // the port falls away with the rest.
        if (close != std::string_view::npos) h = h.substr(1, close - 1);
    } else if (auto c = h.rfind(':'); c != std::string_view::npos && h.find(':') == c) {
        // A single colon precedes a port, so "kasa:8080" becomes "kasa". Two or more without
        // brackets mean a bare IPv6 address, which a cut at the last colon would damage.
        h = h.substr(0, c);
    }
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return std::string(h);
}

int QueryHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on one key or value after the query has been split, so an escaped "%26" comes out as a
// literal "&" and not as a separator. A malformed escape makes the whole text nullopt, with no
// partial result.
std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must be there: a final "%4" has i + 2 equal to the size and is refused,
            // while "%41" just fits.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = QueryHex(s[i + 1]), lo = QueryHex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%4B" gives 4 * 16 + 11 = 75, the letter K. The index then moves over both digits,
            // and the loop's own step passes to the next character.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Returned by reference, so the table has to outlive the call; the function statics are built
// once, on first use.
const json::RecordTable& PrintParams::JsonTable() {
    using R = PrintParams;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Printer>("printer"),       json::Field<R, &R::Format>("format"),
        json::Field<R, &R::FontName>("fontName"),     json::Field<R, &R::FontSize>("fontSize"),
        json::Field<R, &R::MarginLeft>("marginLeft"), json::Field<R, &R::MarginTop>("marginTop"),
    };
    static const json::RecordTable t{"webui.PrintParams", f};
    return t;
}

std::string SystemHostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    // gethostname may leave a truncated name unterminated. The buffer starts zeroed and its last
    // byte is withheld from the call, so the text always ends.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// Handlers such as state and status call through these members with no null test of their own, so
// a collaborator used that way has to be in this list.
Result<std::unique_ptr<Server>> Server::New(Deps d) {
    TRY(RequireDeps("webui", {{"Settings", d.Settings != nullptr},
                              {"Card", d.Card != nullptr},
                              {"Status", d.Status != nullptr},
                              {"Monitor", static_cast<bool>(d.Monitor)},
                              {"PendingPackages", static_cast<bool>(d.PendingPackages)},
                              {"Reports", d.Reports != nullptr},
                              {"History", d.History != nullptr},
                              {"LocalAudit", d.LocalAudit != nullptr},
                              {"Hub", d.Hub != nullptr},
                              {"Online", static_cast<bool>(d.Online)}}));
    return std::make_unique<Server>(std::move(d));
}

Server::Server(Deps deps) : d_(std::move(deps)) {
    // HostAllowed calls Hostname unconditionally, and calling an empty std::function throws.
    if (!d_.Hostname) d_.Hostname = SystemHostname;
}

Result<void> Server::Register(http::Mux& mux) {
    using enum http::Lane;
    const http::RouteEntry<Method> routes[] = {
        {"GET /ui/", &Server::client, Normal},
        {"GET /{$}", &Server::redirect, Normal},
        {"GET /ui/api/messages", &Server::messages, Normal},
        {"GET /ui/api/state", &Server::state, Normal},
        {"GET /ui/api/status", &Server::status, Status},
        {"GET /ui/api/notifications", &Server::notifications, Normal},
        {"GET /ui/api/reports", &Server::reportInfo, Normal},
        {"POST /ui/api/reports/activate", &Server::activateReports, Normal},
        {"POST /ui/api/reports/run", &Server::runReport, Slow},
        {"GET /ui/api/invoices", &Server::listInvoices, Slow},
        {"GET /ui/api/invoices/{number}", &Server::getInvoice, Normal},
        {"GET /ui/api/pos", &Server::agentInfo, Normal},
        {"PUT /ui/api/pos", &Server::saveAgent, Normal},
        {"GET /ui/api/pos/logo", &Server::getLogo, Normal},
        {"PUT /ui/api/pos/logo", &Server::putLogo, Slow},
        {"DELETE /ui/api/pos/logo", &Server::deleteLogo, Normal},
        {"POST /ui/api/pos/test-print", &Server::testPrint, Normal},
        {"GET /ui/api/local-audit", &Server::drives, Slow},
        {"POST /ui/api/local-audit", &Server::runLocalAudit, Slow},
        {"GET /ui/api/update", &Server::updateInfo, Normal},
        {"POST /ui/api/update/check", &Server::checkUpdate, Normal},
        {"POST /ui/api/update/install", &Server::installUpdate, Normal},
        {"PUT /ui/api/update/settings", &Server::saveUpdateSettings, Normal},
    };
    for (const auto& [pattern, fn, lane] : routes) {
        // fn is captured by value because the table is gone once Register returns. The first
        // pattern the mux refuses ends the loop with its error, and the routes before it stay
        // added.
        TRY(mux.Handle(pattern, Guard([this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); }), lane));
    }
    return {};
}

// Accepts localhost, whatever ParseAddr reads as an address, and three forms of the computer's
// name: for kasa-1.prodavnica.lan these are the full name, kasa-1 and kasa-1.local.
bool Server::HostAllowed(std::string_view value) const {
    std::string host = HostOnly(value);
    if (text::AsciiEqualFold(host, "localhost")) return true;
    if (config::ParseAddr(host)) return true;
    std::string name = d_.Hostname();
    // An empty name would otherwise equal an empty host and let it pass.
    if (name.empty()) return false;
    std::string first = name.substr(0, name.find('.'));
    return text::EqualFold(host, name) || text::EqualFold(host, first) || text::EqualFold(host, first + ".local");
}

http::Handler Server::Guard(http::Handler h) const {
    return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        std::string addr = http::AddressPart(r.RemoteAddr);
        bool allowed = false;
        // When the peer address can't be parsed, allowed stays false and addr keeps its raw text
        // for the log and the answer.
        if (auto a = config::ParseAddr(addr)) {
            config::Addr ip = a->Unmap();
            ip.zone.clear();
            addr = ip.String();
            allowed = IsLoopback(ip);
            if (!allowed) {
                for (const auto& p : d_.Settings->UIRemoteAddresses()) allowed = allowed || p.Contains(ip);
            }
        }
        if (!allowed) {
            log::Debug("Web UI request from another computer refused", {{"addr", addr}, {"path", r.Url.Path}});
            http::Error(w, notify::Text("ui.remote-refused", {addr}), 403);
            return;
        }
        if (!HostAllowed(r.Host)) {
            http::Error(w, "forbidden", 403);
            return;
        }
        if (std::string origin = r.Header.Get("Origin"); !origin.empty()) {
            auto u = config::ParseURLReference(origin);
            if (!u || u->host != r.Host) {
                http::Error(w, "forbidden", 403);
                return;
            }
        }
        if (r.Method != "GET") {
            // An HTML form can't set this header, and a script from a second origin may send it
            // only after a CORS preflight. HEAD counts as non-GET here and needs the marker as
            // well.
            const auto* v = r.Header.Values("X-Requested-With");
            if (!v || v->empty() || v->front() != kMarker) {
                http::Error(w, "forbidden", 403);
                return;
            }
        }
        // Set before h runs, because headers added after the handler has written its answer would
        // come too late.
        w.Header().Set("Cache-Control", "no-store");
        w.Header().Set("X-Frame-Options", "DENY");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        h(w, r);
    };
}

void Server::client(http::ResponseWriter& w, http::Request& r) {
    std::string_view name = r.Url.Path;
    // "/ui/app.js" is looked up as "app.js", and "/ui/" alone leaves an empty name, which stands
    // for the index page.
    if (name.starts_with("/ui/")) name.remove_prefix(4);
    if (name.empty()) name = "index.html";
    const ClientFile* f = FindClientFile(name);
    if (!f) {
        http::NotFound(w, r);
        return;
    }
    w.Header().Set("Content-Type", std::string(f->contentType));
    w.Header().Set("Content-Length", std::to_string(f->data.size()));
    w.WriteHeader(200);
    // A HEAD answer still states the length a GET would have, but carries no body.
    if (r.Method != "HEAD") (void)w.Write(f->data);
}

void Server::redirect(http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", 302); }

void Server::messages(http::ResponseWriter& w, http::Request&) {
    auto cat = notify::Messages();
    if (!cat) {
        writeJSON(w, "null");
        return;
    }
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    for (const auto& [k, v] : *cat) {
        jw.Key(k);
        jw.String(v);
    }
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

void writeJSON(http::ResponseWriter& w, std::string_view body) {
    w.Header().Set("Content-Type", std::string(kJSONType));
    // Written from the caller's text, not a copy of it.
    const bool newline = body.empty() || body.back() != '\n';
    // The bool adds 0 or 1: "null" is announced as 5 bytes, while a body that already ends in a
    // line feed keeps its size. The length must match what the two writes below send.
    w.Header().Set("Content-Length", std::to_string(body.size() + newline));
    w.WriteHeader(200);
    if (!w.Write(body)) return;
    if (newline) (void)w.Write("\n");
}

void fail(http::ResponseWriter& w, int status, std::string_view key, const std::vector<events::Value>& args) {
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = true});
    jw.BeginObject();
    jw.Key("error");
    jw.String(notify::Text(key, args));
    jw.EndObject();
    w.Header().Set("Content-Type", std::string(kJSONType));
    w.WriteHeader(status);
    (void)w.Write(jw.Finish());
}

int decodeStatus(const Error& err) { return err.Is(http::ErrBodyTooLarge()) ? 413 : 400; }

int64_t atoiDefault(std::string_view s, int64_t def) {
    auto v = text::ParseInt(text::TrimSpace(s));
    return v ? *v : def;
}

// The shape is tested before the parse, so "2024-1-05" stops at its length of 9. Month and day
// ranges aren't looked at here; that is left to ParseLocalDate.
std::optional<model::LocalDate> isoDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    return model::ParseLocalDate(s);
}

// Pairs that hold a ";" or don't decode are passed over and the search goes on, so "a=%zz&a=2"
// gives "2" for a. An absent parameter and one with an empty value look the same to the caller.
std::string queryValue(const http::Request& r, std::string_view name) {
    for (std::string_view pair : text::Split(r.Url.RawQuery, "&")) {
        if (pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        // Without "=" eq is npos, so the whole pair is the key and its value is empty.
        auto key = QueryUnescape(pair.substr(0, eq));
        if (!key || *key != name) continue;
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (value) return *value;
    }
    return {};
}

}  // namespace kvirn::ui::web
