// The E-SDC API: the routes under /api/v3 and /extension/v3 and the answer operations that
// the POS service shares, so both APIs speak alike. Handlers only translate between HTTP
// and the services.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "esdc/api/decode_budget.hpp"
#include "esdc/api/deps.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "events/bus.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "lib/json/json.hpp"
#include "notify/hub.hpp"

namespace kvirn::esdc::api {

// The refused value of Accept-Language.
struct LocaleError {
    std::string Tag;
    std::string Text() const { return "locale not supported: " + Tag; }
    kvirn::Error ToError() const;
};

// "Module not activated": a report was asked for while reports are off.
const kvirn::Error& ErrModuleNotActivated();

inline constexpr size_t kBodyLimit = 16 << 20;
inline constexpr size_t kPINLimit = 1024;
// What a stored answer holds per byte of its file while it is answered: the file read, the
// response decoded, its text, and the exchange record's copies.
inline constexpr size_t kStoredAnswerCost = 4;

// The close-day flag and the dates of a report request.
struct ReportArgs {
    bool closeDay = false;
    std::optional<model::LocalDate> start;
    std::optional<model::LocalDate> end;
};

// The status-code list, one line per code, joined by CR LF.
std::string StatusCodesText();

// Logs that the invoice of r is not signed because its client has gone, at INFO, a few times
// a minute for each client (the log's client scope of r's client).
void LogClientGone(const http::Request& r);

class Server {
public:
    struct Deps {
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<api::Config> Config;
        std::shared_ptr<api::Card> Card;
        std::shared_ptr<api::Invoices> Invoices;
        std::shared_ptr<api::StatusService> Status;
        std::shared_ptr<api::Reports> Reports;
        std::shared_ptr<journal::Messages> Messages;
        std::shared_ptr<ui::notify::Hub> Hub;
        std::shared_ptr<events::Bus> Bus;  // may be null: no notifications of refused requests
        // The period of the comment line that keeps an idle notification stream open.
        std::chrono::milliseconds KeepAlive = std::chrono::seconds(30);
        // Large bodies of both invoice routes are decoded under one budget: the estimated
        // bytes they may hold at once, and how long one waits for room before a 503.
        size_t DecodeMemory = 128 << 20;
        std::chrono::milliseconds DecodeWait = std::chrono::seconds(30);
    };

    // Fails when a collaborator other than Bus is missing.
    static Result<std::unique_ptr<Server>> New(Deps deps);
    explicit Server(Deps deps)
        : d_(std::move(deps)), budget_(std::make_unique<DecodeBudget>(d_.DecodeMemory, d_.DecodeWait)) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds the eleven routes.
    Result<void> Register(http::Mux& mux);

    // The answer's language from Accept-Language, or a LocaleError.
    Result<journal::Locale> Locale(const http::Request& r) const;
    // The first JSON value of the body (read through 16 MiB) into dest; a value cut at the
    // limit fails with http::ErrBodyTooLarge, which BadRequest answers with 413. A body above
    // kLargeBody is read and decoded under a grant of the decode budget, cost bytes per byte
    // of it, handed back so that a caller that goes on holding a large part of it can keep
    // some (DecodeGrant::Shrink). A forward of this device's own decodes under the grant its
    // original lent it (DecodeBudget::Lend), if any, and takes none of its own. size, when
    // given, is set to the bytes of the body decoded.
    template <class T>
    Result<DecodeGrant> Decode(http::Request& r, T& dest, size_t cost = kDecodeCost, size_t* size = nullptr) const;
    // The answer to a failed Decode: 503 with Retry-After when the budget had no room, else
    // the bad request.
    void DecodeFailed(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const;
    // The same for an invoice: when its client has gone, it is not signed for that (see Fail).
    void InvoiceDecodeFailed(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const;
    DecodeBudget& Budget() const { return *budget_; }
    void BadRequest(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const;
    // A JSON answer; an InvoiceResponse is written in the time style of the settings.
    template <class T>
    void Respond(http::ResponseWriter& w, const http::Request& r, int status, const T& value) const;
    void Respond(http::ResponseWriter& w, const http::Request& r, int status, model::InvoiceResponse value) const;
    void Fail(http::ResponseWriter& w, const http::Request& r, const kvirn::Error& err) const;
    // The escaped path after prefix, or the whole escaped path when it does not begin so.
    static std::string PathTail(const http::Request& r, std::string_view prefix);
    static Result<ReportArgs> ReportParams(const http::Request& r);

private:
    void CreateInvoice(http::ResponseWriter& w, http::Request& r) const;
    void GetInvoice(http::ResponseWriter& w, http::Request& r) const;
    void Attention(http::ResponseWriter& w, http::Request& r) const;
    void GetStatus(http::ResponseWriter& w, http::Request& r) const;
    void VerifyPIN(http::ResponseWriter& w, http::Request& r) const;
    void Environment(http::ResponseWriter& w, http::Request& r) const;
    void StatusCodes(http::ResponseWriter& w, http::Request& r) const;
    void Subject(http::ResponseWriter& w, http::Request& r) const;
    void DailyReport(http::ResponseWriter& w, http::Request& r) const;
    void PeriodicReport(http::ResponseWriter& w, http::Request& r) const;
    void Notifications(http::ResponseWriter& w, http::Request& r) const;

    void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) const;
    void Notify(const std::string& text) const;
    int RowLength() const;

    struct Body {
        http::Limited text;
        DecodeGrant grant;
    };
    // The body through kBodyLimit (over: it went on), under a grant when it is large.
    Result<Body> ReadBody(http::Request& r, size_t cost) const;

    Deps d_;
    std::unique_ptr<DecodeBudget> budget_;
};

template <class T>
Result<DecodeGrant> Server::Decode(http::Request& r, T& dest, size_t cost, size_t* size) const {
    auto body = TRY(ReadBody(r, cost));
    TRY(http::DecodedWithin(body.text, json::UnmarshalFirst(body.text.data, dest), json::ErrUnexpectedEOF()));
    if (size) *size = body.text.data.size();
    return std::move(body.grant);
}

template <class T>
void Server::Respond(http::ResponseWriter& w, const http::Request&, int status, const T& value) const {
    WriteJSON(w, status, json::Marshal(value));
}

}  // namespace kvirn::esdc::api
