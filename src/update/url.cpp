#include "update/url.hpp"

#include "lib/http/http.hpp"
#include "lib/text/text.hpp"

namespace kvirn::update {
namespace {

struct Parts {
    std::string scheme, authority, path, rest;  // rest: "?query" and "#fragment" as given
};

bool split(std::string_view url, Parts& p) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    p.scheme = std::string(url.substr(0, colon));
    for (char c : p.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string_view tail = url.substr(colon + 1);
    if (!tail.starts_with("//")) return false;
    tail.remove_prefix(2);
    size_t end = tail.find_first_of("/?#");
    p.authority = std::string(tail.substr(0, end));
    tail = end == std::string_view::npos ? std::string_view() : tail.substr(end);
    size_t q = tail.find_first_of("?#");
    p.path = std::string(tail.substr(0, q));
    p.rest = q == std::string_view::npos ? "" : std::string(tail.substr(q));
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

std::string host(const std::string& authority) {
    std::string_view a = authority;
    if (size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (a.starts_with('[')) return std::string(a.substr(0, a.find(']') + 1));
    return std::string(a.substr(0, a.find(':')));
}

}  // namespace

bool httpURL(std::string_view url) {
    Parts p;
    if (!split(url, p)) return false;
    if (!text::AsciiEqualFold(p.scheme, "http") && !text::AsciiEqualFold(p.scheme, "https")) return false;
    return !host(p.authority).empty();
}

Result<std::string> joinURL(std::string_view base, std::string_view name) {
    Parts p;
    if (!split(base, p)) return Fail(Errorf("parse {}: invalid URL", text::Quote(base)));
    std::string path = p.path;
    if (!path.ends_with('/')) path += '/';
    path = http::CleanPath(path + std::string(name));
    std::string query;
    if (size_t q = p.rest.find('?'); q != std::string::npos) query = p.rest.substr(q, p.rest.find('#', q) - q);
    return p.scheme + "://" + p.authority + path + query;
}

}  // namespace kvirn::update
