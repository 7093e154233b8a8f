// The layers around the one router, outermost first: the client of the log's lines, CORS with
// the request DEBUG lines, the case-insensitive first segments of /api/ paths, and the API
// exchange log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "logging/handler.hpp"

namespace kvirn::esdc::api {

inline constexpr size_t kExchangeBodyLimit = 1 << 20;

// Runs the handler in the log's scope of the request's client (logging::ClientScope), so that
// the WARN and ERROR lines one client causes are written only a few times a minute.
http::Handler WithClientLog(http::Handler next);
http::Handler WithCORS(http::Handler next);
http::Handler WithCanonicalPath(http::Handler next);
// Writes each exchange under /api/ and /extension/ to the writer in one write.
http::Handler WithExchangeLog(http::Handler next, std::shared_ptr<logging::Writer> writer);

// The path with its first three segments lower-cased when the first is "api" in any case.
std::string CanonicalPath(std::string_view path);
// Whether the request is a PIN entry: by its path, and by the route the router chose for
// it, so that no spelling of the path puts a PIN into the log.
bool IsPIN(const http::Request& r);

}  // namespace kvirn::esdc::api
