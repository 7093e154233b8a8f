/*
 * Turns the bytes of a request head into a Request, or into the refusal to send instead.
 * ResetParser makes a parser for one request, whose hooks check each field and chunk header as
 * Beast reads them and stop the parse by setting an error. RefusalFor maps such an error to an
 * answer or to silence. After a good parse RequestFromHead checks what needs the whole head, such
 * as the number of Host fields, and fills r. ExpectsContinue reads the headers stored there, so it
 * comes after.
 */
#include "lib/http/head.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/text/text.hpp"

namespace kvirn::http {

namespace bhttp = boost::beast::http;

namespace {

// Fills the URL from the request target; false when it cannot be used.
bool ParseTarget(std::string_view target, URL& u) {
    if (target == "*") {
        u.Path = "*";
        return true;
    }
    if (!target.starts_with('/')) {
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::string_view raw = target, query;
    if (size_t q = target.find('?'); q != std::string_view::npos) {
        raw = target.substr(0, q);
        query = target.substr(q + 1);
    }
    for (unsigned char c : target)
        if (c < 0x21 || c == 0x7f) return false;
    // Unescaping comes after the split at '?', so an escaped %3F stays part of the path.
    auto path = PathUnescape(raw);
    if (!path) return false;
    u.Path = *path;
    // RawPath is kept only where escaping Path again would give other bytes: "/a%2Fb" has the Path
    // "/a/b" and needs it, "/a%20b" does not.
    u.RawPath = PathEscape(u.Path) == raw ? "" : std::string(raw);
    u.RawQuery = std::string(query);
    return true;
}

// Whether the codings of the Transfer-Encoding fields end in chunked, applied once: otherwise
// the body's length cannot be told, and reading on would take the body for a request.
bool ChunkedLast(const std::vector<std::string_view>& fields) {
    std::vector<std::string_view> codings;
    // Several fields count as one list in the order received: "gzip" and then "chunked" pass like
    // "gzip, chunked", while "chunked, gzip" and "chunked, chunked" fail.
    for (auto f : fields) {
        while (!f.empty()) {
            size_t comma = f.find(',');
            std::string_view c = text::TrimSpace(f.substr(0, comma));
            if (size_t semi = c.find(';'); semi != std::string_view::npos) c = text::TrimSpace(c.substr(0, semi));
            if (!c.empty()) codings.push_back(c);
            if (comma == std::string_view::npos) break;
            f.remove_prefix(comma + 1);
        }
    }
    if (codings.empty() || !text::AsciiEqualFold(codings.back(), "chunked")) return false;
    codings.pop_back();
    return std::none_of(codings.begin(), codings.end(), [](auto c) { return text::AsciiEqualFold(c, "chunked"); });
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
    // A field folded onto the next line (obs-fold) is refused. The name lies in the bytes read,
    // and the parser has seen the line's CR LF and the byte after it.
    const char* eol = name.data() + name.size();
    while (*eol != '\r') ++eol;
    if (eol[2] == ' ' || eol[2] == '\t') {
        ec = bhttp::error::bad_value;
        return;
    }
    size_t size = name.size() + value.size() + 4;  // ": " and CR LF
    // The single field is checked first and fields_ stays within kHeaderLimit, so the sum cannot
    // wrap.
    if (size > kFieldLimit || fields_ + size > kHeaderLimit) {
        ec = bhttp::error::header_limit;
        return;
    }
    fields_ += size;
    get().insert(f, name, value);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
    // Compared by subtraction because chunked_ + size could wrap: with 10 bytes announced, a chunk
    // of 2^64-1 would sum to 9 and pass. chunked_ never exceeds the limit, so the difference does
    // not wrap either.
    if (size > kBodyLengthLimit - chunked_) {
        ec = bhttp::error::body_limit;
        return;
    }
    chunked_ += size;
}

void ResetParser(std::optional<RequestParser>& p) {
    // A new object also starts fields_ and chunked_ at zero, so one request's bytes don't count
    // against the next.
    p.emplace();
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);
    // Without eager the parser stops after the head, and the body is read separately.
    p->eager(false);
}

std::string Refusal::Wire() const {
    // No Content-Length is sent, so the close of the connection marks the end of the text.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        code, StatusText(code), text);
}

std::optional<Refusal> RefusalFor(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Refusal{431, "431 Request Header Fields Too Large"};
    // Asio's eof and Beast's errors have categories of their own and are named one by one; the
    // system category takes in socket failures such as a reset.
    if (ec == boost::asio::error::eof || ec == boost::asio::error::timed_out || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream ||
        ec.category() == boost::system::system_category())
        return std::nullopt;
    return Refusal{400, "400 Bad Request"};
}

std::optional<Refusal> RequestFromHead(const RequestParser& p, const std::string& peer, Request& r) {
    const auto& msg = p.get();
    r.Method = std::string(msg.method_string());
    int version = msg.version();
    r.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.RemoteAddr = peer;
    int hosts = 0;
    std::vector<std::string_view> codings;
    for (const auto& f : msg) {
        std::string name(f.name_string());
        std::string key = CanonicalKey(name);
        // Host goes to r.Host and not into r.Header; the first value is kept while the rest are
        // only counted for the check below.
        if (key == "Host") {
            if (hosts++ == 0) r.Host = std::string(f.value());
            continue;
        }
        if (key == "Transfer-Encoding") codings.emplace_back(f.value().data(), f.value().size());
        r.Header.Add(name, std::string(f.value()));
    }
    if (hosts > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
    if (version >= 11 && hosts == 0) return Refusal{400, "400 Bad Request: missing required Host header"};
    if (!codings.empty() && !ChunkedLast(codings)) return Refusal{400, "400 Bad Request: invalid Transfer-Encoding"};
    if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), r.Url))
        return Refusal{400, "400 Bad Request"};
    if (auto cl = p.content_length(); cl && *cl > kBodyLengthLimit) return Refusal{400, "400 Bad Request: bad Content-Length"};
    // The limit checked above is INT64_MAX, so the cast cannot turn negative. For a chunked body
    // ContentLength keeps the value r came with.
    if (auto cl = p.content_length()) r.ContentLength = static_cast<int64_t>(*cl);
    else if (!p.chunked()) r.ContentLength = 0;
    return std::nullopt;
}

bool ExpectsContinue(const RequestParser& p, const Request& r) {
    // A parser that is already done has no body left to wait for.
    return p.get().version() >= 11 && !p.is_done() && text::AsciiEqualFold(r.Header.Get("Expect"), "100-continue");
}

}  // namespace kvirn::http
