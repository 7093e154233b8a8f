// The layers around the one router, outermost first: the client of the log's lines, CORS with
// the request DEBUG lines, the case-insensitive first segments of /api/ paths, and the API
// exchange log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/ratelimit/sweeper.hpp"
#include "logging/handler.hpp"

namespace kvirn::esdc::api {

// The bytes of a body (and of the request's header fields) an exchange record holds; the rest
// is left out with its count.
inline constexpr size_t kExchangeBodyLimit = 4 << 10;

// How many records of one client the exchange log writes a window, and of all clients
// together, each client keeping its share of these; of the rest, a line with the client and
// their number when the window ends. The record of an invoice signed is always written, and
// counts against these: refusals and other routes share what is left.
struct ExchangeLimits {
    ratelimit::Options Records{
        .PerKey = 120, .Window = std::chrono::minutes(1), .MaxKeys = 4096, .Total = 1200, .KeepShares = true};
    std::function<ratelimit::Clock::time_point()> Now;  // the steady clock when empty
    std::chrono::milliseconds SweepEvery = std::chrono::seconds(1);
};

// Runs the handler in the log's scope of the request's client (logging::ClientScope), so that
// the WARN and ERROR lines one client causes are written only a few times a minute.
http::Handler WithClientLog(http::Handler next);
http::Handler WithCORS(http::Handler next);
http::Handler WithCanonicalPath(http::Handler next);
// Writes each exchange under /api/ and /extension/ to the writer in one write, under its
// client's address (for a forward, the address it was sent for), as often as limits allow.
http::Handler WithExchangeLog(http::Handler next, std::shared_ptr<logging::Writer> writer, ExchangeLimits limits = {});

// The path with its first three segments lower-cased when the first is "api" in any case.
std::string CanonicalPath(std::string_view path);
// Whether a route's pattern ("METHOD /path") is that of invoices made, on either API.
bool IsInvoicePattern(std::string_view pattern);
// Whether the request is a PIN entry: by its path, and by the route the router chose for
// it, so that no spelling of the path puts a PIN into the log.
bool IsPIN(const http::Request& r);

}  // namespace kvirn::esdc::api
