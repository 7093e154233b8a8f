// The updater's HTTP client: HTTP/1.1, http and https only (redirects too, at most 10 of
// them), one time-out for the whole exchange, the proxy from the environment but never for
// loopback, the body handed to a sink as it comes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::httpclient {
class Client;
}

namespace kvirn::update {

struct ClientOptions {
    // A file of trusted roots in place of the system's (tests); empty: the system store.
    std::string CAFile;
};

struct HTTPRequest {
    std::string Method = "GET";
    std::string URL;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::chrono::milliseconds Timeout{30'000};
    // Asked while the exchange runs; true ends it with a failure.
    std::function<bool()> Abort;
};

struct HTTPResponse {
    int Code = 0;
    std::string Status;  // "404 Not Found": the code and the reason as received
};

class Client {
public:
    explicit Client(ClientOptions o = {});
    // The sink gets the body in pieces and returns false to stop reading (no failure then).
    // The error is the transport's, as "Post \"<url>\": <text>".
    Result<HTTPResponse> Do(const HTTPRequest& r, const std::function<bool(std::string_view)>& sink) const;

private:
    ClientOptions o_;
    std::shared_ptr<httpclient::Client> http_;
};

// A sink keeping at most limit bytes, then stopping.
std::function<bool(std::string_view)> Collect(std::string& out, size_t limit);

}  // namespace kvirn::update
