// A request head as the server reads it: Beast's parser under the server's limits, the
// refusal of a head that cannot be served, and the request that handlers see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/http/http.hpp"

namespace kvirn::http {

// A request head in all (request line and fields) and one header field (name and value): beyond
// either the request is refused with 431 before the field is stored. Chunked trailers count
// against the same limits.
inline constexpr size_t kHeaderLimit = 64 << 10;
inline constexpr size_t kFieldLimit = 8 << 10;
// The longest body, the range of a request's ContentLength: a longer Content-Length is refused
// (400), and a chunk that takes a chunked body beyond it is a read error at once (400), not a
// body waited for.
inline constexpr uint64_t kBodyLengthLimit = INT64_MAX;

// Beast's request parser with a limit per field and on all fields, trailers included, checked
// before a field is stored (Beast's field storage itself throws beyond 64 KiB); without folded
// fields, and with chunks that stay within kBodyLengthLimit.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
private:
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    size_t fields_ = 0;     // bytes of the fields stored so far
    uint64_t chunked_ = 0;  // bytes the chunks announced so far
};

// A fresh parser for one request: the head up to kHeaderLimit, each field up to kFieldLimit,
// the body without a limit.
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
