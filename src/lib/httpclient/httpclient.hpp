// The one outbound HTTP client, over libcurl: HTTP/1.1, http and https only, the proxy from
// the environment but never for loopback, one time-out for the whole exchange, the answer's
// body capped, the trust roots chosen by the caller, redirects only when asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::httpclient {

// An answer's body over Options::MaxBody; the exchange fails with this, not a network error.
extern const Error ErrTooLarge;

// Carried by every failure to get an answer (anything before a status line).
struct NetFailure {
    int Code = 0;          // libcurl's code
    bool TimedOut = false;
    std::string Brief;     // libcurl's short text for the code ("Couldn't connect to server")
    bool Untrusted = false;  // the peer's certificate chain leads to no root we trust
};

// The proxy a request to url goes through: HTTPS_PROXY/https_proxy for https and
// HTTP_PROXY/http_proxy for http, none for localhost or a loopback address, none for a host
// that NO_PROXY/no_proxy names ("*", a host, or a domain whose subdomains it covers too).
// Empty: direct, or a URL that ParseURL refuses (Client::Do refuses it too).
std::string ProxyFor(const std::string& url);

// True for "localhost" and addresses in 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view host);

struct Options {
    std::chrono::milliseconds Timeout{30'000};
    std::chrono::milliseconds ConnectTimeout{0};  // lookup, connect and TLS; 0: within Timeout
    int MaxRedirects = 0;                         // 0: a 3xx is the answer
    size_t MaxBody = 16 << 20;                    // for the collected body; a sink sets its own
    // Roots: the system's (SSL_CERT_FILE and SSL_CERT_DIR honoured), or this file or folder
    // in place of them; with NoDefaultRoots only what ConfigureTLS adds.
    std::string CAFile;
    std::string CAPath;
    bool NoDefaultRoots = false;
    // Sets up each new connection's TLS context (an SSL_CTX*); a failure aborts the exchange
    // and is the failure's cause.
    std::function<Result<void>(void* sslCtx)> ConfigureTLS;
    // Keep connections for later exchanges of this client (closed after 90 s idle), each on
    // the handle that made it, a handle used by one exchange at a time; the name cache and
    // TLS sessions are shared by the client's handles. Otherwise each connection and TLS
    // session ends with its exchange.
    bool Reuse = true;
    // A request goes out once: a kept-alive connection that closes without an answer fails the
    // exchange instead of sending the request again on a new one.
    bool SendOnce = false;
};

struct Request {
    std::string Method = "GET";  // GET sends no body; anything else sends Body
    std::string URL;
    std::vector<std::pair<std::string, std::string>> Headers;  // an empty value removes libcurl's own
    std::string Body;
    std::chrono::milliseconds Timeout{0};  // 0: the client's
    std::function<bool()> Abort;           // asked while the exchange runs; true ends it
    // Asked while the exchange runs (as Abort, about once a second and at each step); once
    // true, the request's connection is shut for sending (the server sees the end of its
    // input) and the answer is still read, or, before all of the request has gone out, the
    // exchange ends as with Abort. Such an exchange goes on a connection of its own.
    std::function<bool()> Hangup;
};

struct Response {
    long Status = 0;
    std::string StatusLine;  // "401 Unauthorized": code and reason as received, the code alone if none
    std::vector<std::pair<std::string, std::string>> Headers;  // of the last answer
    std::string Body;        // when no sink was given
};

// The body in pieces; false stops reading without a failure.
using Sink = std::function<bool(std::string_view)>;

class Client {
public:
    explicit Client(Options o = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A failure before an answer carries NetFailure and reads as libcurl's detailed text; an
    // aborted exchange and a URL that does not parse (ParseURL) carry it too. Safe from
    // several threads at once.
    Result<Response> Do(const Request& r, const Sink& sink = {}) const;

private:
    struct Pool;
    Options o_;
    std::unique_ptr<Pool> pool_;  // with Reuse only
};

// The URL's host as ParseURL reads it, without brackets or zone; empty when it doesn't parse.
std::string HostOf(const std::string& url);

}  // namespace kvirn::httpclient
