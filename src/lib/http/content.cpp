/*
 * Answers a request from bytes held in memory, whole or in part. ByteRange sorts a Range value
 * into a part to send, length 0 for the whole, or none, and ServeContent turns these into 206, 200
 * and 416. The date check comes first, so a 304 goes out before the range is looked at.
 */
#include "lib/http/content.hpp"

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::http {

std::string Date(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<std::pair<size_t, size_t>> ByteRange(std::string_view v, size_t size) {
    const std::pair<size_t, size_t> whole{0, 0};
    if (!v.starts_with("bytes=")) return whole;
    v.remove_prefix(6);
    v = text::TrimSpace(v);
    if (v.find(',') != std::string_view::npos) return whole;
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = text::TrimSpace(v.substr(0, dash)), b = text::TrimSpace(v.substr(dash + 1));
    auto digits = [](std::string_view s) {
        // At most 18 digits, which fit in 64 bits, so stoull cannot throw for a number out of
        // range.
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && s.size() < 19;
    };
    // No first position asks for the last n bytes: "-500" over 1200 gives offset 700 and length
    // 500.
    if (a.empty()) {
        if (!digits(b)) return whole;
        size_t n = std::stoull(std::string(b));
        if (n == 0 || size == 0) return std::nullopt;
        n = std::min(n, size);
        return std::pair{size - n, n};
    }
    if (!digits(a) || (!b.empty() && !digits(b))) return whole;
    size_t first = std::stoull(std::string(a));
    // This also catches size 0, so size - 1 below cannot wrap.
    if (first >= size) return std::nullopt;
    // The end is inclusive and cut to the last byte: "900-5000" over 1200 gives last 1199, so
    // offset 900 and length 300.
    size_t last = b.empty() ? size - 1 : std::min<size_t>(std::stoull(std::string(b)), size - 1);
    if (last < first) return whole;
    return std::pair{first, last - first + 1};
}

void ServeContent(ResponseWriter& w, const Request& r, time_t modified, std::string_view data) {
    std::string date = Date(modified);
    // Compared as text, so a later date or another spelling gets the full answer.
    if (r.Header.Get("If-Modified-Since") == date) {
        w.Header().Set("Last-Modified", date);
        w.WriteHeader(304);
        return;
    }
    w.Header().Set("Last-Modified", date);
    w.Header().Set("Accept-Ranges", "bytes");
    std::string_view body = data;
    int code = 200;
    if (std::string range = r.Header.Get("Range"); !range.empty()) {
        auto span = ByteRange(range, data.size());
        if (!span) {
            w.Header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
            Error(w, "invalid range: failed to overlap", 416);
            return;
        }
        if (span->second > 0) {
            w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", span->first, span->first + span->second - 1, data.size()));
            body = body.substr(span->first, span->second);
            code = 206;
        }
    }
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(code);
    if (r.Method != "HEAD") (void)w.Write(body);
}

}  // namespace kvirn::http
