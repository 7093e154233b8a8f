/*
 * Thin wrappers over the shared URL helpers; a base that does not parse comes back as the error.
 */
#include "update/url.hpp"

#include "lib/http/http.hpp"
#include "lib/httpclient/url.hpp"

namespace kvirn::update {

bool httpURL(std::string_view url) { return httpclient::IsWebURL(url); }

Result<std::string> joinURL(std::string_view base, std::string_view name) {
    auto p = TRY(httpclient::ParseURL(base));
    std::string path = p.Path;
    // Without the slash, "/a" and "b" would join as "/ab".
    if (!path.ends_with('/')) path += '/';
    return httpclient::WithPath(base, http::CleanPath(path + std::string(name)));
}

}  // namespace kvirn::update
