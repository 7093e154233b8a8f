// The POS service: a second HTTP API under "/pos/v3" for point-of-sale programs. It forwards
// every call to an E-SDC API (this process's own, or another device's at pos.sdc-url) and
// adds what a POS without its own printer logic needs: the POS receipt text, printing, a
// copy of each request kept for a day (reprints and receipt images), reports, free text and
// the cash drawer. It keeps no state between calls apart from the saved requests on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pos/client.hpp"
#include "agent/pos/printer.hpp"
#include "agent/pos/request.hpp"
#include "config/config.hpp"
#include "esdc/api/deps.hpp"
#include "esdc/api/server.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/renderer.hpp"
#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "lib/http/forwards.hpp"
#include "lib/http/http.hpp"
#include "lib/http/mux.hpp"
#include "model/records.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::agent {

// A saved request is kept only up to these caps, so saved requests cannot fill the disk;
// beyond them it is forwarded and answered as usual but not saved, with one WARN. Besides the
// two sizes (1 MiB each, 256 MiB in all) the number of files is capped at 50,000, so the
// listing that every save makes to check the caps stays bounded however small the requests.
struct SavedLimits {
    uint64_t RequestBytes = 1 << 20;     // one saved request
    uint64_t TotalBytes = 256ull << 20;  // all saved requests together
    uint64_t Count = 50000;              // saved requests at once
};

class Service {
public:
    struct Deps {
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<esdc::store::Store> Store;
        std::shared_ptr<esdc::api::Reports> Reports;
        std::shared_ptr<esdc::journal::Messages> Messages;
        std::shared_ptr<esdc::journal::Renderer> Renderer;
        // Its answer operations make the POS answers.
        std::shared_ptr<esdc::api::Server> API;
        std::shared_ptr<agent::Printer> Printer;  // may be null: nothing printed, no images
        // The tickets of the server the E-SDC API is served by, when it is this process's
        // own; may be null: forwards are charged as any request from loopback.
        std::shared_ptr<http::Forwards> Forwards;
        // The clean-up's clock; empty: the system clock.
        std::function<std::chrono::system_clock::time_point()> Now;
        SavedLimits Limits;
        std::chrono::milliseconds Timeout = std::chrono::seconds(120);
    };

    // Fails when a collaborator other than Printer and Now is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Adds the twelve routes under "/pos/v3".
    Result<void> Register(http::Mux& mux);
    // The clean-up task "PosCleanup".
    std::vector<tasks::Task> Tasks();

    // The POS journal of the invoice in the locale.
    Result<std::string> Journal(const InvoiceRequest& request, const model::InvoiceResponse& response,
                                const esdc::journal::Locale& locale) const;

    // Saved requests, keyed by the request id exactly as the E-SDC API keys the invoice.
    Result<std::string> requestPath(const std::string& id) const;
    Result<std::string> requestDir() const;
    std::vector<esdc::store::File> requestFiles() const;
    void saveRequest(const InvoiceRequest& request, const std::string& id) const;
    std::optional<InvoiceRequest> loadRequest(const std::string& id) const;
    // One run of the clean-up: removes what is older than 24 hours.
    Result<void> cleanup() const;

    // The URL of an E-SDC API path.
    std::string sdcURL(const std::string& path) const;
    // Whether that API is this device's own: no pos.sdc-url, or plain http to a loopback host
    // at server.port.
    bool sdcIsOwn() const;

private:
    struct Exchange {
        int Status = 0;
        std::string Body;
        http::Header Header;
    };
    struct Fetched {
        int Status = 0;
        std::optional<model::InvoiceResponse> Response;
        std::string Body;
        http::Header Header;  // of an answer other than 200
    };

    // A ticket for the forward of r when the E-SDC API is this device's own, so that it is
    // charged to r's client.
    std::optional<http::Forwards::Ticket> ticketFor(const http::Request& r) const;
    // One call of the E-SDC API, with the ticket of the request it is made for, if any. The
    // handler's worker only waits meanwhile; a stop asked of stop (its client has gone) ends it.
    // Once hangup holds, the call's connection is shut for sending, so that the E-SDC API sees
    // its client gone, and its answer, if one comes, is still read.
    Result<Exchange> exchange(const std::optional<http::Forwards::Ticket>& ticket, const std::string& method,
                              const std::string& path, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const esdc::journal::Locale& locale, std::stop_token stop = {},
                              std::function<bool()> hangup = {});
    // The place of a forward of normal work, held while the answer fetched is worked on.
    using Place = std::optional<http::Forwards::Ticket>;
    // A GET of the E-SDC API for the normal route of r: its forward to this device's own API
    // waits for a place among the forwards in flight (Forwards::Take), which the caller holds
    // until it has done its work on the answer, so that the answers fetched and the work on
    // them are bounded and leave run slots to others. It ends when r's client has gone,
    // waiting or not; with the places' queue full it is a 503 to retry.
    Result<Exchange> placedGet(const http::Request& r, const std::string& path, Place& place);
    // Answers the failure of a call for r as the E-SDC API does, unless r's client has gone
    // (or the server stops): nothing then, and nothing reported.
    void failUnlessGone(http::ResponseWriter& w, const http::Request& r, const Error& err) const;
    esdc::journal::Locale locale(const http::Request& r) const;
    static std::string requestIDFrom(const http::Request& r, std::string_view segment);
    // place: for a route of the common pool (placedGet); null for another.
    Result<Fetched> fetchInvoice(const http::Request& r, const std::string& id, Place* place);
    std::optional<std::string> journalOrNil(const InvoiceRequest& request, const model::InvoiceResponse& response,
                                            const esdc::journal::Locale& locale) const;
    void print(const InvoiceRequest* request, const model::InvoiceResponse& response) const;
    bool fits(const std::string& path, uint64_t size) const;

    void proxy(http::ResponseWriter& w, http::Request& r, const std::string& method, const std::string& path,
               bool normal);
    void createInvoice(http::ResponseWriter& w, http::Request& r);
    void getInvoice(http::ResponseWriter& w, http::Request& r);
    void receipt(http::ResponseWriter& w, http::Request& r);
    void report(http::ResponseWriter& w, http::Request& r, bool daily);
    void printText(http::ResponseWriter& w, http::Request& r);
    void openDrawer(http::ResponseWriter& w, http::Request& r);

    Deps d_;
    Client client_;
};

// The id escaped as one path segment: unreserved bytes kept, every other byte as %XX, so
// the E-SDC API decodes it back to the same id.
std::string EscapeSegment(std::string_view id);

}  // namespace kvirn::agent
