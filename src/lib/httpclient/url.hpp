// URLs read and changed by libcurl's URL parser.
#pragma once

#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::httpclient {

struct URLParts {
    std::string Scheme;  // lower case
    std::string Host;    // as written, an IPv6 address in brackets
    std::string Port;    // empty when not written
    std::string Path;    // "/" at least
    std::string Query;   // without "?"
};

// An absolute URL of any scheme with a host; "parse \"<url>\": invalid URL" otherwise.
Result<URLParts> ParseURL(std::string_view url);

// Whether url is an absolute http or https URL with a host.
bool IsWebURL(std::string_view url);

// url with its path replaced and its fragment dropped; the query kept.
Result<std::string> WithPath(std::string_view url, const std::string& path);

}  // namespace kvirn::httpclient
