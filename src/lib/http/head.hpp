// A request head as the server reads it: Beast's parser under the server's limits, the
// refusal of a head that cannot be served, and the request that handlers see.
#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/http/http.hpp"

namespace kvirn::http {

inline constexpr size_t kHeaderLimit = 1 << 20;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A fresh parser for one request: header fields up to kHeaderLimit, the body without a limit.
void ResetParser(std::optional<RequestParser>& p);

// A plain answer that refuses a request before the connection closes.
struct Refusal {
    int code = 400;
    std::string text;
    // The answer as sent.
    std::string Wire() const;
};

// The refusal for a failure to read a head; none when the client went away or was too slow,
// which ends the connection without an answer.
std::optional<Refusal> RefusalFor(const boost::system::error_code& ec);

// Fills r (without its body) from a parsed head; the refusal of a head without Host or with
// an unusable target.
std::optional<Refusal> RequestFromHead(const RequestParser& p, const std::string& peer, Request& r);

// Whether the client waits for "100 Continue" before sending the body.
bool ExpectsContinue(const RequestParser& p, const Request& r);

}  // namespace kvirn::http
