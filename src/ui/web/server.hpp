// The web control panel: the embedded browser client and the JSON routes under /ui/api/,
// each behind the request guard (local computer or server.ui-remote-addresses, a Host that
// names this computer, no second origin, the marker header on every non-GET).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "esdc/status/monitor.hpp"
#include "events/events.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/json/json.hpp"
#include "notify/hub.hpp"
#include "ui/web/deps.hpp"

namespace kvirn::ui::web {

// The value of "X-Requested-With" that the panel's client sends with every non-GET request.
inline constexpr std::string_view kMarker = "kvirn-panel";

inline constexpr size_t kBodyLimit = 1 << 20;   // JSON bodies
inline constexpr size_t kLogoLimit = 8 << 20;   // logo uploads
inline constexpr int kLogoMaxSide = 4096;       // logo width and height
inline constexpr size_t kLogoStoredLimit = kLogoLimit * 4;  // a stored logo, as the logo route reads it

// The host name as the operating system gives it; empty when it gives none.
std::string SystemHostname();

// The report print options as the panel exchanges them; every field is text.
struct PrintParams {
    std::string Printer;
    std::string Format;
    std::string FontName;
    std::string FontSize;
    std::string MarginLeft;
    std::string MarginTop;

    static const json::RecordTable& JsonTable();
};

class Server {
public:
    struct Deps {
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<web::Card> Card;
        std::shared_ptr<StatusService> Status;
        std::function<esdc::status::State()> Monitor;
        std::function<Result<size_t>()> PendingPackages;  // the audit service's pending count
        std::shared_ptr<web::Reports> Reports;
        std::shared_ptr<web::History> History;
        bool AgentEnabled = false;  // the POS service runs
        std::shared_ptr<web::LocalAudit> LocalAudit;
        std::shared_ptr<notify::Hub> Hub;
        std::function<bool()> Online;
        std::shared_ptr<web::Printing> Printing;  // may be null: no print service
        // The computer's host name; SystemHostname when not set.
        std::function<std::string()> Hostname;
    };

    // Fails when a collaborator other than Printing and Hostname is missing.
    static Result<std::unique_ptr<Server>> New(Deps deps);
    explicit Server(Deps deps);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds the panel's 23 routes, each behind the guard.
    Result<void> Register(http::Mux& mux);
    // The updater, set once after Register and before the listener starts; none: the build
    // carries no updater.
    void SetUpdater(std::shared_ptr<web::Updater> updater) { updater_ = std::move(updater); }

    // The guard around one handler.
    http::Handler Guard(http::Handler h) const;

    // Whether a logo upload is being taken now.
    bool UploadingLogo() {
        if (!logoMu_.try_lock()) return true;
        logoMu_.unlock();
        return false;
    }

private:
    using Method = void (Server::*)(http::ResponseWriter&, http::Request&);

    bool HostAllowed(std::string_view host) const;

    // The client and the catalogue.
    void client(http::ResponseWriter& w, http::Request& r);
    void redirect(http::ResponseWriter& w, http::Request& r);
    void messages(http::ResponseWriter& w, http::Request& r);
    // State, status, notifications.
    void state(http::ResponseWriter& w, http::Request& r);
    void status(http::ResponseWriter& w, http::Request& r);
    void notifications(http::ResponseWriter& w, http::Request& r);
    // Reports.
    void reportInfo(http::ResponseWriter& w, http::Request& r);
    void activateReports(http::ResponseWriter& w, http::Request& r);
    void runReport(http::ResponseWriter& w, http::Request& r);
    // Stored invoices.
    void listInvoices(http::ResponseWriter& w, http::Request& r);
    void getInvoice(http::ResponseWriter& w, http::Request& r);
    // POS settings and logo.
    void agentInfo(http::ResponseWriter& w, http::Request& r);
    void saveAgent(http::ResponseWriter& w, http::Request& r);
    void getLogo(http::ResponseWriter& w, http::Request& r);
    void putLogo(http::ResponseWriter& w, http::Request& r);
    void deleteLogo(http::ResponseWriter& w, http::Request& r);
    void testPrint(http::ResponseWriter& w, http::Request& r);
    // Local audit.
    void drives(http::ResponseWriter& w, http::Request& r);
    void runLocalAudit(http::ResponseWriter& w, http::Request& r);
    // Update page.
    void updateInfo(http::ResponseWriter& w, http::Request& r);
    void checkUpdate(http::ResponseWriter& w, http::Request& r);
    void installUpdate(http::ResponseWriter& w, http::Request& r);
    void saveUpdateSettings(http::ResponseWriter& w, http::Request& r);

    // The serial number of the card certificate's subject; empty without a card.
    std::string currentUID() const;
    std::vector<std::string> printers() const;
    std::vector<std::string> fontNames() const;
    Result<void> print(const model::Report& report, const std::string& document, const PrintParams& p);
    // The check of a save of printer settings: what will print can print (none without a print service).
    config::Settings::Check printable() const;
    std::string updateView() const;
    std::string logoPath() const;

    Deps d_;
    std::shared_ptr<web::Updater> updater_;
    std::mutex reportMu_;
    std::mutex logoMu_;  // one logo upload at a time
};

// The answer helpers every handler shares.
// value as JSON (with <, > and & escaped and a final line feed), status 200.
void writeJSON(http::ResponseWriter& w, std::string_view json);
// {"error": catalogue text of key with the arguments}, with the status.
void fail(http::ResponseWriter& w, int status, std::string_view key, const std::vector<events::Value>& args = {});
// At most kBodyLimit bytes of the body, decoded as one JSON value into out; what follows
// the first value is not read. A value cut at the limit fails with http::ErrBodyTooLarge.
// The status of a decoding failure: 413 for a body too large, else 400.
int decodeStatus(const Error& err);
template <class T>
Result<void> decode(http::Request& r, T& out) {
    auto body = TRY(http::ReadLimited(r.GetBody(), kBodyLimit));
    return http::DecodedWithin(body, json::UnmarshalFirst(body.data, out), json::ErrUnexpectedEOF());
}

// Whole number in the text (white space around ignored), else def.
int64_t atoiDefault(std::string_view text, int64_t def);
// YYYY-MM-DD, the whole text, as a date.
std::optional<model::LocalDate> isoDate(std::string_view text);
// The first value of a query parameter, empty when absent.
std::string queryValue(const http::Request& r, std::string_view name);

}  // namespace kvirn::ui::web
