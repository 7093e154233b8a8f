// One HTTPS exchange as the TaxCore client makes it: HTTP/1.1, no redirects, 10 s in all,
// the answer capped, the proxy from the environment (never for loopback), a request never
// sent twice, and TLS set up by the caller for every new connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "lib/error/error.hpp"
#include "lib/httpclient/httpclient.hpp"

namespace kvirn::taxcore {

inline constexpr size_t kMaxBody = 16 << 20;

struct HttpRequest {
    std::string Method;  // GET, PUT, POST
    std::string URL;
    std::optional<std::string> Body;
    std::vector<std::string> Headers;  // "Name: value"
};

struct HttpResponse {
    long Status = 0;
    std::string StatusLine;  // "401 Unauthorized"
    std::string Body;
};

class Transport {
public:
    struct Options {
        // Sets up each new connection's TLS context; a failure aborts the exchange.
        std::function<Result<void>(SSL_CTX*)> ConfigureTLS;
        // Keep connections for later exchanges (closed after 90 s idle); otherwise every
        // connection ends with its exchange and no TLS session is kept.
        bool Reuse = true;
        std::chrono::milliseconds Timeout{10000};
    };

    explicit Transport(Options o);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // A failure to get an answer carries NetError; an answer over kMaxBody fails without it.
    Result<HttpResponse> Do(const HttpRequest& r);

private:
    std::unique_ptr<httpclient::Client> http_;
};

// Accepts one renegotiation per connection and refuses any further one.
void AllowOneRenegotiation(SSL_CTX* ctx);

}  // namespace kvirn::taxcore
