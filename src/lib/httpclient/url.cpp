#include "lib/httpclient/url.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::httpclient {
namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Result<Handle> Open(std::string_view url) {
    Handle u(curl_url(), &curl_url_cleanup);
    // libcurl accepts some bytes Go's parser refuses; control bytes and blanks never pass.
    bool clean = true;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) clean = false;
    // libcurl also reads "https:///x" and "http:host" with the host "x" and "host".
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || url.substr(sep + 3).starts_with('/')) clean = false;
    std::string s(url);
    if (!u || !clean || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return Fail(Errorf("parse {}: invalid URL", text::Quote(url)));
    return u;
}

std::string Part(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl_free(v);
    return out;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
    auto u = TRY(Open(url));
    URLParts p{text::AsciiLower(Part(u.get(), CURLUPART_SCHEME)), Part(u.get(), CURLUPART_HOST),
               Part(u.get(), CURLUPART_PORT), Part(u.get(), CURLUPART_PATH), Part(u.get(), CURLUPART_QUERY)};
    if (p.Host.empty()) return Fail(Errorf("parse {}: invalid URL", text::Quote(url)));
    if (p.Path.empty()) p.Path.push_back('/');
    return p;
}

bool IsWebURL(std::string_view url) {
    auto p = ParseURL(url);
    return p && (p->Scheme == "http" || p->Scheme == "https");
}

Result<std::string> WithPath(std::string_view url, const std::string& path) {
    auto u = TRY(Open(url));
    if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return Fail(Errorf("parse {}: invalid URL", text::Quote(url)));
    std::string out = Part(u.get(), CURLUPART_URL);
    if (out.empty()) return Fail(Errorf("parse {}: invalid URL", text::Quote(url)));
    return out;
}

}  // namespace kvirn::httpclient
